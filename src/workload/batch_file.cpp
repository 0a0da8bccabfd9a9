#include "workload/batch_file.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/capped_text.h"
#include "base/json_lexer.h"
#include "base/quote.h"
#include "workload/line_lanes.h"
#include "workload/line_scan.h"

namespace zorvik::workload {
namespace {

using json::Lexer;

// The reader's own failure, unwound to readBatchFile.
struct Stop {
  zorvik::Error Error;
};

// The place of a value, for error texts; made into text only on failure, so
// that reading a line costs no allocation.
struct Where {
  const char* Field = nullptr;  // "pow_zorv", "epoch", ...; nullptr for the line itself
  std::int64_t Index = -1;      // the payout's index, -1 outside the payouts

  [[nodiscard]] std::string text() const {
    std::string t;
    if (Index >= 0)
      t = "payouts[" + std::to_string(Index) + "]";
    if (Field != nullptr) {
      if (!t.empty())
        t += '.';
      t += Field;
    }
    return t;
  }
};

// What stands at the start of a value, for "want X, got Y".
std::string describe(int c) {
  switch (c) {
    case Lexer::kEnd:
      return "the end of the file";
    case '"':
      return "a string";
    case '{':
      return "an object";
    case '[':
      return "an array";
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9'))
    return "a number";
  if (c >= 0x21 && c < 0x7F)
    return std::string("'") + static_cast<char>(c) + "'";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(c) & 0xFFu);
  return std::string("the byte ") + hex;
}

// The reader of this one schema: every deviation from it is an error at once,
// so it never needs to skip a value, and nesting deeper than a line object is
// rejected as a wrong type before it is entered.
class Reader {
 public:
  Reader(ByteSource& source, std::string_view name,
         const std::function<void(const payoutLine&)>& onLine, BatchHeader& header)
      : replay_(source), in_(source, kBatchRules), name_(name), onLine_(onLine), header_(header) {}

  // Reads into `verifier`, whose lines the fast lanes take where they can.
  Reader(ByteSource& source, std::string_view name,
         const std::function<void(const payoutLine&)>& onLine, BatchHeader& header,
         BatchVerifier& verifier)
      : replay_(source),
        in_(replay_, kBatchRules),
        name_(name),
        onLine_(onLine),
        header_(header),
        lanes_(std::make_unique<LineLanes>(replay_, verifier, header)) {}

  void readBatch() {
    skipSpace();
    const int first = peek();
    if (first == Lexer::kEnd)
      failHere("the file is empty; a batch is a JSON object");
    if (first == 0xEF)
      failHere("the file begins with a byte-order mark; write it as UTF-8 without one");
    if (first != '{')
      failGot("a batch is a JSON object, but the file begins with ");
    in_.next();
    bool sawPayouts = false;
    std::string key;
    readMembers(
        [&] {
          readKey(key, -1);
          if (key == "epoch") {
            if (header_.Epoch)
              failAt(keyAt_, "the key \"epoch\" is given twice");
            header_.Epoch = readEpoch();
          } else if (key == "root") {
            if (header_.Root)
              failAt(keyAt_, "the key \"root\" is given twice");
            std::string root;
            readStringValue(root, Where{"root"});
            header_.Root = std::move(root);
          } else if (key == "payouts") {
            if (sawPayouts)
              failAt(keyAt_, "the key \"payouts\" is given twice");
            sawPayouts = true;
            readPayouts();
          } else {
            failAt(keyAt_, "unknown key " + quotedCapped(key) +
                               " in the batch; it holds \"epoch\", \"root\" and \"payouts\"");
          }
        },
        -1);
    if (!sawPayouts)
      failHere("the batch has no \"payouts\"");
    skipSpace();
    if (peek() != Lexer::kEnd)
      failGot("unexpected ", " after the batch object");
  }

 private:
  // ---- bytes and errors ----

  // The next byte, or Lexer::kEnd; a failing source's error is passed on
  // here, where the reader meets it.
  int peek() {
    const int c = in_.peek();
    if (c == Lexer::kEnd && in_.sourceError())
      throw Stop{*in_.sourceError()};
    return c;
  }

  // Skips white space; a failing source's error is passed on at once, as
  // what comes next may be an error of the schema.
  void skipSpace() {
    in_.skipSpace();
    if (in_.sourceError())
      throw Stop{*in_.sourceError()};
  }

  // Fails with "<name>:<line>:<col>: <what>".
  [[noreturn]] void failAt(json::Place at, const std::string& what) const {
    throw Stop{Error(std::string(name_) + ":" + std::to_string(at.Line) + ":" +
                     std::to_string(at.Column) + ": " + what)};
  }
  [[noreturn]] void failHere(const std::string& what) const { failAt(in_.place(), what); }

  // Fails with prefix + what stands next (a string, a number, 'x', true, the
  // end of the file, ...) + suffix, at the place of that value.
  [[noreturn]] void failGot(const std::string& prefix, const char* suffix = "") {
    const json::Place at = in_.place();
    failAt(at, prefix + describeNext() + suffix);
  }

