#include "base/json_lexer.h"

#include <array>
#include <cstddef>
#include <utility>

#include "base/byte_table.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace zorvik::json {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The bytes that end a run of plain string bytes; with kHigh, bytes from 0x80
// stand for themselves.
template <bool kHigh>
constexpr std::array<bool, 256> kStringStops = byteTable([](unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || (!kHigh && c >= 0x80);
});

// The bytes that may stand in a number.
constexpr std::array<bool, 256> kNumberBytes = byteTable([](unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
});

// The run of string bytes from `p` that stand for themselves; with kHigh,
// bytes from 0x80 do.
template <bool kHigh>
const char* plainRun(const char* p, const char* stop) {
  while (p != stop && !kStringStops<kHigh>[static_cast<unsigned char>(*p)])
    ++p;
  return p;
}

// The run of bytes from `p` that may stand in a number.
const char* numberRun(const char* p, const char* stop) {
  while (p != stop && kNumberBytes[static_cast<unsigned char>(*p)])
    ++p;
  return p;
}

// The number grammar, a byte at a time (a token may cross the end of the
// buffer), with the pieces of the value for the exact path.
class NumberScan {
 public:
  // Takes the bytes from `p` that continue the number; returns the first
  // that does not, or `stop`.
  const char* take(const char* p, const char* stop) {
    for (; p != stop; ++p) {
      const char c = *p;
      const bool digit = c >= '0' && c <= '9';
      switch (state_) {
        case kStart:
          if (c == '-') {
            negative_ = true;
            state_ = kSign;
            continue;
          }
          [[fallthrough]];
        case kSign:
          if (!digit)
            return p;
          addDigit(c);
          state_ = c == '0' ? kZero : kInt;
          continue;
        case kInt:
          if (digit) {
            addDigit(c);
            continue;
          }
          [[fallthrough]];
        case kZero:
          if (c == '.') {
            state_ = kPoint;
            continue;
          }
          if (c == 'e' || c == 'E') {
            state_ = kE;
            continue;
          }
          return p;
        case kPoint:
        case kFraction:
          if (digit) {
            addDigit(c);
            ++fractionDigits_;
            state_ = kFraction;
            continue;
          }
          if (state_ == kFraction && (c == 'e' || c == 'E')) {
            state_ = kE;
            continue;
          }
          return p;
        case kE:
          if (c == '+' || c == '-') {
            state_ = kExponentSign;
            continue;
          }
          [[fallthrough]];
        case kExponentSign:
        case kExponent:
          if (!digit)
            return p;
          state_ = kExponent;
          continue;
      }
    }
    return p;
  }

  [[nodiscard]] bool complete() const {
    return state_ == kZero || state_ == kInt || state_ == kFraction || state_ == kExponent;
  }

  // Fills in what a complete number gives besides its text.
  void result(Number& n) const {
    const bool exponent = state_ == kExponent;
    n.Fractional = exponent || state_ == kFraction;
    if (!exponent && significant_ <= 15 && fractionDigits_ <= 22) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const double v = static_cast<double>(mantissa_) / kPow10[fractionDigits_];
      n.Value = negative_ ? -v : v;
      n.Exact = true;
    }
  }

 private:
  enum State : std::uint8_t {
    kStart,
    kSign,
    kZero,
    kInt,
    kPoint,
    kFraction,
    kE,
    kExponentSign,
    kExponent,
  };

  void addDigit(char c) {
    if (significant_ < 19) {
      mantissa_ = mantissa_ * 10 + static_cast<std::uint64_t>(c - '0');
      ++significant_;
    } else {
      significant_ = 99;  // too many digits for the exact path
    }
  }

  State state_ = kStart;
  bool negative_ = false;
  std::uint64_t mantissa_ = 0;
  std::size_t significant_ = 0;  // digits taken into mantissa_
  std::size_t fractionDigits_ = 0;
};

bool isSurrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}
bool isLowSurrogate(char32_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

}  // namespace

Lexer::Lexer(std::string_view text, const Rules& rules)
    : rules_(rules), buf_(text.data()), end_(text.size()), atEnd_(true) {}

Lexer::Lexer(ByteSource& source, const Rules& rules)
    : rules_(rules), source_(&source), own_(new char[kBufferSize]), buf_(own_.get()) {}

bool Lexer::fill() {
  if (pos_ < end_)
    return true;
  if (atEnd_)
    return false;
  base_ += end_;
  pos_ = 0;
  end_ = 0;
  Result<std::size_t> n = source_->read(own_.get(), kBufferSize);
  if (!n) {
    sourceError_ = std::move(n.error());
    atEnd_ = true;
    return false;
  }
  end_ = *n;
  if (end_ == 0) {
    atEnd_ = true;
    return false;
  }
  return true;
}

