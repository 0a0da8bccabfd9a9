// The dispatcher protocol's paths and the version of its batch requests,
// stated once: the node's client, its batch source and the local dispatcher
// take them from here. docs/protocol.md describes them for pool operators.
#pragma once

#include <string>
#include <string_view>

#include "version.h"

namespace zorvik::dispatcher {

// Every path is appended to the dispatcher's base URL as it stands.
inline constexpr std::string_view kRegisterPath = "/v1/provider/register";
inline constexpr std::string_view kHeartbeatPath = "/v1/provider/heartbeat";
inline constexpr std::string_view kBatchPath = "/v1/validator/batch";
inline constexpr std::string_view kAttestationPath = "/v1/validator/attestation";

// The batch requests (fetch and attestation) name the version of the batch
// protocol they speak in this header; registration and heartbeat do not. A
// dispatcher answers in a version the node named; an answer that names
// another is read as this version and reported once.
inline constexpr std::string_view kProtocolHeader = "Zorvik-Protocol";
inline constexpr std::string_view kBatchProtocolVersion = "1";

// The User-Agent of the batch requests: "zorvd-validator/<version>".
[[nodiscard]] inline std::string batchUserAgent() {
  return "zorvd-validator/" + std::string(kVersion);
}

// The protocol header line ("Name: value") of every batch request.
[[nodiscard]] inline std::string batchProtocolHeader() {
  return std::string(kProtocolHeader) + ": " + std::string(kBatchProtocolVersion);
}

}  // namespace zorvik::dispatcher
