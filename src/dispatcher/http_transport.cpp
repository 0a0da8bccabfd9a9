/*
 * Sends one JSON POST and follows its redirects under a single deadline, turning the result into
 * an Answer or an error. Each pass of the loop in Impl::post builds fresh headers and an Exchange,
 * runs them through prepare and perform, then reads what the callbacks left in the Exchange. A 307
 * or 308 with a target can lead to another pass with the same body; other outcomes end the call.
 * The mutex is held throughout, since all calls share one easy and one multi handle. HttpClient
 * itself only forwards to Impl.
 */
#include "dispatcher/http_transport.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "dispatcher/answer_error.h"
#include "dispatcher/curl_exchange.h"
#include "dispatcher/url.h"

namespace zorvik::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxRedirects = 10;

// Other 3xx statuses, such as 300 or 304, are not followed and come back as ordinary answers.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect's target as an error text shows it: without its password,
// quoted, and cut to the length of a peer's text in an error.
std::string shownLocation(const std::string& location) {
  // Redacted before it is cut: a cut URL might no longer parse, and its password might then not be
  // recognised.
  std::string shown = redactedURL(location);
  if (shown.size() > kMaxErrorText) {
    shown.resize(kMaxErrorText);
    shown += "...";
  }
  return quote(shown);
}

}  // namespace

Result<HttpClient::Answer> HttpClient::Impl::post(std::stop_token stop, const std::string& firstURL,
                                                  std::string_view body, std::string_view token,
                                                  bool keepSuccessBody,
                                                  std::size_t successBodyLimit) {
  // Taken before the deadline is computed, so time spent waiting for another call does not count
  // against this one.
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
  for (int redirects = 0;;) {
    if (stop.stop_requested())
      return fail(canceled(url));
    // Rounded up, so 0.3 ms left becomes 1 ms. Zero or less ends the call here; libcurl would read
    // a timeout of 0 as no limit.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
    if (remaining <= 0ms) {
      return fail(transportError(
          url, "time limit of " + std::to_string(timeLimit_.count()) + " ms passed"));
    }

    // Built anew for each hop, because the token may be allowed for one target and not for the
    // next. The list has to live until perform returns.
    HeaderList headers;
    // libcurl's own "Accept: */*" and "Expect: 100-continue" are not ours to send.
    bool ok = appendHeader(headers, "Accept:") && appendHeader(headers, "Expect:");
    ok = ok && appendHeader(headers, "Content-Type: application/json");
    // Compared with the first URL, not the previous hop, so a chain of redirects cannot extend the
    // token's reach step by step.
    if (!token.empty() && mayCarryAuthorization(*first, target)) {
      ok = ok && appendHeader(headers, "Authorization: Bearer " + std::string(token));
    }
    if (!ok)
      return fail(transportError(url, "out of memory"));

    Exchange x;
    x.easy = e;
    x.keepSuccessBody = keepSuccessBody;
    // A caller can lower the bound but not raise it: 4 MiB stays 4 MiB, 32 MiB becomes 16 MiB.
    x.successBodyLimit = std::min(successBodyLimit, kMaxAnswerBody);
    prepare(url, target, headers.get(), body, remaining, x);
    const Outcome outcome = perform(stop, x);
    // The refusal and the handshake timeout are looked at before the outcome, which would only
    // show the general error of an aborted transfer.
    if (x.refusal)
      return fail(transportError(url, *x.refusal));
    if (x.handshakeTooSlow) {
      return fail(transportError(url,
                                 "TLS handshake timeout: the server did not complete the "
                                 "handshake within " +
                                     std::to_string(kHandshakeLimit.count()) + " seconds"));
    }
    // Without a complete header block there is no status to report, so the call fails. Afterwards
    // a broken transfer only sets bodyError.
    if (!x.headersDone) {
      if (outcome.canceled)
        return fail(canceled(url));
      return fail(transportError(url, outcome.failure ? outcome.failure->message() : "no answer"));
    }

    if (isRedirect(x.status)) {
      char* location = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      // Null when the answer names no target; such a redirect is returned as a plain answer.
      if (location != nullptr) {
        std::string next = location;  // owned by the handle: copy before reuse
        if (x.status == 301 || x.status == 302 || x.status == 303) {
          // Repeating the POST as a GET would deliver nothing and still read
          // as success; the operator has to learn that the dispatcher moved.
          return fail(transportError(url, std::to_string(x.status) + " redirect to " +
                                              shownLocation(next) +
                                              " not followed (a POST is not repeated as a "
                                              "GET): if the dispatcher has moved, set its new "
                                              "URL")
                          .withHTTPStatus(x.status));
        }
        // Counted before the comparison: the tenth redirect is followed, the eleventh fails.
        if (++redirects > kMaxRedirects) {
          return fail(transportError(
              next, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
        }
        auto t = parseTarget(next);
        if (!t)
          return fail(t.error());
        // Compared with the current hop, so a chain that has reached https cannot drop back to
        // http later.
        if (!mayFollowRedirect(target.scheme, t->scheme)) {
          return fail(transportError(url, std::to_string(x.status) + " redirect to " +
                                              shownLocation(next) +
                                              " refused: it leaves https for unencrypted http")
                          .withHTTPStatus(x.status));
        }
        url = std::move(next);
        target = std::move(*t);
        continue;
      }
    }

    Answer a;
    a.status = x.status;
    a.body = std::move(x.body);
    a.bodyLength = a.body.size();
    if (x.bodyTooLong) {
      const std::size_t bound = x.status >= 300 ? kMaxErrorBody : x.successBodyLimit;
      a.bodyError = Error("read answer body: longer than " + std::to_string(bound) +
                          " bytes; the rest was not read");
      curl_off_t announced = -1;
      curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      // The announced length is used only if it counts the same bytes as the body. With 65536
      // bytes kept and 10485760 announced, bodyLength is 10485760; for an encoded answer the
      // header counts compressed bytes, so the length stays unknown.
      a.bodyLength = !x.encoded && announced > static_cast<curl_off_t>(a.body.size())
                         ? static_cast<std::uint64_t>(announced)
                         : kBodyLengthUnknown;
    } else if (outcome.failure) {
      a.bodyError = Error::wrap("read answer body", *outcome.failure);
    }
    return a;
  }
}

HttpClient::HttpClient(std::chrono::milliseconds timeLimit, std::string trustedCertificates)
    : impl_(std::make_unique<Impl>(timeLimit, std::move(trustedCertificates))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that class.
HttpClient::~HttpClient() = default;

Result<HttpClient::Answer> HttpClient::post(std::stop_token stop, const std::string& url,
                                            std::string_view body, std::string_view token,
                                            bool keepSuccessBody, std::size_t successBodyLimit) {
  return impl_->post(stop, url, body, token, keepSuccessBody, successBodyLimit);
}

}  // namespace zorvik::dispatcher
