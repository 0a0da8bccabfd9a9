#include "dispatcher/json_parse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace zorvik::dispatcher::detail {
namespace {

class Parser {
 public:
  Parser(std::string_view text, JsonEvents& events) : text_(text), events_(events) {}

  // Reads the first value; what follows it is left unread. Returns the
  // syntax error, if any.
  [[nodiscard]] std::optional<Error> run() {
    std::vector<char> open;  // '{' or '[' for each container entered
    for (;;) {
      // A value begins here.
      skipSpace();
      if (atEnd())
        return fail("unexpected end of input; expected a value");
      const char c = text_[pos_];
      bool complete = true;  // false when a container was entered
      if (c == '{' || c == '[') {
        ++pos_;
        c == '{' ? events_.startObject() : events_.startArray();
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (!atEnd() && text_[pos_] == close) {
          ++pos_;
          c == '{' ? events_.endObject() : events_.endArray();
        } else {
          open.push_back(c);
          complete = false;
          if (c == '{') {
            if (auto e = member())
              return e;
          }
        }
      } else if (c == '"') {
        if (auto e = string(scratch_))
          return e;
        events_.string(scratch_);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto e = number())
          return e;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (auto e = literal())
          return e;
      } else {
        return unexpected("a value");
      }
      if (!complete)
        continue;

      // After a complete value: close containers until one goes on.
      for (;;) {
        if (open.empty())
          return std::nullopt;  // the first value is read
        const bool object = open.back() == '{';
        skipSpace();
        if (atEnd()) {
          return fail(object ? "unexpected end of input; expected ',' or '}'"
                             : "unexpected end of input; expected ',' or ']'");
        }
        const char d = text_[pos_];
        if (d == ',') {
          ++pos_;
          if (object) {
            if (auto e = member())
              return e;
          }
          break;  // the next value
        }
        if (d != (object ? '}' : ']'))
          return unexpected(object ? "',' or '}'" : "',' or ']'");
        ++pos_;
        open.pop_back();
        object ? events_.endObject() : events_.endArray();
      }
    }
  }

 private:
  [[nodiscard]] bool atEnd() const { return pos_ >= text_.size(); }

