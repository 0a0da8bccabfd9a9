#include "dispatcher/json_read.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "base/ascii.h"
#include "dispatcher/json_parse.h"

namespace zorvik::dispatcher::detail {
namespace {

// What a field of each kind must hold, in the order of Field's alternatives.
constexpr const char* kWant[] = {
    "a string",
    "a whole number in the signed 64-bit range",
    "true or false",
    "a finite number",
    "an array of strings",
    "an array of objects",
};
static_assert(std::size(kWant) == std::variant_size_v<Field>);

// Receives the parser's tokens and routes each value to its field. Keeps an
// explicit stack of the open objects and arrays that are being filled; values
// that go nowhere (unknown keys, wrong types) are skipped by counting their
// nesting, so no level of input costs a level of recursion.
class Reader final : public JsonEvents {
 public:
  explicit Reader(Fields root) : root_(std::move(root)) {}

  // The first type error, if any.
  std::optional<Error>& typeError() { return typeError_; }

  void null() override {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    if (s.Is == Slot::IsKind::Field) {
      std::visit(
          [](auto f) {
            if constexpr (std::is_same_v<decltype(f), GPUListField>)
              f.List->reset();
            else
              *f = {};  // zero, empty text, no list
          },
          s.Field);
    } else if (s.Is == Slot::IsKind::Element) {
      if (auto* const* list = std::get_if<TextList*>(&s.Field)) {
        if (auto& texts = listOf(**list); texts.size() < kMaxListTexts)
          texts.emplace_back();
      } else {
        listOf(*std::get<GPUListField>(s.Field).List).emplace_back();
      }
    }
  }

  void boolean(bool v) override {
    if (skipDepth_ == 0)
      store(next(), v, v ? "true" : "false");
  }

  void integer(std::int64_t v) override {
    if (skipDepth_ == 0)
      storeNumber(next(), v, "number " + std::to_string(v));
  }

  void unsignedInteger(std::uint64_t v) override {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (v <= kMax)
      storeNumber(s, static_cast<std::int64_t>(v), "number " + std::to_string(v));
    else
      store(s, static_cast<double>(v), "number " + std::to_string(v));
  }

  void floating(double v, std::string_view raw) override {
    if (skipDepth_ > 0)
      return;
    // Also a whole number too large for 64 bits, and one too large for a
    // double (v infinite), which the parser hands over as they are.
    const Slot s = next();
    if (std::isfinite(v))
      store(s, v, "number " + std::string(raw));
    else
      mismatch(s, "number " + std::string(raw));
  }

  void string(std::string& v) override {
    if (skipDepth_ > 0)
      return;
    const Slot s = next();
    if (s.Is == Slot::IsKind::Element && std::holds_alternative<TextList*>(s.Field)) {
      if (auto& texts = listOf(*std::get<TextList*>(s.Field)); texts.size() < kMaxListTexts)
        texts.push_back(std::move(v));
    } else {
      store(s, std::move(v), "string");
    }
  }

  void startObject() override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return;
    }
    Slot s = next();
    if (s.Is == Slot::IsKind::Root) {
      stack_.push_back(Frame{std::move(root_), std::nullopt, {}, std::move(s.Path)});
    } else if (const auto* gpus = std::get_if<GPUListField>(&s.Field);
               s.Is == Slot::IsKind::Element && gpus != nullptr) {
      gpu::GPU& element = listOf(*gpus->List).emplace_back();
      stack_.push_back(
          Frame{gpus->Element->fieldsOf(element), std::nullopt, {}, std::move(s.Path)});
    } else {
      mismatch(s, "object");
      skipDepth_ = 1;
    }
  }

  void key(const std::string& k) override {
    if (skipDepth_ > 0)
      return;
    Frame& f = stack_.back();
    f.Pending = Slot{};
    const auto* match = find(f.Fields, k);
    if (match != nullptr)
      f.Pending =
          Slot{Slot::IsKind::Field, match->second, f.Path + "." + std::string(match->first)};
  }

  void endObject() override { leave(); }

