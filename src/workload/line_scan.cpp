#include "workload/line_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/byte_table.h"
#include "base/json_write.h"
#include "workload/batch_file.h"
#include "workload/batch_verifier.h"
#include "workload/payout.h"

namespace zorvik::workload {

// What the file states is taken exactly or refused. String bytes are kept as
// they stand (the root covers them byte for byte), a lone surrogate is an
// error, and a number is the whole run of number bytes ("01" is refused, not
// read as 0 and 1). Tokens are bounded by kMaxTokenSize; nesting by the
// reader's schema, which refuses a value of the wrong type before entering it.
const json::Rules kBatchRules{
    .OnBadUtf8 = json::Rules::BadUtf8::Keep,
    .OnLoneSurrogate = json::Rules::LoneSurrogate::Error,
    .NumberEnds = json::Rules::NumberEnd::Run,
    .MaxToken = kMaxTokenSize,
};

bool amountValue(const json::Number& n, double& out) {
  if (n.Exact) {
    out = n.Value;
    return true;
  }
  double v = 0;
  const auto res = std::from_chars(n.Text.data(), n.Text.data() + n.Text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small or too large for a float: the C library rounds either way
    // correctly, to zero or a subnormal value, or to infinity.
    const std::string text(n.Text);
    v = std::strtod(text.c_str(), nullptr);
  }
  out = v;
  return std::isfinite(v);
}

void ByteBuffer::grow(std::size_t n) {
  bytes_.resize(std::max(used_ + n, 2 * bytes_.size()));
}

namespace {

// The bytes of a provider ID that its form writes as they stand and the file
// holds unescaped: 0x20 to 0x7F but for the quote, the backslash and < > &.
constexpr std::array<bool, 256> kPlainID = byteTable([](unsigned char c) {
  return c >= 0x20 && c <= 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
});

// The bytes that may stand in a number (the whole run is the token).
constexpr std::array<bool, 256> kNumberBytes = byteTable([](unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
});

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a number token that is its own form, or false for any other
// token. Its own form: "0", "-0", or a plain decimal with at most 15
// significant digits, no trailing zero after the point, from 1e-6 and below
// 1e21. Such a decimal is the shortest that reads back as its double (any
// two decimals of at most 15 digits read back as different doubles), and
// that double lies in the range that is written in plain notation, so the
// writer gives these very bytes. The value is m / 10^k or m * 10^z with m
// below 10^15 and k, z at most 22: exact doubles, so one division or
// multiplication rounds correctly, to the double nearest to the decimal.
bool ownFormValue(std::string_view t, double& value) {
  const char* p = t.data();
  const char* const end = p + t.size();
  const bool negative = p != end && *p == '-';
  if (negative)
    ++p;
  if (p == end)
    return false;
  std::uint64_t m = 0;
  double v = 0;
  if (*p == '0') {
    ++p;
    if (p == end) {
      value = negative ? -0.0 : 0.0;
      return true;
    }
    if (*p != '.')
      return false;
    const char* const fraction = ++p;
    while (p != end && *p == '0')
      ++p;
    if (p - fraction > 5)  // below 1e-6
      return false;
    const char* const digits = p;
    for (; p != end && isDigit(*p); ++p)
      m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    if (p != end || p == digits || p - digits > 15 || p[-1] == '0')
      return false;
    v = static_cast<double>(m) / kPow10[p - fraction];
  } else {
    const char* const digits = p;
    while (p != end && isDigit(*p))
      ++p;
    const std::ptrdiff_t whole = p - digits;
    if (whole == 0 || whole > 21)
      return false;
    if (p == end) {
      const char* last = p;
      while (last[-1] == '0')
        --last;
      if (last - digits > 15)
        return false;
      for (const char* d = digits; d != last; ++d)
        m = m * 10 + static_cast<std::uint64_t>(*d - '0');
      v = static_cast<double>(m) * kPow10[p - last];
    } else {
      if (*p != '.' || whole > 15)
        return false;
      const char* const fraction = ++p;
      while (p != end && isDigit(*p))
        ++p;
      if (p != end || p == fraction || p[-1] == '0' || whole + (p - fraction) > 15)
        return false;
      for (const char* d = digits; d != p; ++d) {
        if (d != fraction - 1)
          m = m * 10 + static_cast<std::uint64_t>(*d - '0');
      }
      v = static_cast<double>(m) / kPow10[p - fraction];
    }
  }
  value = negative ? -v : v;
  return true;
}

// One payout item being read: each field either points at its own form in
// the text or holds what the general way read.
struct Item {
  std::string_view IDForm;  // the ID's form, quotes included, when it is the token
  std::string ID;           // the ID otherwise
  bool IDAsToken = false;
  double Value[3] = {0, 0, 0};
  std::string_view NumberForm[3];              // empty: write the value
  bool ManyDigits[3] = {false, false, false};  // plainDecimalValue's, for writing
};

// The longest plain decimal read below without the general reader: any
// such text is a number well inside a double's range, and far below the
// lexer's bound on tokens.
constexpr std::size_t kMostPlainDecimal = 40;

// The value of a number token in plain notation, -?(0|[1-9][0-9]*)(\.[0-9]+)?
// of at most kMostPlainDecimal bytes (the double nearest to it, as the
// general reader reads it), or false for any other token. `manyDigits`: it
// states 16 or more significant digits, so that the shortest form of its
// value most likely has 16 or 17 (a sum of two amounts, as most totals are,
// has them).
bool plainDecimalValue(std::string_view t, double& value, bool& manyDigits) {
  if (t.size() > kMostPlainDecimal)
    return false;
  const char* p = t.data();
  const char* const end = p + t.size();
  if (p != end && *p == '-')
    ++p;
  if (p == end || !isDigit(*p))
    return false;
  int significant = 0;
  if (*p == '0') {
    ++p;
  } else {
    for (; p != end && isDigit(*p); ++p)
      ++significant;
  }
  if (p != end) {
    if (*p != '.')
      return false;
    const char* const fraction = ++p;
    for (; p != end && isDigit(*p); ++p) {
      if (significant > 0 || *p != '0')
        ++significant;
    }
    if (p != end || p == fraction)
      return false;
  }
  const auto res = std::from_chars(t.data(), end, value);
  manyDigits = significant >= 16;
  return res.ec == std::errc() && res.ptr == end;
}

constexpr std::string_view kNames[4] = {"provider_id", "pow_zorv", "ai_zorv", "total_zorv"};

class Scanner {
 public:
  Scanner(std::string_view text, ByteBuffer& forms, std::string& fault)
      : size_(text.size()), lex_(text, kBatchRules), forms_(forms), fault_(fault) {}

