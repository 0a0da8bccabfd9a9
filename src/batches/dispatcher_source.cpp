#include "batches/dispatcher_source.h"

#include <algorithm>
#include <utility>

#include "base/byte_source.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/quote.h"
#include "dispatcher/answer_error.h"
#include "platform/path.h"
#include "workload/batch_file.h"

namespace zorvik::batches {
namespace {

using dispatcher::HttpClient;

// The most of an error answer's body that is read.
constexpr std::size_t kErrorBodyLimit = 64 << 10;

// The error of an answer with a status of 300 or more, from what arrives of
// its body (at most kErrorBodyLimit bytes).
Error statusError(HttpClient::BodyStream& answer, std::string_view path) {
  std::string body;
  char buf[16 << 10];
  while (body.size() < kErrorBodyLimit) {
    const auto n = answer.read(buf, std::min(sizeof buf, kErrorBodyLimit - body.size()));
    if (!n || *n == 0)
      break;
    body.append(buf, *n);
  }
  const std::uint64_t length =
      std::max<std::uint64_t>(answer.announcedLength().value_or(0), body.size());
  return dispatcher::answerStatusError(path, answer.status(), body, length);
}

// A root as a log line shows it: a well-formed one as it stands, anything
// else the peer sent quoted and cut, so that a log line stays one line.
std::string shownRoot(std::string_view root) {
  const bool plain = root.size() == 64 && std::all_of(root.begin(), root.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (plain)
    return std::string(root);
  constexpr std::size_t kShown = 80;
  std::string shown = quote(root.substr(0, kShown));
  if (root.size() > kShown)
    shown += " (" + std::to_string(root.size()) + " bytes)";
  return shown;
}

}  // namespace

// The answer body as the batch reader's byte source. Before handing on more
// bytes it looks whether the epoch and root read so far withdraw the batch,
// so that a batch the ledger settles is not read on; a failure of the
// transfer reads "<path>: byte <n>: <cause>".
class DispatcherSource::BodySource : public ByteSource {
 public:
  BodySource(DispatcherSource& owner, HttpClient::BodyStream& answer,
             const workload::BatchHeader& header)
      : owner_(owner), answer_(answer), header_(header) {}

  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override {
    if (!judged_ && header_.Epoch && header_.Root) {
      judged_ = true;
      standing_ = owner_.standing(*header_.Epoch, *header_.Root);
      if (standing_ != Standing::New)
        return fail("the batch was withdrawn");
    }
    auto n = answer_.read(buf, size);
    if (!n) {
      return fail(Error::wrap(
          std::string(kBatchPath) + ": byte " + std::to_string(answer_.bytesRead()), n.error()));
    }
    return *n;
  }

  [[nodiscard]] bool judged() const { return judged_; }
  [[nodiscard]] Standing standing() const { return standing_; }

 private:
  DispatcherSource& owner_;
  HttpClient::BodyStream& answer_;
  const workload::BatchHeader& header_;
  bool judged_ = false;
  Standing standing_ = Standing::New;
};

class DispatcherSource::Batch : public workload::SuppliedBatch {
 public:
  Batch(DispatcherSource& owner, std::unique_ptr<HttpClient::BodyStream> answer)
      : owner_(owner), answer_(std::move(answer)) {}

  [[nodiscard]] Result<ReadEnd> read(workload::BatchVerifier& verifier,
                                     workload::BatchHeader& header) override {
    BodySource body(owner_, *answer_, header);
    Result<void> read = workload::readBatchFile(body, kBatchPath, verifier, header);
    // The transfer ends here, whatever is left of it: the client is free
    // again for the attestation.
    answer_.reset();
    if (!read && owner_.stop_.stop_requested())
      return ReadEnd::Withdrawn;  // shutting down: not the batch's fault
    Standing standing = body.standing();
    if (read && !body.judged() && header.Epoch && header.Root)
      standing = owner_.standing(*header.Epoch, *header.Root);
    if (standing != Standing::New) {
      owner_.withdraw(standing, *header.Epoch, *header.Root);
      return ReadEnd::Withdrawn;
    }
    if (!read)
      return fail(read.error());
    return ReadEnd::Complete;
  }

  void settle(const workload::BatchHeader& header, const workload::BatchVerdict& verdict) override {
    owner_.settle(header, verdict);
  }

