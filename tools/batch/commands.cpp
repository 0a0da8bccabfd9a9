#include "tools/batch/commands.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keystore/key_file.h"
#include "tools/batch/arguments.h"
#include "tools/batch/display.h"
#include "tools/batch/input.h"
#include "version.h"
#include "workload/batch_file.h"
#include "workload/payout.h"
#include "workload/validator.h"

namespace zorvik::batchtool {
namespace {

using workload::payoutLine;

// The tool's help text around its list of commands, which is made from the
// command table (toolHelp()).
constexpr std::string_view kToolHelpHead = R"(usage: zorvik-batch COMMAND [OPTIONS] FILE

The payout-batch toolkit of the Zorvik validator node: the root, the line
forms, verification and signing of a payout batch, computed by the node's own
code. FILE is a batch file (JSON, see below); "-" reads standard input.

commands:
)";
constexpr std::string_view kToolHelpTail = R"(
  -h, --help              this text ("zorvik-batch COMMAND --help": a command's)
  --version               the version

A batch file: {"epoch": 42, "root": "<64 hex>", "payouts": [{"provider_id":
"prov-7", "pow_zorv": 12.5, "ai_zorv": 0.25, "total_zorv": 12.75}, ...]}.
Amounts are read as the 64-bit float nearest to their decimal text, provider
IDs byte for byte. The file is read as a stream: memory stays flat whatever
its size. Files above 10 MB show their progress on standard error when it is
a terminal.

Exit status: 0 success; 1 a failed check, or a file or key that cannot be
used; 2 a wrong command line.
)";

// Every command's Usage begins with this, then the command's synopsis.
constexpr std::string_view kUsagePrefix = "usage: zorvik-batch ";
// Where a command's summary begins in the tool's help text.
constexpr std::size_t kSummaryColumn = 26;

// A message as one line: what came from the batch file or the command line
// (provider IDs, paths, options) may hold control characters, which are
// shown escaped so that they cannot repaint the terminal. The forms are never
// written here: they must stay the exact bytes that are hashed.
void printLine(std::FILE* to, const std::string& text) {
  const std::string shown = forDisplay(text);
  std::fwrite(shown.data(), 1, shown.size(), to);
  std::fputc('\n', to);
}

// A help text, as it is.
void printText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// An error of the command line: one line, exit status 2.
int usageError(std::string_view command, const std::string& what) {
  // For `sign` the line begins "zorvik-batch sign: " and points to "zorvik-batch sign --help";
  // with an empty command both lose the command's name.
  std::string cmd = "zorvik-batch";
  if (!command.empty()) {
    cmd += ' ';
    cmd += command;
  }
  printLine(stderr, cmd + ": " + what + " (see \"" + cmd + " --help\")");
  return 2;
}

// An error of the work: one line, exit status 1.
int workError(const std::string& what) {
  printLine(stderr, "zorvik-batch: " + what);
  return 1;
}

// Reads the batch file at `path`, handing each line to `onLine`.
Result<workload::BatchHeader> readBatch(const std::string& path,
                                        const std::function<void(const payoutLine&)>& onLine) {
  Result<std::unique_ptr<FileInput>> input = FileInput::open(path);
  if (!input)
    return fail(input.error());
  return workload::readBatchFile(**input, (*input)->name(), onLine);
}

// A verified batch's epoch, root and number of lines.
struct Verified {
  std::int64_t Epoch = 0;
  std::string Root;
  std::int64_t Lines = 0;
};

// Reads and verifies the batch. A file that cannot be read or holds no epoch
// or root is an error of the work; a batch that fails verification gives the
// verification's error text in `failed`.
Result<Verified> readAndVerify(const std::string& path, std::string_view command,
                               std::string& failed) {
  workload::BatchVerifier verifier;
  Result<std::unique_ptr<FileInput>> input = FileInput::open(path);
  if (!input)
    return fail(input.error());
  Result<workload::BatchHeader> header =
      workload::readBatchFile(**input, (*input)->name(), verifier);
  if (!header)
    return fail(header.error());
  const auto missing = [&](const char* key) {
    return fail(path + ": the batch has no \"" + key + "\", which " + std::string(command) +
                " needs");
  };
  if (!header->Epoch)
    return missing("epoch");
  if (!header->Root)
    return missing("root");
  if (Result<void> ok = verifier.finish(*header->Root); !ok)
    failed = ok.error().message();
  return Verified{*header->Epoch, *header->Root, header->Lines};
}

int cmdRoot(const Command&, const Arguments& a) {
  workload::RootDigest digest;
  Result<workload::BatchHeader> header =
      readBatch(*a.File, [&](const payoutLine& line) { digest.add(line); });
  if (!header)
    return workError(header.error().message());
  printLine(stdout, digest.finish());
  return 0;
}

int cmdForms(const Command&, const Arguments& a) {
  // Forms are gathered and written in large pieces; the buffer is flushed
  // before it would have to grow (a form is never split).
  std::string out;
  constexpr std::size_t kFlushAt = 60 * 1024;
  out.reserve(kFlushAt + 1024);
  std::int64_t index = 0;
  Result<workload::BatchHeader> header = readBatch(*a.File, [&](const payoutLine& line) {
    if (workload::appendLineForm(out, line)) {
      out += '\n';
    } else {
      out += "payouts[" + std::to_string(index) + "]: no form\n";
    }
    ++index;
    if (out.size() >= kFlushAt) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!header)
    return workError(header.error().message());
  return 0;
}

int cmdVerify(const Command& self, const Arguments& a) {
  std::string failed;
  Result<Verified> v = readAndVerify(*a.File, self.Name, failed);
  if (!v)
    return workError(v.error().message());
  if (!failed.empty()) {
    printLine(stdout, failed);
    return 1;
  }
  printLine(stdout, "ok: epoch " + std::to_string(v->Epoch) + ", " + std::to_string(v->Lines) +
                        " payouts verified");
  return 0;
}

int cmdSign(const Command& self, const Arguments& a) {
  // The key first: a missing key should not cost a read of the whole batch.
  const std::string keyPath = a.Key.value_or(keystore::keyFilePath());
  Result<keystore::ValidatorKey> key = keystore::readKeyFile(keyPath);
  if (!key)
    return workError("key: " + key.error().message());
  const keystore::Wipe wipe(key->data(), key->size());

  std::string failed;
  Result<Verified> v = readAndVerify(*a.File, self.Name, failed);
  if (!v)
    return workError(v.error().message());
  if (!failed.empty())
    return workError(*a.File + ": not signed, the batch does not verify: " + failed);
  printLine(stdout, workload::signRoot(v->Root, *key));
  return 0;
}

int cmdCheckSignature(const Command& self, const Arguments& a) {
  if (!a.PublicKey)
    return usageError(self.Name, "--public-key is required");
  if (!a.Signature)
    return usageError(self.Name, "--signature is required");
  Result<std::array<std::uint8_t, 32>> pk = fromHex<32>("--public-key", *a.PublicKey);
  if (!pk)
    return usageError(self.Name, pk.error().message());
  Result<std::array<std::uint8_t, 64>> sig = fromHex<64>("--signature", *a.Signature);
  if (!sig)
    return usageError(self.Name, sig.error().message());

  std::string failed;
  Result<Verified> v = readAndVerify(*a.File, self.Name, failed);
  if (!v)
    return workError(v.error().message());
  if (!failed.empty())
    return workError(*a.File + ": the batch does not verify: " + failed);
  if (!workload::rootSignatureValid(v->Root, *pk, *sig)) {
    printLine(stdout, "bad signature: not a signature of root " + v->Root +
                          " by the holder of public key " + *a.PublicKey);
    return 1;
  }
  printLine(stdout, "ok: valid signature of root " + v->Root);
  return 0;
}

// The Run of a command that works on one batch FILE: parses its arguments
// against the command's options, answers -h/--help with its Usage, and makes
// sure that standard output took everything that `work` wrote.
template <int (*work)(const Command&, const Arguments&)>
int onFile(const Command& self, std::span<const std::string> args) {
  Result<Arguments> parsed = parseArguments(args, self.Options);
  if (!parsed)
    return usageError(self.Name, parsed.error().message());
  if (parsed->Help) {
    printText(self.Usage);
    return 0;
  }
  if (!parsed->File)
    return usageError(self.Name, "FILE is missing (\"-\" reads standard input)");
  const int status = work(self, *parsed);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    printLine(stderr, "zorvik-batch: cannot write standard output");
    return 1;
  }
  return status;
}

const Command* findCommand(std::string_view name) {
  for (const Command& c : commands()) {
    if (c.Name == name)
      return &c;
  }
  return nullptr;
}

// The tool's help text: the commands' synopses and summaries in a column
// between the fixed head and tail.
std::string toolHelp() {
  std::string text(kToolHelpHead);
  for (const Command& c : commands()) {
    const std::string_view synopsis =
        c.Usage.substr(kUsagePrefix.size(), c.Usage.find('\n') - kUsagePrefix.size());
    text += "  ";
    text += synopsis;
    if (2 + synopsis.size() + 2 <= kSummaryColumn) {
      text.append(kSummaryColumn - 2 - synopsis.size(), ' ');
    } else {
      text += '\n';
      text.append(kSummaryColumn, ' ');
    }
    text += c.Summary;
    text += '\n';
  }
  text += kToolHelpTail;
  return text;
}

// "help [COMMAND]": reads a command's name, not options and a FILE.
int cmdHelp(const Command& self, std::span<const std::string> args) {
  if (args.size() > 1)
    return usageError(self.Name, "one COMMAND at most");
  if (args.empty()) {
    printText(toolHelp());
    return 0;
  }
  if (args[0] == "-h" || args[0] == "--help") {
    printText(self.Usage);
    return 0;
  }
  const Command* about = findCommand(args[0]);
  if (about == nullptr)
    return usageError(self.Name, "unknown command " + args[0]);
  printText(about->Usage);
  return 0;
}

constexpr Option kSignOptions[] = {
    {"--key", &Arguments::Key},
};
constexpr Option kCheckSignatureOptions[] = {
    {"--public-key", &Arguments::PublicKey},
    {"--signature", &Arguments::Signature},
};

constexpr Command kCommands[] = {
    {"root",
     "print the root of the batch's payouts",
     R"(usage: zorvik-batch root FILE

Prints the root of the batch's payouts: the SHA-256 digest of the lines' byte
forms, first to last with nothing between them, as 64 lowercase hexadecimal
characters. The batch's own "epoch" and "root" are not needed.
)",
     {},
     &onFile<cmdRoot>},
    {"forms",
     "print each payout line's byte form, one per line",
     R"(usage: zorvik-batch forms FILE

Prints each payout line's byte form, exactly the bytes that enter the root,
one form per output line (the line end is not part of the form; a form never
holds a raw line end). Diff it against your own to find where two producers
part. A line that has no form (an amount that is not finite, which a batch
file cannot hold) is shown as "payouts[N]: no form".
)",
     {},
     &onFile<cmdForms>},
    {"verify",
     "check the root and every line as the node does",
     R"(usage: zorvik-batch verify FILE

Runs the node's checks of a batch, in its order: the computed root against
the batch's "root" (byte for byte), then per line, first to last, no negative
amount and a total equal to the sum of the amounts within 1e-9. Prints
"ok: epoch E, N payouts verified" (exit 0) or the node's error text, such as
"root mismatch: got <computed> want <stated>" (exit 1).
)",
     {},
     &onFile<cmdVerify>},
    {"sign", "verify, then print the signature of the root",
     R"(usage: zorvik-batch sign FILE [--key PATH]

Verifies the batch as "verify" does and prints the validator's Ed25519
signature of its root text (the 64 characters as the batch states them), as
128 lowercase hexadecimal characters. Refuses a batch that does not verify.

  --key PATH   the validator key file: 64 bytes, seed then public key
               (default: the node's, ~/.zorvik/validator.key). A missing key
               file, or one of another length, is an error; this command never
               makes or replaces a key.
)",
     kSignOptions, &onFile<cmdSign>},
    {"check-signature", "check a validator's signature over the batch's root",
     R"(usage: zorvik-batch check-signature FILE --public-key HEX --signature HEX

Verifies the batch as "verify" does, then checks that SIGNATURE is the
Ed25519 signature of the batch's root text by the validator whose public key
is PUBLIC-KEY. Prints "ok: valid signature of root <root>" (exit 0) or
"bad signature: ..." (exit 1).

  --public-key HEX   the validator's public key, 64 hexadecimal characters
  --signature HEX    the signature, 128 hexadecimal characters
)",
     kCheckSignatureOptions, &onFile<cmdCheckSignature>},
    {"help",
     "print this text, or a command's",
     R"(usage: zorvik-batch help [COMMAND]

Prints the tool's usage text, or a command's.
)",
     {},
     &cmdHelp},
};

// Each Usage begins with the prefix and the command's own name, which is what
// the help's column of synopses shows; each name appears once. (An entry
// without its Run does not compile: -Wmissing-field-initializers is an
// error. Comparing Run with null here is no constant expression in the
// sanitizer builds.)
constexpr bool wellFormed(std::span<const Command> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Command& c = table[i];
    if (!c.Usage.starts_with(kUsagePrefix))
      return false;
    const std::string_view synopsis = c.Usage.substr(kUsagePrefix.size());
    if (!synopsis.starts_with(c.Name) || synopsis.size() == c.Name.size() ||
        (synopsis[c.Name.size()] != ' ' && synopsis[c.Name.size()] != '\n'))
      return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].Name == c.Name)
        return false;
    }
  }
  return true;
}
static_assert(wellFormed(kCommands));

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

int run(const std::vector<std::string>& args) {
  if (args.empty())
    return usageError("", "no command given");
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") {
    printText(toolHelp());
    return 0;
  }
  if (first == "--version") {
    std::printf("zorvik-batch %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  const Command* command = findCommand(first);
  if (command == nullptr)
    return usageError("", "unknown command " + first);
  return command->Run(*command, std::span<const std::string>(args).subspan(1));
}

}  // namespace zorvik::batchtool
