/*
 * Converts the registration request, its answer and the heartbeat to JSON text and back. Each
 * encode() builds its text in a local string through an ObjectWriter, in a fixed key order; each
 * decode() passes a table of keys and member pointers to readJSON(), which accepts the keys in any
 * order. Every key is spelled once on the writing side and once in a schema, so a renamed key must
 * change in both places. The schemas are function-local statics, built on first use and shared by
 * later calls.
 */
#include "dispatcher/messages.h"

#include <cmath>

#include "dispatcher/json_read.h"

namespace zorvik::dispatcher {
namespace {

// NaN is tested first because it compares false with 0 and would otherwise be reported as "-Inf".
Error notFinite(std::string_view key, double value) {
  const char* what = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  return Error("json: cannot write \"" + std::string(key) + "\": " + what +
               " is not a finite number");
}

// Appends one complete object to `out`, which may already hold the start of an enclosing array.
void writeGPU(std::string& out, const gpu::GPU& g) {
  json::ObjectWriter w(out);
  w.integer("index", g.Index);
  w.string("name", g.Name);
  w.integer("vram_mib", g.VRAMMiB);
  w.string("driver", g.Driver);
  w.string("uuid", g.UUID);
  w.close();
}

// The parent schema keeps a pointer to this one, so it has to be a static returned by reference,
// not a temporary.
const RecordSchema<gpu::GPU>& gpuSchema() {
  static const auto schema = RecordSchema<gpu::GPU>("GPU")
                                 .field("index", &gpu::GPU::Index)
                                 .field("name", &gpu::GPU::Name)
                                 .field("vram_mib", &gpu::GPU::VRAMMiB)
                                 .field("driver", &gpu::GPU::Driver)
                                 .field("uuid", &gpu::GPU::UUID);
  return schema;
}

}  // namespace

// Leaves the object open: the caller may add keys of its own and must call close().
void writeRegistrationFields(json::ObjectWriter& w, const RegisterReq& request) {
  w.string("provider_id", request.ProviderID);
  std::string& gpus = w.key("gpus");
  // No list becomes null and an empty list becomes [], which the reader turns back into the same
  // two states.
  if (!request.GPUs) {
    gpus += "null";
  } else {
    gpus += '[';
    for (std::size_t i = 0; i < request.GPUs->size(); ++i) {
      if (i > 0)
        gpus += ',';
      writeGPU(gpus, (*request.GPUs)[i]);
    }
    gpus += ']';
  }
  w.string("daemon_version", request.DaemonVersion);
  w.string("os", request.OS);
  w.string("arch", request.Arch);
}

Result<std::string> encode(const RegisterReq& request) {
  std::string out;
  json::ObjectWriter w(out);
  writeRegistrationFields(w, request);
  w.close();
  return out;
}

Result<std::string> encode(const RegisterResp& answer) {
  std::string out;
  json::ObjectWriter w(out);
  w.boolean("ok", answer.OK);
  w.string("worker_token", answer.WorkerToken);
  w.integer("heartbeat_sec", answer.HeartbeatSec);
  std::string& models = w.key("assigned_models");
  if (!answer.AssignedModels) {
    models += "null";
  } else {
    models += '[';
    for (std::size_t i = 0; i < answer.AssignedModels->size(); ++i) {
      if (i > 0)
        models += ',';
      json::appendString(models, (*answer.AssignedModels)[i]);
    }
    models += ']';
  }
  w.close();
  return out;
}

Result<std::string> encode(const HeartbeatReq& request) {
  std::string out;
  json::ObjectWriter w(out);
  w.string("provider_id", request.ProviderID);
  w.integer("uptime_sec", request.UptimeSec);
  // JSON has no form for NaN or an infinity, so the heartbeat fails here and the partial text is
  // dropped.
  if (!w.number("gpu_util", request.GPUUtil))
    return fail(notFinite("gpu_util", request.GPUUtil));
  w.integer("vram_used_mib", request.VRAMUsed);
  w.integer("jobs_active", request.JobsActive);
  w.close();
  return out;
}

Result<void> decode(std::string_view body, RegisterReq& out) {
  static const auto schema = RecordSchema<RegisterReq>("RegisterReq")
                                 .field("provider_id", &RegisterReq::ProviderID)
                                 .gpuList("gpus", &RegisterReq::GPUs, gpuSchema())
                                 .field("daemon_version", &RegisterReq::DaemonVersion)
                                 .field("os", &RegisterReq::OS)
                                 .field("arch", &RegisterReq::Arch);
  return readJSON(body, schema, out);
}

// A key absent from `body` leaves its member as the caller passed it, so start from a fresh
// record. For example, {"ok":true,"assigned_models":[]} sets OK and an empty list but does not
// touch HeartbeatSec.
Result<void> decode(std::string_view body, RegisterResp& out) {
  static const auto schema = RecordSchema<RegisterResp>("RegisterResp")
                                 .field("ok", &RegisterResp::OK)
                                 .field("worker_token", &RegisterResp::WorkerToken)
                                 .field("heartbeat_sec", &RegisterResp::HeartbeatSec)
                                 .field("assigned_models", &RegisterResp::AssignedModels);
  return readJSON(body, schema, out);
}

// GPUUtil is a double, so both 37 and 37.5 are accepted for it, while 37.5 for "uptime_sec" is a
// type error.
Result<void> decode(std::string_view body, HeartbeatReq& out) {
  static const auto schema = RecordSchema<HeartbeatReq>("HeartbeatReq")
                                 .field("provider_id", &HeartbeatReq::ProviderID)
                                 .field("uptime_sec", &HeartbeatReq::UptimeSec)
                                 .field("gpu_util", &HeartbeatReq::GPUUtil)
                                 .field("vram_used_mib", &HeartbeatReq::VRAMUsed)
                                 .field("jobs_active", &HeartbeatReq::JobsActive);
  return readJSON(body, schema, out);
}

}  // namespace zorvik::dispatcher
