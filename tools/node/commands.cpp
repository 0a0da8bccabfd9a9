/*
 * Parses the zorvik-node command line and carries out the command it names on a signing record.
 * run() joins the first two arguments into a name, looks it up in kCommands, sorts the rest into a
 * folder and a file, and calls the row's function. Each of those functions goes through
 * openRecord(), which takes the record's lock before opening it, and keeps the lock until it
 * returns. Errors travel up as Result values and become text and an exit status only in failure(),
 * while usageError() serves the parsing in run().
 */
#include "tools/node/commands.h"

#include <array>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "keystore/key_file.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "record/interchange.h"
#include "record/signing_record.h"
#include "version.h"

namespace zorvik::nodetool {
namespace {

int failure(const std::string& what) {
  platform::writeStderr("zorvik-node: " + what + "\n");
  return 1;
}

int usageError(const std::string& what) {
  platform::writeStderr("zorvik-node: " + what + "\nrun 'zorvik-node --help' for the commands\n");
  return 2;
}

std::string recordPath(const std::string& dir) {
  return platform::joinPath({dir, record::kRecordFile});
}

// The record in `dir`, locked for as long as `lock` lives. `mustExist`: a
// folder without a record is an error rather than a new record.
Result<std::unique_ptr<record::SigningRecord>> openRecord(const std::string& dir, bool mustExist,
                                                          std::optional<platform::FileLock>& lock) {
  const std::string path = recordPath(dir);
  std::array<char, 1> probe{};
  // The probe comes before the lock and the open, so a mistyped folder ends here with a hint. Only
  // Nothing is caught; any other outcome goes on to the steps below.
  if (mustExist &&
      platform::readFileHead(path, probe).Found == platform::FileHead::FoundKind::Nothing) {
    return fail("no signing record at " + quote(path) +
                ": the node makes it beside validator.key at its first start with the batch "
                "source on (give the key's folder with --dir)");
  }
  if (!mustExist) {
    // Import may be the first use of a folder, so it is made before lockRecord is given it. Mode
    // 0700 keeps it to its owner.
    if (Result<void> made = platform::mkdirAll(dir, 0700); !made)
      return fail(made.error());
  }
  record::RecordLock taken = record::lockRecord(dir);
  if (!taken.Lock) {
    // Only a lock held by someone else gets the advice to stop the node; other lock errors are
    // passed on as they are.
    if (taken.HeldElsewhere)
      return fail(taken.Error.message() +
                  " (a node uses it: stop the node, then run zorvik-node "
                  "again)");
    return fail(taken.Error);
  }
  // The lock moves to the caller's variable, since a local one would be released on return while
  // the record is still in use.
  lock = std::move(taken.Lock);
  return record::SigningRecord::open(path);
}

// Gives the text after a key's counts: nothing without a first epoch, " (epoch 5)" for 5 and 5, "
// (epochs 5 to 9)" for 5 and 9. LastEpoch is read unchecked, so it must be set whenever FirstEpoch
// is.
std::string epochRange(const record::KeyEntry& k) {
  if (!k.FirstEpoch)
    return "";
  if (*k.FirstEpoch == *k.LastEpoch)
    return " (epoch " + std::to_string(*k.FirstEpoch) + ")";
  return " (epochs " + std::to_string(*k.FirstEpoch) + " to " + std::to_string(*k.LastEpoch) + ")";
}

int show(const std::string& dir, const std::string&) {
  // Declared before rec because locals are destroyed in reverse order: the record goes first and
  // the lock is released last. Keep this order in all three commands.
  std::optional<platform::FileLock> lock;
  auto rec = openRecord(dir, true, lock);
  if (!rec)
    return failure(rec.error().message());
  auto keys = (*rec)->keys();
  auto waiting = (*rec)->allWaiting();
  auto aside = (*rec)->setAsideList();
  // One message covers the three reads; the conditional picks the first that failed, in the order
  // keys, waiting, aside.
  if (!keys || !waiting || !aside)
    return failure(recordPath(dir) + ": " +
                   (!keys      ? keys.error()
                    : !waiting ? waiting.error()
                               : aside.error())
                       .message());
  // The report is gathered in one string and written at the end, after every read has succeeded,
  // so a failed read leaves standard output empty.
  std::string out = "signing record " + recordPath(dir) + "\n";
  out += "keys: " + std::to_string(keys->size()) + "\n";
  for (const record::KeyEntry& k : *keys) {
    out += "  " + k.PublicKey + " (" + k.Origin + " " + k.AddedAt +
           "): " + std::to_string(k.Signed) + " epochs signed, " + std::to_string(k.Reserved) +
           " reserved" + epochRange(k) + "\n";
  }
  out += "attestations waiting: " + std::to_string(waiting->size()) + "\n";
  for (const record::Attestation& a : *waiting) {
    // Shows the first 16 characters of the key to keep lines short; substr gives a shorter key
    // whole.
    out += "  epoch " + std::to_string(a.Epoch) + ", key " + a.PublicKey.substr(0, 16) + "..., " +
           std::to_string(a.Body.size()) + " bytes\n";
  }
  out += "attestations set aside: " + std::to_string(aside->size()) + "\n";
  for (const record::Attestation& a : *aside) {
    out += "  epoch " + std::to_string(a.Epoch) + ", key " + a.PublicKey.substr(0, 16) + "..., " +
           a.SetAsideAt + ", status " + std::to_string(a.Status.value_or(0)) + ": " +
           quote(a.Reason) + "\n";
  }
  platform::writeStdout(out);
  return 0;
}

int exportRecord(const std::string& dir, const std::string& file) {
  std::optional<platform::FileLock> lock;
  auto rec = openRecord(dir, true, lock);
  if (!rec)
    return failure(rec.error().message());
  auto keys = record::exportRecord(**rec);
  if (!keys)
    return failure(recordPath(dir) + ": " + keys.error().message());
  // Written in one atomic step while the lock is still held, so a failed write does not leave a
  // half-written export under that name.
  if (Result<void> written = platform::writeFileAtomic(file, record::writeInterchange(*keys), 0644);
      !written)
    return failure(written.error().message());
  std::size_t epochs = 0;
  for (const record::KeyEpochs& k : *keys)
    epochs += k.Epochs.size();
  platform::writeStdout("exported " + std::to_string(keys->size()) + " keys and " +
                        std::to_string(epochs) + " epochs of " + recordPath(dir) + " to " + file +
                        "\n");
  return 0;
}

int importRecord(const std::string& dir, const std::string& file) {
  // The file is read and parsed before openRecord, which may create the folder. A missing or
  // malformed file therefore ends the command with the record untouched.
  Result<std::string> text = platform::readFile(file);
  if (!text)
    return failure(text.error().message());
  auto keys = record::readInterchange(*text, file);
  if (!keys)
    return failure(keys.error().message());
  std::optional<platform::FileLock> lock;
  auto rec = openRecord(dir, false, lock);
  if (!rec)
    return failure(rec.error().message());
  if (Result<void> imported = (*rec)->importKeys(*keys, record::KeyOrigin::Imported); !imported)
    return failure(file + ": " + imported.error().message());
  // Totals what the file holds, not what was new to the record: two keys with 3 and 4 epochs
  // report 7, even if some were there before.
  std::size_t epochs = 0;
  for (const record::KeyEpochs& k : *keys)
    epochs += k.Epochs.size();
  platform::writeStdout("imported " + std::to_string(keys->size()) + " keys and " +
                        std::to_string(epochs) + " epochs from " + file + " into " +
                        recordPath(dir) + "\n");
  return 0;
}

// Names must be two words joined by one space, as run() builds them. TakesFile must agree with the
// function in the row: it makes run() demand FILE or refuse it.
constexpr Command kCommands[] = {
    {"record show", "the keys, epochs signed and attestations waiting or set aside",
     "record show [--dir DIR]", false, show},
    {"record export", "write the record's keys and epochs to FILE (the interchange form)",
     "record export FILE [--dir DIR]", true, exportRecord},
    {"record import",
     "merge FILE into the record; a file that gives another root for an "
     "epoch the record holds is refused whole",
     "record import FILE [--dir DIR]", true, importRecord},
};

std::string help() {
  std::string out = "usage: zorvik-node COMMAND [ARGS]\n\ncommands:\n";
  for (const Command& c : kCommands)
    out += "  " + std::string(c.Usage) + "\n      " + std::string(c.Summary) + "\n";
  out +=
      "\nDIR is the validator key's folder, which holds validator.key and signing-record.sqlite "
      "(default: .zorvik in the home directory). Stop the node before running a command.\n";
  return out;
}

}  // namespace

// The span points into the constant table, which lives as long as the program, so callers may keep
// it.
std::span<const Command> commands() {
  return kCommands;
}

int run(const std::vector<std::string>& args) {
  if (args.empty())
    return usageError("no command given");
  if (args[0] == "-h" || args[0] == "--help") {
    platform::writeStdout(help());
    return 0;
  }
  if (args[0] == "--version") {
    platform::writeStdout("zorvik-node " + std::string(kVersion) + "\n");
    return 0;
  }
  // A lone word such as "record" stays as it is, matches no row and is reported as unknown.
  const std::string name = args.size() >= 2 ? args[0] + " " + args[1] : args[0];
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (c.Name == name)
      command = &c;
  }
  if (command == nullptr)
    return usageError("unknown command " + quote(name));
  std::optional<std::string> dir, file;
  // Starts after the two words of the name, so options must follow them. Arguments are judged from
  // left to right, and a mistake before --help is reported instead of the help.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      platform::writeStdout("usage: zorvik-node " + std::string(command->Usage) + "\n" +
                            std::string(command->Summary) + "\n");
      return 0;
    }
    if (a == "--dir" || a.rfind("--dir=", 0) == 0) {
      if (dir)
        return usageError(std::string(command->Name) + ": --dir given twice");
      if (a == "--dir") {
        // Steps onto the folder's argument, so the loop does not see it again as FILE. The value
        // is taken as given, even with a leading dash.
        if (++i == args.size())
          return usageError(std::string(command->Name) + ": --dir needs a folder");
        dir = args[i];
      } else {
        // Skips the six characters of "--dir=", so "--dir=/keys" gives "/keys".
        dir = a.substr(6);
      }
      continue;
    }
    // A lone "-" is not an option and goes on as a FILE argument.
    if (a.rfind("-", 0) == 0 && a != "-")
      return usageError(std::string(command->Name) + ": unknown option " + quote(a));
    if (!command->TakesFile || file)
      return usageError(std::string(command->Name) + ": unexpected argument " + quote(a));
    file = a;
  }
  if (command->TakesFile && !file)
    return usageError(std::string(command->Name) + ": FILE is missing (usage: zorvik-node " +
                      std::string(command->Usage) + ")");
  // A command without FILE gets an empty string, which show ignores.
  return command->Run(dir.value_or(keystore::configDir()), file.value_or(""));
}

}  // namespace zorvik::nodetool
