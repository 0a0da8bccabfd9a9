// The error of an answer whose status is 300 or more, quoting the peer's body.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zorvik::dispatcher {

// "<path>: <status> <body>", the body cut at 512 bytes. `bodyLength` is the
// body's full length as far as known (it may be longer than `body`).
[[nodiscard]] Error answerStatusError(std::string_view path, long status, std::string_view body,
                                      std::uint64_t bodyLength);

}  // namespace zorvik::dispatcher
