// Fuzzes the readers of the dispatcher's JSON records: the registration
// answer above all (it is what the node takes from the network), and the two
// request records, which the local dispatcher reads.
//
// Input: a body, any bytes. Checked for every input:
//  - no reader crashes, and each is deterministic;
//  - a failed reading says why, in a text that begins with "json: ";
//  - RegisterResp: success, failure and the record agree with a reference
//    reading written from the reading rules (first value only; object or
//    null; exact key match first, else ASCII case-insensitive; unknown keys
//    skipped whatever they hold; null gives the zero value; a later key
//    wins; a value of the wrong type fails the whole reading; no byte-order
//    mark). The reference parser is strict where the reader is lenient, so
//    the comparison leaves out bodies with bytes that are not UTF-8, with a
//    \u escape of a surrogate, or with a number too large for a double;
//  - the texts the reader gives back are valid UTF-8 whatever the body;
//  - a syntax error's text is valid UTF-8 (it quotes what it cites);
//  - every record that reads, written again and read back, gives the same
//    record.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatcher/messages.h"
#include "fuzz_check.h"
#include "utf8_reference.h"

namespace {

using zorvik::dispatcher::HeartbeatReq;
using zorvik::dispatcher::RegisterReq;
using zorvik::dispatcher::RegisterResp;
using Json = nlohmann::json;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// The reference reading of a registration answer, as parser events.
class Reference {
 public:
  enum class Field { None, OK, Token, Period, Models };

  RegisterResp Record;
  bool TypeError = false;
  bool SyntaxError = false;
  bool NumberTooLarge = false;  // the parser stopped at a number beyond a double

  bool null() {
    if (value()) {
      switch (field_) {
        case Field::OK:
          Record.OK = false;
          break;
        case Field::Token:
          Record.WorkerToken.clear();
          break;
        case Field::Period:
          Record.HeartbeatSec = 0;
          break;
        case Field::Models:
          Record.AssignedModels.reset();
          break;
        case Field::None:
          break;
      }
    } else if (inModels()) {
      Record.AssignedModels->emplace_back();
    }
    return true;
  }
  bool boolean(bool v) {
    if (value() && field_ == Field::OK) {
      Record.OK = v;
    } else {
      wrongTypeHere();
    }
    return true;
  }
  bool number_integer(Json::number_integer_t v) {
    if (value() && field_ == Field::Period) {
      Record.HeartbeatSec = v;
    } else {
      wrongTypeHere();
    }
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (value() && field_ == Field::Period &&
        v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Record.HeartbeatSec = static_cast<std::int64_t>(v);
    } else {
      wrongTypeHere();
    }
    return true;
  }
  bool number_float(Json::number_float_t, const std::string&) {
    wrongTypeHere();  // never right: the only number is a whole one
    return true;
  }
  bool string(std::string& v) {
    if (value() && field_ == Field::Token) {
      Record.WorkerToken = v;
    } else if (inModels()) {
      Record.AssignedModels->push_back(v);
    } else {
      wrongTypeHere();
    }
    return true;
  }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      topLevelSeen_ = true;
    } else {
      wrongTypeHere();
    }
    ++depth_;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ != 1)
      return true;
    field_ = Field::None;
    static const std::pair<const char*, Field> kFields[] = {{"ok", Field::OK},
                                                            {"worker_token", Field::Token},
                                                            {"heartbeat_sec", Field::Period},
                                                            {"assigned_models", Field::Models}};
    for (const auto& [name, f] : kFields) {
      if (k == name)
        field_ = f;
    }
    if (field_ == Field::None) {
      for (const auto& [name, f] : kFields) {
        if (equalFold(k, name))
          field_ = f;
      }
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      topLevelSeen_ = true;
      TypeError = true;
    } else if (value() && field_ == Field::Models) {
      Record.AssignedModels.emplace();
      modelsDepth_ = depth_ + 1;
    } else {
      wrongTypeHere();
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ + 1 == modelsDepth_)
      modelsDepth_ = 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    SyntaxError = true;
    NumberTooLarge = ex.id == 406;
    return false;
  }

 private:
  // True when the value that starts now belongs to a key of the top object.
  bool value() const { return depth_ == 1; }
  // True when it is an element of the assigned_models list.
  bool inModels() const { return modelsDepth_ != 0 && depth_ == modelsDepth_; }
  // A value of the wrong type where it counts: a field of the record, an
  // element of the list, or the top-level value. Nested inside values that
  // are skipped, nothing counts.
  void wrongTypeHere() {
    if (depth_ == 0) {
      topLevelSeen_ = true;
      TypeError = true;
    } else if ((value() && field_ != Field::None) || inModels()) {
      TypeError = true;
    }
  }

  int depth_ = 0;
  int modelsDepth_ = 0;  // depth of the elements of assigned_models, 0 outside it
  Field field_ = Field::None;
  bool topLevelSeen_ = false;
};

