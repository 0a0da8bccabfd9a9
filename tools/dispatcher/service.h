// The HTTP face of the local dispatcher: its endpoints, their answers and the
// request log. The endpoints are one table (endpoints()): the routes, the
// 404 text that lists them, the 405 refusals and the help text all come from
// it, so an endpoint is added by adding one entry.
//
//   POST /v1/provider/register   body: a registration record (the daemon's own
//        decoder reads it). 200 {"ok":true,"worker_token":…,"heartbeat_sec":N,
//        "assigned_models":[]}; 400 when the body is not such a record or its
//        "provider_id" is empty.
//   POST /v1/provider/heartbeat  needs "Authorization: Bearer <worker token>".
//        200 {"ok":true}; 401 without a token or with one that no provider
//        holds; 400 when the body is not a heartbeat record or names no
//        provider; 403 when the token belongs to another provider.
//   GET  /v1/providers           200 with the providers (listing.h).
//   POST /v1/validator/batch     needs the worker token, as a heartbeat does;
//        body {"provider_id":…} (attestations.h). 200 with the first batch
//        file, in name order, that this provider has not attested yet,
//        streamed from the file as it is ("application/json", with its
//        length), or compressed as it is sent (chunked, "Content-Encoding:
//        gzip") when the request accepts gzip (the server library prefers
//        "br" when a client offers both; a node offers gzip alone); 204 when
//        there is none, and
//        always without a batches directory, with "Retry-After: N" under
//        --pace N. 401, 400 and 403 as for a heartbeat; 500 when the file
//        cannot be opened.
//   POST /v1/validator/attestation  needs the worker token; body an
//        attestation (attestations.h), judged, kept and logged as one line
//        (attestationLogLine). 200 {"ok":true} for every attestation that
//        could be judged, a bad signature or a changed key included (the node
//        sends an attestation again until it gets a 2xx); 401 and 403 as for a
//        heartbeat; 400 for a body that is not an attestation
//        (attestationProblem); 503 when --db cannot keep it.
//   GET  /v1/batches             200 with the batches and their attestations
//        (listing.h).
//   GET  /v1/attestations[?epoch=N]  200 with every attestation kept, or
//        those of epoch N, as JSON lines (listing.h); 400 for an epoch that
//        is no whole number.
//
// Other methods on these paths give 405 with an "Allow" header, other paths
// 404, bodies over an endpoint's limit 413, a registration that --db cannot
// keep 503. Every error answer carries a compact JSON body {"error":"…"}.
// Every request is logged as one line on standard error (requestLogLine);
// headers and bodies are never logged, so a worker token never reaches the
// log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dispatcher/attestations.h"
#include "tools/dispatcher/batches.h"
#include "tools/dispatcher/providers.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zorvik::localdispatcher {

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// An attestation repeats the batch's root, and a refusal's message may quote
// it again or a provider identifier of the batch: a batch file allows texts
// of up to 1 MiB, and JSON escapes may make six bytes of each.
inline constexpr std::size_t kMaxAttestationBytes = 16 * 1024 * 1024;

// What the endpoints serve. The referenced objects outlive the server.
struct Service {
  ProviderTable& Table;
  AttestationBook& Book;
  BatchShelf* Shelf = nullptr;  // null without a batches directory
  // --pace: the Retry-After of a 204 to a fetch, in seconds; 0: none.
  std::int64_t PaceSec = 0;
};

// One endpoint: a method ("GET", which answers HEAD too, or "POST") on a
// path, the most bytes its body may have, its line in the help text and
// what answers it (`body` is empty for a GET).
struct Endpoint {
  std::string_view Method;
  std::string_view Path;
  std::size_t BodyLimit = kMaxBodyBytes;
  std::string_view Summary;
  void (*Handle)(Service& service, const httplib::Request& req, std::string_view body,
                 httplib::Response& res) = nullptr;
};

// Every endpoint, in the order of the help text.
[[nodiscard]] const std::vector<Endpoint>& endpoints();

// The text of a 404: what this dispatcher serves, from endpoints().
[[nodiscard]] std::string notFoundText();

// Installs the endpoints, the body size limits, the error bodies, the request
// log and the socket options (an address in use by another listener fails to
// bind rather than being shared) on `server`. `service` must outlive the
// server. Call before the server starts listening.
void installService(httplib::Server& server, Service& service);

// The token of an "Authorization" header value of the form "Bearer <token>"
// (scheme name in any letter case, one blank); nothing for any other form or
// an empty token.
[[nodiscard]] std::optional<std::string_view> bearerToken(std::string_view authorization);

// One request log line (without date prefix or line end), e.g.
//   POST /v1/provider/heartbeat 200 127.0.0.1:50412 0.3ms
// A method or path with bytes outside printable ASCII, a blank or a double
// quote is shown in quoted form, so that a line always stays one line. The
// duration shows as "-" when unknown (a request rejected before routing).
[[nodiscard]] std::string requestLogLine(std::string_view method, std::string_view path, int status,
                                         std::string_view remoteAddr, int remotePort,
                                         std::optional<std::chrono::nanoseconds> duration);

}  // namespace zorvik::localdispatcher
