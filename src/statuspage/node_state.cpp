/*
 * Applies each event of the node to its snapshot: the bounded histories drop their oldest entry
 * when full, while the totals go on counting. A kept beat holds only an index to its error text.
 * intern and release count the beats that use each text, so a slot is taken again only when no
 * kept beat points to it.
 */
#include "statuspage/node_state.h"

#include <algorithm>

#include "base/capped_text.h"

namespace zorvik::statuspage {

void NodeState::registered(WallTime at, std::int64_t heartbeatSec, bool again) {
  ++Registrations;
  RegisteredAt = at;
  Node.HeartbeatSec = heartbeatSec;
  if (again) {
    ++Reregistrations;
    LastReregistration = at;
  }
}

std::int16_t NodeState::intern(std::string_view error) {
  // Cut before the lookup, so that errors differing only beyond the cut share one slot.
  const std::string text = cappedText(error);
  if (auto found = ErrorIndex.find(text); found != ErrorIndex.end()) {
    ++Errors[static_cast<std::size_t>(found->second)].Uses;
    return found->second;
  }
  // The first free slot is reused in place, since moving the others would break the indexes held
  // by beats.
  std::size_t slot = 0;
  while (slot < Errors.size() && Errors[slot].Uses > 0)
    ++slot;
  if (slot == Errors.size()) {
    if (Errors.size() >= kMaxErrorTexts)
      return -1;  // every slot in use: this beat's text is not kept
    Errors.emplace_back();
  } else {
    // The old text is still in the index; left there, it would lead to a slot that now holds
    // another text.
    ErrorIndex.erase(Errors[slot].Text);
  }
  Errors[slot] = ErrorText{text, 1};
  ErrorIndex.emplace(text, static_cast<std::int16_t>(slot));
  return static_cast<std::int16_t>(slot);
}

void NodeState::release(std::int16_t index) {
  if (index < 0)
    return;
  // At zero uses the text and its index entry stay, so the same error can take the slot up again
  // until another claims it.
  ErrorText& e = Errors[static_cast<std::size_t>(index)];
  if (e.Uses > 0)
    --e.Uses;
}

void NodeState::heartbeat(WallTime at, bool ok, std::string_view error,
                          std::chrono::nanoseconds roundTrip) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count();
  const auto unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Clamped because the cast alone would wrap: a negative time becomes 0, one too long the largest
  // 32-bit value.
  Beat beat{unixSeconds, static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 0xFFFFFFFF)),
            ok ? std::int16_t{-1} : intern(error), ok};
  if (Beats.size() == kMaxBeats) {
    release(Beats.front().Error);
    Beats.pop_front();
  }
  Beats.push_back(beat);
  LastHeartbeat = LastBeat{at, ok, ok ? std::string() : std::string(error)};
  RoundTripSum += std::chrono::duration<double>(roundTrip).count();
  if (ok) {
    ++HeartbeatsOK;
    FailedInARow = 0;
    LastOK = at;
    FailingSince.reset();
  } else {
    ++HeartbeatsFailed;
    ++FailedInARow;
    // Only the first failure of a run sets the start; later ones leave it until a success clears
    // it.
    if (!FailingSince)
      FailingSince = at;
  }
}

void NodeState::result(WallTime at, std::string_view name, bool ok, std::string_view note,
                       std::int64_t durationMS, BatchOutcome batch,
                       std::optional<std::int64_t> epoch) {
  if (Results.size() == kMaxResults)
    Results.pop_back();
  Results.push_front(ResultSeen{at, std::string(name), ok, cappedText(note), durationMS});
  LastResult = ResultSeen{at, std::string(name), ok, std::string(note), durationMS};
  // Picks one of the two maps by reference; a name not seen before starts at zero.
  ++(ok ? ResultsOK : ResultsFailed)[std::string(name)];
  if (batch == BatchOutcome::Signed)
    ++BatchesSigned;
  if (batch == BatchOutcome::Refused)
    ++BatchesRefused;
  if (epoch) {
    if (EpochsSigned.size() == kMaxResults)
      EpochsSigned.pop_back();
    EpochsSigned.push_front(*epoch);
  }
}

void NodeState::batchSource(SourceState state) {
  // Pairs sort by kind first, the order metricsText relies on.
  std::sort(state.Failures.begin(), state.Failures.end());
  Source = std::move(state);
}

}  // namespace zorvik::statuspage
