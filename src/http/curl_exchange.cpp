// The libcurl session of curl_exchange.h: the handles and their options, one
// request/answer exchange on them, and post()'s redirect loop.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "base/ascii.h"
#include "base/capped_text.h"
#include "base/quote.h"
#include "http/answer_error.h"
#include "http/curl_exchange.h"
#include "http/proxy.h"
#include "http/url.h"
#include "platform/fs.h"
#include "platform/tcp.h"
#ifdef _WIN32
#include "http/tls_check.h"
#endif

namespace zorvik::http {
namespace {

using namespace std::chrono_literals;

// A header line's value without the white space around it, at most
// kHeaderValueLimit bytes of it.
std::string headerValue(std::string_view line) {
  std::string_view value = line.substr(line.find(':') + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n'))
    value.remove_suffix(1);
  return std::string(value.substr(0, kHeaderValueLimit));
}

// The header of `captured` that header line `line` carries, if any.
CapturedHeader* capturedBy(std::vector<CapturedHeader>& captured, std::string_view line) {
  for (CapturedHeader& c : captured) {
    if (line.size() > c.Name.size() && line[c.Name.size()] == ':' &&
        startsWithIgnoringAsciiCase(line, c.Name))
      return &c;
  }
  return nullptr;
}

void initCurlOnce() {
  // Before any thread uses libcurl; the library stays initialised until exit.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;  // a failure shows again, with its cause, when a handle is made
}

constexpr int kMaxRedirects = 10;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect's target as an error text shows it: without its credential,
// quoted and cut as every peer text.
std::string shownLocation(const std::string& location) {
  return quotedCapped(redactedURL(location));
}

}  // namespace

std::optional<std::string> refusedCoding(std::string_view value, int& gzipLayers) {
  const auto trimmed = [](std::string_view t) {
    constexpr std::string_view kBlank = " \t\r\n";
    const std::size_t from = t.find_first_not_of(kBlank);
    return from == std::string_view::npos ? std::string_view()
                                          : t.substr(from, t.find_last_not_of(kBlank) - from + 1);
  };
  value = trimmed(value);
  std::size_t at = 0;
  while (at <= value.size()) {
    std::size_t end = value.find(',', at);
    if (end == std::string_view::npos)
      end = value.size();
    const std::string_view coding = trimmed(value.substr(at, end - at));
    at = end + 1;
    if (coding.empty() || equalsIgnoringAsciiCase(coding, "identity"))
      continue;
    if (equalsIgnoringAsciiCase(coding, "gzip") || equalsIgnoringAsciiCase(coding, "x-gzip")) {
      if (++gzipLayers > 1)
        return "the answer is gzip-compressed more than once (Content-Encoding " +
               quotedCapped(value) + "); the node accepts one layer of gzip at most";
      continue;
    }
    return "the answer's Content-Encoding " + quotedCapped(coding) +
           " was not asked for; the node accepts gzip or identity only";
  }
  return std::nullopt;
}

std::string outOfDescriptorsCause() {
  const auto limit = platform::openFileLimit();
  return "the process has no file descriptor to spare for a connection" +
         (limit ? " (its limit on open files is " + std::to_string(*limit) + ")" : std::string()) +
         ": raise the limit, or find what holds the descriptors";
}

bool appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr)
    return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

CurlSession::CurlSession(std::chrono::milliseconds timeLimit, std::string trustedCertificates)
    : timeLimit_(timeLimit), trustedCertificates_(std::move(trustedCertificates)) {
  initCurlOnce();
  easy_.reset(curl_easy_init());
  multi_.reset(curl_multi_init());
  if (easy_ && multi_)
    configure();
}

void CurlSession::configure() {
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
  if (!trustedCertificates_.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, trustedCertificates_.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // proxy CONNECT answers
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlSession::onHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlSession::onBody);
  // The progress callback keeps the TLS handshake's own time limit.
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlSession::onProgress);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  // Tells a refused socket for want of a descriptor from a refused connection.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlSession::openSocket);
#ifdef _WIN32
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlSession::beforeSending);
#endif
}

