/*
 * Passes the client's calls to one CurlSession and wraps an open exchange as a stream object.
 * postStreaming opens the exchange and stores it in a State beside a pointer to the session; reads
 * and accessors go through that State, and the stream's destructor hands the exchange back to the
 * session.
 */
#include "http/http_transport.h"

#include <utility>

#include "base/ascii.h"
#include "http/curl_exchange.h"

namespace zorvik::http {

// A streamed answer's hold on the session: the exchange under way, which
// keeps the session's handles until it is closed.
struct HttpClient::BodyStream::State {
  // Not owned: the client owns the session, and reading and closing both go through this pointer,
  // so it must stay valid until the stream is gone.
  CurlSession* Session = nullptr;
  std::unique_ptr<CurlSession::StreamExchange> Exchange;
};

HttpClient::HttpClient(std::chrono::milliseconds timeLimit, std::string trustedCertificates)
    : session_(std::make_unique<CurlSession>(timeLimit, std::move(trustedCertificates))) {}

HttpClient::~HttpClient() = default;

Result<HttpClient::Answer> HttpClient::post(std::stop_token stop, const std::string& url,
                                            std::string_view body, std::string_view token,
                                            bool keepSuccessBody, std::size_t successBodyLimit) {
  return session_->post(stop, url, body, token, keepSuccessBody, successBodyLimit);
}

HttpClient::BodyStream::BodyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The exchange is closed while it still exists; state_ frees it only after this body has run.
HttpClient::BodyStream::~BodyStream() {
  if (state_ && state_->Exchange)
    state_->Session->closeStream(*state_->Exchange);
}

long HttpClient::BodyStream::status() const {
  return state_->Exchange->X.Status;
}

std::optional<std::uint64_t> HttpClient::BodyStream::announcedLength() const {
  return state_->Exchange->Announced;
}

const std::optional<std::string>& HttpClient::BodyStream::retryAfter() const {
  return state_->Exchange->X.RetryAfter;
}

const std::optional<std::string>& HttpClient::BodyStream::header(std::string_view name) const {
  // Static because the method returns a reference, which must outlive the call when no captured
  // name matches.
  static const std::optional<std::string> kNotAsked;
  for (const CapturedHeader& c : state_->Exchange->X.Captured) {
    if (equalsIgnoringAsciiCase(c.Name, name))
      return c.Value;
  }
  return kNotAsked;
}

std::uint64_t HttpClient::BodyStream::bytesRead() const {
  return state_->Exchange->HandedOut;
}

Result<std::size_t> HttpClient::BodyStream::read(char* buf, std::size_t size) {
  return state_->Session->readStream(*state_->Exchange, buf, size);
}

Result<std::unique_ptr<HttpClient::BodyStream>> HttpClient::postStreaming(
    std::stop_token stop, const std::string& url, std::string body, std::string_view token,
    const StreamLimits& limits, const std::vector<std::string>& extraHeaders,
    const std::vector<std::string>& capturedHeaders) {
  auto exchange = session_->openStream(stop, url, std::move(body), token, limits, extraHeaders,
                                       capturedHeaders);
  // When opening fails no BodyStream is made, so its destructor never runs for this call.
  if (!exchange)
    return fail(exchange.error());
  auto state = std::make_unique<BodyStream::State>();
  state->Session = session_.get();
  state->Exchange = std::move(*exchange);
  // Uses new because the constructor is private: HttpClient is a friend, std::make_unique is not.
  return std::unique_ptr<BodyStream>(new BodyStream(std::move(state)));
}

}  // namespace zorvik::http
