#include "dispatcher/client.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <curl/curl.h>

#include "base/cancel.h"
#include "base/quote.h"
#include "dispatcher/proxy.h"
#include "platform/fs.h"
#ifdef _WIN32
#include "dispatcher/tls_check.h"
#endif

namespace zorvik::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeLimit = 60s;
constexpr long kConnectTimeoutSec = 30;
constexpr auto kHandshakeLimit = 10s;
constexpr long kIdleConnectionSec = 90;
constexpr int kMaxRedirects = 10;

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
bool appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr)
    return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

void initCurlOnce() {
  // Before any thread uses libcurl; the library stays initialised until exit.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;  // a failure shows again, with its cause, when a handle is made
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i]))
      return false;
  }
  return true;
}

// The Authorization header may go to the first request's host and to its
// subdomains, nowhere else.
bool mayCarryAuthorization(std::string_view firstHost, std::string_view host) {
  if (equalIgnoringAsciiCase(firstHost, host))
    return true;
  if (host.find_first_of(":%[") != std::string_view::npos)
    return false;  // IPv6 literal
  return host.size() > firstHost.size() + 1 && host[host.size() - firstHost.size() - 1] == '.' &&
         equalIgnoringAsciiCase(host.substr(host.size() - firstHost.size()), firstHost);
}

// The URL for error texts, with any password in it replaced by "***".
std::string redactedURL(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos)
    return std::string(url);
  const auto authStart = schemeEnd + 3;
  const auto authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
  const auto at = url.substr(0, authEnd).rfind('@');
  if (at == std::string_view::npos || at < authStart)
    return std::string(url);
  const auto colon = url.substr(0, at).find(':', authStart);
  if (colon == std::string_view::npos)
    return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "***";
  out += url.substr(at);
  return out;
}

// A header value may not carry control characters: a line break would end
// the header and let the value inject others.
bool validHeaderValue(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return false;
  }
  return true;
}

// True when `url` begins with "<scheme>://", the scheme being a letter
// followed by letters, digits, "+", "-" or ".".
bool hasScheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0)
    return false;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other))
      return false;
  }
  return true;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The HTTP side of the client: one easy handle, reused so that its
// connections are reused, driven through a multi handle so that a raised stop
// token can wake the transfer at once.
class HttpClient {
 public:
  // The final answer of one call. `bodyError` is set when the body could not
  // be read in full; `body` then holds what arrived.
  struct Answer {
    long status = 0;
    std::string body;
    std::optional<Error> bodyError;
  };

  explicit HttpClient(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {
    initCurlOnce();
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (easy_ && multi_)
      configure();
  }

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `body` to `url` as a POST, following redirects. A transport failure
  // comes back as the error; any final status comes back as an Answer. The
  // body of a status below 300 is kept only when `keepSuccessBody`.
  [[nodiscard]] Result<Answer> post(std::stop_token stop, const std::string& url,
                                    std::string_view body, std::string_view token,
                                    bool keepSuccessBody);

 private:
  // State of one request/answer exchange, shared with the callbacks.
  struct Exchange {
    CURL* easy = nullptr;
    bool keepSuccessBody = false;
    bool headersDone = false;  // the header block of a final (non-1xx) answer is complete
    long status = 0;
    std::string body;
    bool bodyTooLong = false;            // the body passed kMaxAnswerBody and was cut there
    bool tls = false;                    // https: the server certificate is checked before sending
    std::string host;                    // the URL's host, for that check
    std::optional<std::string> refusal;  // why that check refused the server
    MonotonicClock::time_point started;  // when the exchange began
    std::optional<MonotonicClock::time_point> handshakeFrom;  // TCP stood, TLS began
    // While a TLS handshake is under way: when its time is up.
    std::optional<MonotonicClock::time_point> handshakeEnds;
    bool handshakeTooSlow = false;  // the exchange was ended for that
  };

  // Where a URL points, as far as the client needs it.
  struct Target {
    std::string scheme;
    std::string host;
  };

  // How one exchange ended: completed (possibly with a transfer error, in
  // `failure`), or ended by the stop token.
  struct Outcome {
    bool canceled = false;
    std::optional<Error> failure;  // why the exchange did not end normally
  };

  void configure();
  // Sets the per-request options of the easy handle for one exchange.
  void prepare(const std::string& url, const Target& target, curl_slist* headers,
               std::string_view body, bool isPost, std::chrono::milliseconds remaining,
               Exchange& x);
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
  std::mutex mu_;  // one call at a time on the handles below
  EasyHandle easy_;
  MultiHandle multi_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

void HttpClient::configure() {
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // several threads; no SIGALRM tricks
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed by post(), see there
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSec);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // proxy CONNECT answers
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClient::onHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::onBody);
  // The progress callback keeps the TLS handshake's own time limit.
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpClient::onProgress);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
#ifdef _WIN32
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpClient::beforeSending);
#endif
}