std::string describe(const RegisterResp& r) {
  std::string s = std::string("ok=") + (r.OK ? "true" : "false") + " token=" + r.WorkerToken +
                  " period=" + std::to_string(r.HeartbeatSec) + " models=";
  if (!r.AssignedModels) {
    s += "none";
  } else {
    for (const std::string& m : *r.AssignedModels)
      s += "[" + m + "]";
  }
  return s;
}

// Reads `body` into a fresh T twice; checks determinism, the error's form and
// the round trip of a record that reads. Returns the record, or nullopt.
template <typename T>
std::optional<T> readChecked(std::string_view body) {
  T first{};
  T second{};
  const auto a = zorvik::dispatcher::decode(body, first);
  const auto b = zorvik::dispatcher::decode(body, second);
  FUZZ_CHECK(a.has_value() == b.has_value(), body);
  if (!a) {
    FUZZ_CHECK(a.error() == b.error(), a.error().message());
    FUZZ_CHECK(a.error().message().starts_with("json: "), a.error().message());
    FUZZ_CHECK(zorvik::fuzz::isValidUtf8(a.error().message()), a.error().message());
    return std::nullopt;
  }
  FUZZ_CHECK(first == second, body);
  const auto encoded = zorvik::dispatcher::encode(first);
  FUZZ_CHECK(encoded.has_value(), body);
  T again{};
  const auto c = zorvik::dispatcher::decode(*encoded, again);
  FUZZ_CHECK(c.has_value(), *encoded);
  FUZZ_CHECK(again == first, *encoded);
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::optional<RegisterResp> got = readChecked<RegisterResp>(body);
  (void)readChecked<RegisterReq>(body);
  (void)readChecked<HeartbeatReq>(body);
  if (got) {
    FUZZ_CHECK(zorvik::fuzz::isValidUtf8(got->WorkerToken), body);
    for (const std::string& m : got->AssignedModels.value_or(std::vector<std::string>{}))
      FUZZ_CHECK(zorvik::fuzz::isValidUtf8(m), body);
  }

  // Where the reader is lenient, the reference is not.
  const bool surrogateEscape =
      body.find("\\ud") != std::string_view::npos || body.find("\\uD") != std::string_view::npos;
  if (!zorvik::fuzz::isValidUtf8(body) || surrogateEscape)
    return 0;

  // The reference reading of the registration answer.
  bool wantOK = false;
  RegisterResp want;
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && !body.substr(first).starts_with("\xEF\xBB\xBF")) {
    Reference ref;
    Json::sax_parse(body.begin(), body.end(), &ref, nlohmann::detail::input_format_t::json,
                    /*strict=*/false);
    if (ref.NumberTooLarge)
      return 0;
    wantOK = !ref.SyntaxError && !ref.TypeError;
    want = ref.Record;
  }
  FUZZ_CHECK(got.has_value() == wantOK,
             std::string(body) + (wantOK ? " should read" : " should not read"));
  if (got) {
    FUZZ_CHECK(*got == want, "got " + describe(*got) + "\nwant " + describe(want));
  }
  return 0;
}