  ScanResult run() {
    ScanResult r;
    for (;;) {
      lex_.skipSpace();
      r.Consumed = offset();
      r.End = lex_.place();
      r.Stop = ScanEnd::AtItem;
      if (lex_.peek() != '{' || !readItem())
        return r;
      ++r.Lines;
      lex_.skipSpace();
      r.Consumed = offset();
      r.End = lex_.place();
      r.Stop = ScanEnd::AfterItem;
      if (lex_.peek() != ',')
        return r;
      lex_.next();
    }
  }

 private:
  [[nodiscard]] std::size_t offset() const { return size_ - lex_.held().size(); }

  // Reads one item from its '{' and writes its form; false, having written
  // nothing, when the general reader must take it.
  bool readItem() {
    lex_.next();
    unsigned seen = 0;
    for (;;) {
      lex_.skipSpace();
      const int field = readKey();
      if (field < 0 || (seen & (1u << field)) != 0)
        return false;
      seen |= 1u << field;
      lex_.skipSpace();
      if (lex_.peek() != ':')
        return false;
      lex_.next();
      lex_.skipSpace();
      if (!(field == 0 ? readID() : readAmount(field - 1)))
        return false;
      lex_.skipSpace();
      const int c = lex_.peek();
      if (c != '}' && c != ',')
        return false;
      lex_.next();
      if (c == '}')
        break;
    }
    if (seen != 0xF)
      return false;
    writeForm();
    return true;
  }

