// The HTTP face of the local dispatcher: its endpoints, their answers and the
// request log.
//
//   POST /v1/provider/register   body: a registration record (the daemon's own
//        decoder reads it). 200 {"ok":true,"worker_token":…,"heartbeat_sec":N,
//        "assigned_models":[]}; 400 when the body is not such a record or its
//        "provider_id" is empty.
//   POST /v1/provider/heartbeat  needs "Authorization: Bearer <worker token>".
//        200 {"ok":true}; 401 without a token or with one that no provider
//        holds; 400 when the body is not a heartbeat record or names no
//        provider; 403 when the token belongs to another provider.
//   GET  /v1/providers           200 with the providers (providersJSON).
//
// Other methods on these paths give 405 with an "Allow" header, other paths
// 404, bodies over kMaxBodyBytes 413. Every error answer carries a compact
// JSON body {"error":"…"}. Every request is logged as one line on standard
// error (requestLogLine); headers and bodies are never logged, so a worker
// token never reaches the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "tools/dispatcher/providers.h"

namespace httplib {
class Server;
}

namespace zorvik::localdispatcher {

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// Installs the endpoints, the body size limit, the error bodies, the request
// log and the socket options (an address in use by another listener fails to
// bind rather than being shared) on `server`. `table` must outlive the server. Call before the
// server starts listening.
void installService(httplib::Server& server, ProviderTable& table);

// The token of an "Authorization" header value of the form "Bearer <token>"
// (scheme name in any letter case, one blank); nothing for any other form or
// an empty token.
[[nodiscard]] std::optional<std::string_view> bearerToken(std::string_view authorization);

// The answer of GET /v1/providers, compact, keys in this order:
//   {"heartbeat_sec":N,"providers":[{"provider_id":…,"gpus":…,
//    "daemon_version":…,"os":…,"arch":…,"registered_at":…,"last_seen":…,
//    "uptime_sec":N,"heartbeats":N,"online":true|false},…]}
// The first five keys of a provider are its registration record as received
// ("gpus" null or an array of GPU objects). Times are RFC 3339 text in UTC to
// the second, e.g. "2024-05-01T12:34:56Z". Providers come ordered by id.
[[nodiscard]] std::string providersJSON(const std::vector<ProviderView>& providers,
                                        std::chrono::seconds period);

// One request log line (without date prefix or line end), e.g.
//   POST /v1/provider/heartbeat 200 127.0.0.1:50412 0.3ms
// A method or path with bytes outside printable ASCII, a blank or a double
// quote is shown in quoted form, so that a line always stays one line. The
// duration shows as "-" when unknown (a request rejected before routing).
[[nodiscard]] std::string requestLogLine(std::string_view method, std::string_view path, int status,
                                         std::string_view remoteAddr, int remotePort,
                                         std::optional<std::chrono::nanoseconds> duration);

}  // namespace zorvik::localdispatcher