Result<HttpClient::Target> HttpClient::parseTarget(const std::string& url) const {
  if (!hasScheme(url)) {
    return fail(
        transportError(url, "the URL has no scheme (it must begin with http:// or https://)"));
  }
  UrlHandle u(curl_url());
  if (!u)
    return fail(transportError(url, "out of memory"));
  const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (uc != CURLUE_OK) {
    return fail(transportError(url, std::string("malformed URL: ") + curl_url_strerror(uc)));
  }
  Target t;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    t.scheme = CurlString(part).get();
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    t.host = CurlString(part).get();
  }
  if (t.scheme != "http" && t.scheme != "https") {
    return fail(transportError(url, "unsupported protocol scheme " + quote(t.scheme) +
                                        " (only http:// and https:// are supported)"));
  }
  return t;
}

Error HttpClient::transportError(const std::string& url, std::string cause) const {
  return Error("Post " + quote(redactedURL(url)) + ": " + cause);
}

Error HttpClient::canceled(const std::string& url) const {
  return Error::wrap("Post " + quote(redactedURL(url)), canceledError());
}

std::size_t HttpClient::onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx one, for instance).
    x->headersDone = false;
    x->status = 0;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      x->headersDone = true;
      x->status = code;
    }
  }
  return size * n;
}

std::size_t HttpClient::onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->status >= 300 || x->keepSuccessBody) {
    const std::size_t room = kMaxAnswerBody - x->body.size();
    const std::size_t take = std::min(size * n, room);
    try {
      x->body.append(data, take);
    } catch (...) {
      return 0;  // out of memory: libcurl ends the transfer with a write error
    }
    if (take < size * n) {
      x->bodyTooLong = true;
      return 0;  // libcurl ends the transfer with a write error
    }
  }
  return size * n;
}

// Runs once the connection of an exchange is made (or reused) and before
// anything is sent on it.
int HttpClient::beforeSending(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
#ifdef _WIN32
  if (x->tls) {
    x->refusal = refuseServerCertificate(x->easy, x->host);
    if (x->refusal)
      return CURL_PREREQFUNC_ABORT;
  }
#else
  (void)x;
#endif
  return CURL_PREREQFUNC_OK;
}

// libcurl limits the whole connection phase (TCP and TLS) to
// kConnectTimeoutSec; the TLS handshake alone may take at most
// kHandshakeLimit, counted from the moment the TCP connection stood (to the
// server, or to the proxy that tunnels to it). libcurl calls this while the
// handshake waits for the peer as well as during the transfer. This libcurl
// records the connect time only once TLS stands too, but it fills in the
// peer's address as soon as TCP stands: either tells that the handshake is
// under way.
int HttpClient::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x == nullptr)
    return 0;  // between exchanges
  x->handshakeEnds.reset();
  if (!x->tls)
    return 0;
  curl_off_t connected = 0;   // microseconds from the start until TCP stood; 0: not known
  curl_off_t handshaken = 0;  // until TLS stood; 0: not yet
  curl_off_t transfer = 0;    // until the request could go out; 0: not yet
  long peerPort = 0;          // 0 until TCP stands
  curl_easy_getinfo(x->easy, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(x->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &transfer);
  curl_easy_getinfo(x->easy, CURLINFO_PRIMARY_PORT, &peerPort);
  if (handshaken != 0 || transfer != 0)
    return 0;  // past the handshake (a reused connection never has one)
  if (connected == 0 && peerPort == 0)
    return 0;  // still connecting
  const auto now = MonotonicClock::now();
  if (!x->handshakeFrom)
    x->handshakeFrom = connected != 0 ? x->started + std::chrono::microseconds(connected) : now;
  const auto ends = *x->handshakeFrom + kHandshakeLimit;
  if (now < ends) {
    x->handshakeEnds = ends;
    return 0;
  }
  x->handshakeTooSlow = true;
  return 1;  // libcurl ends the transfer (CURLE_ABORTED_BY_CALLBACK)
}