  // describe() for the next value, with the literals true, false and null told
  // from other letters. Consumes input: for error texts only.
  std::string describeNext() {
    const int c = peek();
    if (c == 't' || c == 'f' || c == 'n') {
      json::Literal l{};
      if (in_.readLiteral(l))
        return l == json::Literal::True ? "true" : l == json::Literal::False ? "false" : "null";
      peek();  // a source that failed on the way
    }
    return describe(c);
  }

  // The error for the lexer's fault; `number` names the number being read.
  [[noreturn]] void lexFault(const json::Number* number = nullptr, const Where* what = nullptr) {
    const json::Fault& f = in_.fault();
    switch (f.Kind) {
      case json::Fault::FaultKind::Source:
        throw Stop{*in_.sourceError()};
      case json::Fault::FaultKind::EndInString:
        failAt(f.Token, "the file ends inside this string");
      case json::Fault::FaultKind::TooLong:
        if (number != nullptr) {
          failAt(f.Token, what->text() + ": this number is longer than " +
                              std::to_string(kMaxTokenSize) + " bytes");
        }
        failAt(f.Token, "this string is longer than " + std::to_string(kMaxTokenSize) + " bytes");
      case json::Fault::FaultKind::ControlCharacter: {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(peek()));
        failHere(std::string("the control character ") + hex +
                 " stands raw in a string; write it as an escape (such as \\n or \\u00" +
                 (hex + 2) + ")");
      }
      case json::Fault::FaultKind::BadEscape:
        failHere("invalid escape: a backslash followed by " + describe(peek()));
      case json::Fault::FaultKind::BadHexEscape:
        failAt(f.Escape, "invalid \\u escape: want four hexadecimal digits");
      case json::Fault::FaultKind::LoneLowSurrogate:
        failAt(f.Escape, "the escape of a lone low surrogate (\\udc00 to \\udfff)");
      case json::Fault::FaultKind::UnpairedHigh:
        failAt(f.Escape, "a high surrogate escape must be followed by a low one");
      case json::Fault::FaultKind::BadNumber:
        if (number != nullptr) {
          failAt(f.Token,
                 what->text() + ": " + quote(number->Text.substr(0, 40)) + " is not a JSON number");
        }
        break;
      case json::Fault::FaultKind::BadLiteral:
      case json::Fault::FaultKind::None:
        break;
    }
    failAt(f.Token, "unreadable input");  // no token reader fails so under these rules
  }

  // A string, from its opening quote.
  void readString(std::string& out) {
    if (!in_.readString(out))
      lexFault();
  }

  // A number token, which begins at the next byte; `what` names the value in
  // errors.
  json::Number readNumber(const Where& what) {
    json::Number n;
    if (!in_.readNumber(n))
      lexFault(&n, &what);
    return n;
  }

  // ---- structure ----

  static std::string objectName(std::int64_t index) {
    return index < 0 ? "the batch" : Where{nullptr, index}.text();
  }

  // Reads the items of an object or array whose opening bracket has been
  // taken, up to `close`: `item` reads one, and `expected` gives the error
  // text for what stands where a ',' or `close` should.
  template <typename Item, typename Expected>
  void readItems(char close, Item&& item, Expected&& expected) {
    skipSpace();
    if (peek() == close) {
      in_.next();
      return;
    }
    for (;;) {
      item();
      skipSpace();
      const int c = peek();
      if (c == ',') {
        in_.next();
        skipSpace();
        continue;
      }
      if (c == close) {
        in_.next();
        return;
      }
      failGot(expected());
    }
  }

  // Reads the members of an object whose '{' has been taken, calling
  // `member` once per key with the reader at the key's opening quote.
  // `index` is the payout's, or -1 for the batch object.
  template <typename Member>
  void readMembers(Member&& member, std::int64_t index) {
    readItems('}', member, [index] {
      return "want ',' or '}' after a member of " + objectName(index) + ", got ";
    });
  }

  // Reads `"key"` and the ':' after it; the reader then stands at the value.
  void readKey(std::string& key, std::int64_t index) {
    keyAt_ = in_.place();
    if (peek() != '"')
      failGot("want a key (a string) in " + objectName(index) + ", got ");
    readString(key);
    skipSpace();
    if (peek() != ':')
      failGot("want ':' after the key " + quotedCapped(key) + ", got ");
    in_.next();
    skipSpace();
  }

  // The items as readItems() reads them, with the lanes taking what they can
  // wherever an item begins.
  void readPayouts() {
    if (peek() != '[')
      failGot("payouts: want an array of payout objects, got ");
    in_.next();
    skipSpace();
    if (peek() == ']') {
      in_.next();
      return;
    }
    for (;;) {
      if (!lanes_ || peek() != '{' || lanes_->run(in_) == ScanEnd::AtItem) {
        skipSpace();
        readLine();
      }
      skipSpace();
      const int c = peek();
      if (c == ',') {
        in_.next();
        skipSpace();
        continue;
      }
      if (c == ']') {
        in_.next();
        return;
      }
      failGot("want ',' or ']' after payouts[" + std::to_string(header_.Lines - 1) + "], got ");
    }
  }

