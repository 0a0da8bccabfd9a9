// The local dispatcher's memory of the providers that registered with it.
//
// A registration issues a fresh worker token (32 random bytes from the
// system's secure source, as 64 lowercase hex digits) and replaces whatever
// the table held for that provider identifier, token included, so the old
// token stops working at once. A heartbeat is accepted only with the current
// token of the provider named in its body.
//
// The table keeps only a digest of each token (tokenDigest), never the token
// itself, so that neither memory nor the database (store.h) holds a
// credential. A lookup takes the presented token's digest and compares it
// with every stored digest through sodium_memcmp, never stopping early, so
// the time taken does not tell which provider a token belongs to.
//
// Without a writer nothing is persisted: a restarted dispatcher knows no
// provider and no token. With one (--db, store.h) every registration is
// written before it is answered, and the table starts from what was written;
// heartbeats stay in memory, so a provider counts as offline after a restart
// until its next heartbeat.
//
// Thread-safety: every member function may be called from any thread; the
// state sits under one mutex, held only for in-memory work. Registrations
// queue on a second one while their record is written, so that the database
// and the table agree on each provider's last token. sodium_init() must have
// succeeded before the first registration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dispatcher/messages.h"

namespace zorvik::localdispatcher {

// A moment on both clocks: the wall clock for display, the monotonic clock
// for deciding whether a provider is online (immune to clock changes).
struct Instant {
  std::chrono::system_clock::time_point Wall;
  std::chrono::steady_clock::time_point Mono;

  [[nodiscard]] static Instant now();
};

// What the table shows about one provider.
struct ProviderView {
  dispatcher::RegisterReq Registration;  // the record as received
  std::chrono::system_clock::time_point RegisteredAt;
  // The last contact: the last accepted heartbeat, or the registration when
  // none came yet.
  std::chrono::system_clock::time_point LastSeen;
  std::int64_t UptimeSec = 0;   // from the last accepted heartbeat; 0 before one
  std::int64_t Heartbeats = 0;  // accepted since the registration
  // Last contact no longer ago than two heartbeat periods.
  bool Online = false;
};

// 64 lowercase hex digits of the BLAKE2b-256 digest of `token`: what the
// table and the database keep of a worker token.
[[nodiscard]] std::string tokenDigest(std::string_view token);

// One provider as it is kept: what store.h writes and reads back.
struct ProviderRecord {
  dispatcher::RegisterReq Registration;  // the record as received
  std::string TokenDigest;               // tokenDigest() of its current token
  std::chrono::system_clock::time_point RegisteredAt;
};

// Writes one provider's record (replacing an earlier one of the same
// identifier); an error means that it was not kept.
using ProviderWriter = std::function<Result<void>(const ProviderRecord&)>;

class ProviderTable {
 public:
  // `period` is the heartbeat period handed to the nodes; positive. The
  // table starts with `kept` (each provider once) and writes every
  // registration through `writer` (null: memory only).
  explicit ProviderTable(std::chrono::seconds period, std::vector<ProviderRecord> kept = {},
                         ProviderWriter writer = {});

  ProviderTable(const ProviderTable&) = delete;
  ProviderTable& operator=(const ProviderTable&) = delete;

  [[nodiscard]] std::chrono::seconds period() const { return period_; }

  // Records a registration (the caller has checked that the identifier is not
  // empty) and returns the new worker token for it; fails, changing nothing,
  // when the writer cannot keep it.
  [[nodiscard]] Result<std::string> registerProvider(const dispatcher::RegisterReq& request,
                                                     Instant when);

  // The identifier of the provider whose current token is `token`, or nothing.
  [[nodiscard]] std::optional<std::string> providerFor(std::string_view token) const;

  enum class BeatOutcome {
    Accepted,
    UnknownToken,   // no provider holds this token (any more)
    WrongProvider,  // the token belongs to a provider other than the body's
  };
  // Checks the token against the body's provider and, when accepted, records
  // the contact and the reported uptime.
  [[nodiscard]] BeatOutcome heartbeat(std::string_view token, const dispatcher::HeartbeatReq& beat,
                                      Instant when);

  // The same check of a token against the body's provider as heartbeat(),
  // for the validator endpoints; records nothing.
  [[nodiscard]] BeatOutcome authorize(std::string_view token, std::string_view providerID) const;

  // The number of providers registered.
  [[nodiscard]] std::size_t size() const;

  // Every provider, ordered by identifier, as seen at `when`.
  [[nodiscard]] std::vector<ProviderView> list(Instant when) const;

 private:
  struct Entry {
    dispatcher::RegisterReq Registration;
    std::string TokenDigest;
    std::chrono::system_clock::time_point RegisteredAt;
    std::chrono::system_clock::time_point LastSeenWall;
    // Unknown for a provider read back from the database until it beats.
    std::optional<std::chrono::steady_clock::time_point> LastSeenMono;
    std::int64_t UptimeSec = 0;
    std::int64_t Heartbeats = 0;
  };

  // The entry whose token equals `token`, its digest compared in constant
  // time against every entry's; nullptr when none. Caller holds mu_.
  [[nodiscard]] const Entry* findByToken(std::string_view token) const;

  const std::chrono::seconds period_;
  const ProviderWriter writer_;

  std::mutex writeMu_;  // held by a registration from its write to its entry
  mutable std::mutex mu_;
  // State below is protected by mu_. Keyed by provider identifier.
  std::map<std::string, Entry, std::less<>> providers_;
};

}  // namespace zorvik::localdispatcher