void HttpClient::prepare(const std::string& url, const Target& target, curl_slist* headers,
                         std::string_view body, bool isPost, std::chrono::milliseconds remaining,
                         Exchange& x) {
  CURL* e = easy_.get();
  // The values live until chooseProxy returns (map nodes do not move).
  std::map<std::string, std::optional<std::string>, std::less<>> env;
  const ProxyChoice proxy =
      chooseProxy(target.scheme, target.host, [&env](const char* name) -> const char* {
        const auto& value = env[name] = platform::getEnv(name);
        return value ? value->c_str() : nullptr;
      });
  errorBuffer_[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // An empty proxy string means a direct connection, whatever the environment
  // says: the choice above is the only one. (libcurl copies both strings.)
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  // A long has 32 bits on Windows: a longer limit is as good as none there.
  const auto timeoutMS =
      std::min<std::chrono::milliseconds::rep>(remaining.count(), std::numeric_limits<long>::max());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMS));
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  x.started = MonotonicClock::now();
  x.tls = target.scheme == "https";
  x.host = target.host;
  if (x.host.size() >= 2 && x.host.front() == '[' && x.host.back() == ']')
    x.host = x.host.substr(1, x.host.size() - 2);  // an IPv6 address
  if (isPost) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
}

HttpClient::Outcome HttpClient::perform(std::stop_token stop, const Exchange& x) {
  CURL* e = easy_.get();
  CURLM* m = multi_.get();
  Outcome out;
  if (const CURLMcode added = curl_multi_add_handle(m, e); added != CURLM_OK) {
    out.failure = Error(curl_multi_strerror(added));
    return out;
  }
  {
    // Wakes the poll below from whichever thread raises the token.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc == CURLM_OK && running == 0)
        break;
      if (mc == CURLM_OK && stop.stop_requested()) {
        out.canceled = true;
        out.failure = canceledError();
        break;
      }
      if (mc == CURLM_OK) {
        // Woken by libcurl's own timers, by the sockets, by the stop token,
        // and in time for the end of a TLS handshake's limit.
        auto wait = 1000ms;
        const auto now = MonotonicClock::now();
        if (x.handshakeEnds && *x.handshakeEnds > now) {
          wait =
              std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*x.handshakeEnds - now));
        }
        mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
      if (mc != CURLM_OK) {
        out.failure = Error(curl_multi_strerror(mc));
        break;
      }
    }
  }
  if (!out.failure) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e && msg->data.result != CURLE_OK) {
        const CURLcode code = msg->data.result;
        out.failure = Error(errorBuffer_[0] != '\0' ? std::string(errorBuffer_)
                                                    : std::string(curl_easy_strerror(code)));
      }
    }
  }
  // Removing a transfer that is still under way closes its connection.
  curl_multi_remove_handle(m, e);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  return out;
}