Result<CurlSession::Target> CurlSession::parseTarget(const std::string& url) const {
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
    t.Scheme = CurlString(part).get();
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    t.Host = CurlString(part).get();
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const CurlString port(part);
    t.Port = std::strtol(port.get(), nullptr, 10);
  }
  if (t.Scheme != "http" && t.Scheme != "https") {
    return fail(transportError(url, "unsupported protocol scheme " + quote(t.Scheme) +
                                        " (only http:// and https:// are supported)"));
  }
  return t;
}

Error CurlSession::transportError(const std::string& url, std::string cause) const {
  return Error("Post " + quotedCapped(redactedURL(url)) + ": " + cause);
}

Error CurlSession::canceled(const std::string& url) const {
  return Error::wrap("Post " + quotedCapped(redactedURL(url)), canceledError());
}

void CurlSession::forgetExchange() {
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
}

std::optional<Error> CurlSession::finishedFailure() const {
  std::optional<Error> failure;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get() &&
        msg->data.result != CURLE_OK) {
      failure = Error(errorBuffer_[0] != '\0' ? std::string(errorBuffer_)
                                              : std::string(curl_easy_strerror(msg->data.result)));
    }
  }
  return failure;
}

std::size_t CurlSession::onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx one, for instance).
    x->HeadersDone = false;
    x->Status = 0;
    x->Encoded = false;
    x->RetryAfter.reset();
    x->GzipLayers = 0;
    for (CapturedHeader& c : x->Captured)
      c.Value.reset();
    return size * n;
  }
  if (CapturedHeader* c = capturedBy(x->Captured, line))
    c->Value = headerValue(line);
  if (startsWithIgnoringAsciiCase(line, "content-encoding:")) {
    x->Encoded = true;
    if (auto refused = refusedCoding(line.substr(17), x->GzipLayers)) {
      x->Refusal = std::move(*refused);
      return 0;  // libcurl ends the transfer before it decodes a byte
    }
  } else if (startsWithIgnoringAsciiCase(line, "retry-after:")) {
    x->RetryAfter = headerValue(line);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->Easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      x->HeadersDone = true;
      x->Status = code;
    }
  }
  return size * n;
}

std::size_t CurlSession::onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->Status >= 300 || x->KeepSuccessBody) {
    const std::size_t bound = x->Status >= 300 ? kMaxErrorBody : x->SuccessBodyLimit;
    const std::size_t room = bound - x->Body.size();
    const std::size_t take = std::min(size * n, room);
    try {
      x->Body.append(data, take);
    } catch (...) {
      return 0;  // out of memory: libcurl ends the transfer with a write error
    }
    if (take < size * n) {
      x->BodyTooLong = true;
      return 0;  // libcurl ends the transfer with a write error
    }
  }
  return size * n;
}

