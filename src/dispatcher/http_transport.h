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
// an error answer reports its first kMaxAnswerBody bytes.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{16} << 20;

// One easy handle, reused so that its connections are reused, driven through
// a multi handle so that a raised stop token can wake the transfer at once.
// Thread-safe: one call at a time, the others wait.
class HttpClient {
 public:
  // The final answer of one call. `bodyError` is set when the body could not
  // be read in full; `body` then holds what arrived.
  struct Answer {
    long status = 0;
    std::string body;
    std::optional<Error> bodyError;
  };

  // `timeLimit` covers a whole call, redirects included.
  explicit HttpClient(std::chrono::milliseconds timeLimit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The bounds of a streamed answer (postStreaming): the transfer fails when
  // its body passes `maxBytes` (an announced Content-Length above it fails at
  // once), when `window` passes without `minBytes` more arriving (counted from
  // the start of the call, headers included in the time), or when `total`
  // has passed since the call began.
  struct StreamLimits {
    std::uint64_t maxBytes = std::uint64_t{2} << 30;
    std::uint64_t minBytes = 64 << 10;
    std::chrono::milliseconds window = std::chrono::seconds(30);
    std::chrono::milliseconds total = std::chrono::minutes(30);
  };

  // An answer whose body is read as it arrives: at most about 80 KiB of it
  // are held at a time, and the peer is held back (the transfer paused)
  // while that much waits to be read. Made by postStreaming; it holds the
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
  // is the error, `Post "<URL>": <cause>`.
  [[nodiscard]] Result<std::unique_ptr<BodyStream>> postStreaming(std::stop_token stop,
                                                                  const std::string& url,
                                                                  std::string body,
                                                                  std::string_view token,
                                                                  const StreamLimits& limits);

  // Sends `body` to `url` as a POST, following redirects. A transport failure
  // comes back as the error (`Post "<URL>": <cause>`); any final status comes
  // back as an Answer. The body of a status below 300 is kept only when
  // `keepSuccessBody`.
  [[nodiscard]] Result<Answer> post(std::stop_token stop, const std::string& url,
                                    std::string_view body, std::string_view token,
                                    bool keepSuccessBody);

 private:
  class Impl;  // the libcurl handles and the exchange, behind this header
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::dispatcher
