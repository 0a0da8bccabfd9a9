#include "dispatcher/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"

namespace zorvik::dispatcher::detail {
namespace {

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

const char* wantText(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "a string";
    case FieldKind::Int64:
      return "a whole number in the signed 64-bit range";
    case FieldKind::Bool:
      return "true or false";
    case FieldKind::Float64:
      return "a finite number";
    case FieldKind::TextList:
      return "an array of strings";
    case FieldKind::ObjectList:
      return "an array of objects";
  }
  return "another value";
}

// Receives the parser's events and routes each value to its field. Keeps an
// explicit stack of the open objects and arrays that are being filled; values
// that go nowhere (unknown keys, wrong types) are skipped by counting their
// nesting, so no level of input costs a level of recursion.
class Reader {
 public:
  Reader(const ErasedSchema& root, void* record) : root_(root), record_(record) {}

  // The first type error, if any.
  std::optional<Error>& typeError() { return typeError_; }

  // ---- events of the Parser below, one per token ----
  void null() {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    switch (s.is) {
      case Slot::Is::Field:
        clearField(*s.binding, s.place);
        break;
      case Slot::Is::TextElement:
        textList(s.place).emplace_back();
        break;
      case Slot::Is::ObjectElement:
        s.binding->appendElement(s.place);
        break;
      case Slot::Is::Root:
      case Slot::Is::Skip:
        break;
    }
  }

  void boolean(bool v) {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Bool) {
      *static_cast<bool*>(s.place) = v;
    } else {
      mismatch(s, v ? "true" : "false");
    }
  }

  void number_integer(std::int64_t v) {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Int64) {
      *static_cast<std::int64_t*>(s.place) = v;
    } else if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Float64) {
      *static_cast<double*>(s.place) = static_cast<double>(v);
    } else {
      mismatch(s, "number " + std::to_string(v));
    }
  }

  void number_unsigned(std::uint64_t v) {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Int64 && v <= kMax) {
      *static_cast<std::int64_t*>(s.place) = static_cast<std::int64_t>(v);
    } else if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Float64) {
      *static_cast<double*>(s.place) = static_cast<double>(v);
    } else {
      mismatch(s, "number " + std::to_string(v));
    }
  }

  // `raw` is the number as written: JSON number syntax, so plain ASCII.
  void number_float(double v, std::string_view raw) {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Float64 && std::isfinite(v)) {
      *static_cast<double*>(s.place) = v;
    } else {
      // Also a whole number too large for 64 bits, and one too large for a
      // double (v infinite), which the parser hands over as they are.
      mismatch(s, "number " + std::string(raw));
    }
  }

  void string(std::string& v) {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Text) {
      *static_cast<std::string*>(s.place) = std::move(v);
    } else if (s.is == Slot::Is::TextElement) {
      textList(s.place).push_back(std::move(v));
    } else {
      mismatch(s, "string");
    }
  }

  void start_object() {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return;
    }
    const Slot s = next();
    switch (s.is) {
      case Slot::Is::Root:
        stack_.push_back(Frame{false, &root_, record_, nullptr, nullptr, {}, root_.name});
        return;
      case Slot::Is::ObjectElement:
        stack_.push_back(Frame{false,
                               s.binding->element,
                               s.binding->appendElement(s.place),
                               nullptr,
                               nullptr,
                               {},
                               s.path});
        return;
      default:
        mismatch(s, "object");
        skipDepth_ = 1;
        return;
    }
  }

  void key(const std::string& k) {
    if (skipDepth_ > 0)
      return;
    Frame& f = stack_.back();
    const Binding* b = f.schema->find(k);
    if (b == nullptr) {
      f.pending = Slot{};
    } else {
      f.pending = Slot{Slot::Is::Field, b, b->field(f.record), f.path + "." + b->key};
    }
  }

  void end_object() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return;
    }
    stack_.pop_back();
  }

  void start_array() {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return;
    }
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::TextList) {
      static_cast<std::optional<std::vector<std::string>>*>(s.place)->emplace();
      stack_.push_back(Frame{true, nullptr, nullptr, s.binding, s.place, {}, s.path});
    } else if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::ObjectList) {
      s.binding->makeEmptyList(s.place);
      stack_.push_back(Frame{true, nullptr, nullptr, s.binding, s.place, {}, s.path});
    } else {
      mismatch(s, "array");
      skipDepth_ = 1;
    }
  }

  void end_array() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return;
    }
    stack_.pop_back();
  }

 private:
  // Where the value that starts now goes.
  struct Slot {
    enum class Is { Skip, Root, Field, TextElement, ObjectElement };
    Is is = Is::Skip;
    const Binding* binding = nullptr;  // Field; the list's binding for elements
    void* place = nullptr;             // Field: the field; elements: the list field
    std::string path;                  // for error messages
  };
  struct Frame {
    bool array = false;
    const ErasedSchema* schema = nullptr;  // objects
    void* record = nullptr;                // objects
    const Binding* list = nullptr;         // arrays
    void* listField = nullptr;             // arrays
    Slot pending;                          // objects: set by key(), used by the value
    std::string path;
  };

  static std::vector<std::string>& textList(void* field) {
    auto& list = *static_cast<std::optional<std::vector<std::string>>*>(field);
    if (!list)
      list.emplace();
    return *list;
  }

  Slot next() {
    if (stack_.empty()) {
      if (rootSeen_)
        return Slot{};  // cannot happen: the parser stops after one value
      rootSeen_ = true;
      return Slot{Slot::Is::Root, nullptr, record_, root_.name};
    }
    Frame& f = stack_.back();
    if (!f.array)
      return std::exchange(f.pending, Slot{});
    const Slot::Is is =
        f.list->kind == FieldKind::TextList ? Slot::Is::TextElement : Slot::Is::ObjectElement;
    return Slot{is, f.list, f.listField, f.path + "[]"};
  }

  static void clearField(const Binding& b, void* place) {
    switch (b.kind) {
      case FieldKind::Text:
        static_cast<std::string*>(place)->clear();
        break;
      case FieldKind::Int64:
        *static_cast<std::int64_t*>(place) = 0;
        break;
      case FieldKind::Bool:
        *static_cast<bool*>(place) = false;
        break;
      case FieldKind::Float64:
        *static_cast<double*>(place) = 0;
        break;
      case FieldKind::TextList:
        static_cast<std::optional<std::vector<std::string>>*>(place)->reset();
        break;
      case FieldKind::ObjectList:
        b.clear(place);
        break;
    }
  }

  void mismatch(const Slot& s, const std::string& got) {
    if (s.is == Slot::Is::Skip || typeError_)
      return;
    std::string msg = "json: ";
    switch (s.is) {
      case Slot::Is::Root:
        msg += s.path + " must be a JSON object or null, got " + got;
        break;
      case Slot::Is::Field:
        msg += "value of \"" + s.path + "\" must be " + wantText(s.binding->kind) + ", got " + got;
        break;
      case Slot::Is::TextElement:
        msg += "element of \"" + s.path + "\" must be a string, got " + got;
        break;
      case Slot::Is::ObjectElement:
        msg += "element of \"" + s.path + "\" must be an object, got " + got;
        break;
      case Slot::Is::Skip:
        break;
    }
    typeError_ = Error(std::move(msg));
  }

  const ErasedSchema& root_;
  void* record_;
  bool rootSeen_ = false;
  std::vector<Frame> stack_;
  std::size_t skipDepth_ = 0;  // > 0 while inside a value that is skipped
  std::optional<Error> typeError_;
};