  void startArray() override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return;
    }
    Slot s = next();
    if (s.Is == Slot::IsKind::Field && std::holds_alternative<TextList*>(s.Field)) {
      std::get<TextList*>(s.Field)->emplace();
    } else if (s.Is == Slot::IsKind::Field && std::holds_alternative<GPUListField>(s.Field)) {
      std::get<GPUListField>(s.Field).List->emplace();
    } else {
      mismatch(s, "array");
      skipDepth_ = 1;
      return;
    }
    stack_.push_back(Frame{{}, s.Field, {}, std::move(s.Path)});
  }

  void endArray() override { leave(); }

 private:
  // Where the value that starts now goes.
  struct Slot {
    enum class IsKind { Skip, Root, Field, Element };
    IsKind Is = IsKind::Skip;
    detail::Field Field;  // Field: the field; Element: the list field
    std::string Path;     // for error messages
  };
  struct Frame {
    detail::Fields Fields;              // objects
    std::optional<detail::Field> List;  // arrays: the list field
    Slot Pending;                       // objects: set by key(), used by the value
    std::string Path;
  };

  template <typename E>
  static std::vector<E>& listOf(std::optional<std::vector<E>>& list) {
    if (!list)
      list.emplace();
    return *list;
  }

  // The field for `key`: exact match first, then ASCII case-insensitive.
  static const std::pair<std::string_view, Field>* find(const Fields& fields,
                                                        std::string_view key) {
    for (const auto& entry : fields.ByKey) {
      if (entry.first == key)
        return &entry;
    }
    for (const auto& entry : fields.ByKey) {
      if (equalsIgnoringAsciiCase(entry.first, key))
        return &entry;
    }
    return nullptr;
  }

  Slot next() {
    if (stack_.empty()) {
      if (rootSeen_)
        return Slot{};  // cannot happen: the parser stops after one value
      rootSeen_ = true;
      return Slot{Slot::IsKind::Root, {}, std::string(root_.Name)};
    }
    Frame& f = stack_.back();
    if (!f.List)
      return std::exchange(f.Pending, Slot{});
    return Slot{Slot::IsKind::Element, *f.List, f.Path + "[]"};
  }

  void leave() {
    if (skipDepth_ > 0)
      --skipDepth_;
    else
      stack_.pop_back();
  }

  // Stores `v` when the slot is a field of type V, else notes the mismatch.
  template <typename V>
  void store(const Slot& s, V v, const std::string& got) {
    if (s.Is == Slot::IsKind::Field && std::holds_alternative<V*>(s.Field))
      *std::get<V*>(s.Field) = std::move(v);
    else
      mismatch(s, got);
  }

  // A whole number goes to a whole-number field or a floating-point one.
  void storeNumber(const Slot& s, std::int64_t v, const std::string& got) {
    if (s.Is == Slot::IsKind::Field && std::holds_alternative<double*>(s.Field))
      *std::get<double*>(s.Field) = static_cast<double>(v);
    else
      store(s, v, got);
  }

  void mismatch(const Slot& s, const std::string& got) {
    if (s.Is == Slot::IsKind::Skip || typeError_)
      return;
    std::string msg = "json: ";
    if (s.Is == Slot::IsKind::Root) {
      msg += s.Path + " must be a JSON object or null, got " + got;
    } else if (s.Is == Slot::IsKind::Field) {
      msg += "value of \"" + s.Path + "\" must be " + kWant[s.Field.index()] + ", got " + got;
    } else {
      const bool texts = std::holds_alternative<TextList*>(s.Field);
      msg += "element of \"" + s.Path + "\" must be " + (texts ? "a string" : "an object") +
             ", got " + got;
    }
    typeError_ = Error(std::move(msg));
  }

  Fields root_;
  bool rootSeen_ = false;
  std::vector<Frame> stack_;
  std::size_t skipDepth_ = 0;  // > 0 while inside a value that is skipped
  std::optional<Error> typeError_;
};

}  // namespace

Result<void> readInto(std::string_view body, Fields root) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return fail("json: no value to read: the body is empty or only white space");
  }
  if (body.substr(first).starts_with("\xEF\xBB\xBF")) {
    return fail("json: the body begins with a byte-order mark, not with a JSON value");
  }
  Reader reader(std::move(root));
  std::optional<Error> syntax;
  try {
    syntax = parseFirstValue(body, reader);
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
