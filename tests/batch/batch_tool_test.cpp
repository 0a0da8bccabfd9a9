// zorvik-batch as a process: every command on the published test vectors,
// bad input and bad command lines, and a round trip from root to signature.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "support/process.h"
#include "support/test_env.h"
#include "tools/batch/commands.h"
#include "workload/payout.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected results lie beside the inputs: for NAME.json there are NAME.root, NAME.forms and
// NAME.verify, and NAME.sign only where the batch verifies. The tests use that last file's
// presence to tell the two kinds of batch apart.
const fs::path kVectors = ZORVIK_TESTDATA_DIR;

// Runs the built tool as a process of its own, so the tests see what a shell would: exit status,
// standard output and standard error. Entries of env have the form NAME=value.
ToolRun batchTool(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return runTool(ZORVIK_BATCH_PATH, std::move(args), std::move(env));
}

// Binary mode and an explicit length keep the bytes as given, including NUL and line ends. An
// existing file of that name is replaced, which the key tests rely on.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A scratch directory of this test, removed at the end.
class BatchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("zorvik-batch-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory with the same process ID and name; its files
    // must not leak into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path because the tool repeats it in its messages, and the expected texts are
  // built from it. A second call with the same name overwrites the file.
  fs::path file(std::string_view name, std::string_view bytes) {
    const fs::path p = dir_ / name;
    write(p, bytes);
    return p;
  }

  fs::path dir_;
};

std::vector<fs::path> vectors() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kVectors)) {
    if (e.path().extension() == ".json")
      out.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting makes the order of runs and of failure
  // messages repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(BatchTool, EveryCommandMatchesTheVectors) {
  const std::vector<fs::path> files = vectors();
  // Without a lower bound, an empty or wrong directory would let the loop below pass without
  // checking anything.
  ASSERT_GE(files.size(), 12u);
  const std::string key = (kVectors / "test.key").string();
  std::string pub = fileText(kVectors / "test.pub");
  // The option takes exactly 64 hexadecimal characters, so a line end left in place would make the
  // command line wrong and give status 2 instead of a verdict.
  pub.pop_back();  // the line end
  for (const fs::path& f : files) {
    const std::string name = f.stem().string();
    const fs::path base = kVectors / name;
    for (const char* command : {"root", "forms", "verify"}) {
      const ToolRun r = batchTool({command, f.string()});
      EXPECT_EQ(r.Out, fileText(base.string() + "." + command)) << name << " " << command;
      // A failed verify is a verdict on standard output with status 1. The other two commands must
      // succeed even on a batch that does not verify, because they do not judge it. The text was
      // compared with its file just above, so it can decide which status is due.
      const bool failing = std::string(command) == "verify" && r.Out.rfind("ok: ", 0) != 0;
      EXPECT_EQ(r.Status, ExitStatus::exitedWith(failing ? 1 : 0))
          << name << " " << command << r.Err;
    }
    // Ed25519 signatures are deterministic, so the same key and batch give the same bytes and the
    // output can be compared with a stored file.
    const ToolRun s = batchTool({"sign", f.string(), "--key", key});
    const fs::path expected = base.string() + ".sign";
    if (fs::exists(expected)) {
      EXPECT_EQ(s.Status, ExitStatus::exitedWith(0)) << name << s.Err;
      EXPECT_EQ(s.Out, fileText(expected)) << name;
      std::string sig = s.Out;
      // The guard matters when signing failed and printed nothing: pop_back() on an empty string
      // is undefined, and the test should report the failure instead of crashing.
      if (!sig.empty())
        sig.pop_back();
      const ToolRun c =
          batchTool({"check-signature", f.string(), "--public-key", pub, "--signature", sig});
      EXPECT_EQ(c.Status, ExitStatus::exitedWith(0)) << name << c.Out << c.Err;
    } else {
      // A batch that fails verification is never signed.
      EXPECT_EQ(s.Status, ExitStatus::exitedWith(1)) << name;
      EXPECT_EQ(s.Out, "");
      // The refusal on standard error quotes the verdict that verify prints for the same batch,
      // less its line end, so the .verify file serves both commands.
      std::string verdict = fileText(base.string() + ".verify");
      verdict.pop_back();
      EXPECT_EQ(s.Err, "zorvik-batch: " + f.string() +
                           ": not signed, the batch does not verify: " + verdict + "\n");
    }
  }
}

