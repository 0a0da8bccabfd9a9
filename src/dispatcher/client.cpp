/*
 * Sends the two dispatcher calls through one shared request routine, which joins the URL, hands
 * the encoded record to the HTTP transport and sorts the answer into success or error.
 * Registration passes a reader that decodes the success body, while a heartbeat passes none and
 * looks at the status alone. Encoding errors travel into the routine as part of its argument and
 * come out before anything is sent.
 */
#include "dispatcher/client.h"

#include <utility>

#include "dispatcher/http_transport.h"

namespace zorvik::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeLimit = 60s;

}  // namespace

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
  // The reader writes into the local `answer` by reference; this holds because post() calls it
  // before returning and does not keep it.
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
  // Plain joining: a base URL ending in "/" yields "//v1/..." in the request.
  const std::string url = baseURL_ + std::string(path);
  // The last argument asks the transport to keep a success body only when there is a reader for
  // it; bodies of status 300 and above are kept either way.
  auto a = http_->post(stop, url, *body, token, answer != nullptr);
  if (!a)
    return fail(a.error());
  if (a->status < 300) {
    if (answer == nullptr)
      return {};  // body dropped; a failure while it arrived does not matter
    // Checked before decoding, so a body cut off part way never reaches the reader.
    if (a->bodyError)
      return fail(*a->bodyError);
    return (*answer)(a->body);
  }
  // What arrived of the body is used whole, also when it broke off part way.
  return fail(std::string(path) + ": " + std::to_string(a->status) + " " + a->body);
}

}  // namespace zorvik::dispatcher
