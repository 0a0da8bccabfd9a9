#include "dispatcher/json_read.h"

#include <cmath>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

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

using Json = nlohmann::json;

// Receives the parser's events and routes each value to its field. Keeps an
// explicit stack of the open objects and arrays that are being filled; values
// that go nowhere (unknown keys, wrong types) are skipped by counting their
// nesting, so no level of input costs a level of recursion.
class Reader {
 public:
  Reader(const ErasedSchema& root, void* record) : root_(root), record_(record) {}

  // The first type error, if any.
  std::optional<Error>& typeError() { return typeError_; }
  std::optional<Error>& syntaxError() { return syntaxError_; }

  // ---- nlohmann SAX interface ----
  bool null() {
    if (skipDepth_ > 0)
      return true;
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
    return true;
  }

  bool boolean(bool v) {
    if (skipDepth_ > 0)
      return true;
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Bool) {
      *static_cast<bool*>(s.place) = v;
    } else {
      mismatch(s, v ? "true" : "false");
    }
    return true;
  }

  bool number_integer(Json::number_integer_t v) {
    if (skipDepth_ > 0)
      return true;
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Int64) {
      *static_cast<std::int64_t*>(s.place) = v;
    } else if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Float64) {
      *static_cast<double*>(s.place) = static_cast<double>(v);
    } else {
      mismatch(s, "number " + std::to_string(v));
    }
    return true;
  }

  bool number_unsigned(Json::number_unsigned_t v) {
    if (skipDepth_ > 0)
      return true;
    const Slot s = next();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Int64 && v <= kMax) {
      *static_cast<std::int64_t*>(s.place) = static_cast<std::int64_t>(v);
    } else if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Float64) {
      *static_cast<double*>(s.place) = static_cast<double>(v);
    } else {
      mismatch(s, "number " + std::to_string(v));
    }
    return true;
  }

  bool number_float(Json::number_float_t v, const std::string& raw) {
    if (skipDepth_ > 0)
      return true;
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Float64 && std::isfinite(v)) {
      *static_cast<double*>(s.place) = v;
    } else {
      // Also a whole number too large for 64 bits, which the parser hands
      // over as a floating-point value.
      mismatch(s, "number " + raw);
    }
    return true;
  }

  bool string(std::string& v) {
    if (skipDepth_ > 0)
      return true;
    const Slot s = next();
    if (s.is == Slot::Is::Field && s.binding->kind == FieldKind::Text) {
      *static_cast<std::string*>(s.place) = std::move(v);
    } else if (s.is == Slot::Is::TextElement) {
      textList(s.place).push_back(std::move(v));
    } else {
      mismatch(s, "string");
    }
    return true;
  }

  bool binary(Json::binary_t&) { return true; }  // never produced by the text parser

  bool start_object(std::size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    const Slot s = next();
    switch (s.is) {
      case Slot::Is::Root:
        stack_.push_back(Frame{false, &root_, record_, nullptr, nullptr, {}, root_.name});
        return true;
      case Slot::Is::ObjectElement:
        stack_.push_back(Frame{false,
                               s.binding->element,
                               s.binding->appendElement(s.place),
                               nullptr,
                               nullptr,
                               {},
                               s.path});
        return true;
      default:
        mismatch(s, "object");
        skipDepth_ = 1;
        return true;
    }
  }

  bool key(std::string& k) {
    if (skipDepth_ > 0)
      return true;
    Frame& f = stack_.back();
    const Binding* b = f.schema->find(k);
    if (b == nullptr) {
      f.pending = Slot{};
    } else {
      f.pending = Slot{Slot::Is::Field, b, b->field(f.record), f.path + "." + b->key};
    }
    return true;
  }

  bool end_object() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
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
    return true;
  }

  bool end_array() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text reads "[json.exception.parse_error.101] parse error
    // at line 1, column 2: ..."; keep what follows the bracketed id.
    std::string_view what = ex.what();
    if (const auto close = what.find("] ");
        what.starts_with("[json.exception.") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    syntaxError_ = Error("json: " + std::string(what));
    return false;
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
  std::optional<Error> syntaxError_;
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
  try {
    // strict = false: stop after the first value and ignore what follows.
    Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json,
                    /*strict=*/false);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (reader.syntaxError())
    return fail(std::move(*reader.syntaxError()));
  if (reader.typeError())
    return fail(std::move(*reader.typeError()));
  return {};
}

}  // namespace zorvik::dispatcher::detail
