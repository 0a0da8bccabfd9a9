// Internal to the HTTP transport (http_transport.h): libcurl's handles with
// their owners, and the libcurl session that HttpClient forwards to. The
// session knows nothing of HttpClient: it speaks in http_answer.h's terms.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/cancel.h"
#include "http/gzip_inflate.h"
#include "http/http_answer.h"
#include "http/url.h"

namespace zorvik::http {

inline constexpr long kConnectTimeoutSec = 30;
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr long kIdleConnectionSec = 90;

// ---- RAII wrappers for libcurl's handles ----
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Why an answer whose Content-Encoding field holds `value` is refused, or
// nullopt when it is not. The node asks for gzip, and libcurl would decode
// any coding it knows (and gzip inside gzip, each layer multiplying what a
// few bytes inflate to): only "identity" and one layer of "gzip" pass.
// `gzipLayers` counts the gzip layers of the answer's fields so far.
[[nodiscard]] std::optional<std::string> refusedCoding(std::string_view value, int& gzipLayers);

// Why a connection could not be made when the system refused its socket for
// want of a descriptor (libcurl only says "Couldn't connect to server").
[[nodiscard]] std::string outOfDescriptorsCause();

// Appends one header line; keeps the list owned on failure.
[[nodiscard]] bool appendHeader(HeaderList& list, const std::string& line);

// The most bytes of an answer header's value that an exchange keeps.
inline constexpr std::size_t kHeaderValueLimit = 256;

// One answer header that the caller asked an exchange to keep: its field
// name as the caller gave it, and the final answer's value (white space
// trimmed, at most kHeaderValueLimit bytes) once that answer carried it.
struct CapturedHeader {
  std::string Name;
  std::optional<std::string> Value;
};

// The libcurl side of HttpClient (http_transport.h), whose contract each
// call below follows: one easy handle, reused, driven through a multi handle.
// curl_exchange.cpp sets the handles up, carries out one request/answer
// exchange on them and runs post()'s redirect loop and time limit;
// curl_stream.cpp holds the streamed exchange.
class CurlSession {
 public:
  using Answer = HttpAnswer;
  using StreamLimits = HttpStreamLimits;

  CurlSession(std::chrono::milliseconds timeLimit, std::string trustedCertificates);
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // As HttpClient::post.
  [[nodiscard]] Result<Answer> post(std::stop_token stop, const std::string& url,
                                    std::string_view body, std::string_view token,
                                    bool keepSuccessBody, std::size_t successBodyLimit);

  struct StreamExchange;
  // As HttpClient::postStreaming (curl_stream.cpp). The exchange holds the
  // handles (and mu_) until closeStream.
  [[nodiscard]] Result<std::unique_ptr<StreamExchange>> openStream(
      std::stop_token stop, const std::string& url, std::string body, std::string_view token,
      const StreamLimits& limits, const std::vector<std::string>& extraHeaders,
      const std::vector<std::string>& capturedHeaders);
  // As HttpClient::BodyStream::read.
  [[nodiscard]] Result<std::size_t> readStream(StreamExchange& s, char* buf, std::size_t size);
  // Ends the transfer (closing its connection when it is still under way)
  // and gives the handles back. Once per exchange; idempotent.
  void closeStream(StreamExchange& s);

 private:
  // State of one request/answer exchange, shared with the callbacks.
  struct Exchange {
    CURL* Easy = nullptr;
    bool KeepSuccessBody = false;
    std::size_t SuccessBodyLimit = kMaxAnswerBody;
    bool HeadersDone = false;  // the header block of a final (non-1xx) answer is complete
    long Status = 0;
    std::string Body;
    bool BodyTooLong = false;  // the body passed its bound (SuccessBodyLimit, kMaxErrorBody) and
                               // was cut there
    bool Encoded = false;      // the answer has a Content-Encoding: its length is not the body's
    std::optional<std::string> RetryAfter;  // the final answer's Retry-After, trimmed
    int GzipLayers = 0;                     // of gzip in its Content-Encoding fields so far
    std::vector<CapturedHeader> Captured;   // the answer headers the caller asked for
    bool TLS = false;                    // https: the server certificate is checked before sending
    std::string Host;                    // the URL's host, for that check
    std::optional<std::string> Refusal;  // why that check refused the server
    MonotonicClock::time_point Started;  // when the exchange began
    std::optional<MonotonicClock::time_point> HandshakeFrom;  // TCP stood, TLS began
    // While a TLS handshake is under way: when its time is up.
    std::optional<MonotonicClock::time_point> HandshakeEnds;
    bool HandshakeTooSlow = false;  // the exchange was ended for that
    bool OutOfDescriptors = false;  // a socket was refused for want of a descriptor
  };

  // Where a URL points, as far as the client needs it.
  using Target = Origin;

  // Where one request of post() goes: the first URL, or a redirect's.
  struct Hop {
    std::string URL;
    Target To;
  };

  // How one exchange ended: completed (possibly with a transfer error, in
  // `Failure`), or ended by the stop token.
  struct Outcome {
    bool Canceled = false;
    std::optional<Error> Failure;  // why the exchange did not end normally
  };