// Runs once the connection of an exchange is made (or reused) and before
// anything is sent on it.
int CurlSession::beforeSending(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
#ifdef _WIN32
  if (x->TLS) {
    x->Refusal = refuseServerCertificate(x->Easy, x->Host);
    if (x->Refusal)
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
int CurlSession::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x == nullptr)
    return 0;  // between exchanges
  x->HandshakeEnds.reset();
  if (!x->TLS)
    return 0;
  curl_off_t connected = 0;   // microseconds from the start until TCP stood; 0: not known
  curl_off_t handshaken = 0;  // until TLS stood; 0: not yet
  curl_off_t transfer = 0;    // until the request could go out; 0: not yet
  long peerPort = 0;          // 0 until TCP stands
  curl_easy_getinfo(x->Easy, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(x->Easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  curl_easy_getinfo(x->Easy, CURLINFO_PRETRANSFER_TIME_T, &transfer);
  curl_easy_getinfo(x->Easy, CURLINFO_PRIMARY_PORT, &peerPort);
  if (handshaken != 0 || transfer != 0)
    return 0;  // past the handshake (a reused connection never has one)
  if (connected == 0 && peerPort == 0)
    return 0;  // still connecting
  const auto now = MonotonicClock::now();
  if (!x->HandshakeFrom)
    x->HandshakeFrom = connected != 0 ? x->Started + std::chrono::microseconds(connected) : now;
  const auto ends = *x->HandshakeFrom + kHandshakeLimit;
  if (now < ends) {
    x->HandshakeEnds = ends;
    return 0;
  }
  x->HandshakeTooSlow = true;
  return 1;  // libcurl ends the transfer (CURLE_ABORTED_BY_CALLBACK)
}

curl_socket_t CurlSession::openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  bool outOfDescriptors = false;
  platform::Socket s = platform::openSocket(address->family, address->socktype, address->protocol,
                                            &outOfDescriptors);
  if (outOfDescriptors && user != nullptr)
    static_cast<Exchange*>(user)->OutOfDescriptors = true;
  // libcurl owns and closes the socket from here on.
  return s.valid() ? static_cast<curl_socket_t>(s.release()) : CURL_SOCKET_BAD;
}

void CurlSession::prepare(const std::string& url, const Target& target, curl_slist* headers,
                          std::string_view body, std::chrono::milliseconds remaining, Exchange& x) {
  CURL* e = easy_.get();
  // The values live until chooseProxy returns (map nodes do not move).
  std::map<std::string, std::optional<std::string>, std::less<>> env;
  const ProxyChoice proxy =
      chooseProxy(target.Scheme, target.Host, [&env](const char* name) -> const char* {
        const auto& value = env[name] = platform::getEnv(name);
        return value ? value->c_str() : nullptr;
      });
  errorBuffer_[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // An empty proxy string means a direct connection, whatever the environment
  // says: the choice above is the only one. (libcurl copies both strings.)
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.Proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.NoProxy.c_str());
  // A long has 32 bits on Windows: a longer limit is as good as none there.
  const auto timeoutMS =
      std::min<std::chrono::milliseconds::rep>(remaining.count(), std::numeric_limits<long>::max());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMS));
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  x.Started = MonotonicClock::now();
  x.TLS = target.Scheme == "https";
  x.Host = target.Host;
  if (x.Host.size() >= 2 && x.Host.front() == '[' && x.Host.back() == ']')
    x.Host = x.Host.substr(1, x.Host.size() - 2);  // an IPv6 address
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
}

CurlSession::Outcome CurlSession::perform(std::stop_token stop, const Exchange& x) {
  CURL* e = easy_.get();
  CURLM* m = multi_.get();
  Outcome out;
  if (const CURLMcode added = curl_multi_add_handle(m, e); added != CURLM_OK) {
    out.Failure = Error(curl_multi_strerror(added));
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
        out.Canceled = true;
        out.Failure = canceledError();
        break;
      }
      if (mc == CURLM_OK) {
        // Woken by libcurl's own timers, by the sockets, by the stop token,
        // and in time for the end of a TLS handshake's limit.
        auto wait = 1000ms;
        const auto now = MonotonicClock::now();
        if (x.HandshakeEnds && *x.HandshakeEnds > now) {
          wait =
              std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*x.HandshakeEnds - now));
        }
        mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
      if (mc != CURLM_OK) {
        out.Failure = Error(curl_multi_strerror(mc));
        break;
      }
    }
  }
  if (!out.Failure)
    out.Failure = finishedFailure();
  // Removing a transfer that is still under way closes its connection.
  curl_multi_remove_handle(m, e);
  forgetExchange();
  return out;
}

Result<CurlSession::Answer> CurlSession::post(std::stop_token stop, const std::string& firstURL,
                                              std::string_view body, std::string_view token,
                                              bool keepSuccessBody, std::size_t successBodyLimit) {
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

  Hop hop{firstURL, *first};
  for (int redirects = 0;;) {
    if (stop.stop_requested())
      return fail(canceled(hop.URL));
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
    if (remaining <= 0ms) {
      return fail(transportError(
          hop.URL, "time limit of " + std::to_string(timeLimit_.count()) + " ms passed"));
    }
    Exchange x;
    x.Easy = easy_.get();
    x.KeepSuccessBody = keepSuccessBody;
    x.SuccessBodyLimit = std::min(successBodyLimit, kMaxAnswerBody);
    const Result<Outcome> outcome = exchange(stop, hop, *first, body, token, remaining, x);
    if (!outcome)
      return fail(outcome.error());
    Result<std::optional<Hop>> next = redirect(hop, x, redirects);
    if (!next)
      return fail(next.error());
    if (!*next)
      return finalAnswer(x, *outcome);
    hop = std::move(**next);
  }
}