// The published forgery with a key of small order, which a plain RFC 8032
// check accepts for every root, is refused for every batch.
TEST_F(BatchTool, ASmallOrderKeyForgeryIsRefused) {
  std::string pub = fileText(kVectors / "forged-small-order.pub");
  std::string sig = fileText(kVectors / "forged-small-order.sig");
  pub.pop_back();
  sig.pop_back();
  int checked = 0;
  for (const fs::path& f : vectors()) {
    // Only batches that can be signed are tried, so the refusal must come from the signature and
    // not from a batch that fails by itself.
    if (!fs::exists(kVectors / (f.stem().string() + ".sign")))
      continue;
    const ToolRun c =
        batchTool({"check-signature", f.string(), "--public-key", pub, "--signature", sig});
    EXPECT_EQ(c.Status, ExitStatus::exitedWith(1)) << f << c.Out << c.Err;
    // Only the start of the line is compared, because the root that follows differs from batch to
    // batch.
    EXPECT_TRUE(c.Out.starts_with("bad signature: not a signature of root ")) << f << c.Out;
    ++checked;
  }
  // Counts the batches really tried, so that missing .sign files cannot turn the test into an
  // empty loop.
  EXPECT_GE(checked, 8);
}

TEST_F(BatchTool, ReadsStandardInput) {
  const fs::path f = kVectors / "01-worked-example.json";
  // With sh -c, the first argument after the script becomes $0 and the next one $1, so the paths
  // need no quoting inside the script text. exec replaces the shell, and the status seen is the
  // tool's own.
  const ToolRun r =
      runTool("/bin/sh", {"-c", "exec \"$0\" verify - < \"$1\"", ZORVIK_BATCH_PATH, f.string()});
  EXPECT_EQ(r.Status, ExitStatus::exitedWith(0)) << r.Err;
  EXPECT_EQ(r.Out, "ok: epoch 42, 2 payouts verified\n");
  // A pipeline has the status of its last command, here the tool. Messages call the input
  // "standard input" in place of a path, and column 13 is where the 3 stands.
  const ToolRun bad = runTool(
      "/bin/sh", {"-c", "printf '{\"payouts\": 3}' | exec \"$0\" root -", ZORVIK_BATCH_PATH});
  EXPECT_EQ(bad.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(bad.Err,
            "zorvik-batch: standard input:1:13: payouts: want an array of payout objects, got a "
            "number\n");
}

// Bad files: one line on standard error, exit status 1, nothing on standard
// output, never a crash.
TEST_F(BatchTool, BadFilesGiveOneLineAndStatusOne) {
  // A valid batch of 94 bytes that two rows cut short. The first 60 bytes end inside the key
  // "pow_zorv", whose opening quote is at column 53; the first 92 end after the payout's closing
  // brace, so the fault is at column 93.
  const std::string good =
      R"({"epoch":1,"root":"R","payouts":[{"provider_id":"p","pow_zorv":1,"ai_zorv":2,"total_zorv":3}]})";
  std::string deep = R"({"epoch":1,"root":"R","payouts":[)";
  // The brackets are balanced, so nesting is the only oddity. The first extra bracket stands at
  // column 34, where a payout object is due, and the message names that place rather than the
  // depth.
  deep += std::string(63, '[') + std::string(63, ']') + "]}";
  struct Row {
    const char* name;
    std::string content;
    const char* command;
    std::string wantErr;  // after "zorvik-batch: <path>"
  };
  // Positions are line:column, counted from 1. A value of the wrong kind is reported where it
  // begins, and a missing member just after the payout's closing brace, as in column 57. The row
  // without a root has no position, since nothing in the file marks the place.
  const Row rows[] = {
      {"not-json", "hello", "root", ":1:1: a batch is a JSON object, but the file begins with 'h'"},
      {"empty", "", "verify", ":1:1: the file is empty; a batch is a JSON object"},
      {"missing-field", R"({"payouts":[{"provider_id":"p","pow_zorv":1,"ai_zorv":2}]})", "root",
       ":1:57: payouts[0]: the payout has no \"total_zorv\""},
      {"wrong-type", R"({"payouts":[{"provider_id":"p","pow_zorv":"1"}]})", "forms",
       ":1:43: payouts[0].pow_zorv: want a number, got a string"},
      {"truncated-in-string", good.substr(0, 60), "verify",
       ":1:53: the file ends inside this string"},
      {"truncated", good.substr(0, good.size() - 2), "verify",
       ":1:93: want ',' or ']' after payouts[0], got the end of the file"},
      {"nested-64", deep, "verify", ":1:34: payouts[0]: want a payout object, got an array"},
      {"huge-amount", R"({"payouts":[{"provider_id":"p","pow_zorv":1e999}]})", "sign",
       ":1:43: payouts[0].pow_zorv: \"1e999\" is too large for a 64-bit float (largest "
       "1.7976931348623157e+308)"},
      {"no-root", R"({"epoch":1,"payouts":[]})", "verify",
       ": the batch has no \"root\", which verify needs"},
  };
  const fs::path key = kVectors / "test.key";
  for (const Row& row : rows) {
    const fs::path f = file(std::string(row.name) + ".json", row.content);
    std::vector<std::string> args = {row.command, f.string()};
    // An explicit key keeps this row independent of a key file in the home directory of whoever
    // runs the tests.
    if (std::string(row.command) == "sign") {
      args.push_back("--key");
      args.push_back(key.string());
    }
    const ToolRun r = batchTool(args);
    EXPECT_EQ(r.Status, ExitStatus::exitedWith(1)) << row.name;
    EXPECT_EQ(r.Err, "zorvik-batch: " + f.string() + row.wantErr + "\n") << row.name;
    EXPECT_EQ(r.Out, "") << row.name;
  }

  // A root of the wrong length is the node's root mismatch, on standard
  // output like every verdict.
  const fs::path shortRoot = file("short-root.json", R"({"epoch":5,"root":"abc","payouts":[]})");
  // An empty list of payouts still has a root, so verify has something to compare with "abc". The
  // batch is readable, which makes this a verdict on standard output and not a message on standard
  // error.
  const ToolRun r = batchTool({"verify", shortRoot.string()});
  EXPECT_EQ(r.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(r.Out,
            "root mismatch: got "
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 want abc\n");

  const ToolRun missing = batchTool({"root", (dir_ / "absent.json").string()});
  EXPECT_EQ(missing.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(missing.Err, "zorvik-batch: open " + (dir_ / "absent.json").string() +
                             ": no such file or directory\n");
  // On Linux a directory can be opened for reading and fails only at the read, so the message says
  // "read" where the absent file above says "open".
  const ToolRun directory = batchTool({"root", dir_.string()});
  EXPECT_EQ(directory.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(directory.Err, "zorvik-batch: read " + dir_.string() + ": is a directory\n");
}

TEST_F(BatchTool, WrongCommandLinesGiveStatusTwo) {
  const std::string f = (kVectors / "01-worked-example.json").string();
  // A wrong command line gives status 2, apart from the 1 of a bad file or a failed check, so
  // scripts can tell them apart.
  struct Row {
    std::vector<std::string> args;
    const char* wantErr;
  };
  // The rows isolate one fault: the all-zero signature has the right length and alphabet, so only
  // the missing or short public key is left to report. The signature ending in "g" has 128
  // characters, so it passes the length check and reaches the check of its characters.
  const Row rows[] = {
      {{}, "zorvik-batch: no command given (see \"zorvik-batch --help\")"},
      {{"frobnicate", f}, "zorvik-batch: unknown command frobnicate (see \"zorvik-batch --help\")"},
      {{"verify"},
       "zorvik-batch verify: FILE is missing (\"-\" reads standard input) (see \"zorvik-batch "
       "verify --help\")"},
      {{"root", f, f},
       "zorvik-batch root: one FILE only, but FILE follows FILE (see \"zorvik-batch root "
       "--help\")"},
      {{"verify", "--key", "k", f},
       "zorvik-batch verify: unknown option --key (see \"zorvik-batch verify --help\")"},
      {{"sign", f, "--key"},
       "zorvik-batch sign: --key needs a value (see \"zorvik-batch sign --help\")"},
      {{"check-signature", f, "--signature", std::string(128, '0')},
       "zorvik-batch check-signature: --public-key is required (see \"zorvik-batch "
       "check-signature --help\")"},
      {{"check-signature", f, "--public-key", "abc", "--signature", std::string(128, '0')},
       "zorvik-batch check-signature: --public-key wants 64 hexadecimal characters, got 3 (see "
       "\"zorvik-batch check-signature --help\")"},
      {{"check-signature", f, "--public-key", std::string(64, '0'), "--signature",
        std::string(127, '0') + "g"},
       "zorvik-batch check-signature: --signature holds a character that is not hexadecimal "
       "(see \"zorvik-batch check-signature --help\")"},
      {{"help", "nope"},
       "zorvik-batch help: unknown command nope (see \"zorvik-batch help --help\")"},
  };
  for (const Row& row : rows) {
    const ToolRun r = batchTool(row.args);
    std::string want = row.wantErr;
    // The row's text is fixed, but the path is known only at run time, so the 17 characters of the
    // placeholder are replaced here. The search restarts from the front each time and ends because
    // the path does not contain that phrase.
    for (std::size_t at; (at = want.find("FILE follows FILE")) != std::string::npos;)
      want.replace(at, 17, f + " follows " + f);
    EXPECT_EQ(r.Status, ExitStatus::exitedWith(2)) << want;
    EXPECT_EQ(r.Err, want + "\n");
    EXPECT_EQ(r.Out, "");
  }
}

// Driven from the command table: every option of the table is taken by the
// commands that list it and refused by each other command that reads a FILE,
// with the text of an unknown option.
TEST_F(BatchTool, EachCommandTakesItsOwnOptionsOnly) {
  const std::string f = (kVectors / "01-worked-example.json").string();
  // Gathers the options of the whole table, so an option added to one command is at once tried on
  // the others without a change here.
  std::vector<std::string> options;
  for (const batchtool::Command& c : batchtool::commands()) {
    for (const batchtool::Option& o : c.Options)
      options.emplace_back(o.Name);
  }
  // With no options the loops below would check nothing and pass.
  ASSERT_FALSE(options.empty());
  for (const batchtool::Command& c : batchtool::commands()) {
    if (c.Name == "help")
      continue;  // it reads a COMMAND, not options (the cases above)
    const std::string name(c.Name);
    for (const std::string& option : options) {
      SCOPED_TRACE(name + " " + option);
      bool takes = false;
      for (const batchtool::Option& o : c.Options)
        takes = takes || o.Name == option;
      // The value "x" need not be valid. For an option that the command takes, the run may still
      // fail, and only the complaint about an unknown option is ruled out.
      const ToolRun r = batchTool({name, f, option + "=x"});
      if (takes) {
        EXPECT_EQ(r.Err.find("unknown option"), std::string::npos) << r.Err;
        // The two spellings, --option=x and --option x, must count as the same option. The
        // repetition is reported ahead of faults in the value: "x" is far too short for
        // --public-key, yet the message is about giving it twice.
        const ToolRun twice = batchTool({name, f, option + "=x", option, "x"});
        EXPECT_EQ(twice.Status, ExitStatus::exitedWith(2));
        EXPECT_EQ(twice.Err, "zorvik-batch " + name + ": " + option +
                                 " is given twice (see \"zorvik-batch " + name + " --help\")\n");
      } else {
        EXPECT_EQ(r.Status, ExitStatus::exitedWith(2));
        EXPECT_EQ(r.Err, "zorvik-batch " + name + ": unknown option " + option +
                             " (see \"zorvik-batch " + name + " --help\")\n");
        EXPECT_EQ(r.Out, "");
      }
    }
  }
}

TEST_F(BatchTool, HelpForTheToolAndEachCommand) {
  const std::vector<std::vector<std::string>> asks = {
      {"--help"}, {"-h"}, {"help"}, {"help", "help"}};
  for (const auto& args : asks) {
    const ToolRun r = batchTool(args);
    EXPECT_EQ(r.Status, ExitStatus::exitedWith(0));
    // rfind() with position 0 can match only at the start, so this is a prefix test: 0 means the
    // output begins with the usage line.
    EXPECT_EQ(r.Out.rfind("usage: zorvik-batch ", 0), 0u) << r.Out;
    EXPECT_EQ(r.Err, "");
  }
  for (const char* command : {"root", "forms", "verify", "sign", "check-signature"}) {
    const ToolRun a = batchTool({command, "--help"});
    const ToolRun b = batchTool({"help", command});
    EXPECT_EQ(a.Status, ExitStatus::exitedWith(0));
    EXPECT_EQ(a.Out.rfind(std::string("usage: zorvik-batch ") + command, 0), 0u) << a.Out;
    // Both ways of asking must give the same text, so checking the start of one covers the other.
    EXPECT_EQ(a.Out, b.Out);
  }
  const ToolRun v = batchTool({"--version"});
  EXPECT_EQ(v.Status, ExitStatus::exitedWith(0));
  // Only the name is compared, so that a new version number does not break the test.
  EXPECT_EQ(v.Out.rfind("zorvik-batch ", 0), 0u);
}

// The node's key file is found as the node finds it, and never made or
// replaced by the tool.
TEST_F(BatchTool, SignFindsTheNodesKeyAndNeverReplacesIt) {
  const fs::path f = kVectors / "01-worked-example.json";
  const fs::path keyDir = dir_ / ".zorvik";
  fs::create_directories(keyDir);
  // Points the tool's home at the scratch directory, so the test neither depends on nor touches a
  // real validator key. The steps below share this home and build on each other: no key, a short
  // key, then a good one.
  const std::string home = "HOME=" + dir_.string();

  ToolRun r = batchTool({"sign", f.string()}, {home});
  EXPECT_EQ(r.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(r.Err, "zorvik-batch: key: open " + (keyDir / "validator.key").string() +
                       ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(keyDir / "validator.key")) << "no key is made";

  // One byte short of the 64 that a key file must hold, the nearest wrong size.
  const std::string shortKey = fileText(kVectors / "test.key").substr(0, 63);
  write(keyDir / "validator.key", shortKey);
  r = batchTool({"sign", f.string()}, {home});
  EXPECT_EQ(r.Status, ExitStatus::exitedWith(1));
  EXPECT_EQ(r.Err, "zorvik-batch: key: " + (keyDir / "validator.key").string() +
                       ": holds 63 bytes; a validator key file holds exactly 64 (seed, then "
                       "public key)\n");
  EXPECT_EQ(fileText(keyDir / "validator.key"), shortKey) << "the key file is left as it was";

  // A key file the size of a disk (all holes) is not read, let alone held.
  const fs::path huge = dir_ / "huge.key";
  // resize_file() needs an existing file. Growing it to 2^40 = 1099511627776 bytes takes hardly
  // any disk space where the file system supports holes.
  write(huge, "");
  std::error_code sized;
  fs::resize_file(huge, std::uintmax_t{1} << 40, sized);
  // Some file systems refuse a file of this size. The error code form does not throw, and this
  // step is then skipped.
  if (!sized) {
    r = batchTool({"sign", f.string(), "--key", huge.string()});
    EXPECT_EQ(r.Status, ExitStatus::exitedWith(1));
    EXPECT_EQ(r.Err, "zorvik-batch: key: " + huge.string() +
                         ": holds 1099511627776 bytes; a validator key file holds exactly 64 "
                         "(seed, then public key)\n");
    fs::remove(huge);
  }

  // The short key is still in place, and without overwrite_existing the copy would fail. The
  // signature must then equal the stored one, which shows that the key found through HOME was
  // used.
  fs::copy_file(kVectors / "test.key", keyDir / "validator.key",
                fs::copy_options::overwrite_existing);
  r = batchTool({"sign", f.string()}, {home});
  EXPECT_EQ(r.Status, ExitStatus::exitedWith(0)) << r.Err;
  EXPECT_EQ(r.Out, fileText(kVectors / "01-worked-example.sign"));
}

// root -> verify -> sign -> check-signature; then a one-bit change of each
// amount in turn fails verify with the node's exact text.
TEST_F(BatchTool, RoundTripAndOneBitChanges) {
  // The amounts are picked for their number forms: 0.1 + 0.2 gives the double 0.30000000000000004,
  // 1e-7 is tiny, and 0 is exact. The second ID has a two-byte character and the signs <, & and >,
  // which some JSON writers escape.
  std::vector<workload::payoutLine> lines = {{"prov-1", 12.5, 0.25, 12.75},
                                             {"z\xc3\xbcrich<&>", 0.1, 0.2, 0.30000000000000004},
                                             {"prov-3", 1e-7, 0, 1e-7},
                                             {"prov-4", 1234567.891, 0.0001, 1234567.8911}};
  // Builds the JSON text of a batch. The root goes in without escaping, so callers may pass only
  // plain text, here an empty string or hexadecimal digits.
  const auto batchText = [](const std::vector<workload::payoutLine>& ls, const std::string& root) {
    std::string t = "{\"epoch\": 77, \"root\": \"" + root + "\", \"payouts\": [\n";
    for (std::size_t i = 0; i < ls.size(); ++i) {
      if (i > 0)
        t += ",\n";
      std::string form;
      EXPECT_TRUE(workload::appendLineForm(form, ls[i]));
      t += form;  // a line's form is itself a valid payout object
    }
    return t + "\n]}\n";
  };

  // The root is not known yet and is left empty; the root command works from the payouts and
  // accepts that. Its result then goes into batch.json with the same lines.
  const fs::path draft = file("draft.json", batchText(lines, ""));
  const ToolRun root = batchTool({"root", draft.string()});
  ASSERT_EQ(root.Status, ExitStatus::exitedWith(0)) << root.Err;
  // 64 hexadecimal digits and a line end. ASSERT stops the test here, because the later steps
  // build on this text.
  ASSERT_EQ(root.Out.size(), 65u);
  const std::string rootText = root.Out.substr(0, 64);

  const fs::path batch = file("batch.json", batchText(lines, rootText));
  const ToolRun verify = batchTool({"verify", batch.string()});
  EXPECT_EQ(verify.Status, ExitStatus::exitedWith(0)) << verify.Out << verify.Err;
  EXPECT_EQ(verify.Out, "ok: epoch 77, 4 payouts verified\n");

  const ToolRun sign =
      batchTool({"sign", batch.string(), "--key", (kVectors / "test.key").string()});
  ASSERT_EQ(sign.Status, ExitStatus::exitedWith(0)) << sign.Err;
  // A signature of 64 bytes is 128 hexadecimal digits, plus the line end.
  ASSERT_EQ(sign.Out.size(), 129u);
  const std::string sig = sign.Out.substr(0, 128);
  std::string pub = fileText(kVectors / "test.pub");
  pub.pop_back();
  const ToolRun check =
      batchTool({"check-signature", batch.string(), "--public-key", pub, "--signature", sig});
  EXPECT_EQ(check.Status, ExitStatus::exitedWith(0)) << check.Out << check.Err;
  EXPECT_EQ(check.Out, "ok: valid signature of root " + rootText + "\n");

  // Someone else's public key, and a signature with one bit changed.
  std::string otherPub = pub;
  // Always swaps in a different hexadecimal digit, so length and alphabet stay right. The tool
  // must reach the signature check and answer with status 1, not reject the command line with 2.
  otherPub[0] = otherPub[0] == '0' ? '1' : '0';
  std::string otherSig = sig;
  otherSig[127] = otherSig[127] == '0' ? '1' : '0';
  for (const auto& [p, s] : {std::pair{otherPub, sig}, std::pair{pub, otherSig}}) {
    const ToolRun bad =
        batchTool({"check-signature", batch.string(), "--public-key", p, "--signature", s});
    EXPECT_EQ(bad.Status, ExitStatus::exitedWith(1));
    EXPECT_EQ(bad.Out, "bad signature: not a signature of root " + rootText +
                           " by the holder of public key " + p + "\n");
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Pointers to members let one loop body change the three amounts in turn; with four lines that
    // makes 12 altered batches, all stating the original root.
    for (double workload::payoutLine::*amount :
         {&workload::payoutLine::PowZORV, &workload::payoutLine::AiZORV,
          &workload::payoutLine::TotalZORV}) {
      std::vector<workload::payoutLine> changed = lines;
      double& v = changed[i].*amount;
      std::uint64_t bits;
      // memcpy reads the bits of the double without breaking the aliasing rules. For the 0 in the
      // third line, flipping the lowest bit gives the smallest positive double, about 4.9e-324,
      // and even that must change the root.
      std::memcpy(&bits, &v, sizeof bits);
      bits ^= 1;  // the lowest bit of the mantissa
      std::memcpy(&v, &bits, sizeof bits);
      const fs::path f = file("changed.json", batchText(changed, rootText));
      const ToolRun r = batchTool({"verify", f.string()});
      EXPECT_EQ(r.Status, ExitStatus::exitedWith(1)) << "line " << i;
      // The wanted root is computed in this process from the changed lines, so the test also holds
      // the tool's output against the library's. A changed total must show up as a root mismatch
      // too, ahead of any fault in the line's sum.
      EXPECT_EQ(r.Out,
                "root mismatch: got " + workload::computeRoot(changed) + " want " + rootText + "\n")
          << "line " << i;
    }
  }
}

// A provider ID, a root or a path may hold control characters: in every
// message they are shown escaped, so that a batch cannot paint "ok" over its
// own failure on a terminal. The forms stay the exact bytes that are hashed.
TEST_F(BatchTool, ControlCharactersInMessagesAreShownEscaped) {
  // JSON escapes in the file; raw control bytes once read.
  const std::string hostileID = R"(prov\r\u001b[Kok: epoch 42\u0007\u202e)";
  const std::string shownID = R"(prov\r\x1b[Kok: epoch 42\a\u202e)";
  // The stated total is 3 although 1 + 1 is 2, and the root is a dummy. This file only serves to
  // obtain the root of such a payout, as the root command does not check sums.
  const fs::path mismatch = file(
      "mismatch.json", R"({"epoch": 42, "root": "x", "payouts": [{"provider_id": ")" + hostileID +
                           R"(", "pow_zorv": 1, "ai_zorv": 1, "total_zorv": 3}]})");
  const ToolRun root = batchTool({"root", mismatch.string()});
  ASSERT_EQ(root.Status, ExitStatus::exitedWith(0)) << root.Err;
  const std::string rootText = root.Out.substr(0, 64);
  // The same payout with its true root. Verify now gets past the root and reaches the wrong total,
  // whose message carries the ID.
  const fs::path total =
      file("total.json", R"({"epoch": 42, "root": ")" + rootText +
                             R"(", "payouts": [{"provider_id": ")" + hostileID +
                             R"(", "pow_zorv": 1, "ai_zorv": 1, "total_zorv": 3}]})");
  const fs::path badRoot =
      file("root.json", R"({"epoch": 42, "root": "\r\u001b[Kok", "payouts": []})");
  // No such file is made; the name only has to come back in the message of the failed open.
  const std::string oddName = "odd\x1b[2Jname\rok.json";

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // Most rows are failures with status 1; only the wrong command line at the end overrides it
    // with 2.
    int status = 1;
  };
  const std::vector<Row> rows = {
      {"a provider ID in a line fault",
       {"verify", total.string()},
       "total mismatch for " + shownID + ": 3.000000 != 2.000000\n",
       ""},
      {"the same fault when signing",
       {"sign", total.string(), "--key", (kVectors / "test.key").string()},
       "",
       "zorvik-batch: " + total.string() + ": not signed, the batch does not verify: " +
           "total mismatch for " + shownID + ": 3.000000 != 2.000000\n"},
      {"a stated root",
       {"verify", badRoot.string()},
       "root mismatch: got " + workload::computeRoot({}) + " want \\r\\x1b[Kok\n",
       ""},
      {"a path that cannot be opened",
       {"verify", (dir_ / oddName).string()},
       "",
       "zorvik-batch: open " + (dir_ / "odd\\x1b[2Jname\\rok.json").string() +
           ": no such file or directory\n"},
      {"an unknown command",
       {"\x1b[2Jverify"},
       "",
       "zorvik-batch: unknown command \\x1b[2Jverify (see \"zorvik-batch --help\")\n",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun r = batchTool(row.args);
    EXPECT_EQ(r.Status, ExitStatus::exitedWith(row.status));
    EXPECT_EQ(r.Out, row.out);
    EXPECT_EQ(r.Err, row.err);
  }

  // The forms carry the ID's bytes as the root hashes them.
  const ToolRun forms = batchTool({"forms", total.string()});
  ASSERT_EQ(forms.Status, ExitStatus::exitedWith(0)) << forms.Err;
  std::string form;
  // Built from the raw bytes of the ID, with E2 80 AE for U+202E, and the same three amounts as in
  // the file. If the forms command printed the escaped text of the messages instead, the
  // comparison would fail.
  ASSERT_TRUE(workload::appendLineForm(form, {"prov\r\x1b[Kok: epoch 42\a\xe2\x80\xae", 1, 1, 3}));
  EXPECT_EQ(forms.Out, form + "\n");
}

}  // namespace
}  // namespace zorvik::test
