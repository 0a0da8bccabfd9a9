/*
 * Turns key histories into one compact JSON object and back, and gathers them from an open signing
 * record. Reading is a single pass: object() and array() walk the punctuation and hand each member
 * or item to a lambda, which consumes one value through string(), integer() or a nested walk. The
 * first fault is kept in error_ with its place while the levels above return false, and read()
 * turns it into a failed Result. A text that fails halfway yields no keys at all.
 */
#include "record/interchange.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/json_lexer.h"
#include "base/json_write.h"
#include "base/quote.h"

namespace zorvik::record {
namespace {

// Uppercase digits are refused, so a key or root has one spelling and plain string comparison
// finds duplicates and conflicts.
bool isHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Strict: the file is ours, so nothing is guessed.
constexpr json::Rules kRules{json::Rules::BadUtf8::Keep, json::Rules::LoneSurrogate::Error,
                             json::Rules::NumberEnd::Run, 1 << 20};

// Good for one text: read() uses up the lexer, and neither error_ nor publicKeys_ is cleared. The
// name is held as a view, so the caller's string must outlive the Reader.
class Reader {
 public:
  Reader(std::string_view text, std::string_view name) : lex_(text, kRules), name_(name) {}

  Result<std::vector<KeyEpochs>> read() {
    std::string format;
    // Stays empty until the member is seen, which tells a missing version from a version 0.
    std::optional<std::int64_t> version;
    bool haveKeys = false;
    std::vector<KeyEpochs> keys;
    if (!object([&](const std::string& key) -> bool {
          if (key == "format")
            return string(format);
          if (key == "version") {
            std::int64_t v = 0;
            if (!integer(v))
              return false;
            version = v;
            return true;
          }
          if (key == "keys") {
            haveKeys = true;
            // The format and version come first in every file we write; a
            // file of another format is refused before its keys are read.
            if (!checkHeader(format, version))
              return false;
            return array([&] { return keyEntry(keys); });
          }
          return bad("unknown member " + quote(key));
        }))
      return fail(*error_);
    lex_.skipSpace();
    if (lex_.peek() != json::Lexer::kEnd)
      return fail(where("text after the record's object"));
    // A text without "keys" has not been through this check yet, and a "version" repeated after
    // "keys" has replaced the value checked before.
    if (!checkHeader(format, version))
      return fail(*error_);
    // An empty array passes: "keys":[] gives an empty list, while leaving the member out is an
    // error.
    if (!haveKeys)
      return fail(where("the member \"keys\" is missing"));
    return keys;
  }

 private:
  // The order of the tests decides the message: the format first, then a missing version, then a
  // newer one apart from an unknown one. Version 2 asks for a newer program; version 0 is merely
  // unknown.
  bool checkHeader(const std::string& format, const std::optional<std::int64_t>& version) {
    if (format != kInterchangeFormat)
      return bad("not a signing record interchange file (format " + quote(format) + ", want " +
                 quote(kInterchangeFormat) + ")");
    if (!version)
      return bad("the member \"version\" is missing");
    if (*version > kInterchangeVersion)
      return bad("interchange version " + std::to_string(*version) +
                 " is newer than this program reads (" + std::to_string(kInterchangeVersion) +
                 "): import it with a newer zorvik-node");
    if (*version != kInterchangeVersion)
      return bad("unknown interchange version " + std::to_string(*version));
    return true;
  }