  // The field a key names (0 to 3), or -1.
  int readKey() {
    const std::string_view held = lex_.held();
    if (held.empty() || held[0] != '"')
      return -1;
    // The four names hold nothing to unescape: a key written plain is
    // matched in place.
    const std::size_t close = held.find('"', 1);
    if (close != std::string_view::npos) {
      const std::string_view name = held.substr(1, close - 1);
      if (name.find('\\') == std::string_view::npos) {
        for (int f = 0; f < 4; ++f) {
          if (name == kNames[f]) {
            lex_.skip(close + 1);
            return f;
          }
        }
        return -1;
      }
    }
    if (!lex_.readString(key_))
      return -1;
    for (int f = 0; f < 4; ++f) {
      if (key_ == kNames[f])
        return f;
    }
    return -1;
  }

  bool readID() {
    const std::string_view held = lex_.held();
    if (held.empty() || held[0] != '"')
      return false;
    std::size_t i = 1;
    while (i < held.size() && kPlainID[static_cast<unsigned char>(held[i])])
      ++i;
    if (i < held.size() && held[i] == '"') {
      item_.IDForm = held.substr(0, i + 1);
      item_.IDAsToken = true;
      lex_.skip(i + 1);
      return true;
    }
    item_.IDAsToken = false;
    return lex_.readString(item_.ID);
  }

  bool readAmount(int k) {
    const std::string_view held = lex_.held();
    if (held.empty() || !(held[0] == '-' || isDigit(held[0])))
      return false;
    std::size_t n = 1;
    while (n < held.size() && kNumberBytes[static_cast<unsigned char>(held[n])])
      ++n;
    const std::string_view token = held.substr(0, n);
    if (ownFormValue(token, item_.Value[k])) {
      item_.NumberForm[k] = token;
      lex_.skip(n);
      return true;
    }
    item_.NumberForm[k] = {};
    if (plainDecimalValue(token, item_.Value[k], item_.ManyDigits[k])) {
      lex_.skip(n);
      return true;
    }
    item_.ManyDigits[k] = false;
    json::Number number;
    return lex_.readNumber(number) && amountValue(number, item_.Value[k]);
  }

  void writeForm() {
    const std::size_t idMost =
        item_.IDAsToken ? item_.IDForm.size() : json::maxStringSize(item_.ID.size());
    char* w = forms_.room(kFormProviderID.size() + idMost + kFormPow.size() + kFormAi.size() +
                          kFormTotal.size() + kFormEnd.size() + 3 * json::kMaxNumberSize);
    w = put(w, kFormProviderID);
    w = item_.IDAsToken ? put(w, item_.IDForm) : json::writeString(w, item_.ID);
    static constexpr std::string_view kBetween[3] = {kFormPow, kFormAi, kFormTotal};
    for (int k = 0; k < 3; ++k) {
      w = put(w, kBetween[k]);
      if (!item_.NumberForm[k].empty())
        w = put(w, item_.NumberForm[k]);
      else if (item_.ManyDigits[k])
        w = json::writeNumberOfManyDigits(w, item_.Value[k]);
      else
        w = json::writeNumber(w, item_.Value[k]);
    }
    forms_.commit(put(w, kFormEnd));
    if (fault_.empty() && breaksLineRule(item_.Value[0], item_.Value[1], item_.Value[2])) {
      const std::string_view id =
          item_.IDAsToken ? item_.IDForm.substr(1, item_.IDForm.size() - 2) : item_.ID;
      fault_ = lineFault(id, item_.Value[0], item_.Value[1], item_.Value[2]);
    }
  }

  static char* put(char* w, std::string_view piece) {
    std::memcpy(w, piece.data(), piece.size());
    return w + piece.size();
  }

  std::size_t size_;
  json::Lexer lex_;
  ByteBuffer& forms_;
  std::string& fault_;
  Item item_;
  std::string key_;
};

}  // namespace

ScanResult scanLines(std::string_view text, ByteBuffer& forms, std::string& fault) {
  Scanner scanner(text, forms, fault);
  return scanner.run();
}

}  // namespace zorvik::workload
