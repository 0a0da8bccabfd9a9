/*
 * Turns the bytes of a ByteSource into strings, numbers and error places for the batch reader, one
 * buffer at a time. Tokens may cross a refill, so strings and numbers each have a quick path for a
 * token that lies whole in the buffer and a slower one that gathers pieces. Errors leave as a
 * thrown Stop, which readBatchFile catches and turns into a failed Result, so no step here returns
 * an error code. Refilling overwrites the buffer, so a pointer or view into it holds only until
 * then.
 */
#include "workload/json_cursor.h"

#include <cstdio>

#include "base/hex.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace zorvik::workload::detail {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// What stands at the start of a value, for "want X, got Y".
std::string describe(int c) {
  switch (c) {
    case JsonCursor::kEnd:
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
  // Space, control bytes and bytes from 0x7F up would be unreadable in a one-line message, so they
  // are given in hex: a line feed becomes "the byte 0x0a".
  if (c >= 0x21 && c < 0x7F)
    return std::string("'") + static_cast<char>(c) + "'";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(c) & 0xFFu);
  return std::string("the byte ") + hex;
}

// The run of string bytes from `p` that stand for themselves.
const char* plainRun(const char* p, const char* stop) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would end the
  // run like control characters.
  while (p != stop && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
    ++p;
  return p;
}

}  // namespace

std::string Where::text() const {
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

JsonCursor::JsonCursor(ByteSource& source, std::string_view name)
    : source_(source), name_(name), buf_(new char[kBufferSize]) {}

// Returns true when at least one unread byte is in the buffer. It refills only after every byte
// has been used, so callers must advance pos_ before asking for more. Once the source has reported
// its end, it is not read again.
bool JsonCursor::fill() {
  if (pos_ < end_)
    return true;
  if (atEnd_)
    return false;
  // Adds the used-up buffer to the running byte count; this must come before end_ is cleared.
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

// Never returns. Callers rely on this and carry on below the call as if the condition had been
// ruled out.
void JsonCursor::failAt(std::uint64_t line, std::uint64_t col, const std::string& what) const {
  throw Stop{Error(std::string(name_) + ":" + std::to_string(line) + ":" + std::to_string(col) +
                   ": " + what)};
}

// describe() for the next value, with the literals true, false and null told
// from other letters. Consumes input: for error texts only.
std::string JsonCursor::describeNext() {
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
    // The three literals begin with different letters, so no other one can match. For "trux" the
    // answer falls back to the saved first byte, 't'.
    break;
  }
  return describe(c);
}

void JsonCursor::failGot(const std::string& prefix, const char* suffix) {
  // The place of the value, before describeNext() reads on.
  const std::uint64_t line = line_;
  const std::uint64_t col = column();
  failAt(line, col, prefix + describeNext() + suffix);
}

// Expects the opening quote to have been taken already, and takes the closing one.
void JsonCursor::readString(std::string& out) {
  // Keys and most values are short and plain: take them straight from the
  // buffer when the closing quote is there and nothing needs unescaping.
  const char* run = buf_.get() + pos_;
  const char* p = plainRun(run, buf_.get() + end_);
  if (p != buf_.get() + end_ && *p == '"') {
    // No length check is needed here: the run fits in the 64 KiB buffer, well below kMaxTokenSize.
    out.assign(run, p);
    pos_ += static_cast<std::size_t>(p - run) + 1;
    return;
  }
  // pos_ has not moved, so the slow path scans the same bytes again from the start of the string.
  out.clear();
  appendStringBody(out);
}

void JsonCursor::appendStringBody(std::string& out) {
  const std::uint64_t startLine = line_;
  // The column of the opening quote, which was taken just before.
  const std::uint64_t startCol = column() - 1;
  for (;;) {
    if (!fill())
      failAt(startLine, startCol, "the file ends inside this string");
    const char* run = buf_.get() + pos_;
    const char* p = plainRun(run, buf_.get() + end_);
    out.append(run, p);
    pos_ += static_cast<std::size_t>(p - run);
    if (out.size() > kMaxTokenSize) {
      failAt(startLine, startCol,
             "this string is longer than " + std::to_string(kMaxTokenSize) + " bytes");
    }
    if (pos_ == end_)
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
               " stands raw in a string; write it as an escape (such as \\n or \\u00" + (hex + 2) +
               ")");
    }
    next();  // the backslash
    readEscape(out);
  }
}

void JsonCursor::readEscape(std::string& out) {
  static constexpr std::string_view kFrom = "\"\\/bfnrt";
  static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  const int c = peek();
  if (c != kEnd) {
    // The two tables run in parallel: 'n' is at index 5 of kFrom, and index 5 of kTo is the line
    // feed.
    if (const auto at = kFrom.find(static_cast<char>(c)); at != std::string_view::npos) {
      out += kTo[at];
      next();
      return;
    }
  }
  if (c != 'u')
    failHere("invalid escape: a backslash followed by " + describe(c));
  next();
  // Backslash and 'u' have both been taken, so two back is the backslash. Errors in either half of
  // a surrogate pair point there.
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

char32_t JsonCursor::readHex4(std::uint64_t col) {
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

// Takes the longest run of characters that can occur in a number, then checks its grammar, so
// "1-2" is refused as a whole. The text in the result may point into the buffer or num_, so
// callers must convert it before reading on.
Number JsonCursor::readNumber(const Where& what) {
  tokLine_ = line_;
  tokCol_ = column();
  const auto numberRun = [](const char* p, const char* stop) {
    while (p != stop && ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.' ||
                         *p == 'e' || *p == 'E'))
      ++p;
    return p;
  };
  Number n;
  fill();
  const char* run = buf_.get() + pos_;
  const char* stop = buf_.get() + end_;
  const char* p = numberRun(run, stop);
  // A run that reaches the end of the buffer may go on in the next one, so it is copied to num_
  // first, even if the number turns out to end there.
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
      p = numberRun(run, stop);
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
      // 19 decimal digits always fit in 64 bits; a 20th might not. Leading zeros count too.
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
  // Refuses "-" and "007", but lets "0" and "0.5" through.
  if (intDigits == 0 || (intDigits > 1 && s[intStart] == '0'))
    bad();
  std::size_t fractionDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fractionDigits = digits();
    if (fractionDigits == 0)
      bad();
    // Set even for "1.0", and below for "1e3", so readEpoch refuses both spellings.
    n.fractional = true;
  }
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    // These digits also run into mantissa ("12e3" leaves 123), which is why a number with an
    // exponent must not take the exact path.
    if (digits() == 0)
      bad();
    n.fractional = true;
    exponent = true;
  }
  if (i != s.size())
    bad();
  // Up to 15 digits and powers of ten up to 1e22 are exact as doubles, so the single division
  // rounds just once: 12.75 is 1275 / 100. Other numbers are left to the caller to convert from
  // the text.
  if (!exponent && significant <= 15 && fractionDigits <= 22) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double v = static_cast<double>(mantissa) / kPow10[fractionDigits];
    // Negating the double rather than the integer keeps the sign of "-0".
    n.value = negative ? -v : v;
    n.exact = true;
  }
  return n;
}

}  // namespace zorvik::workload::detail
