// A test fixture with the real zorvik-dispatcher running on loopback (a
// one-second heartbeat period) and a scratch tree for the real
// zorvd-validator to run against it. Test thread only.
//
//   class MyTest : public NodeAndDispatcher {
//    protected:
//     MyTest() : NodeAndDispatcher("zorvik-mine") {}
//   };
//   TEST_F(MyTest, Beats) {
//     startNode("p-1");
//     auto listing = dispatcher_.get("/v1/providers");
//   }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "system/dispatcher_process.h"

namespace zorvik::test {

class NodeAndDispatcher : public ::testing::Test {
 protected:
  // `treePrefix` names the scratch tree (ScratchTree).
  explicit NodeAndDispatcher(std::string_view treePrefix) : tree_(treePrefix) {}

  // The scratch tree is made and the dispatcher is up; fails the test
  // otherwise.
  void SetUp() override;
  // Kills the node if a test left it running, then the dispatcher.
  void TearDown() override;

  // Starts the node with "--id `id` --dispatcher <its URL>" in the tree, with
  // `env` ("NAME=value" each) added to its environment, and waits until it
  // has registered and catches SIGINT and SIGTERM. Fails the test when it
  // does not get there.
  void startNode(const std::string& id, std::vector<std::string> env = {});

  // Stops the dispatcher (SIGTERM; it must end with status 0) and starts a
  // new one, which knows no provider, on the same port with the same
  // settings.
  void restartDispatcher();

  ScratchTree tree_;
  RunningDispatcher dispatcher_;
  std::unique_ptr<Process> node_;
};

}  // namespace zorvik::test
