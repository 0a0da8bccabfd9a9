// Internal to the HTTP transport (http_transport.h): libcurl's handles with
// their owners, and the transport's inner class, shared by its two files.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/cancel.h"
#include "dispatcher/http_transport.h"
#include "dispatcher/url.h"

namespace zorvik::dispatcher {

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

// Appends one header line; keeps the list owned on failure.
[[nodiscard]] bool appendHeader(HeaderList& list, const std::string& line);

// The libcurl side of HttpClient. post() (http_transport.cpp) runs the
// redirect loop and the time limit; the rest (curl_exchange.cpp) carries out
// one request/answer exchange on the reused handles.
class HttpClient::Impl {
 public:
  using Answer = HttpClient::Answer;

  Impl(std::chrono::milliseconds timeLimit, std::string trustedCertificates);

  // As HttpClient::post.
  [[nodiscard]] Result<Answer> post(std::stop_token stop, const std::string& url,
                                    std::string_view body, std::string_view token,
                                    bool keepSuccessBody, std::size_t successBodyLimit);

 private:
  // State of one request/answer exchange, shared with the callbacks.
  struct Exchange {
    CURL* easy = nullptr;
    bool keepSuccessBody = false;
    std::size_t successBodyLimit = kMaxAnswerBody;
    bool headersDone = false;  // the header block of a final (non-1xx) answer is complete
    long status = 0;
    std::string body;
    bool bodyTooLong = false;  // the body passed its bound (successBodyLimit, kMaxErrorBody) and
                               // was cut there
    bool encoded = false;      // the answer has a Content-Encoding: its length is not the body's
    bool tls = false;          // https: the server certificate is checked before sending
    std::string host;          // the URL's host, for that check
    std::optional<std::string> refusal;                       // why that check refused the server
    MonotonicClock::time_point started;                       // when the exchange began
    std::optional<MonotonicClock::time_point> handshakeFrom;  // TCP stood, TLS began
    // While a TLS handshake is under way: when its time is up.
    std::optional<MonotonicClock::time_point> handshakeEnds;
    bool handshakeTooSlow = false;  // the exchange was ended for that
  };

  // Where a URL points, as far as the client needs it.
  using Target = Origin;

  // How one exchange ended: completed (possibly with a transfer error, in
  // `failure`), or ended by the stop token.
  struct Outcome {
    bool canceled = false;
    std::optional<Error> failure;  // why the exchange did not end normally
  };

  void configure();
  // Sets the per-request options of the easy handle for one exchange.
  void prepare(const std::string& url, const Target& target, curl_slist* headers,
               std::string_view body, std::chrono::milliseconds remaining, Exchange& x);
  // Runs the prepared exchange through the multi handle until it completes or
  // `stop` is raised.
  [[nodiscard]] Outcome perform(std::stop_token stop, const Exchange& x);
  [[nodiscard]] Result<Target> parseTarget(const std::string& url) const;
  [[nodiscard]] Error transportError(const std::string& url, std::string cause) const;
  [[nodiscard]] Error canceled(const std::string& url) const;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user);
  static int beforeSending(void* user, char* primaryIP, char* localIP, int primaryPort,
                           int localPort);
  static int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                        curl_off_t ulNow);

  const std::chrono::milliseconds timeLimit_;
  const std::string trustedCertificates_;  // a PEM file, or empty: the system's roots
  std::mutex mu_;                          // one call at a time on the handles below
  EasyHandle easy_;
  MultiHandle multi_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace zorvik::dispatcher
