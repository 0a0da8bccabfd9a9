// Fuzzes the status file's byte form and the redaction of the dispatcher URL.
//
// Input: split at NUL bytes into provider ID, dispatcher URL, heartbeat error,
// result name, result note; then 8 bytes of times and flags (missing pieces
// empty, missing bytes zero). Checked for every input:
//  - the file is one compact JSON object that nlohmann reads, with exactly
//    the documented keys in the documented order;
//  - every text reads back as its input (invalid UTF-8 bytes as U+FFFD
//    each), the numbers and flags as given, times in RFC 3339 UTC form, and
//    the fields of a missing heartbeat or result as null;
//  - the URL: unchanged when its authority holds no password; otherwise the
//    password alone is replaced by "***", and the password's text is gone
//    from the authority.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "http/url.h"
#include "utf8_reference.h"
#include "zorvd-validator/status.h"

namespace {

using zorvik::fuzz::replaceInvalidBytes;
using zorvik::statuspage::NodeState;
using zorvik::statuspage::SourceState;

const std::vector<std::string> kKeys = {"daemon_version",
                                        "provider_id",
                                        "dispatcher_url",
                                        "public_key",
                                        "started_at",
                                        "registered_at",
                                        "heartbeat_sec",
                                        "last_heartbeat_at",
                                        "last_heartbeat_ok",
                                        "last_heartbeat_error",
                                        "heartbeats_failed_in_a_row",
                                        "last_result",
                                        "batch_source"};

bool isTime(const nlohmann::ordered_json& v) {
  static const std::regex form(R"(-?\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return v.is_string() && std::regex_match(v.get<std::string>(), form);
}

// The reference reading of the URL rule, written apart from redactedURL.
void checkRedaction(std::string_view url, const std::string& shown) {
  const std::size_t scheme = url.find("://");
  std::size_t end = scheme == std::string_view::npos ? 0 : url.find_first_of("/?#", scheme + 3);
  if (end == std::string_view::npos)
    end = url.size();
  const std::string_view authority = scheme == std::string_view::npos
                                         ? std::string_view{}
                                         : url.substr(scheme + 3, end - scheme - 3);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon =
      at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  if (at == std::string_view::npos) {
    FUZZ_CHECK(shown == url, shown);
    return;
  }
  // With a password only it is hidden; without one, the whole user part.
  const std::size_t kept = colon == std::string_view::npos ? 0 : colon + 1;
  const std::string expected = std::string(url.substr(0, scheme + 3 + kept)) + "***" +
                               std::string(url.substr(scheme + 3 + at));
  FUZZ_CHECK(shown == expected, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zorvik::fuzz::TextsAndTail in = zorvik::fuzz::splitTextsAndTail(data, size, 5);
  const std::vector<std::string_view>& texts = in.Texts;
  const std::array<std::uint8_t, 8>& tail = in.Tail;

  using namespace std::chrono;
  const auto when = [&](int i) {
    // Whole days and a few seconds, about 90 years either side of 1970: well
    // inside what the clock holds in nanoseconds.
    const auto days = static_cast<std::int16_t>(tail[i] | (tail[i + 1] << 8));
    return zorvik::cmd::WallTime{seconds{static_cast<std::int64_t>(days) * 86'400 + tail[i]}};
  };
  NodeState s;
  s.Node.Version = "validator-0.1.0";
  s.Node.ProviderID = std::string(texts[0]);
  s.Node.DispatcherURL = zorvik::http::redactedURL(texts[1]);
  checkRedaction(texts[1], s.Node.DispatcherURL);
  s.Node.PublicKey = std::string(64, 'a');
  s.Node.StartedAt = when(0);
  s.RegisteredAt = when(2);
  s.Node.HeartbeatSec = static_cast<std::int8_t>(tail[4]);
  s.FailedInARow = tail[5];
  const bool beat = tail[6] & 1, beatOK = tail[6] & 2, result = tail[6] & 4, resultOK = tail[6] & 8;
  if (beat)
    s.LastHeartbeat = NodeState::LastBeat{when(4), beatOK, beatOK ? "" : std::string(texts[2])};
  if (result)
    s.LastResult =
        NodeState::ResultSeen{when(6), std::string(texts[3]), resultOK, std::string(texts[4]), 0};
  const bool source = tail[6] & 16, sourceUp = tail[6] & 32;
  if (source) {
    s.Source = SourceState{};
    if (!sourceUp)
      s.Source->Oldest = SourceState::Fault{"fetch", std::string(texts[2]), when(3)};
  }

  const std::string text = zorvik::cmd::statusJSON(s);
  // One line: line breaks and tabs inside texts are escaped.
  FUZZ_CHECK(text.find_first_of("\n\r\t") == std::string::npos, text);
  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object(), text);
  std::vector<std::string> keys;
  for (const auto& item : j.items())
    keys.push_back(item.key());
  FUZZ_CHECK(keys == kKeys, text);

  FUZZ_CHECK(j["provider_id"] == replaceInvalidBytes(s.Node.ProviderID), text);
  FUZZ_CHECK(j["dispatcher_url"] == replaceInvalidBytes(s.Node.DispatcherURL), text);
  FUZZ_CHECK(isTime(j["started_at"]) && isTime(j["registered_at"]), text);
  FUZZ_CHECK(j["heartbeat_sec"] == s.Node.HeartbeatSec, text);
  FUZZ_CHECK(j["heartbeats_failed_in_a_row"] == s.FailedInARow, text);
  if (beat) {
    FUZZ_CHECK(isTime(j["last_heartbeat_at"]) && j["last_heartbeat_ok"] == beatOK, text);
    FUZZ_CHECK(beatOK ? j["last_heartbeat_error"].is_null()
                      : j["last_heartbeat_error"] == replaceInvalidBytes(texts[2]),
               text);
  } else {
    FUZZ_CHECK(j["last_heartbeat_at"].is_null() && j["last_heartbeat_ok"].is_null() &&
                   j["last_heartbeat_error"].is_null(),
               text);
  }
  if (result) {
    const auto& r = j["last_result"];
    FUZZ_CHECK(r.is_object() && r.size() == 4, text);
    FUZZ_CHECK(r["name"] == replaceInvalidBytes(texts[3]) && r["ok"] == resultOK, text);
    FUZZ_CHECK(r["note"] == replaceInvalidBytes(texts[4]) && isTime(r["at"]), text);
  } else {
    FUZZ_CHECK(j["last_result"].is_null(), text);
  }
  if (source) {
    const auto& b = j["batch_source"];
    FUZZ_CHECK(b.is_object() && b.size() == 4 && b["up"] == sourceUp, text);
    FUZZ_CHECK(sourceUp ? b["fault"].is_null() && b["fault_since"].is_null()
                        : b["fault"] == replaceInvalidBytes(texts[2]) && isTime(b["fault_since"]),
               text);
  } else {
    FUZZ_CHECK(j["batch_source"].is_null(), text);
  }
  return 0;
}