  // Reads one item of "keys" and appends it once it is complete and its key is new to this text.
  bool keyEntry(std::vector<KeyEpochs>& keys) {
    KeyEpochs entry;
    bool haveEpochs = false;
    // The root by epoch for this key. It lives outside the walk of "epochs", so a second "epochs"
    // member in the same entry is held against the same map.
    std::map<std::int64_t, std::string> seen;
    if (!object([&](const std::string& key) -> bool {
          if (key == "public_key") {
            if (!string(entry.PublicKey))
              return false;
            if (!isHex64(entry.PublicKey))
              return badValue("a public key is 64 lowercase hexadecimal characters");
            return true;
          }
          if (key == "epochs") {
            haveEpochs = true;
            return array([&] {
              EpochEntry e;
              // Flags are needed because 0 is a valid epoch and could not mark a missing one.
              bool haveEpoch = false, haveRoot = false;
              if (!object([&](const std::string& k) -> bool {
                    if (k == "epoch")
                      return haveEpoch = integer(e.Epoch);
                    if (k == "root") {
                      if (!string(e.Root))
                        return false;
                      if (!isHex64(e.Root))
                        return badValue("a root is 64 lowercase hexadecimal characters");
                      return haveRoot = true;
                    }
                    return bad("unknown member " + quote(k));
                  }))
                return false;
              if (!haveEpoch || !haveRoot)
                return bad("an epoch entry needs \"epoch\" and \"root\"");
              // When the epoch is already there, emplace changes nothing and the iterator points
              // at the first root. Epoch 7 given twice with one root is kept once; with two roots
              // the text is refused.
              auto [at, added] = seen.emplace(e.Epoch, e.Root);
              if (!added && at->second != e.Root)
                return badValue("epoch " + std::to_string(e.Epoch) + " is given two roots, " +
                                at->second + " and " + e.Root);
              if (added) {
                // The text carries no state, so an epoch that was merely reserved where it was
                // exported comes back as signed too.
                e.Signed = true;
                entry.Epochs.push_back(std::move(e));
              }
              return true;
            });
          }
          return bad("unknown member " + quote(key));
        }))
      return false;
    // A key that was read has passed isHex64(), so an empty one here means that the member was
    // absent.
    if (entry.PublicKey.empty() || !haveEpochs)
      return bad("a key entry needs \"public_key\" and \"epochs\"");
    if (!publicKeys_.insert(entry.PublicKey).second)
      return bad("the key " + entry.PublicKey + " is listed twice");
    keys.push_back(std::move(entry));
    return true;
  }

  // Calls onMember with the lexer at the value, blanks skipped. The callback must consume that
  // value and nothing more, and must have set error_ when it returns false. A comma has to be
  // followed by another name, so a trailing comma is refused; repeated names are passed on as they
  // come.
  template <typename OnMember>
  bool object(OnMember&& onMember) {
    lex_.skipSpace();
    if (lex_.peek() != '{')
      return bad("want an object");
    lex_.next();
    lex_.skipSpace();
    if (lex_.peek() == '}') {
      lex_.next();
      return true;
    }
    for (;;) {
      lex_.skipSpace();
      if (lex_.peek() != '"')
        return bad("want a member name");
      std::string key;
      if (!lex_.readString(key))
        return lexFault();
      lex_.skipSpace();
      if (lex_.peek() != ':')
        return bad("want ':'");
      lex_.next();
      lex_.skipSpace();
      if (!onMember(key))
        return false;
      lex_.skipSpace();
      const int c = lex_.peek();
      lex_.next();
      if (c == '}')
        return true;
      if (c != ',')
        return bad("want ',' or '}'");
    }
  }

  // Works like object(), with onItem reading one item from its first byte. After a trailing comma
  // onItem meets the ']', which the callbacks used here refuse because they want an object.
  template <typename OnItem>
  bool array(OnItem&& onItem) {
    lex_.skipSpace();
    if (lex_.peek() != '[')
      return bad("want an array");
    lex_.next();
    lex_.skipSpace();
    if (lex_.peek() == ']') {
      lex_.next();
      return true;
    }
    for (;;) {
      if (!onItem())
        return false;
      lex_.skipSpace();
      const int c = lex_.peek();
      lex_.next();
      if (c == ']')
        return true;
      if (c != ',')
        return bad("want ',' or ']'");
      lex_.skipSpace();
    }
  }

