// The HTTP transport: a POST of one JSON body through libcurl, with the
// redirect rules, the time limits, the proxy choice, the certificate checks
// and cancellation below. The caller builds the URL and reads the answer; the
// transport knows nothing of what the bodies hold.
//
// HTTP behaviour of every call:
//  - POST to the URL as given, body sent with Content-Length; headers of our
//    own are only "Content-Type: application/json", with a non-empty token
//    "Authorization: Bearer <token>", and those a streamed call adds; gzip
//    answers are accepted and inflated.
//  - The client's overall time limit covers connecting (at most 30 s, the
//    TLS handshake included), the TLS handshake (at most 10 s from the moment
//    the TCP connection stands), redirects, waiting and reading the answer
//    body (curl_exchange.h has the figures). A handshake that takes longer
//    fails the call with "TLS handshake timeout: ...".
//  - Redirects with a Location header (post() only): 307 and 308 are repeated
//    as the same POST with the same body, at most 10 in a row; never from
//    https to http (an error, nothing sent there). A 301, 302 or 303 is an
//    error that names the status and the Location: repeating the POST as a
//    GET would deliver nothing and still read as success. Authorization goes
//    only to the first request's origin (the same scheme, host and port;
//    url.h). Any other status (300, 304, ... or a redirect without Location)
//    is a final answer.
//  - Proxies from the environment as described in proxy.h; TLS verified
//    against the system's trusted roots (on Windows, a second time by
//    tls_check.h).
//  - Raising the stop token ends the call at once.
//  - Idle connections are kept for reuse and closed after 90 s.
//  - At most kMaxErrorBody (64 KiB) of an error answer's body are read
//    (answer_error.h), and of a success body what the call allows.
//
// Errors: a transport failure (no connection, TLS, time limit, cancellation,
// too many redirects, a redirect refused as above, a URL that cannot be used)
// reads `Post "<URL>": <cause>`, the URL without its credential (url.h), with
// the cause canceledError() kept attached when the stop token ended the call;
// a refused redirect also carries its status as Error::httpStatus(). Any
// other final status is an answer, not an error: the caller turns one of 300
// or more into its error with answerStatusError (answer_error.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_answer.h"

namespace zorvik::http {

class CurlSession;  // curl_exchange.h

// One easy handle, reused so that its connections are reused, driven through
// a multi handle so that a raised stop token can wake the transfer at once.
// Thread-safe: one call at a time, the others wait.
class HttpClient {
 public:
  // The final answer of one call (http_answer.h).
  using Answer = HttpAnswer;

  // `timeLimit` covers a whole call, redirects included. A non-empty
  // `trustedCertificates` (a PEM file; tests only) replaces the system's
  // trusted roots.
  explicit HttpClient(std::chrono::milliseconds timeLimit, std::string trustedCertificates = "");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The bounds of a streamed answer (http_answer.h).
  using StreamLimits = HttpStreamLimits;

  // An answer whose body is read as it arrives: at most about 320 KiB of it
  // are held at a time (64 KiB waiting, and one network read of 256 KiB
  // beyond), and the peer is held back (the transfer paused) while 64 KiB
  // wait to be read. A gzip-coded body is held as it came
  // and inflated into the reader's buffer as it is read, so it is bounded
  // the same way whatever it inflates to. Made by postStreaming; it holds the
  // client's handles until destroyed (the client's other calls wait), and
  // the client must outlive it. One thread at a time.
  class BodyStream {
   public:
    ~BodyStream();
    BodyStream(const BodyStream&) = delete;
    BodyStream& operator=(const BodyStream&) = delete;

    // The final answer's status.
    [[nodiscard]] long status() const;
    // The body's length as the answer announced it (Content-Length), if it did.
    [[nodiscard]] std::optional<std::uint64_t> announcedLength() const;
    // The final answer's Retry-After header as sent (white space trimmed, at
    // most 256 bytes), if it had one.
    [[nodiscard]] const std::optional<std::string>& retryAfter() const;
    // The final answer's value of the header `name`, trimmed and cut as
    // retryAfter(), if it had one; `name` is one of the call's
    // `capturedHeaders` (in any letter case), else this is always nothing.
    [[nodiscard]] const std::optional<std::string>& header(std::string_view name) const;
    // The body bytes handed out so far.
    [[nodiscard]] std::uint64_t bytesRead() const;

    // Fills up to `size` bytes of `buf` with the next bytes of the body and
    // returns how many; 0 at its end. Waits for the peer as long as the
    // limits allow. Fails when the transfer breaks off (a body cut short
    // included), when a limit is passed, and at once when the call's stop
    // token is raised (the cause canceledError() kept attached). After a
    // failure every read fails the same way.
    [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size);

   private:
    friend class HttpClient;
    struct State;
    explicit BodyStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };

  // Sends `body` to `url` as a POST and returns once the answer's header
  // block has arrived, with its body to be read from the stream. Never
  // follows a redirect: a 3xx answer is returned like any other status.
  // Authorization, proxies, TLS checks and cancellation as for post(); the
  // time is bounded by `limits`, not by the client's time limit. A failure
  // before the header block (no connection, TLS, a limit, cancellation)
  // is the error, `Post "<URL>": <cause>`. `extraHeaders` ("Name: value"
  // each, e.g. a User-Agent) go with the request; one holding a control
  // character fails the call before anything is sent. `capturedHeaders`
  // names the answer headers (field names, matched in any letter case)
  // whose values the stream keeps for BodyStream::header(): the caller's
  // list bounds what is kept, each value cut as header() says, the last one
  // sent of a name winning.
  [[nodiscard]] Result<std::unique_ptr<BodyStream>> postStreaming(
      std::stop_token stop, const std::string& url, std::string body, std::string_view token,
      const StreamLimits& limits, const std::vector<std::string>& extraHeaders = {},
      const std::vector<std::string>& capturedHeaders = {});

  // Sends `body` to `url` as a POST, following redirects by the rules
  // above. A transport failure, and a redirect that is not followed for
  // the node's safety, come back as the error (`Post "<URL>": <cause>`, the
  // latter with its httpStatus()); any final status comes back as an Answer. The body of a status
  // below 300 is kept only when `keepSuccessBody`, and then up to
  // `successBodyLimit` bytes (at most kMaxAnswerBody).
  [[nodiscard]] Result<Answer> post(std::stop_token stop, const std::string& url,
                                    std::string_view body, std::string_view token,
                                    bool keepSuccessBody,
                                    std::size_t successBodyLimit = kMaxAnswerBody);

 private:
  std::unique_ptr<CurlSession> session_;  // the libcurl handles, behind this header
};

}  // namespace zorvik::http
