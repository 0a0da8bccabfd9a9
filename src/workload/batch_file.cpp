#include "workload/batch_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/hex.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace zorvik::workload {

Result<std::size_t> TextSource::read(char* buf, std::size_t size) {
  const std::size_t n = std::min({size, chunk_, bytes_.size()});
  std::memcpy(buf, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kEnd = -1;

// The reader's own failure, unwound to readBatchFile by an exception that
// never leaves this file.
struct Stop {
  Error error;
};

// The place of a value, for error texts; made into text only on failure, so
// that reading a line costs no allocation.
struct Where {
  const char* field = nullptr;  // "pow_zorv", "epoch", ...; nullptr for the line itself
  std::int64_t index = -1;      // the payout's index, -1 outside the payouts

  std::string text() const {
    std::string t;
    if (index >= 0)
      t = "payouts[" + std::to_string(index) + "]";
    if (field != nullptr) {
      if (!t.empty())
        t += '.';
      t += field;
    }
    return t;
  }
};

// A reader written for this one schema: every deviation from it is an error
// at once, so it never needs to skip a value, and nesting deeper than a line
// object is rejected as a wrong type before it is entered.
class Reader {
 public:
  Reader(ByteSource& source, std::string_view name,
         const std::function<void(const payoutLine&)>& onLine)
      : source_(source), name_(name), onLine_(onLine), buf_(new char[kBufferSize]) {}

  BatchHeader readBatch() {
    skipSpace();
    const int first = peek();
    if (first == kEnd)
      failHere("the file is empty; a batch is a JSON object");
    if (first == 0xEF)
      failHere("the file begins with a byte-order mark; write it as UTF-8 without one");
    if (first != '{')
      failGot("a batch is a JSON object, but the file begins with ");
    next();
    bool sawPayouts = false;
    std::string key;
    readMembers(
        [&] {
          readKey(key, -1);
          if (key == "epoch") {
            if (header_.Epoch)
              failAt(keyLine_, keyCol_, "the key \"epoch\" is given twice");
            header_.Epoch = readEpoch();
          } else if (key == "root") {
            if (header_.Root)
              failAt(keyLine_, keyCol_, "the key \"root\" is given twice");
            std::string root;
            readStringValue(root, Where{"root"});
            header_.Root = std::move(root);
          } else if (key == "payouts") {
            if (sawPayouts)
              failAt(keyLine_, keyCol_, "the key \"payouts\" is given twice");
            sawPayouts = true;
            readPayouts();
          } else {
            failAt(keyLine_, keyCol_,
                   "unknown key " + quote(key) +
                       " in the batch; it holds \"epoch\", \"root\" and \"payouts\"");
          }
        },
        -1);
    if (!sawPayouts)
      failHere("the batch has no \"payouts\"");
    skipSpace();
    if (peek() != kEnd)
      failGot("unexpected ", " after the batch object");
    return std::move(header_);
  }

 private:
  // ---- bytes ----

  std::uint64_t offset() const { return base_ + pos_; }

  // Makes at least one byte available; false at the end of the input.
  bool fill() {
    if (pos_ < end_)
      return true;
    if (atEnd_)
      return false;
    base_ += end_;
    pos_ = 0;
    end_ = 0;
    Result<std::size_t> n = source_.read(buf_.get(), kBufferSize);
    if (!n)
      throw Stop{n.error()};
    end_ = *n;
    if (end_ == 0) {
      atEnd_ = true;
      return false;
    }
    return true;
  }

  int peek() {
    if (pos_ < end_ || fill())
      return static_cast<unsigned char>(buf_[pos_]);
    return kEnd;
  }
  void next() { ++pos_; }

  // Line feeds only stand in white space (a string holds none raw), so the
  // line count is kept here and nowhere else.
  void skipSpace() {
    for (;;) {
      while (pos_ < end_) {
        const char c = buf_[pos_];
        if (c == '\n') {
          ++line_;
          lineStart_ = offset() + 1;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          return;
        }
        ++pos_;
      }
      if (!fill())
        return;
    }
  }

  // ---- errors ----

  std::uint64_t column() const { return offset() - lineStart_ + 1; }

  [[noreturn]] void failAt(std::uint64_t line, std::uint64_t col, const std::string& what) {
    throw Stop{Error(std::string(name_) + ":" + std::to_string(line) + ":" + std::to_string(col) +
                     ": " + what)};
  }
  [[noreturn]] void failHere(const std::string& what) { failAt(line_, column(), what); }

  // What stands at the start of a value, for "want X, got Y".
  static std::string describe(int c) {
    switch (c) {
      case kEnd:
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

  // describe() for the next value, with the literals true, false and null
  // told from other letters. Consumes input: for error texts only.
  std::string describeNext() {
    const int c = peek();
    for (const char* literal : {"true", "false", "null"}) {
      if (c != literal[0])
        continue;
      std::size_t matched = 0;
      while (literal[matched] != '\0' && peek() == literal[matched]) {
        next();
        ++matched;
      }
      if (literal[matched] == '\0')
        return literal;
      break;
    }
    return describe(c);
  }

  // Fails with prefix + what stands next + suffix, at the place of the
  // value (before describeNext() reads on).
  [[noreturn]] void failGot(const std::string& prefix, const char* suffix = "") {
    const std::uint64_t line = line_;
    const std::uint64_t col = column();
    failAt(line, col, prefix + describeNext() + suffix);
  }

  // ---- structure ----

  // Reads the members of an object whose '{' has been taken, calling
  // `member` once per key with the reader at the key's opening quote.
  // `index` is the payout's, or -1 for the batch object.
  template <typename Member>
  void readMembers(Member&& member, std::int64_t index) {
    skipSpace();
    if (peek() == '}') {
      next();
      return;
    }
    for (;;) {
      member();
      skipSpace();
      const int c = peek();
      if (c == ',') {
        next();
        skipSpace();
        continue;
      }
      if (c == '}') {
        next();
        return;
      }
      failGot("want ',' or '}' after a member of " + objectName(index) + ", got ");
    }
  }

  // Reads `"key"` and the ':' after it; the reader then stands at the value.
  static std::string objectName(std::int64_t index) {
    return index < 0 ? "the batch" : Where{nullptr, index}.text();
  }

  void readKey(std::string& key, std::int64_t index) {
    keyLine_ = line_;
    keyCol_ = column();
    const int c = peek();
    if (c != '"')
      failGot("want a key (a string) in " + objectName(index) + ", got ");
    next();
    // Keys are short and plain: take them straight from the buffer when the
    // closing quote is there and nothing needs unescaping.
    const char* run = buf_.get() + pos_;
    const char* stop = buf_.get() + end_;
    const char* p = run;
    while (p != stop && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
      ++p;
    if (p != stop && *p == '"') {
      key.assign(run, p);
      pos_ += static_cast<std::size_t>(p - run) + 1;
    } else {
      key.clear();
      readStringBody(key);
    }
    skipSpace();
    if (peek() != ':')
      failGot("want ':' after the key " + quote(key) + ", got ");
    next();
    skipSpace();
  }

  void readPayouts() {
    const int c = peek();
    if (c != '[')
      failGot("payouts: want an array of payout objects, got ");
    next();
    skipSpace();
    if (peek() == ']') {
      next();
      return;
    }
    for (;;) {
      readLine();
      skipSpace();
      const int d = peek();
      if (d == ',') {
        next();
        skipSpace();
        continue;
      }
      if (d == ']') {
        next();
        return;
      }
      failGot("want ',' or ']' after payouts[" + std::to_string(header_.Lines - 1) + "], got ");
    }
  }

  void readLine() {
    const std::int64_t index = header_.Lines;
    const auto where = [index] { return Where{nullptr, index}.text(); };
    const int c = peek();
    if (c != '{')
      failGot(where() + ": want a payout object, got ");
    next();
    enum : unsigned { kID = 1, kPow = 2, kAi = 4, kTotal = 8 };
    unsigned seen = 0;
    const auto once = [&](unsigned bit) {
      if (seen & bit)
        failAt(keyLine_, keyCol_, where() + ": the key " + quote(key_) + " is given twice");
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
            payout_.ProviderID.clear();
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
            failAt(keyLine_, keyCol_,
                   where() + ": unknown key " + quote(key_) +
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
    const int c = peek();
    if (c != '"')
      failGot(what.text() + ": want a string, got ");
    next();
    readStringBody(out);
  }

  // Reads the rest of a string whose opening quote has been taken.
  void readStringBody(std::string& out) {
    const std::uint64_t startLine = line_;
    const std::uint64_t startCol = column() - 1;
    for (;;) {
      if (!fill())
        failAt(startLine, startCol, "the file ends inside this string");
      // The run of bytes that are copied as they stand.
      const char* run = buf_.get() + pos_;
      const char* stop = buf_.get() + end_;
      const char* p = run;
      while (p != stop && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
        ++p;
      out.append(run, p);
      pos_ += static_cast<std::size_t>(p - run);
      if (out.size() > kMaxTokenSize) {
        failAt(startLine, startCol,
               "this string is longer than " + std::to_string(kMaxTokenSize) + " bytes");
      }
      if (p == stop)
        continue;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        next();
        return;
      }
      if (c < 0x20) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(c));
        failHere(std::string("the control character ") + hex +
                 " stands raw in a string; write it as an escape (such as \\n or \\u00" +
                 (hex + 2) + ")");
      }
      next();  // the backslash
      readEscape(out);
    }
  }

  void readEscape(std::string& out) {
    const int c = peek();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += static_cast<char>(c);
        next();
        return;
      case 'b':
        out += '\b';
        next();
        return;
      case 'f':
        out += '\f';
        next();
        return;
      case 'n':
        out += '\n';
        next();
        return;
      case 'r':
        out += '\r';
        next();
        return;
      case 't':
        out += '\t';
        next();
        return;
      case 'u':
        break;
      default:
        failHere("invalid escape: a backslash followed by " + describe(c));
    }
    next();
    const std::uint64_t col = column() - 2;
    char32_t cp = readHex4(col);
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      failAt(line_, col, "the escape of a lone low surrogate (\\udc00 to \\udfff)");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (peek() != '\\')
        failAt(line_, col, "a high surrogate escape must be followed by a low one");
      next();
      if (peek() != 'u')
        failAt(line_, col, "a high surrogate escape must be followed by a low one");
      next();
      const char32_t low = readHex4(col);
      if (low < 0xDC00 || low > 0xDFFF)
        failAt(line_, col, "a high surrogate escape must be followed by a low one");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, cp);
  }

  char32_t readHex4(std::uint64_t col) {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = peek();
      const int d = c == kEnd ? -1 : hexDigitValue(static_cast<char>(c));
      if (d < 0)
        failAt(line_, col, "invalid \\u escape: want four hexadecimal digits");
      v = v * 16 + static_cast<char32_t>(d);
      next();
    }
    return v;
  }

  // A number token, checked against the JSON number syntax
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?.
  struct Number {
    std::string_view text;    // in buf_ when the token lies inside it, else in num_
    bool fractional = false;  // has a fraction or an exponent
    // Set when the value is m / 10^k with m below 2^53 and k at most 22:
    // both are exact doubles, so the quotient is the correctly rounded value.
    bool exact = false;
    double value = 0;
  };

  Number readNumberToken(const Where& what) {
    tokLine_ = line_;
    tokCol_ = column();
    const auto isNumberByte = [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    Number n;
    fill();
    const char* run = buf_.get() + pos_;
    const char* stop = buf_.get() + end_;
    const char* p = run;
    while (p != stop && isNumberByte(*p))
      ++p;
    if (p != stop) {
      // The common case: the whole token is in the buffer.
      n.text = std::string_view(run, static_cast<std::size_t>(p - run));
      pos_ += n.text.size();
    } else {
      num_.clear();
      for (;;) {
        num_.append(run, p);
        pos_ += static_cast<std::size_t>(p - run);
        if (num_.size() > kMaxTokenSize) {
          failAt(tokLine_, tokCol_,
                 what.text() + ": this number is longer than " + std::to_string(kMaxTokenSize) +
                     " bytes");
        }
        if (p != stop || !fill())
          break;
        run = buf_.get() + pos_;
        stop = buf_.get() + end_;
        p = run;
        while (p != stop && isNumberByte(*p))
          ++p;
      }
      n.text = num_;
    }

    const std::string_view s = n.text;
    std::size_t i = 0;
    std::uint64_t mantissa = 0;
    std::size_t significant = 0;  // digits taken into mantissa
    const auto digits = [&] {
      const std::size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (significant < 19) {
          mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
          ++significant;
        } else {
          significant = 99;  // too many digits for the exact path
        }
        ++i;
      }
      return i - from;
    };
    const auto bad = [&] {
      failAt(tokLine_, tokCol_,
             what.text() + ": " + quote(s.substr(0, 40)) + " is not a JSON number");
    };
    const bool negative = i < s.size() && s[i] == '-';
    if (negative)
      ++i;
    const std::size_t intStart = i;
    const std::size_t intDigits = digits();
    if (intDigits == 0 || (intDigits > 1 && s[intStart] == '0'))
      bad();
    std::size_t fractionDigits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      fractionDigits = digits();
      if (fractionDigits == 0)
        bad();
      n.fractional = true;
    }
    bool exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
      if (digits() == 0)
        bad();
      n.fractional = true;
      exponent = true;
    }
    if (i != s.size())
      bad();
    if (!exponent && significant <= 15 && fractionDigits <= 22) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const double v = static_cast<double>(mantissa) / kPow10[fractionDigits];
      n.value = negative ? -v : v;
      n.exact = true;
    }
    return n;
  }

  double readAmount(const Where& what) {
    const int c = peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
      failGot(what.text() + ": want a number, got ");
    const Number n = readNumberToken(what);
    if (n.exact)
      return n.value;
    double v = 0;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
      // Too small or too large for a float: the C library rounds either way
      // correctly, to zero or a subnormal value, or to infinity.
      const std::string text(n.text);
      v = std::strtod(text.c_str(), nullptr);
    }
    if (!std::isfinite(v)) {
      failAt(tokLine_, tokCol_,
             what.text() + ": " + quote(n.text.substr(0, 40)) +
                 " is too large for a 64-bit float (largest 1.7976931348623157e+308)");
    }
    return v;
  }

  std::int64_t readEpoch() {
    const int c = peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
      failGot("epoch: want a whole number, got ");
    const Number n = readNumberToken(Where{"epoch"});
    std::int64_t v = 0;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (n.fractional || res.ec != std::errc() || res.ptr != n.text.data() + n.text.size()) {
      failAt(tokLine_, tokCol_,
             "epoch: want a whole number in the signed 64-bit range (no fraction or "
             "exponent), got " +
                 quote(n.text.substr(0, 40)));
    }
    return v;
  }

  ByteSource& source_;
  std::string_view name_;
  const std::function<void(const payoutLine&)>& onLine_;

  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;     // next byte in buf_
  std::size_t end_ = 0;     // bytes held in buf_
  std::uint64_t base_ = 0;  // offset in the input of buf_[0]
  bool atEnd_ = false;

  std::uint64_t line_ = 1;
  std::uint64_t lineStart_ = 0;  // offset of the current line's first byte
  std::uint64_t keyLine_ = 0, keyCol_ = 0;
  std::uint64_t tokLine_ = 0, tokCol_ = 0;

  BatchHeader header_;
  payoutLine payout_;  // reused for every line
  std::string key_;
  std::string num_;
};

}  // namespace

Result<BatchHeader> readBatchFile(ByteSource& source, std::string_view name,
                                  const std::function<void(const payoutLine&)>& onLine) {
  try {
    Reader reader(source, name, onLine);
    return reader.readBatch();
  } catch (Stop& stop) {
    return fail(std::move(stop.error));
  }
}

}  // namespace zorvik::workload