  bool string(std::string& out) {
    // Noted before anything is consumed, so that badValue() can point at the start of the value
    // after the lexer has moved past it.
    valueAt_ = lex_.place();
    if (lex_.peek() != '"')
      return bad("want a string");
    return lex_.readString(out) || lexFault();
  }

  bool integer(std::int64_t& out) {
    valueAt_ = lex_.place();
    const int c = lex_.peek();
    if (c != '-' && (c < '0' || c > '9'))
      return bad("want a whole number");
    json::Number n;
    if (!lex_.readNumber(n))
      return lexFault();
    const auto* end = n.Text.data() + n.Text.size();
    // The whole token must be used up. For 1e3 the parse stops after the 1, so ptr is not at the
    // end; 9223372036854775808 is one too large and gives an error code.
    const auto res = std::from_chars(n.Text.data(), end, out);
    if (n.Fractional || res.ec != std::errc() || res.ptr != end)
      return badValue("want a whole number of 64 bits, not " + std::string(n.Text));
    return true;
  }

  bool lexFault() { return bad("malformed JSON token"); }

  Error where(const std::string& what) const { return whereAt(lex_.place(), what); }
  Error whereAt(json::Place at, const std::string& what) const {
    return Error(std::string(name_) + ": line " + std::to_string(at.Line) + ", column " +
                 std::to_string(at.Column) + ": " + what);
  }
  // Keeps the first fault, placed where the lexer stands now. It returns false so that a caller
  // can report and unwind in one statement.
  bool bad(const std::string& what) {
    if (!error_)
      error_ = where(what);
    return false;
  }
  // An error of the value read last, placed at its first byte.
  bool badValue(const std::string& what) {
    if (!error_)
      error_ = whereAt(valueAt_, what);
    return false;
  }

  json::Lexer lex_;
  std::string_view name_;
  std::optional<Error> error_;
  json::Place valueAt_;
  std::set<std::string> publicKeys_;
};

}  // namespace

// Brackets and commas of the two arrays are appended by hand to the strings that key() returns, so
// each inner writer must be closed before the comma or bracket that follows it. An empty list
// gives "keys":[], which the reader accepts.
std::string writeInterchange(const std::vector<KeyEpochs>& keys) {
  std::string out;
  json::ObjectWriter top(out);
  top.string("format", kInterchangeFormat);
  top.integer("version", kInterchangeVersion);
  std::string& list = top.key("keys");
  list += '[';
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0)
      list += ',';
    json::ObjectWriter k(list);
    k.string("public_key", keys[i].PublicKey);
    std::string& epochs = k.key("epochs");
    epochs += '[';
    for (std::size_t j = 0; j < keys[i].Epochs.size(); ++j) {
      if (j != 0)
        epochs += ',';
      json::ObjectWriter e(epochs);
      e.integer("epoch", keys[i].Epochs[j].Epoch);
      e.string("root", keys[i].Epochs[j].Root);
      e.close();
    }
    epochs += ']';
    k.close();
  }
  list += ']';
  top.close();
  out += '\n';
  return out;
}

Result<std::vector<KeyEpochs>> readInterchange(std::string_view text, std::string_view name) {
  return Reader(text, name).read();
}

// Asks for the keys and then for the epochs of each, as separate queries without a transaction
// around them. Attestations waiting to be sent are not fetched, and the first failing query drops
// what was gathered.
Result<std::vector<KeyEpochs>> exportRecord(SigningRecord& record) {
  Result<std::vector<KeyEntry>> keys = record.keys();
  if (!keys)
    return fail(keys.error());
  std::vector<KeyEpochs> out;
  for (const KeyEntry& k : *keys) {
    Result<std::vector<EpochEntry>> epochs = record.epochs(k.PublicKey);
    if (!epochs)
      return fail(epochs.error());
    out.push_back(KeyEpochs{k.PublicKey, std::move(*epochs), {}});
  }
  return out;
}

}  // namespace zorvik::record
