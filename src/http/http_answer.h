// What one POST of the HTTP client gives back and the bounds of a streamed
// answer: the words that the client (http_transport.h) and its libcurl side
// (curl_exchange.h) share, below both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace zorvik::http {

// The most bytes of one answer body that a call keeps in memory (after gzip
// inflation): 16 MiB, far above anything the dispatcher sends. A longer body
// (one without end, say, or a gzip bomb) is cut there and the connection
// dropped, so that no peer can exhaust the node's memory within the time
// limit: a success body that the call keeps then fails with "read answer
// body: ...", and an error answer (status 300 or more) is read only up to
// kMaxErrorBody (answer_error.h).
inline constexpr std::size_t kMaxAnswerBody = std::size_t{16} << 20;

// The final answer of one call (HttpClient::Answer). `BodyError` is set when
// the body could not be read in full; `Body` then holds what arrived.
// `BodyLength` is the body's whole length as far as known (answer_error.h):
// body.size(), or, when reading stopped at the bound, the announced length of
// a body without Content-Encoding, else kBodyLengthUnknown.
struct HttpAnswer {
  long Status = 0;
  std::string Body;
  std::uint64_t BodyLength = 0;
  std::optional<Error> BodyError;
};

// The bounds of a streamed answer (HttpClient::StreamLimits,
// HttpClient::postStreaming): the transfer fails when its body passes
// `MaxBytes` after inflating (a gzip-coded body's bytes on the wire are
// bounded by it too, and an announced Content-Length above it fails at
// once), when `Window` passes without `MinBytes` more moving in either
// direction on the wire (the request's bytes sent and the answer's body bytes
// received, compressed as they came, both count, so a large request taken in
// slowly is not cut for the silence of its answer; counted from the start of
// the call, headers included in the time), or when `Total` has passed since
// the call began.
struct HttpStreamLimits {
  std::uint64_t MaxBytes = std::uint64_t{2} << 30;
  std::uint64_t MinBytes = 64 << 10;
  std::chrono::milliseconds Window = std::chrono::seconds(30);
  std::chrono::milliseconds Total = std::chrono::minutes(30);
};

}  // namespace zorvik::http
