// Reading the first JSON value of a body into a record, key by key.
//
// A record type is described once by a RecordSchema: a table that binds each
// JSON key to one field of the record and says the field's type. readJSON()
// then fills a record from a body by these rules:
//
//  - The body must begin with one JSON value; white space before it is
//    allowed, a byte-order mark is not. Only that first value is read;
//    whatever follows it is ignored, even when it is not JSON.
//  - The value must be an object or null. null leaves the record untouched
//    (all fields at zero for a fresh record). An empty body, a body that is not
//    JSON, and a top-level array, text, number or boolean are errors.
//  - Each key is matched to a bound key exactly when one matches exactly, else
//    ignoring ASCII letter case (A-Z against a-z; other bytes must be equal).
//    Keys that match nothing are skipped together with their whole value.
//  - A key that occurs twice: the later value wins.
//  - null sets a field to its zero value (false, empty text, 0, no list).
//  - A value of the wrong JSON type for its field is an error: text or a
//    boolean for a number, a number with a fraction or an exponent (1.0 and
//    1e2 included) or outside the signed 64-bit range for a whole number, a
//    number too large for a double for a floating-point one, a number among
//    texts. The rest of the body is still read, and the first such error is
//    returned.
//  - A value that goes nowhere (under a key that matches nothing) is only
//    checked for JSON syntax: a number of any size is fine there.
//  - Texts are read leniently: each byte that is not part of valid UTF-8 and
//    each \u escape of a surrogate without its pair becomes U+FFFD (one per
//    byte, as the writer does); \u0000 gives the zero byte.
//  - A syntax error reads "json: syntax error at line L, column C: ..."; a
//    character it cites is quoted (base/quote.h), so no raw byte of the body
//    reaches the text.
//
// Nesting depth is not limited: the parser and the reader keep no recursion
// per level, so a deeply nested body costs memory in proportion to its size,
// not stack.
//
// Schemas are built once and only read afterwards, so one schema may serve
// several threads at once; each readJSON call uses only its own record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::dispatcher {

namespace detail {

enum class FieldKind { Text, Int64, Bool, Float64, TextList, ObjectList };

struct ErasedSchema;

// One key of a record, bound to a field reached through `field`.
struct Binding {
  std::string key;
  FieldKind kind = FieldKind::Text;
  // Returns the address of the bound field inside a record.
  std::function<void*(void* record)> field;
  // ObjectList only: the schema of the elements, and operations on the field
  // (a std::optional<std::vector<E>>).
  const ErasedSchema* element = nullptr;
  std::function<void(void* field)> makeEmptyList;
  std::function<void*(void* field)> appendElement;  // returns the new zero element
  std::function<void(void* field)> clear;           // back to "no list"
};

struct ErasedSchema {
  std::string name;  // the record's name, for error messages
  std::vector<Binding> bindings;

  // The binding for `key`: exact match first, then ASCII case-insensitive;
  // nullptr when none matches.
  [[nodiscard]] const Binding* find(std::string_view key) const;
};

[[nodiscard]] Result<void> readInto(std::string_view body, const ErasedSchema& schema,
                                    void* record);

}  // namespace detail

// The key-to-field table of record type T. Build it once, e.g. as a
// function-local static:
//
//   static const auto schema = RecordSchema<RegisterResp>("RegisterResp")
//       .boolean("ok", &RegisterResp::OK)
//       .int64("heartbeat_sec", &RegisterResp::HeartbeatSec);
template <typename T>
class RecordSchema {
 public:
  explicit RecordSchema(std::string name) { schema_.name = std::move(name); }

  RecordSchema& text(std::string key, std::string T::*member) {
    add(std::move(key), detail::FieldKind::Text, member);
    return *this;
  }
  RecordSchema& int64(std::string key, std::int64_t T::*member) {
    add(std::move(key), detail::FieldKind::Int64, member);
    return *this;
  }
  RecordSchema& boolean(std::string key, bool T::*member) {
    add(std::move(key), detail::FieldKind::Bool, member);
    return *this;
  }
  RecordSchema& float64(std::string key, double T::*member) {
    add(std::move(key), detail::FieldKind::Float64, member);
    return *this;
  }
  // An optional list of texts: null gives no list, [] an empty one.
  RecordSchema& textList(std::string key, std::optional<std::vector<std::string>> T::*member) {
    add(std::move(key), detail::FieldKind::TextList, member);
    return *this;
  }
  // An optional list of records read by `element`, which must outlive this
  // schema: null gives no list, [] an empty one, a null element a zero record.
  template <typename E>
  RecordSchema& objectList(std::string key, std::optional<std::vector<E>> T::*member,
                           const RecordSchema<E>& element) {
    using List = std::optional<std::vector<E>>;
    detail::Binding& b = add(std::move(key), detail::FieldKind::ObjectList, member);
    b.element = &element.erased();
    b.makeEmptyList = [](void* f) { static_cast<List*>(f)->emplace(); };
    b.appendElement = [](void* f) -> void* {
      List& list = *static_cast<List*>(f);
      if (!list)
        list.emplace();
      return &list->emplace_back();
    };
    b.clear = [](void* f) { static_cast<List*>(f)->reset(); };
    return *this;
  }

  [[nodiscard]] const detail::ErasedSchema& erased() const { return schema_; }

 private:
  template <typename F>
  detail::Binding& add(std::string key, detail::FieldKind kind, F T::*member) {
    detail::Binding b;
    b.key = std::move(key);
    b.kind = kind;
    b.field = [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); };
    schema_.bindings.push_back(std::move(b));
    return schema_.bindings.back();
  }

  detail::ErasedSchema schema_;
};

// Reads the first JSON value of `body` into `record` by `schema` (rules at the
// top of this file). On error the record may be partly filled and should be
// dropped. Error texts begin with "json: ".
template <typename T>
[[nodiscard]] Result<void> readJSON(std::string_view body, const RecordSchema<T>& schema,
                                    T& record) {
  return detail::readInto(body, schema.erased(), &record);
}

}  // namespace zorvik::dispatcher
