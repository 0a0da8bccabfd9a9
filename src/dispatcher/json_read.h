// Reading the first JSON value of a body into a record, key by key.
//
// A record type is described once by a RecordSchema: a table that binds each
// JSON key to one field of the record, as a member pointer whose type says
// the field's kind. readJSON() then fills a record from a body by these rules:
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
//  - A text list keeps its first kMaxListTexts texts; the later elements are
//    read for their type and dropped, so that a short body (a few bytes per
//    element, or far fewer before gzip) cannot make the reader hold tens of
//    bytes per byte for as long as the record lives.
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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "gpu/gpu.h"

namespace zorvik::dispatcher {

// The most texts a text list keeps (see the rules above).
inline constexpr std::size_t kMaxListTexts = 4096;

// The list kinds a record may hold: null gives no list, [] an empty one.
using TextList = std::optional<std::vector<std::string>>;
using GPUList = std::optional<std::vector<gpu::GPU>>;

template <typename T>
class RecordSchema;

namespace detail {

// A GPU list field with the schema of its elements.
struct GPUListField {
  GPUList* List = nullptr;
  const RecordSchema<gpu::GPU>* Element = nullptr;
};

// One field of a record in memory. The alternatives' order is the order of
// the kinds' names in json_read.cpp.
using Field = std::variant<std::string*, std::int64_t*, bool*, double*, TextList*, GPUListField>;

// The fields of one record being filled, under their keys.
struct Fields {
  std::string_view Name;  // the record's, for error messages
  std::vector<std::pair<std::string_view, Field>> ByKey;
};

[[nodiscard]] Result<void> readInto(std::string_view body, Fields root);

}  // namespace detail

// The key-to-field table of record type T. Build it once, e.g. as a
// function-local static:
//
//   static const auto schema = RecordSchema<RegisterResp>("RegisterResp")
//       .field("ok", &RegisterResp::OK)
//       .field("heartbeat_sec", &RegisterResp::HeartbeatSec);
template <typename T>
class RecordSchema {
 public:
  // A field of T of one of the kinds the reader fills.
  using Member = std::variant<std::string T::*, std::int64_t T::*, bool T::*, double T::*,
                              TextList T::*, GPUList T::*>;

  explicit RecordSchema(std::string name) : name_(std::move(name)) {}

  // Text, whole number, boolean, floating-point number or text list, by the
  // member's type.
  RecordSchema& field(std::string key, Member member) {
    bindings_.push_back(Binding{std::move(key), member, nullptr});
    return *this;
  }

  // A list of GPU records read by `element`, which must outlive this schema;
  // a null element gives a zero record.
  RecordSchema& gpuList(std::string key, GPUList T::*member,
                        const RecordSchema<gpu::GPU>& element) {
    bindings_.push_back(Binding{std::move(key), member, &element});
    return *this;
  }

  // The fields of `record` under this schema's keys.
  [[nodiscard]] detail::Fields fieldsOf(T& record) const {
    detail::Fields out{name_, {}};
    out.ByKey.reserve(bindings_.size());
    for (const Binding& b : bindings_) {
      out.ByKey.emplace_back(b.Key, std::visit(
                                        [&](auto m) -> detail::Field {
                                          if constexpr (std::is_same_v<decltype(m), GPUList T::*>)
                                            return detail::GPUListField{&(record.*m), b.Element};
                                          else
                                            return &(record.*m);
                                        },
                                        b.Member));
    }
    return out;
  }

 private:
  struct Binding {
    std::string Key;
    typename RecordSchema::Member Member;
    const RecordSchema<gpu::GPU>* Element;  // GPU lists only
  };

  std::string name_;
  std::vector<Binding> bindings_;
};

// Reads the first JSON value of `body` into `record` by `schema` (rules at the
// top of this file). On error the record may be partly filled and should be
// dropped. Error texts begin with "json: ".
template <typename T>
[[nodiscard]] Result<void> readJSON(std::string_view body, const RecordSchema<T>& schema,
                                    T& record) {
  return detail::readInto(body, schema.fieldsOf(record));
}

}  // namespace zorvik::dispatcher