// Reads the first JSON value of a text (RFC 8259) and hands it to a Reader
// token by token. Nesting is kept on an explicit stack, one byte per level.
//
// Lenient where the grammar leaves room for it: each byte of a string that is
// not part of valid UTF-8, and each \u escape of a surrogate without its
// pair, becomes U+FFFD; numbers of any size are read (one too large for a
// double is handed over as an infinity, one too small as zero), since only
// the Reader knows whether the value lands in a field.
class Parser {
 public:
  Parser(std::string_view text, Reader& reader) : text_(text), reader_(reader) {}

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
        c == '{' ? reader_.start_object() : reader_.start_array();
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (!atEnd() && text_[pos_] == close) {
          ++pos_;
          c == '{' ? reader_.end_object() : reader_.end_array();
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
        reader_.string(scratch_);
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
        object ? reader_.end_object() : reader_.end_array();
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
    reader_.key(scratch_);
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
      const char c = text_[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  static void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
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
        reader_.number_integer(v);
        return std::nullopt;
      }
    } else if (whole) {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        reader_.number_unsigned(v);
        return std::nullopt;
      }
    }
    double v = 0;
    if (std::from_chars(first, last, v).ec == std::errc::result_out_of_range)
      v = outOfRange(raw);
    reader_.number_float(v, raw);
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
      word == "null" ? reader_.null() : reader_.boolean(word == "true");
      return std::nullopt;
    }
    return unexpected("a value");
  }

  std::string_view text_;
  Reader& reader_;
  std::size_t pos_ = 0;
  std::string scratch_;  // the text of the string token being read
};

}  // namespace

const Binding* ErasedSchema::find(std::string_view key) const {
  for (const Binding& b : bindings) {
    if (b.key == key)
      return &b;
  }
  for (const Binding& b : bindings) {
    if (equalIgnoringAsciiCase(b.key, key))
      return &b;
  }
  return nullptr;
}

Result<void> readInto(std::string_view body, const ErasedSchema& schema, void* record) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return fail("json: no value to read: the body is empty or only white space");
  }
  if (body.substr(first).starts_with("\xEF\xBB\xBF")) {
    return fail("json: the body begins with a byte-order mark, not with a JSON value");
  }
  Reader reader(schema, record);
  std::optional<Error> syntax;
  try {
    syntax = Parser(body, reader).run();
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory while reading the body");
  }
  if (syntax)
    return fail(std::move(*syntax));
  if (reader.typeError())
    return fail(std::move(*reader.typeError()));
  return {};
}

}  // namespace zorvik::dispatcher::detail