void Lexer::advance(std::size_t n, Place end) {
  const std::uint64_t at = offset();
  pos_ += n;
  if (end.Line > 1) {
    line_ += end.Line - 1;
    lineStart_ = at + n - (end.Column - 1);
  }
}

std::string_view Lexer::release() {
  const std::string_view held = this->held();
  released_ = offset();
  pos_ = end_;
  return held;
}

void Lexer::resume(std::uint64_t n, Place end) {
  // From the place where release() left off: the line and where that line
  // began are those of the lexer still.
  const std::uint64_t at = released_;
  base_ = at + n;
  pos_ = 0;
  end_ = 0;
  if (end.Line > 1) {
    line_ += end.Line - 1;
    lineStart_ = at + n - (end.Column - 1);
  }
}

bool Lexer::fault(Fault::FaultKind kind, Place token) {
  fault_ = Fault{sourceError_ ? Fault::FaultKind::Source : kind, token, escape_};
  return false;
}

bool Lexer::readString(std::string& out) {
  escape_ = {};
  ++pos_;  // the opening quote
  // Keys and most values are short and plain: take them straight from the
  // buffer when the closing quote is there and nothing needs unescaping.
  const char* run = buf_ + pos_;
  const char* stop = buf_ + end_;
  const char* p = rules_.OnBadUtf8 == Rules::BadUtf8::Keep ? plainRun<true>(run, stop)
                                                           : plainRun<false>(run, stop);
  if (p != stop && *p == '"' && static_cast<std::size_t>(p - run) <= rules_.MaxToken) {
    out.assign(run, p);
    pos_ += static_cast<std::size_t>(p - run) + 1;
    return true;
  }
  out.clear();
  // The opening quote's place, one byte back on this line: worked out only
  // here, off the fast path.
  return appendStringBody(out, Place{line_, offset() - lineStart_});
}

bool Lexer::appendStringBody(std::string& out, Place token) {
  const bool keepHigh = rules_.OnBadUtf8 == Rules::BadUtf8::Keep;
  for (;;) {
    if (!fill())
      return fault(Fault::FaultKind::EndInString, token);
    const char* run = buf_ + pos_;
    const char* stop = buf_ + end_;
    const char* p = keepHigh ? plainRun<true>(run, stop) : plainRun<false>(run, stop);
    out.append(run, p);
    pos_ += static_cast<std::size_t>(p - run);
    if (out.size() > rules_.MaxToken)
      return fault(Fault::FaultKind::TooLong, token);
    if (pos_ == end_)
      continue;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      next();
      return true;
    }
    if (c < 0x20)
      return fault(Fault::FaultKind::ControlCharacter, token);
    if (c == '\\') {
      escape_ = place();
      next();
      if (!readEscape(out, token))
        return false;
      continue;
    }
    appendUtf8Sequence(out);  // from 0x80, under BadUtf8::Replace
  }
}

bool Lexer::readEscape(std::string& out, Place token) {
  static constexpr std::string_view kFrom = "\"\\/bfnrt";
  static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  const bool strict = rules_.OnLoneSurrogate == Rules::LoneSurrogate::Error;
  int c = peek();
  for (;;) {
    // The byte after a backslash.
    if (c != kEnd) {
      if (const auto at = kFrom.find(static_cast<char>(c)); at != std::string_view::npos) {
        out += kTo[at];
        next();
        return true;
      }
    }
    if (c != 'u')
      return fault(Fault::FaultKind::BadEscape, token);
    next();
    char32_t cp = 0;
    if (!readHex4(cp, token))
      return false;
    // A surrogate counts only as a high one with a low one in the escape
    // right after it.
    for (;;) {
      if (!isSurrogate(cp)) {
        appendUtf8(out, cp);  // \u0000 gives the zero byte
        return true;
      }
      if (isLowSurrogate(cp)) {
        if (strict)
          return fault(Fault::FaultKind::LoneLowSurrogate, token);
        appendUtf8(out, kReplacement);
        return true;
      }
      if (peek() != '\\') {
        if (strict)
          return fault(Fault::FaultKind::UnpairedHigh, token);
        appendUtf8(out, kReplacement);
        return true;
      }
      if (!strict)
        escape_ = place();  // the next escape stands on its own
      next();
      c = peek();
      if (c != 'u') {
        if (strict)
          return fault(Fault::FaultKind::UnpairedHigh, token);
        appendUtf8(out, kReplacement);
        break;  // an escape of another kind, read as such
      }
      next();
      char32_t low = 0;
      if (!readHex4(low, token))
        return false;
      if (isLowSurrogate(low)) {
        appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      if (strict)
        return fault(Fault::FaultKind::UnpairedHigh, token);
      appendUtf8(out, kReplacement);
      cp = low;
    }
  }
}

bool Lexer::readHex4(char32_t& v, Place token) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = peek();
    const int d = c == kEnd ? -1 : hexDigitValue(static_cast<char>(c));
    if (d < 0)
      return fault(Fault::FaultKind::BadHexEscape, token);
    v = v * 16 + static_cast<char32_t>(d);
    next();
  }
  return true;
}