Result<HttpClient::Answer> HttpClient::post(std::stop_token stop, const std::string& firstURL,
                                            std::string_view body, std::string_view token,
                                            bool keepSuccessBody) {
  std::lock_guard lock(mu_);
  const auto deadline = addSaturating(MonotonicClock::now(), timeLimit_);
  if (!easy_ || !multi_) {
    return fail(transportError(firstURL, "cannot set up the HTTP library (out of memory?)"));
  }
  if (!validHeaderValue(token)) {
    return fail(transportError(firstURL,
                               "the worker token contains a control character and cannot be sent"));
  }
  auto first = parseTarget(firstURL);
  if (!first)
    return fail(first.error());

  CURL* e = easy_.get();
  std::string url = firstURL;
  Target target = *first;
  bool isPost = true;
  for (int redirects = 0;;) {
    if (stop.stop_requested())
      return fail(canceled(url));
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
    if (remaining <= 0ms) {
      return fail(transportError(
          url, "time limit of " + std::to_string(timeLimit_.count()) + " ms passed"));
    }

    HeaderList headers;
    // libcurl's own "Accept: */*" and "Expect: 100-continue" are not ours to send.
    bool ok = appendHeader(headers, "Accept:") && appendHeader(headers, "Expect:");
    if (isPost)
      ok = ok && appendHeader(headers, "Content-Type: application/json");
    if (!token.empty() && mayCarryAuthorization(first->host, target.host)) {
      ok = ok && appendHeader(headers, "Authorization: Bearer " + std::string(token));
    }
    if (!ok)
      return fail(transportError(url, "out of memory"));

    Exchange x;
    x.easy = e;
    x.keepSuccessBody = keepSuccessBody;
    prepare(url, target, headers.get(), body, isPost, remaining, x);
    const Outcome outcome = perform(stop, x);
    if (x.refusal)
      return fail(transportError(url, *x.refusal));
    if (x.handshakeTooSlow) {
      return fail(transportError(url,
                                 "TLS handshake timeout: the server did not complete the "
                                 "handshake within " +
                                     std::to_string(kHandshakeLimit.count()) + " seconds"));
    }
    if (!x.headersDone) {
      if (outcome.canceled)
        return fail(canceled(url));
      return fail(transportError(url, outcome.failure ? outcome.failure->message() : "no answer"));
    }

    if (isFollowedRedirect(x.status)) {
      char* location = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        std::string next = location;  // owned by the handle: copy before reuse
        if (++redirects > kMaxRedirects) {
          return fail(transportError(
              next, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
        }
        if (x.status == 301 || x.status == 302 || x.status == 303)
          isPost = false;
        auto t = parseTarget(next);
        if (!t)
          return fail(t.error());
        url = std::move(next);
        target = std::move(*t);
        continue;
      }
    }

    Answer a;
    a.status = x.status;
    a.body = std::move(x.body);
    if (x.bodyTooLong) {
      a.bodyError = Error("read answer body: longer than " + std::to_string(kMaxAnswerBody) +
                          " bytes; the rest was not read");
    } else if (outcome.failure) {
      a.bodyError = Error::wrap("read answer body", *outcome.failure);
    }
    return a;
  }
}

Client::Client(std::string baseURL, std::string providerID, std::chrono::milliseconds timeLimit)
    : baseURL_(std::move(baseURL)),
      providerID_(std::move(providerID)),
      http_(std::make_unique<HttpClient>(timeLimit)) {}

Client::~Client() = default;

std::unique_ptr<Client> Client::New(std::string baseURL, std::string providerID) {
  return std::unique_ptr<Client>(
      new Client(std::move(baseURL), std::move(providerID), std::chrono::milliseconds(kTimeLimit)));
}

std::unique_ptr<Client> Client::NewWithTimeLimitForTest(std::string baseURL, std::string providerID,
                                                        std::chrono::milliseconds timeLimit) {
  return std::unique_ptr<Client>(new Client(std::move(baseURL), std::move(providerID), timeLimit));
}

Result<RegisterResp> Client::Register(std::stop_token stop, const RegisterReq& request) {
  RegisterResp answer;
  const AnswerReader reader = [&answer](std::string_view body) { return decode(body, answer); };
  if (auto r = post(stop, "/v1/provider/register", "", encode(request), &reader); !r) {
    return fail(r.error());
  }
  return answer;
}

Result<void> Client::Heartbeat(std::stop_token stop, std::string_view token,
                               const HeartbeatReq& request) {
  return post(stop, "/v1/provider/heartbeat", token, encode(request), nullptr);
}

Result<void> Client::post(std::stop_token stop, std::string_view path, std::string_view token,
                          const Result<std::string>& body, const AnswerReader* answer) {
  if (!body)
    return fail(body.error());
  const std::string url = baseURL_ + std::string(path);
  auto a = http_->post(stop, url, *body, token, answer != nullptr);
  if (!a)
    return fail(a.error());
  if (a->status < 300) {
    if (answer == nullptr)
      return {};  // body dropped; a failure while it arrived does not matter
    if (a->bodyError)
      return fail(*a->bodyError);
    return (*answer)(a->body);
  }
  // What arrived of the body is used whole, also when it broke off part way.
  return fail(std::string(path) + ": " + std::to_string(a->status) + " " + a->body);
}

}  // namespace zorvik::dispatcher