Result<CurlSession::Outcome> CurlSession::exchange(std::stop_token stop, const Hop& hop,
                                                   const Target& first, std::string_view body,
                                                   std::string_view token,
                                                   std::chrono::milliseconds remaining,
                                                   Exchange& x) {
  HeaderList headers;
  // libcurl's own "Accept: */*" and "Expect: 100-continue" are not ours to send.
  bool ok = appendHeader(headers, "Accept:") && appendHeader(headers, "Expect:");
  ok = ok && appendHeader(headers, "Content-Type: application/json");
  if (!token.empty() && mayCarryAuthorization(first, hop.To)) {
    ok = ok && appendHeader(headers, "Authorization: Bearer " + std::string(token));
  }
  if (!ok)
    return fail(transportError(hop.URL, "out of memory"));

  prepare(hop.URL, hop.To, headers.get(), body, remaining, x);
  Outcome outcome = perform(stop, x);
  if (x.Refusal)
    return fail(transportError(hop.URL, *x.Refusal));
  if (x.HandshakeTooSlow) {
    return fail(transportError(hop.URL,
                               "TLS handshake timeout: the server did not complete the "
                               "handshake within " +
                                   std::to_string(kHandshakeLimit.count()) + " seconds"));
  }
  if (!x.HeadersDone) {
    if (outcome.Canceled)
      return fail(canceled(hop.URL));
    if (x.OutOfDescriptors)
      return fail(transportError(hop.URL, outOfDescriptorsCause()));
    return fail(
        transportError(hop.URL, outcome.Failure ? outcome.Failure->message() : "no answer"));
  }
  return outcome;
}

Result<std::optional<CurlSession::Hop>> CurlSession::redirect(const Hop& from, const Exchange& x,
                                                              int& redirects) const {
  if (!isRedirect(x.Status))
    return std::nullopt;
  char* location = nullptr;
  curl_easy_getinfo(x.Easy, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr)
    return std::nullopt;
  std::string next = location;  // owned by the handle: copy before reuse
  if (x.Status == 301 || x.Status == 302 || x.Status == 303) {
    // Repeating the POST as a GET would deliver nothing and still read
    // as success; the operator has to learn that the dispatcher moved.
    return fail(transportError(from.URL, std::to_string(x.Status) + " redirect to " +
                                             shownLocation(next) +
                                             " not followed (a POST is not repeated as a "
                                             "GET): if the dispatcher has moved, set its new "
                                             "URL")
                    .withHTTPStatus(x.Status));
  }
  if (++redirects > kMaxRedirects) {
    return fail(
        transportError(next, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
  }
  auto t = parseTarget(next);
  if (!t)
    return fail(t.error());
  if (!mayFollowRedirect(from.To.Scheme, t->Scheme)) {
    return fail(transportError(from.URL, std::to_string(x.Status) + " redirect to " +
                                             shownLocation(next) +
                                             " refused: it leaves https for unencrypted http")
                    .withHTTPStatus(x.Status));
  }
  return Hop{std::move(next), std::move(*t)};
}

CurlSession::Answer CurlSession::finalAnswer(Exchange& x, const Outcome& outcome) {
  Answer a;
  a.Status = x.Status;
  a.Body = std::move(x.Body);
  a.BodyLength = a.Body.size();
  if (x.BodyTooLong) {
    const std::size_t bound = x.Status >= 300 ? kMaxErrorBody : x.SuccessBodyLimit;
    a.BodyError = Error("read answer body: longer than " + std::to_string(bound) +
                        " bytes; the rest was not read");
    curl_off_t announced = -1;
    curl_easy_getinfo(x.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    a.BodyLength = !x.Encoded && announced > static_cast<curl_off_t>(a.Body.size())
                       ? static_cast<std::uint64_t>(announced)
                       : kBodyLengthUnknown;
  } else if (outcome.Failure) {
    a.BodyError = Error::wrap("read answer body", *outcome.Failure);
  }
  return a;
}

}  // namespace zorvik::http
