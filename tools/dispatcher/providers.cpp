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
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

}  // namespace

Instant Instant::now() {
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

ProviderTable::ProviderTable(std::chrono::seconds period) : period_(period) {}

std::string ProviderTable::registerProvider(const dispatcher::RegisterReq& request, Instant when) {
  Entry entry;
  entry.Registration = request;
  entry.Token = newToken();
  entry.RegisteredAt = when.Wall;
  entry.LastSeenWall = when.Wall;
  entry.LastSeenMono = when.Mono;
  std::string token = entry.Token;
  std::lock_guard lock(mu_);
  providers_.insert_or_assign(request.ProviderID, std::move(entry));
  return token;
}

const ProviderTable::Entry* ProviderTable::findByToken(std::string_view token) const {
  const Entry* found = nullptr;
  for (const auto& [id, entry] : providers_) {
    // Lengths are no secret (every token has the same one); the bytes are
    // compared without an early exit, and every entry is visited.
    const bool same = entry.Token.size() == token.size() &&
                      sodium_memcmp(entry.Token.data(), token.data(), token.size()) == 0;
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
    v.Online = when.Mono - entry.LastSeenMono <= 2 * period_;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zorvik::localdispatcher
