/*
 * Runs the dispatcher and node processes that the tests share. SetUp's dispatcher supplies the URL
 * startNode passes on; restartDispatcher swaps the dispatcher under a running node. A fatal
 * assertion returns only from its own helper, so callers that depend on the outcome need
 * ASSERT_NO_FATAL_FAILURE.
 */
#include "system/node_and_dispatcher.h"

#include <signal.h>

namespace zorvik::test {
namespace {

const std::vector<std::string> kDispatcherArgs = {"--heartbeat-sec", "1"};

}  // namespace

void NodeAndDispatcher::SetUp() {
  ASSERT_TRUE(tree_.ready());
  auto d = startDispatcher(kDispatcherArgs);
  ASSERT_TRUE(d) << d.error().message();
  dispatcher_ = std::move(*d);
}

void NodeAndDispatcher::TearDown() {
  node_.reset();
  dispatcher_.Process.reset();
}

void NodeAndDispatcher::startNode(const std::string& id, std::vector<std::string> env) {
  auto p = Process::start(
      daemonOptions(tree_, {"--id", id, "--dispatcher", dispatcher_.URL}, std::move(env)));
  ASSERT_TRUE(p) << p.error().message();
  node_ = std::move(*p);
  ASSERT_TRUE(node_->waitForStderr(kRegistered, kHangTimeout)) << node_->stderrText();
  // Without a handler in place, a test's early SIGINT would kill the node by default action
  // instead of shutting it down.
  ASSERT_TRUE(node_->waitUntilCatching({SIGINT, SIGTERM}, kHangTimeout));
}

void NodeAndDispatcher::restartDispatcher() {
  const int port = dispatcher_.Port;
  ASSERT_TRUE(dispatcher_.Process->sendSignal(SIGTERM));
  // The old process must be gone before its port can be bound again; a running node still uses the
  // URL it was started with.
  auto status = dispatcher_.Process->wait(kHangTimeout);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ExitStatus::exitedWith(0)) << dispatcher_.Process->stderrText();
  auto again = startDispatcher(kDispatcherArgs, port);
  ASSERT_TRUE(again) << again.error().message();
  dispatcher_ = std::move(*again);
}

}  // namespace zorvik::test