 private:
  DispatcherSource& owner_;
  std::unique_ptr<HttpClient::BodyStream> answer_;
};

DispatcherSource::DispatcherSource(DispatcherSourceOptions options)
    : options_(std::move(options)),
      http_(std::make_unique<HttpClient>(std::chrono::seconds(60))),
      ledger_(platform::joinPath({options_.StateDir, kLedgerFile})) {}

DispatcherSource::~DispatcherSource() = default;

Result<std::unique_ptr<workload::SuppliedBatch>> DispatcherSource::next(std::stop_token stop) {
  stop_ = stop;
  if (!loaded_) {
    if (Result<void> loaded = ledger_.load(); !loaded) {
      fault(lastLoadFault_, "ledger", loaded.error());
      return fail(loaded.error());
    }
    loaded_ = true;
    lastLoadFault_.reset();
  }
  sendWaiting();
  if (stop.stop_requested())
    return fail(canceledError());

  std::string request;
  json::ObjectWriter w(request);
  w.string("provider_id", options_.ProviderID);
  w.close();
  auto answer = http_->postStreaming(stop, options_.DispatcherURL + std::string(kBatchPath),
                                     std::move(request), token(), options_.FetchLimits);
  if (!answer) {
    if (!stop.stop_requested())
      fault(lastFetchFault_, "fetch", answer.error());
    return fail(answer.error());
  }
  const long status = (*answer)->status();
  if (status == 204) {
    lastFetchFault_.reset();
    return fail("no batch pending");
  }
  if (status != 200) {
    Error error = statusError(**answer, kBatchPath);
    if (!stop.stop_requested())
      fault(lastFetchFault_, "fetch", error);
    return fail(std::move(error));
  }
  lastFetchFault_.reset();
  return std::unique_ptr<workload::SuppliedBatch>(
      std::make_unique<Batch>(*this, std::move(*answer)));
}

DispatcherSource::Standing DispatcherSource::standing(std::int64_t epoch,
                                                      const std::string& root) const {
  const SignedEpoch* done = ledger_.signedEpoch(epoch);
  if (done == nullptr)
    return Standing::New;
  return done->Root == root ? Standing::SignedSame : Standing::SignedOther;
}

void DispatcherSource::withdraw(Standing standing, std::int64_t epoch, const std::string& root) {
  const SignedEpoch* done = ledger_.signedEpoch(epoch);
  if (done == nullptr)
    return;
  if (standing == Standing::SignedSame) {
    keep(ledger_.enqueue(done->Attestation));
  } else {
    const std::string epochText = std::to_string(epoch);
    if (refused_.emplace(epoch, root).second) {
      logLine("batches: epoch " + epochText + ": refusing root " + shownRoot(root) +
              ": the epoch was signed with root " + done->Root);
    }
    workload::BatchVerdict refusal;
    refusal.Error =
        "epoch " + epochText + " was signed with root " + done->Root + "; another root is refused";
    keep(ledger_.enqueue(attestation(epoch, root, refusal)));
  }
  sendWaiting();
}

void DispatcherSource::settle(const workload::BatchHeader& header,
                              const workload::BatchVerdict& verdict) {
  // A batch that broke before its epoch and root were read cannot be named
  // in an attestation.
  if (!header.Epoch || !header.Root)
    return;
  std::string body = attestation(*header.Epoch, *header.Root, verdict);
  if (verdict.Verified)
    keep(ledger_.recordSigned(*header.Epoch, *header.Root, std::move(body)));
  else
    keep(ledger_.enqueue(std::move(body)));
  sendWaiting();
}

std::string DispatcherSource::attestation(std::int64_t epoch, std::string_view root,
                                          const workload::BatchVerdict& verdict) const {
  std::string body;
  json::ObjectWriter w(body);
  w.string("provider_id", options_.ProviderID);
  w.integer("epoch", epoch);
  w.string("root", root);
  w.string("public_key", options_.PublicKey);
  if (verdict.Verified)
    w.string("signature", verdict.Signature);
  else
    w.string("error", verdict.Error);
  w.close();
  return body;
}

void DispatcherSource::sendWaiting() {
  while (!ledger_.outbox().empty() && !stop_.stop_requested()) {
    if (Result<void> sent = send(ledger_.outbox().front()); !sent) {
      if (!stop_.stop_requested())
        fault(lastSendFault_, "attestation not accepted, kept to send again", sent.error());
      return;
    }
    if (lastSendFault_) {
      logLine("batches: the dispatcher accepts attestations again");
      lastSendFault_.reset();
    }
    keep(ledger_.dropOldest());
  }
}

std::string DispatcherSource::token() const {
  return options_.Credential ? options_.Credential->token() : options_.WorkerToken;
}

Result<void> DispatcherSource::send(const std::string& body) {
  auto answer = http_->postStreaming(stop_, options_.DispatcherURL + std::string(kAttestationPath),
                                     body, token(), options_.AttestLimits);
  if (!answer)
    return fail(answer.error());
  const long status = (*answer)->status();
  if (status >= 200 && status < 300)
    return {};
  return fail(statusError(**answer, kAttestationPath));
}

void DispatcherSource::keep(Result<void> written) {
  if (written) {
    lastWriteFault_.reset();
    return;
  }
  fault(lastWriteFault_, "ledger (kept in memory until it can be written)", written.error());
}

void DispatcherSource::fault(std::optional<std::string>& last, std::string_view what,
                             const Error& error) {
  if (last && *last == error.message())
    return;
  last = error.message();
  logLine("batches: " + std::string(what) + ": " + error.message());
}

}  // namespace zorvik::batches
