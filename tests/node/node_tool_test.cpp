// zorvik-node as a process: a record shown, exported and imported into
// another folder, a conflicting file refused whole, and the record in use by
// a running node.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/signing_record.h"
#include "support/process.h"
#include "support/test_env.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using record::KeyOrigin;

const std::string kKey(64, 'a');
const std::string kRootA(64, '1');
const std::string kRootB(64, '2');

ToolRun nodeTool(std::vector<std::string> args) {
  return runTool(ZORVIK_NODE_TOOL_PATH, std::move(args));
}

// A record in `dir` with epochs 1 and 2 of kKey signed, and one attestation
// waiting.
void makeRecord(const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto rec = record::SigningRecord::open(dir + "/signing-record.sqlite");
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_TRUE((*rec)->addKey(kKey, KeyOrigin::Made));
  for (std::int64_t e : {1, 2}) {
    ASSERT_TRUE((*rec)->reserve(kKey, e, kRootA));
    ASSERT_TRUE((*rec)->recordSigned(kKey, e, kRootA, "{\"epoch\":" + std::to_string(e) + "}"));
  }
  auto waiting = (*rec)->waiting(kKey, 10);
  ASSERT_TRUE((*rec)->sent(waiting->at(0).Id));
}

TEST(NodeTool, ShowExportImportMoveAKeysHistory) {
  TempDir from, to;
  makeRecord(from.path());
  const ToolRun shown = nodeTool({"record", "show", "--dir", from.path()});
  EXPECT_EQ(shown.Status, ExitStatus::exitedWith(0)) << shown.Err;
  EXPECT_NE(shown.Out.find("  " + kKey + " (made "), std::string::npos) << shown.Out;
  EXPECT_NE(shown.Out.find("): 2 epochs signed, 0 reserved (epochs 1 to 2)\n"), std::string::npos)
      << shown.Out;
  EXPECT_NE(
      shown.Out.find("attestations waiting: 1\n  epoch 2, key aaaaaaaaaaaaaaaa..., 11 bytes\n"),
      std::string::npos)
      << shown.Out;
  EXPECT_NE(shown.Out.find("attestations set aside: 0\n"), std::string::npos) << shown.Out;

  const std::string file = from.path("moved.json");
  const ToolRun exported = nodeTool({"record", "export", file, "--dir=" + from.path()});
  EXPECT_EQ(exported.Status, ExitStatus::exitedWith(0)) << exported.Err;
  EXPECT_EQ(fileText(file),
            R"({"format":"zorvik-signing-record","version":1,"keys":[{"public_key":")" + kKey +
                R"(","epochs":[{"epoch":1,"root":")" + kRootA + R"("},{"epoch":2,"root":")" +
                kRootA + "\"}]}]}\n");
  const std::string target = to.path("new-machine");  // made by the import
  const ToolRun imported = nodeTool({"record", "import", file, "--dir", target});
  EXPECT_EQ(imported.Status, ExitStatus::exitedWith(0)) << imported.Err;
  EXPECT_EQ(imported.Out, "imported 1 keys and 2 epochs from " + file + " into " + target +
                              "/signing-record.sqlite\n");
  const std::string again = to.path("again.json");
  ASSERT_EQ(nodeTool({"record", "export", again, "--dir", target}).Status,
            ExitStatus::exitedWith(0));
  EXPECT_EQ(fileText(again), fileText(file)) << "export, import, export: the same file";

  // A file with another root for epoch 2 is refused whole, naming both.
  const std::string conflicting = to.path("conflict.json");
  {
    std::ofstream(conflicting)
        << R"({"format":"zorvik-signing-record","version":1,"keys":[{"public_key":")" + kKey +
               R"(","epochs":[{"epoch":3,"root":")" + kRootB + R"("},{"epoch":2,"root":")" +
               kRootB + "\"}]}]}";
  }
  const ToolRun refused = nodeTool({"record", "import", conflicting, "--dir", target});
  EXPECT_EQ(refused.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(refused.Err, "zorvik-node: " + conflicting + ": epoch 2 of key " + kKey +
                             ": the record holds root " + kRootA + ", the file root " + kRootB +
                             "; nothing was imported\n");
  ASSERT_EQ(nodeTool({"record", "export", again, "--dir", target}).Status,
            ExitStatus::exitedWith(0));
  EXPECT_EQ(fileText(again), fileText(file)) << "epoch 3 came not in either";
}

TEST(NodeTool, RefusesWhatItCannotDo) {
  TempDir dir;
  makeRecord(dir.path("inuse"));
  auto held = record::lockRecord(dir.path("inuse"));
  ASSERT_TRUE(held.Lock) << held.Error.message();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  } rows[] = {
      {{"record", "show", "--dir", dir.path("inuse")},
       1,
       "zorvik-node: signing record " + dir.path("inuse") +
           "/signing-record.sqlite is in use by another process (process ID "},
      {{"record", "show", "--dir", dir.path("none")},
       1,
       "zorvik-node: no signing record at \"" + dir.path("none") + "/signing-record.sqlite\""},
      {{"record", "import", dir.path("missing.json"), "--dir", dir.path("x")},
       1,
       "zorvik-node: open " + dir.path("missing.json") + ": no such file or directory"},
      {{"record", "export"}, 2, "zorvik-node: record export: FILE is missing"},
      {{"record", "drop"}, 2, "zorvik-node: unknown command \"record drop\""},
      {{"record", "show", "--force"}, 2, "zorvik-node: record show: unknown option \"--force\""},
      {{}, 2, "zorvik-node: no command given"},
  };
  for (const auto& r : rows) {
    const ToolRun ran = nodeTool(r.args);
    EXPECT_EQ(ran.Status, ExitStatus::exitedWith(r.status)) << ran.Err;
    EXPECT_EQ(ran.Err.rfind(r.errStart, 0), 0u) << ran.Err;
  }
  const ToolRun help = nodeTool({"--help"});
  EXPECT_EQ(help.Status, ExitStatus::exitedWith(0));
  EXPECT_NE(help.Out.find("record import FILE [--dir DIR]"), std::string::npos) << help.Out;
}

}  // namespace
}  // namespace zorvik::test