  void readLine() {
    const std::int64_t index = header_.Lines;
    const auto where = [index] { return Where{nullptr, index}.text(); };
    if (peek() != '{')
      failGot(where() + ": want a payout object, got ");
    in_.next();
    enum : unsigned { kID = 1, kPow = 2, kAi = 4, kTotal = 8 };
    unsigned seen = 0;
    const auto once = [&](unsigned bit) {
      if (seen & bit)
        failAt(keyAt_, where() + ": the key " + quotedCapped(key_) + " is given twice");
      seen |= bit;
    };
    readMembers(
        [&] {
          readKey(key_, index);
          // The four keys differ in length: one comparison finds the field.
          const auto is = [&](std::string_view name) {
            return key_.size() == name.size() &&
                   std::memcmp(key_.data(), name.data(), name.size()) == 0;
          };
          if (is("provider_id")) {
            once(kID);
            readStringValue(payout_.ProviderID, Where{"provider_id", index});
          } else if (is("pow_zorv")) {
            once(kPow);
            payout_.PowZORV = readAmount(Where{"pow_zorv", index});
          } else if (is("ai_zorv")) {
            once(kAi);
            payout_.AiZORV = readAmount(Where{"ai_zorv", index});
          } else if (is("total_zorv")) {
            once(kTotal);
            payout_.TotalZORV = readAmount(Where{"total_zorv", index});
          } else {
            failAt(keyAt_, where() + ": unknown key " + quotedCapped(key_) +
                               "; a payout holds \"provider_id\", \"pow_zorv\", \"ai_zorv\" and "
                               "\"total_zorv\"");
          }
        },
        index);
    if (seen != (kID | kPow | kAi | kTotal)) {
      const char* missing = !(seen & kID)    ? "provider_id"
                            : !(seen & kPow) ? "pow_zorv"
                            : !(seen & kAi)  ? "ai_zorv"
                                             : "total_zorv";
      // Points just after the closing brace.
      failHere(where() + ": the payout has no \"" + missing + "\"");
    }
    ++header_.Lines;
    onLine_(payout_);
  }

  // ---- values ----

  void readStringValue(std::string& out, const Where& what) {
    if (peek() != '"')
      failGot(what.text() + ": want a string, got ");
    readString(out);
  }

  double readAmount(const Where& what) {
    const int c = peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
      failGot(what.text() + ": want a number, got ");
    const json::Number n = readNumber(what);
    double v = 0;
    if (!amountValue(n, v)) {
      failAt(n.At, what.text() + ": " + quote(n.Text.substr(0, 40)) +
                       " is too large for a 64-bit float (largest 1.7976931348623157e+308)");
    }
    return v;
  }

  std::int64_t readEpoch() {
    const int c = peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
      failGot("epoch: want a whole number, got ");
    const json::Number n = readNumber(Where{"epoch"});
    std::int64_t v = 0;
    const auto res = std::from_chars(n.Text.data(), n.Text.data() + n.Text.size(), v);
    if (n.Fractional || res.ec != std::errc() || res.ptr != n.Text.data() + n.Text.size()) {
      failAt(n.At,
             "epoch: want a whole number in the signed 64-bit range (no fraction or "
             "exponent), got " +
                 quote(n.Text.substr(0, 40)));
    }
    return v;
  }

  ReplaySource replay_;  // what in_ reads when the lanes run
  Lexer in_;
  std::string_view name_;
  const std::function<void(const payoutLine&)>& onLine_;
  json::Place keyAt_;

  BatchHeader& header_;
  payoutLine payout_;  // reused for every line
  std::string key_;
  std::unique_ptr<LineLanes> lanes_;  // when reading into a verifier
};

}  // namespace

Result<void> readBatchFile(ByteSource& source, std::string_view name,
                           const std::function<void(const payoutLine&)>& onLine,
                           BatchHeader& header) {
  try {
    Reader reader(source, name, onLine, header);
    reader.readBatch();
    return {};
  } catch (Stop& stop) {
    return fail(std::move(stop.Error));
  }
}

Result<void> readBatchFile(ByteSource& source, std::string_view name, BatchVerifier& verifier,
                           BatchHeader& header) {
  const std::function<void(const payoutLine&)> onLine = [&verifier](const payoutLine& line) {
    verifier.add(line);
  };
  try {
    Reader reader(source, name, onLine, header, verifier);
    reader.readBatch();
    return {};
  } catch (Stop& stop) {
    return fail(std::move(stop.Error));
  }
}

Result<BatchHeader> readBatchFile(ByteSource& source, std::string_view name,
                                  BatchVerifier& verifier) {
  BatchHeader header;
  if (auto read = readBatchFile(source, name, verifier, header); !read)
    return fail(read.error());
  return header;
}

Result<BatchHeader> readBatchFile(ByteSource& source, std::string_view name,
                                  const std::function<void(const payoutLine&)>& onLine) {
  BatchHeader header;
  if (auto read = readBatchFile(source, name, onLine, header); !read)
    return fail(read.error());
  return header;
}

}  // namespace zorvik::workload
