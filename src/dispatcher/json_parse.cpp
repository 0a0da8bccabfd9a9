#include "dispatcher/json_parse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "base/json_lexer.h"
#include "base/quote.h"

namespace zorvik::dispatcher::detail {
namespace {

// The answers' rules: a text from the network is taken as far as it can be.
// Strings keep what can be kept, numbers of any length are read (a value that
// goes nowhere is only checked for syntax), and a number ends where its
// grammar does, so that "01" is read as 0 and fails on the 1 that follows.
constexpr json::Rules kRules{
    .OnBadUtf8 = json::Rules::BadUtf8::Replace,
    .OnLoneSurrogate = json::Rules::LoneSurrogate::Replace,
    .NumberEnds = json::Rules::NumberEnd::Grammar,
    .MaxToken = SIZE_MAX,
};

class Parser {
 public:
  Parser(std::string_view text, JsonEvents& events) : lex_(text, kRules), events_(events) {}

  // Reads the first value; what follows it is left unread. Returns the
  // syntax error, if any.
  [[nodiscard]] std::optional<Error> run() {
    std::vector<char> open;  // '{' or '[' for each container entered
    for (;;) {
      // A value begins here.
      lex_.skipSpace();
      const int c = lex_.peek();
      if (c == json::Lexer::kEnd)
        return fail("unexpected end of input; expected a value");
      bool complete = true;  // false when a container was entered
      if (c == '{' || c == '[') {
        lex_.next();
        c == '{' ? events_.startObject() : events_.startArray();
        lex_.skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (lex_.peek() == close) {
          lex_.next();
          c == '{' ? events_.endObject() : events_.endArray();
        } else {
          open.push_back(static_cast<char>(c));
          complete = false;
          if (c == '{') {
            if (auto e = member())
              return e;
          }
        }
      } else if (c == '"') {
        if (!lex_.readString(scratch_))
          return lexFault();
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
        lex_.skipSpace();
        const int d = lex_.peek();
        if (d == json::Lexer::kEnd) {
          return fail(object ? "unexpected end of input; expected ',' or '}'"
                             : "unexpected end of input; expected ',' or ']'");
        }
        if (d == ',') {
          lex_.next();
          if (object) {
            if (auto e = member())
              return e;
          }
          break;  // the next value
        }
        if (d != (object ? '}' : ']'))
          return unexpected(object ? "',' or '}'" : "',' or ']'");
        lex_.next();
        open.pop_back();
        object ? events_.endObject() : events_.endArray();
      }
    }
  }

 private:
  // "json: syntax error at line L, column C: <what>".
  [[nodiscard]] static Error failAt(json::Place at, std::string_view what) {
    return Error("json: syntax error at line " + std::to_string(at.Line) + ", column " +
                 std::to_string(at.Column) + ": " + std::string(what));
  }
  // The same at the next byte.
  [[nodiscard]] Error fail(std::string_view what) const { return failAt(lex_.place(), what); }

  // The character at the next byte, quoted: a whole UTF-8 sequence when one
  // starts there, else the single byte (as \xNN), so that no raw invalid
  // byte reaches an error text. Steps over it.
  [[nodiscard]] std::string quoteNext() { return quote(lex_.readChar()); }

  [[nodiscard]] Error unexpected(std::string_view expected) {
    const json::Place at = lex_.place();
    return failAt(at, "unexpected " + quoteNext() + "; expected " + std::string(expected));
  }

  // The error for the lexer's fault; `literal` is the word being read.
  [[nodiscard]] Error lexFault(std::string_view literal = {}) {
    const json::Fault& f = lex_.fault();
    const bool atEnd = lex_.peek() == json::Lexer::kEnd;
    switch (f.Kind) {
      case json::Fault::FaultKind::EndInString:
        return fail("unexpected end of input inside a string");
      case json::Fault::FaultKind::ControlCharacter: {
        const json::Place at = lex_.place();
        return failAt(at,
                      "control character " + quoteNext() + " inside a string; it must be escaped");
      }
      case json::Fault::FaultKind::BadEscape: {
        if (atEnd)
          return fail("unexpected end of input inside a string");
        const json::Place at = lex_.place();
        return failAt(at, "invalid escape: a backslash followed by " + quoteNext());
      }
      case json::Fault::FaultKind::BadHexEscape:
        // At the 'u' of the escape.
        return failAt({f.Escape.Line, f.Escape.Column + 1},
                      "invalid \\u escape: four hexadecimal digits must follow");
      case json::Fault::FaultKind::BadNumber:
        return atEnd ? fail("unexpected end of input inside a number") : unexpected("a digit");
      case json::Fault::FaultKind::BadLiteral:
        return atEnd ? fail("unexpected end of input inside a literal") : unexpected(literal);
      default:
        // Not under these rules, over a text in memory.
        return fail("unreadable input");
    }
  }

  // A key, its colon, and room for the value: called inside an object after
  // '{' or ','.
  [[nodiscard]] std::optional<Error> member() {
    lex_.skipSpace();
    const int c = lex_.peek();
    if (c == json::Lexer::kEnd)
      return fail("unexpected end of input; expected a string key");
    if (c != '"')
      return unexpected("a string key");
    if (!lex_.readString(scratch_))
      return lexFault();
    events_.key(scratch_);
    lex_.skipSpace();
    const int d = lex_.peek();
    if (d == json::Lexer::kEnd)
      return fail("unexpected end of input; expected ':'");
    if (d != ':')
      return unexpected("':'");
    lex_.next();
    return std::nullopt;
  }

  // A number, handed over as a signed or unsigned whole number when it is one
  // that fits 64 bits, else as a double.
  [[nodiscard]] std::optional<Error> number() {
    json::Number n;
    if (!lex_.readNumber(n))
      return lexFault();
    const std::string_view raw = n.Text;
    const bool whole = !n.Fractional;
    const bool negative = raw.front() == '-';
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
    const int first = lex_.peek();
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    json::Literal l{};
    if (!lex_.readLiteral(l))
      return lexFault(word);
    l == json::Literal::Null ? events_.null() : events_.boolean(l == json::Literal::True);
    return std::nullopt;
  }

  json::Lexer lex_;
  JsonEvents& events_;
  std::string scratch_;  // the text of the string token being read
};

}  // namespace

std::optional<Error> parseFirstValue(std::string_view text, JsonEvents& events) {
  return Parser(text, events).run();
}

}  // namespace zorvik::dispatcher::detail
