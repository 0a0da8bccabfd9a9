// The error of an answer whose status is 300 or more: what of the peer's
// body the node reads, and what of it the error text carries.
//
// The text is "<path>: <status> <body>", the body being the answer's own
// bytes (unquoted: the logger and the status file's JSON writer escape what
// they must), cut as base/capped_text.h cuts every outside text: a body of
// at most kMaxPeerText bytes, read whole, stands as it is; of a longer one
// the text carries the first kMaxPeerText bytes (never half a UTF-8
// character) and then a mark with the whole length:
//
//   /v1/provider/heartbeat: 503 <first 512 bytes>... (10485760 bytes)
//
// When reading stopped before the end and the length is not known (no
// Content-Length, or one of gzip bytes), the mark says how much at least:
//
//   /v1/provider/heartbeat: 503 <first 512 bytes>... (at least 65536 bytes)
//
// The error carries the status as its httpStatus(). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::http {

// The most bytes of an error answer's body that a call reads (after gzip
// inflation); the transfer ends there and the connection is dropped.
inline constexpr std::size_t kMaxErrorBody = std::size_t{64} << 10;

// For bodyLength: reading stopped before the body's end, whose length is not
// known.
inline constexpr std::uint64_t kBodyLengthUnknown = std::numeric_limits<std::uint64_t>::max();

// The error of an answer of `status` to a request to `path`. `body` is what
// was read of the answer's body; `bodyLength` the body's full length as far
// as known: body.size() when it was read to its end (or broke off, which the
// text does not mention), the announced length when reading stopped early,
// or kBodyLengthUnknown.
[[nodiscard]] Error answerStatusError(std::string_view path, long status, std::string_view body,
                                      std::uint64_t bodyLength);

}  // namespace zorvik::http
