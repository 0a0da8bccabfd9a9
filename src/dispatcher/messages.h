// The records exchanged with the dispatcher service and their JSON form.
//
// Writing: a compact object (no white space anywhere, no line end), every key
// in field order whatever its value, an absent list as null, texts and numbers
// in the byte form of base/json_write.h. Reading: the rules of json_read.h.
// The same encoders and decoders serve the daemon and the local dispatcher
// tool, so both sides agree on the wire form by construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_write.h"
#include "gpu/gpu.h"

namespace zorvik::dispatcher {

// Body of POST /v1/provider/register.
// {"provider_id":…,"gpus":…,"daemon_version":…,"os":…,"arch":…}
struct RegisterReq {
  std::string ProviderID;
  // No list (written as null) is distinct from an empty list (written as []).
  std::optional<std::vector<gpu::GPU>> GPUs;
  std::string DaemonVersion;
  std::string OS;
  std::string Arch;

  friend bool operator==(const RegisterReq&, const RegisterReq&) = default;
};

// Answer to the registration.
// {"ok":…,"worker_token":…,"heartbeat_sec":…,"assigned_models":…}
struct RegisterResp {
  bool OK = false;
  std::string WorkerToken;
  std::int64_t HeartbeatSec = 0;
  // At most kMaxListTexts names (json_read.h); the node uses none of them.
  std::optional<std::vector<std::string>> AssignedModels;

  friend bool operator==(const RegisterResp&, const RegisterResp&) = default;
};

// Body of POST /v1/provider/heartbeat.
// {"provider_id":…,"uptime_sec":…,"gpu_util":…,"vram_used_mib":…,"jobs_active":…}
struct HeartbeatReq {
  std::string ProviderID;
  std::int64_t UptimeSec = 0;
  double GPUUtil = 0;
  std::int64_t VRAMUsed = 0;  // key "vram_used_mib"
  std::int64_t JobsActive = 0;

  friend bool operator==(const HeartbeatReq&, const HeartbeatReq&) = default;
};

// JSON text of a record. Fails only when a floating-point field is NaN or
// infinite, which has no JSON form.
[[nodiscard]] Result<std::string> encode(const RegisterReq& request);
[[nodiscard]] Result<std::string> encode(const RegisterResp& answer);
[[nodiscard]] Result<std::string> encode(const HeartbeatReq& request);

// Writes the members of a registration record into an open object, in field
// order: `encode(RegisterReq)` is this and the closing brace. The local
// dispatcher's provider listing starts each entry with these same members.
void writeRegistrationFields(json::ObjectWriter& w, const RegisterReq& request);

// Reads the first JSON value of `body` into `out`, which the caller passes in
// at its zero value. On error `out` may be partly filled and should be dropped.
[[nodiscard]] Result<void> decode(std::string_view body, RegisterReq& out);
[[nodiscard]] Result<void> decode(std::string_view body, RegisterResp& out);
[[nodiscard]] Result<void> decode(std::string_view body, HeartbeatReq& out);

}  // namespace zorvik::dispatcher
