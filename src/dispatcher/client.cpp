#include "dispatcher/client.h"

#include <optional>
#include <string>
#include <utility>

#include "base/capped_text.h"
#include "dispatcher/json_read.h"
#include "dispatcher/protocol.h"
#include "http/answer_error.h"
#include "http/http_transport.h"

namespace zorvik::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeLimit = 60s;

// What a registration answer says when it refuses: "ok" read with true as
// its default, so that only a false (or null) one counts, and the reason.
struct Refusal {
  bool OK = true;
  std::string Reason;
};

// The error of an answer that refuses the registration: "ok" false and no
// worker token; nullopt for any other answer.
std::optional<Error> refusalOf(std::string_view body, const RegisterResp& answer) {
  if (answer.OK || !answer.WorkerToken.empty())
    return std::nullopt;
  static const auto schema = RecordSchema<Refusal>("RegisterResp")
                                 .field("ok", &Refusal::OK)
                                 .field("error", &Refusal::Reason);
  Refusal refusal;
  // A reason of another type than text is no reason to read; "ok" was read
  // once already.
  const bool read = readJSON(body, schema, refusal).has_value();
  if (refusal.OK)
    return std::nullopt;  // "ok" absent: the answer stands as it is
  std::string text = "the dispatcher refused the registration (\"ok\": false, no worker token)";
  if (read && !refusal.Reason.empty())
    text += ": " + quotedCapped(refusal.Reason);
  else
    text += " without giving a reason";
  return Error(std::move(text));
}

}  // namespace

Client::Client(std::string baseURL, std::string providerID, std::chrono::milliseconds timeLimit,
               std::string trustedCertificates)
    : baseURL_(std::move(baseURL)),
      providerID_(std::move(providerID)),
      http_(std::make_unique<http::HttpClient>(timeLimit, std::move(trustedCertificates))) {}

Client::~Client() = default;

std::unique_ptr<Client> Client::New(std::string baseURL, std::string providerID) {
  return std::unique_ptr<Client>(new Client(std::move(baseURL), std::move(providerID),
                                            std::chrono::milliseconds(kTimeLimit), ""));
}

std::unique_ptr<Client> Client::newWithTimeLimitForTest(std::string baseURL, std::string providerID,
                                                        std::chrono::milliseconds timeLimit) {
  return std::unique_ptr<Client>(
      new Client(std::move(baseURL), std::move(providerID), timeLimit, ""));
}

std::unique_ptr<Client> Client::newTrustingForTest(std::string baseURL, std::string providerID,
                                                   std::chrono::milliseconds timeLimit,
                                                   std::string trustedCertificates) {
  return std::unique_ptr<Client>(new Client(std::move(baseURL), std::move(providerID), timeLimit,
                                            std::move(trustedCertificates)));
}

Result<RegisterResp> Client::Register(std::stop_token stop, const RegisterReq& request) {
  RegisterResp answer;
  const AnswerReader reader = [&answer](std::string_view body) -> Result<void> {
    if (auto r = decode(body, answer); !r)
      return r;
    if (auto refused = refusalOf(body, answer))
      return fail(std::move(*refused));
    return {};
  };
  if (auto r = post(stop, kRegisterPath, "", encode(request), &reader, kMaxRegisterAnswer); !r) {
    return fail(r.error());
  }
  return answer;
}

Result<void> Client::Heartbeat(std::stop_token stop, std::string_view token,
                               const HeartbeatReq& request) {
  return post(stop, kHeartbeatPath, token, encode(request), nullptr);
}

Result<void> Client::post(std::stop_token stop, std::string_view path, std::string_view token,
                          const Result<std::string>& body, const AnswerReader* answer,
                          std::size_t answerLimit) {
  if (!body)
    return fail(body.error());
  const std::string url = baseURL_ + std::string(path);
  auto a = http_->post(stop, url, *body, token, answer != nullptr, answerLimit);
  if (!a)
    return fail(a.error());
  if (a->Status < 300) {
    if (answer == nullptr)
      return {};  // body dropped; a failure while it arrived does not matter
    if (a->BodyError)
      return fail(*a->BodyError);
    return (*answer)(a->Body);
  }
  // What arrived of the body is used, also when it broke off part way.
  return fail(http::answerStatusError(path, a->Status, a->Body, a->BodyLength));
}

}  // namespace zorvik::dispatcher
