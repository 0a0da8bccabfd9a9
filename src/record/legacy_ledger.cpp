/*
 * Keeps a list of signed epochs and a queue of unsent attestations in memory and mirrors both in
 * one text file. load() parses the file into locals and moves them into the members at the end.
 * The changing methods alter memory first and then rewrite the whole file through save(), which
 * takes its content from text(). load() has to come before the first change, because save()
 * replaces the file with whatever memory holds. The parser and text() must keep to the same words
 * and single blanks.
 */
#include "record/legacy_ledger.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/fs.h"

namespace zorvik::record {
namespace {

constexpr std::string_view kFirstLine = "zorvik batch ledger 1";

bool isRoot(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An attestation body: one JSON object on one line.
bool isAttestation(std::string_view text) {
  // Not a JSON parse: the outer braces and the absence of control characters are all that is
  // checked. Without the cast, bytes of non-ASCII text would be negative where char is signed, and
  // so fall below 0x20.
  return text.size() >= 2 && text.front() == '{' && text.back() == '}' &&
         std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Splits off the text up to the next blank.
std::string_view takeWord(std::string_view& rest) {
  // A single blank separates words, so two in a row give an empty word. Without a blank the word
  // is all that is left, and rest becomes empty.
  const auto blank = rest.find(' ');
  const std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return word;
}

}  // namespace

Ledger::Ledger(std::string path) : path_(std::move(path)) {}

Result<void> Ledger::load() {
  signed_.clear();
  outbox_.clear();
  // Only a name at which nothing stands counts as an empty ledger: one that
  // cannot be read, a symbolic link to nothing included (a volume not
  // mounted yet), could hide epochs that were signed.
  std::error_code ec;
  const std::filesystem::path where(std::u8string(path_.begin(), path_.end()));
  if (std::filesystem::symlink_status(where, ec).type() == std::filesystem::file_type::not_found)
    return {};
  Result<std::string> text = platform::readFile(path_);
  if (!text)
    return fail(text.error());
  // Filled apart from the members, so a fault on a later line does not leave the earlier lines
  // loaded.
  std::vector<SignedEpoch> signedEpochs;
  std::unordered_set<std::int64_t> seen;
  std::deque<std::string> outbox;
  std::string_view rest = *text;
  std::int64_t lineNo = 0;
  const auto bad = [&](const std::string& what) {
    return fail(path_ + ": line " + std::to_string(lineNo) + ": " + what +
                "; move the file aside to start afresh (epochs signed before are then "
                "forgotten)");
  };
  while (!rest.empty()) {
    ++lineNo;
    // text() ends each line with '\n', so a last line without one is refused even if it would
    // parse.
    const auto end = rest.find('\n');
    if (end == std::string_view::npos)
      return bad("the line has no line end (the file is cut short)");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (lineNo == 1) {
      if (line != kFirstLine)
        return bad("not a batch ledger (the first line is not \"" + std::string(kFirstLine) +
                   "\")");
      continue;
    }
    const std::string_view kind = takeWord(line);
    if (kind == "signed") {
      SignedEpoch e;
      const std::string_view epoch = takeWord(line);
      const auto res = std::from_chars(epoch.data(), epoch.data() + epoch.size(), e.Epoch);
      // The number must fill the word: for "12x" the parse succeeds but ptr stops at the x.
      if (epoch.empty() || res.ec != std::errc() || res.ptr != epoch.data() + epoch.size())
        return bad("the epoch is not a whole number");
      const std::string_view root = takeWord(line);
      if (!isRoot(root))
        return bad("the root is not 64 lowercase hexadecimal characters");
      // What remains after the two words is the attestation, blanks inside it included.
      if (!isAttestation(line))
        return bad("the attestation is not a JSON object on one line");
      // A repeated epoch is refused here even when both lines carry the same root.
      if (!seen.insert(e.Epoch).second)
        return bad("epoch " + std::to_string(e.Epoch) + " is recorded twice");
      e.Root = std::string(root);
      e.Attestation = std::string(line);
      signedEpochs.push_back(std::move(e));
    } else if (kind == "outbox") {
      if (!isAttestation(line))
        return bad("the attestation is not a JSON object on one line");
      outbox.emplace_back(line);
    } else {
      return bad("unknown kind of line (want \"signed\" or \"outbox\")");
    }
  }
  if (lineNo == 0)
    return bad("the file is empty");
  signed_ = std::move(signedEpochs);
  outbox_ = std::move(outbox);
  return {};
}

// A linear search. The pointer leads into signed_, so the next recordSigned() or load() may
// invalidate it.
const SignedEpoch* Ledger::signedEpoch(std::int64_t epoch) const {
  for (const SignedEpoch& e : signed_) {
    if (e.Epoch == epoch)
      return &e;
  }
  return nullptr;
}

Result<void> Ledger::recordSigned(std::int64_t epoch, std::string root, std::string attestation) {
  // The queue gets its copy before the next line moves the attestation away. The epoch must be new
  // to the ledger: nothing here checks it, and load() refuses a file that lists one twice.
  outbox_.push_back(attestation);
  signed_.push_back(SignedEpoch{epoch, std::move(root), std::move(attestation)});
  return save();
}

Result<void> Ledger::enqueue(std::string attestation) {
  // An equal body counts as success and the file is not rewritten.
  if (std::find(outbox_.begin(), outbox_.end(), attestation) != outbox_.end())
    return {};
  outbox_.push_back(std::move(attestation));
  return save();
}

Result<void> Ledger::dropOldest() {
  if (outbox_.empty())
    return {};
  outbox_.pop_front();
  return save();
}

std::string Ledger::text() const {
  std::string out(kFirstLine);
  out += '\n';
  for (const SignedEpoch& e : signed_) {
    out += "signed ";
    out += std::to_string(e.Epoch);
    out += ' ';
    out += e.Root;
    out += ' ';
    out += e.Attestation;
    out += '\n';
  }
  for (const std::string& a : outbox_) {
    out += "outbox ";
    out += a;
    out += '\n';
  }
  return out;
}

Result<void> Ledger::save() const {
  // The full state is written on each call, so the cost of a change grows with the ledger. Mode
  // 0600 keeps the file to its owner.
  return platform::writeFileAtomic(path_, text(), 0600);
}

}  // namespace zorvik::record
