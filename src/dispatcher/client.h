// The client of the pool's dispatcher service: registration and heartbeats,
// each an HTTP POST of one JSON record to a fixed path under the base URL.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dispatcher/messages.h"
#include "http/http_transport.h"

namespace zorvik::dispatcher {

// The most bytes of a registration answer that the client reads (after gzip
// inflation). The answer is a few hundred bytes; the bound keeps what a
// hostile one can make the node hold, and its reading cost, to a few MiB.
inline constexpr std::size_t kMaxRegisterAnswer = std::size_t{4} << 20;

// One client per dispatcher. Thread-safe: calls from several threads are
// carried out one after the other on one reused connection pool (a call waits
// for the one in progress). The client logs nothing; every failure comes back
// as an error.
//
// Every call is a POST through the HTTP transport (http/http_transport.h,
// whose rules it follows: headers, redirects, time limits, proxies, TLS,
// cancellation, the bounds of a body) to baseURL followed directly by the
// path (no separator added or removed), with a time limit of 60 s. At most
// kMaxRegisterAnswer (4 MiB) bytes of the registration answer's body are
// kept; a longer one fails with "read answer body: longer than 4194304
// bytes; the rest was not read".
//
// Errors: a transport failure reads as the transport gives it
// (`Post "<URL>": <cause>`); an answer status of 300 or more reads
// "<path>: <status> <body>", the body cut to its first 512 bytes and marked
// with its length when longer ("... (10485760 bytes)", or "... (at least
// 65536 bytes)" when reading stopped at the bound without knowing the
// length; http/answer_error.h has the rules). Both carry the answer's status as
// Error::httpStatus(), so a caller never reads it from the text. The body's
// bytes are the peer's own: the logger escapes them (base/log.h). Encoding
// and decoding errors pass through.
class Client {
 public:
  // A client for `baseURL` (used as given, not checked: a bad URL fails each
  // call) with the 60-second time limit. Never fails.
  [[nodiscard]] static std::unique_ptr<Client> New(std::string baseURL, std::string providerID);

  // As New, with another overall time limit. For tests only.
  [[nodiscard]] static std::unique_ptr<Client> newWithTimeLimitForTest(
      std::string baseURL, std::string providerID, std::chrono::milliseconds timeLimit);

  // As newWithTimeLimitForTest, trusting the certificates of the PEM file
  // `trustedCertificates` in place of the system's roots. For tests only.
  [[nodiscard]] static std::unique_ptr<Client> newTrustingForTest(
      std::string baseURL, std::string providerID, std::chrono::milliseconds timeLimit,
      std::string trustedCertificates);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST /v1/provider/register without credential. Returns the decoded
  // answer of a status below 300; an answer body that cannot be read in full
  // or breaks the reading rules is an error. So is an answer that refuses:
  // "ok" false (or null) and no worker token, which reads "the dispatcher
  // refused the registration (\"ok\": false, no worker token): <quoted
  // \"error\" text, cut as in answer_error.h>", or "... without giving a
  // reason" when the answer has no such text. Any other answer is returned
  // as it reads, "ok" false with a token included.
  [[nodiscard]] Result<RegisterResp> Register(std::stop_token stop, const RegisterReq& request);

  // POST /v1/provider/heartbeat with `token` as bearer credential. A status
  // below 300 is success; its body is dropped unread, and a failure while it
  // arrives is ignored.
  [[nodiscard]] Result<void> Heartbeat(std::stop_token stop, std::string_view token,
                                       const HeartbeatReq& request);

 private:
  Client(std::string baseURL, std::string providerID, std::chrono::milliseconds timeLimit,
         std::string trustedCertificates);

  // Decodes the body of a success answer; the caller's own record is bound in.
  using AnswerReader = std::function<Result<void>(std::string_view body)>;

  // The request routine of both calls. `body` is the encoded record, or the
  // encoder's error, which is returned unchanged without sending anything.
  // With `answer` null the success body is dropped.
  // `answerLimit` bounds the success body that `answer` reads (at most
  // kMaxAnswerBody).
  [[nodiscard]] Result<void> post(std::stop_token stop, std::string_view path,
                                  std::string_view token, const Result<std::string>& body,
                                  const AnswerReader* answer,
                                  std::size_t answerLimit = http::kMaxAnswerBody);

  std::string baseURL_;
  std::string providerID_;
  std::unique_ptr<http::HttpClient> http_;
};

}  // namespace zorvik::dispatcher
