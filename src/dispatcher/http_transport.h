// The HTTP side of the dispatcher client: a POST through libcurl with the
// redirect rules, the time limits, the proxy choice and cancellation that
// client.h describes. The caller builds the URL and reads the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::dispatcher {

// The most bytes of one answer body that a call keeps in memory (after gzip
// inflation): 16 MiB, far above anything the dispatcher sends. A longer body
// (one without end, say, or a gzip bomb) is cut there and the connection
// dropped, so that no peer can exhaust the node's memory within the time
// limit: a registration answer then fails with "read answer body: ...", and
// an error answer (status 300 or more) is read only up to kMaxErrorBody
// (answer_error.h).
inline constexpr std::size_t kMaxAnswerBody = std::size_t{16} << 20;

// One easy handle, reused so that its connections are reused, driven through
// a multi handle so that a raised stop token can wake the transfer at once.
// Thread-safe: one call at a time, the others wait.
class HttpClient {
 public:
  // The final answer of one call. `bodyError` is set when the body could not
  // be read in full; `body` then holds what arrived. `bodyLength` is the
  // body's whole length as far as known (answer_error.h): body.size(), or,
  // when reading stopped at the bound, the announced length of a body
  // without Content-Encoding, else kBodyLengthUnknown.
  struct Answer {
    long status = 0;
    std::string body;
    std::uint64_t bodyLength = 0;
    std::optional<Error> bodyError;
  };

  // `timeLimit` covers a whole call, redirects included. A non-empty
  // `trustedCertificates` (a PEM file; tests only) replaces the system's
  // trusted roots.
  explicit HttpClient(std::chrono::milliseconds timeLimit, std::string trustedCertificates = "");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `body` to `url` as a POST, following redirects by the rules of
  // client.h. A transport failure, and a redirect that is not followed for
  // the node's safety, come back as the error (`Post "<URL>": <cause>`, the
  // latter with its httpStatus()); any final status comes back as an Answer. The body of a status
  // below 300 is kept only when `keepSuccessBody`, and then up to
  // `successBodyLimit` bytes (at most kMaxAnswerBody).
  [[nodiscard]] Result<Answer> post(std::stop_token stop, const std::string& url,
                                    std::string_view body, std::string_view token,
                                    bool keepSuccessBody,
                                    std::size_t successBodyLimit = kMaxAnswerBody);

 private:
  class Impl;  // the libcurl handles and the exchange, behind this header
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::dispatcher