  void skipSpace() {
    while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                        text_[pos_] == '\r'))
      ++pos_;
  }

  // "json: syntax error at line L, column C: <what>", at the current byte.
  [[nodiscard]] Error fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    return Error("json: syntax error at line " + std::to_string(line) + ", column " +
                 std::to_string(pos_ - lineStart + 1) + ": " + std::string(what));
  }

  // The character at the current byte, quoted: a whole UTF-8 sequence when
  // one starts there, else the single byte (as \xNN), so that no raw invalid
  // byte reaches an error text.
  [[nodiscard]] std::string quotedHere() const {
    char32_t cp = 0;
    const auto b = static_cast<unsigned char>(text_[pos_]);
    const std::size_t n = b < 0x80 ? 1 : std::max<std::size_t>(decodeUtf8(text_, pos_, cp), 1);
    return quote(text_.substr(pos_, n));
  }

  [[nodiscard]] Error unexpected(std::string_view expected) const {
    return fail("unexpected " + quotedHere() + "; expected " + std::string(expected));
  }

  // A key, its colon, and room for the value: called inside an object after
  // '{' or ','.
  [[nodiscard]] std::optional<Error> member() {
    skipSpace();
    if (atEnd())
      return fail("unexpected end of input; expected a string key");
    if (text_[pos_] != '"')
      return unexpected("a string key");
    if (auto e = string(scratch_))
      return e;
    events_.key(scratch_);
    skipSpace();
    if (atEnd())
      return fail("unexpected end of input; expected ':'");
    if (text_[pos_] != ':')
      return unexpected("':'");
    ++pos_;
    return std::nullopt;
  }

  // Four hexadecimal digits at `at`, or -1.
  [[nodiscard]] long hex4(std::size_t at) const {
    if (at > text_.size() || text_.size() - at < 4)
      return -1;
    long v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int d = hexDigitValue(text_[i]);
      if (d < 0)
        return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // A string, from its opening quote at the current byte; decoded into `out`.
  [[nodiscard]] std::optional<Error> string(std::string& out) {
    static constexpr char32_t kReplacement = 0xFFFD;
    out.clear();
    ++pos_;  // the opening quote
    for (;;) {
      if (atEnd())
        return fail("unexpected end of input inside a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20)
        return fail("control character " + quotedHere() + " inside a string; it must be escaped");
      if (c >= 0x80) {
        char32_t cp = 0;
        const std::size_t n = decodeUtf8(text_, pos_, cp);
        if (n == 0) {
          appendUtf8(out, kReplacement);  // one per byte that is not valid UTF-8
          ++pos_;
        } else {
          out.append(text_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;  // the backslash
      if (atEnd())
        return fail("unexpected end of input inside a string");
      const char e = text_[pos_];
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      if (const auto at = kFrom.find(e); at != std::string_view::npos) {
        out += kTo[at];
        ++pos_;
        continue;
      }
      if (e != 'u')
        return fail("invalid escape: a backslash followed by " + quotedHere());
      const long unit = hex4(pos_ + 1);
      if (unit < 0)
        return fail("invalid \\u escape: four hexadecimal digits must follow");
      pos_ += 5;
      char32_t cp = static_cast<char32_t>(unit);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate counts only with a low one in the next escape;
        // without, it stands alone and what follows is read on its own.
        const long low = text_.substr(pos_).starts_with("\\u") ? hex4(pos_ + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          pos_ += 6;
        } else {
          cp = kReplacement;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = kReplacement;
      }
      appendUtf8(out, cp);  // \u0000 gives the zero byte
    }
  }

  // A number by the JSON grammar, handed over as a signed or unsigned whole
  // number when it is one that fits 64 bits, else as a double.
  [[nodiscard]] std::optional<Error> number() {
    const std::size_t start = pos_;
    const auto digits = [this] {
      const std::size_t from = pos_;
      while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9')
        ++pos_;
      return pos_ - from;
    };
    const bool negative = text_[pos_] == '-';
    if (negative)
      ++pos_;
    if (atEnd())
      return fail("unexpected end of input inside a number");
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return unexpected("a digit");
    }
    bool whole = true;
    if (!atEnd() && text_[pos_] == '.') {
      ++pos_;
      whole = false;
      if (digits() == 0)
        return atEnd() ? fail("unexpected end of input inside a number") : unexpected("a digit");
    }
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      whole = false;
      if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-'))
        ++pos_;
      if (digits() == 0)
        return atEnd() ? fail("unexpected end of input inside a number") : unexpected("a digit");
    }
    const std::string_view raw = text_.substr(start, pos_ - start);
    const char* first = raw.data();
    const char* last = raw.data() + raw.size();
    if (whole && negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        events_.integer(v);
        return std::nullopt;
      }
    } else if (whole) {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        events_.unsignedInteger(v);
        return std::nullopt;
      }
    }
    double v = 0;
    if (std::from_chars(first, last, v).ec == std::errc::result_out_of_range)
      v = outOfRange(raw);
    events_.floating(v, raw);
    return std::nullopt;
  }

  // The value of a number too large or too small for a double: an infinity
  // or zero of its sign, told apart by its decimal exponent.
  static double outOfRange(std::string_view raw) {
    const bool negative = raw.front() == '-';
    if (negative)
      raw.remove_prefix(1);
    const std::size_t exp = raw.find_first_of("eE");
    const std::string_view mantissa = raw.substr(0, exp);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t firstDigit = mantissa.find_first_of("123456789");
    // The power of ten of the first significant digit, give or take one,
    // which is all that tells overflow from underflow.
    std::int64_t magnitude = firstDigit < point ? static_cast<std::int64_t>(point - firstDigit)
                                                : -static_cast<std::int64_t>(firstDigit - point);
    if (exp != std::string_view::npos) {
      std::string_view e = raw.substr(exp + 1);
      const bool down = e.front() == '-';
      if (e.front() == '+' || e.front() == '-')
        e.remove_prefix(1);
      std::int64_t value = 0;
      for (const char c : e)
        value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000'000);
      magnitude += down ? -value : value;
    }
    const double v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -v : v;
  }

  [[nodiscard]] std::optional<Error> literal() {
    for (const std::string_view word : {"true", "false", "null"}) {
      if (word.front() != text_[pos_])
        continue;
      for (const char c : word) {
        if (atEnd())
          return fail("unexpected end of input inside a literal");
        if (text_[pos_] != c)
          return unexpected(word);
        ++pos_;
      }
      word == "null" ? events_.null() : events_.boolean(word == "true");
      return std::nullopt;
    }
    return unexpected("a value");
  }

  std::string_view text_;
  JsonEvents& events_;
  std::size_t pos_ = 0;
  std::string scratch_;  // the text of the string token being read
};

}  // namespace

std::optional<Error> parseFirstValue(std::string_view text, JsonEvents& events) {
  return Parser(text, events).run();
}

}  // namespace zorvik::dispatcher::detail