  void configure();
  // Sets the per-request options of the easy handle for one exchange.
  void prepare(const std::string& url, const Target& target, curl_slist* headers,
               std::string_view body, std::chrono::milliseconds remaining, Exchange& x);
  // Runs the prepared exchange through the multi handle until it completes or
  // `stop` is raised.
  [[nodiscard]] Outcome perform(std::stop_token stop, const Exchange& x);
  // One request of post() to `hop` and its answer's header block, into `x`
  // (made for this request): the request headers (Authorization only to
  // `first`'s origin), the exchange, and the error when no final answer
  // came (refused, too slow a handshake, canceled, no connection).
  [[nodiscard]] Result<Outcome> exchange(std::stop_token stop, const Hop& hop, const Target& first,
                                         std::string_view body, std::string_view token,
                                         std::chrono::milliseconds remaining, Exchange& x);
  // Where the answer in `x` to a request to `from` redirects post(): the
  // next hop of a 307 or 308 with a Location, nothing for a final answer,
  // or the error of a redirect that is not followed. Counts `redirects`.
  [[nodiscard]] Result<std::optional<Hop>> redirect(const Hop& from, const Exchange& x,
                                                    int& redirects) const;
  // The Answer of the final answer's exchange `x` (its body moved out).
  [[nodiscard]] static Answer finalAnswer(Exchange& x, const Outcome& outcome);
  [[nodiscard]] Result<Target> parseTarget(const std::string& url) const;
  [[nodiscard]] Error transportError(const std::string& url, std::string cause) const;
  [[nodiscard]] Error canceled(const std::string& url) const;
  // Why the multi handle's finished transfer of the easy handle failed: the
  // error buffer's text, or libcurl's for the code; nothing when it did not
  // fail or has not finished. Reads the handle's messages.
  [[nodiscard]] std::optional<Error> finishedFailure() const;
  // Clears what the easy handle holds of an exchange that has ended (the
  // callbacks' data and the request headers), so that nothing points at it.
  void forgetExchange();

  // Drives a streamed exchange until its header block is complete
  // (`untilHeaders`) or body bytes wait to be read, or until it ends, fails,
  // passes a limit or is stopped.
  void pumpStream(StreamExchange& s, bool untilHeaders);
  static std::size_t onStreamBody(char* data, std::size_t size, std::size_t n, void* user);
  // The slow-transfer check's count: `bytes` more moved, either way.
  static void moved(StreamExchange& s, std::uint64_t bytes);
  // Counts what libcurl's total `info` (the request bytes sent, or the
  // answer bytes as they came over the wire) has grown by since `seen`, the
  // total at the last look, and moves `seen` on.
  void countMoved(StreamExchange& s, CURLINFO info, std::uint64_t& seen);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user);
  static int beforeSending(void* user, char* primaryIP, char* localIP, int primaryPort,
                           int localPort);
  static int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                        curl_off_t ulNow);
  static curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address);

  const std::chrono::milliseconds timeLimit_;
  const std::string trustedCertificates_;  // a PEM file, or empty: the system's roots
  std::mutex mu_;                          // one call at a time on the handles below
  EasyHandle easy_;
  MultiHandle multi_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// One streamed exchange (HttpClient::postStreaming): the body waits in
// `Pending` as it came over the wire until it is read; while kStreamHold
// bytes wait there the transfer is paused, so the peer is held back by TCP
// rather than buffered here. A read that finds nothing waiting lends its
// buffer (`Target`) while it pumps: libcurl's pieces go straight into it,
// and only what does not fit waits in `Pending`. libcurl decodes nothing
// here: a gzip-coded body is inflated by `Inflater` as it is read, into the
// reader's buffer only, so what is held stays bounded however far a few
// bytes inflate.
struct CurlSession::StreamExchange {
  static constexpr std::size_t kStreamHold = 64 << 10;

  std::unique_lock<std::mutex> Lock;  // first: released last
  Exchange X;
  std::string URL;
  std::string RequestBody;  // libcurl sends it from here, uncopied
  HeaderList Headers;
  std::stop_token Stop;
  StreamLimits Limits;
  MonotonicClock::time_point Deadline;  // the total limit
  bool Added = false;                   // in the multi handle
  bool Done = false;                    // libcurl finished the transfer
  std::optional<Error> Failure;         // why the body cannot be read on
  std::optional<std::uint64_t> Announced;
  // The body bytes not read yet are pending[pendingAt..] (compressed, for a
  // gzip-coded body).
  std::string Pending;
  std::size_t PendingAt = 0;
  // The reader's buffer lent while a read pumps (identity coding only, and
  // only while Pending holds nothing): TargetGot of its TargetRoom bytes are
  // filled.
  char* Target = nullptr;
  std::size_t TargetRoom = 0;
  std::size_t TargetGot = 0;
  bool Paused = false;                  // the write callback paused the transfer
  MonotonicClock::time_point PausedAt;  // when it did
  bool TooLarge = false;
  std::uint64_t Received = 0;              // body bytes taken from libcurl, as on the wire
  std::uint64_t HandedOut = 0;             // body bytes read, after inflating
  std::unique_ptr<GzipInflater> Inflater;  // for a gzip-coded answer
  // The slow-transfer check: bytes moved either way (request bytes sent,
  // answer bytes received as they came on the wire) since WindowStart.
  MonotonicClock::time_point WindowStart;
  std::uint64_t WindowBytes = 0;
  std::uint64_t Sent = 0;          // request bytes libcurl had sent at the last look
  std::uint64_t WireReceived = 0;  // answer body bytes on the wire at the last look
};

}  // namespace zorvik::http
