/*
 * Issues worker tokens and later recognises them by their digests. The constructor fills one map
 * from kept records, and registerProvider adds or replaces entries in it. providerFor, heartbeat
 * and authorize turn a presented token back into an entry through findByToken. Registration takes
 * writeMu_ first and mu_ second, while the other methods take mu_ alone; keep that order in new
 * code, or two threads can deadlock.
 */
#include "tools/dispatcher/providers.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "base/hex.h"

namespace zorvik::localdispatcher {
namespace {

constexpr std::size_t kTokenBytes = 32;

std::string newToken() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = toHex(bytes);
  // Wipes the raw bytes only; the hex string lives on as the caller's copy of the token.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

}  // namespace

Instant Instant::now() {
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::string tokenDigest(std::string_view token) {
  std::array<std::uint8_t, 32> digest{};
  // No key is used, so a token gives the same digest after a restart and still matches a kept
  // record.
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  return toHex(digest);
}

ProviderTable::ProviderTable(std::chrono::seconds period, std::vector<ProviderRecord> kept,
                             ProviderWriter writer)
    : period_(period), writer_(std::move(writer)) {
  for (ProviderRecord& r : kept) {
    Entry entry;
    entry.TokenDigest = std::move(r.TokenDigest);
    entry.RegisteredAt = r.RegisteredAt;
    // Heartbeats are not part of a kept record, so the registration time stands in as last
    // contact. LastSeenMono stays empty, which list() shows as offline.
    entry.LastSeenWall = r.RegisteredAt;
    // Copied before the registration is moved from on the next line.
    std::string id = r.Registration.ProviderID;
    entry.Registration = std::move(r.Registration);
    providers_.insert_or_assign(std::move(id), std::move(entry));
  }
}

Result<std::string> ProviderTable::registerProvider(const dispatcher::RegisterReq& request,
                                                    Instant when) {
  std::string token = newToken();
  Entry entry;
  entry.Registration = request;
  entry.TokenDigest = tokenDigest(token);
  entry.RegisteredAt = when.Wall;
  entry.LastSeenWall = when.Wall;
  entry.LastSeenMono = when.Mono;
  // Held from the write to the map update. Otherwise two registrations of one provider could be
  // written as A, B but entered as B, A, leaving the database and the table with different tokens.
  std::lock_guard writing(writeMu_);
  if (writer_) {
    // Runs without mu_, so a slow write does not hold up heartbeats. A failure returns before the
    // map is touched, and the earlier token keeps working.
    if (Result<void> kept = writer_(ProviderRecord{request, entry.TokenDigest, when.Wall}); !kept)
      return fail(kept.error());
  }
  std::lock_guard lock(mu_);
  // Replaces the whole entry, so uptime and the heartbeat count restart at 0.
  providers_.insert_or_assign(request.ProviderID, std::move(entry));
  return token;
}

// The pointer leads into providers_ and must not be used after mu_ is released.
const ProviderTable::Entry* ProviderTable::findByToken(std::string_view token) const {
  const std::string digest = tokenDigest(token);
  const Entry* found = nullptr;
  for (const auto& [id, entry] : providers_) {
    // Every digest has the same length; the bytes are compared without an
    // early exit, and every entry is visited.
    const bool same = entry.TokenDigest.size() == digest.size() &&
                      sodium_memcmp(entry.TokenDigest.data(), digest.data(), digest.size()) == 0;
    if (same)
      found = &entry;
  }
  return found;
}

std::optional<std::string> ProviderTable::providerFor(std::string_view token) const {
  if (token.empty())
    return std::nullopt;
  std::lock_guard lock(mu_);
  const Entry* entry = findByToken(token);
  if (entry == nullptr)
    return std::nullopt;
  return entry->Registration.ProviderID;
}

ProviderTable::BeatOutcome ProviderTable::heartbeat(std::string_view token,
                                                    const dispatcher::HeartbeatReq& beat,
                                                    Instant when) {
  if (token.empty())
    return BeatOutcome::UnknownToken;
  std::lock_guard lock(mu_);
  const Entry* found = findByToken(token);
  if (found == nullptr)
    return BeatOutcome::UnknownToken;
  if (found->Registration.ProviderID != beat.ProviderID)
    return BeatOutcome::WrongProvider;
  // findByToken gives a const entry, so it is looked up again for writing. The find cannot miss:
  // the key equals the registration's identifier, and mu_ is still held.
  Entry& entry = providers_.find(beat.ProviderID)->second;
  entry.LastSeenWall = when.Wall;
  entry.LastSeenMono = when.Mono;
  entry.UptimeSec = beat.UptimeSec;
  ++entry.Heartbeats;
  return BeatOutcome::Accepted;
}

ProviderTable::BeatOutcome ProviderTable::authorize(std::string_view token,
                                                    std::string_view providerID) const {
  if (token.empty())
    return BeatOutcome::UnknownToken;
  std::lock_guard lock(mu_);
  const Entry* found = findByToken(token);
  if (found == nullptr)
    return BeatOutcome::UnknownToken;
  if (found->Registration.ProviderID != providerID)
    return BeatOutcome::WrongProvider;
  return BeatOutcome::Accepted;
}

std::size_t ProviderTable::size() const {
  std::lock_guard lock(mu_);
  return providers_.size();
}

std::vector<ProviderView> ProviderTable::list(Instant when) const {
  std::vector<ProviderView> out;
  std::lock_guard lock(mu_);
  out.reserve(providers_.size());
  for (const auto& [id, entry] : providers_) {
    ProviderView v;
    v.Registration = entry.Registration;
    v.RegisteredAt = entry.RegisteredAt;
    v.LastSeen = entry.LastSeenWall;
    v.UptimeSec = entry.UptimeSec;
    v.Heartbeats = entry.Heartbeats;
    // With a period of 60 s, a contact 120 s ago still counts as online and one 121 s ago does
    // not.
    v.Online = entry.LastSeenMono && when.Mono - *entry.LastSeenMono <= 2 * period_;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zorvik::localdispatcher