std::size_t Lexer::takeUtf8(char (&bytes)[4], bool& valid) {
  const auto lead = static_cast<unsigned char>(buf_[pos_]);
  bytes[0] = static_cast<char>(lead);
  next();
  const std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                           : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                          : 1;
  // Continuation bytes only: whatever else follows is read on its own.
  std::size_t n = 1;
  while (n < need) {
    const int c = peek();
    if (c == kEnd || (c & 0xC0) != 0x80)
      break;
    bytes[n++] = static_cast<char>(c);
    next();
  }
  char32_t cp = 0;
  valid =
      lead < 0x80 || (n == need && need > 1 && decodeUtf8(std::string_view(bytes, n), 0, cp) == n);
  return n;
}

void Lexer::appendUtf8Sequence(std::string& out) {
  char bytes[4];
  bool valid = false;
  const std::size_t n = takeUtf8(bytes, valid);
  if (valid) {
    out.append(bytes, n);
    return;
  }
  // Each byte taken is not part of valid UTF-8: the lead, and continuation
  // bytes with no lead of their own.
  for (std::size_t i = 0; i < n; ++i)
    appendUtf8(out, kReplacement);
}

std::string Lexer::readChar() {
  if (peek() == kEnd)
    return {};
  char bytes[4];
  bool valid = false;
  const std::size_t n = takeUtf8(bytes, valid);
  return std::string(bytes, valid ? n : 1);
}

bool Lexer::readNumber(Number& out) {
  out = Number{};
  out.At = place();
  escape_ = {};
  NumberScan scan;
  const std::size_t start = pos_;
  bool spilled = false;  // the token crossed the end of the buffer: in num_
  bool tooLong = false;
  // Takes the bytes up to `p` into the token.
  const auto take = [&](const char* p) {
    const auto n = static_cast<std::size_t>(p - (buf_ + pos_));
    if (spilled)
      num_.append(buf_ + pos_, n);
    pos_ += n;
  };
  // At the end of the buffer: keeps the token and reads on; false at the end
  // of the input, or once the token is too long.
  const auto more = [&] {
    if (atEnd_)
      return false;
    if (!spilled) {
      num_.assign(buf_ + start, pos_ - start);
      spilled = true;
    }
    if (num_.size() > rules_.MaxToken) {
      tooLong = true;
      return false;
    }
    return fill();
  };
  for (;;) {
    take(scan.take(buf_ + pos_, buf_ + end_));
    if (pos_ < end_ || !more())
      break;
  }
  bool whole = true;  // NumberEnd::Run: the run ends where the grammar did
  if (rules_.NumberEnds == Rules::NumberEnd::Run && !tooLong) {
    for (;;) {
      const char* p = numberRun(buf_ + pos_, buf_ + end_);
      if (p != buf_ + pos_)
        whole = false;
      take(p);
      if (pos_ < end_ || !more())
        break;
    }
  }
  out.Text = spilled ? std::string_view(num_) : std::string_view(buf_ + start, pos_ - start);
  if (tooLong || out.Text.size() > rules_.MaxToken)
    return fault(Fault::FaultKind::TooLong, out.At);
  if (sourceError_ || !scan.complete() || !whole)
    return fault(Fault::FaultKind::BadNumber, out.At);
  scan.result(out);
  return true;
}

bool Lexer::readLiteral(Literal& out) {
  const Place token = place();
  escape_ = {};
  const int first = peek();
  const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
  for (const char c : word) {
    if (peek() != static_cast<unsigned char>(c))
      return fault(Fault::FaultKind::BadLiteral, token);
    next();
  }
  out = first == 't' ? Literal::True : first == 'f' ? Literal::False : Literal::Null;
  return true;
}

}  // namespace zorvik::json
