// The lists that the local dispatcher answers on GET /v1/providers and
// GET /v1/batches. Pure; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/dispatcher/attestations.h"
#include "tools/dispatcher/batches.h"
#include "tools/dispatcher/providers.h"

namespace zorvik::localdispatcher {

// The answer of GET /v1/providers, compact, keys in this order:
//   {"heartbeat_sec":N,"providers":[{"provider_id":…,"gpus":…,
//    "daemon_version":…,"os":…,"arch":…,"registered_at":…,"last_seen":…,
//    "uptime_sec":N,"heartbeats":N,"online":true|false},…]}
// The first five keys of a provider are its registration record as received
// ("gpus" null or an array of GPU objects). Times are RFC 3339 text in UTC to
// the second, e.g. "2024-05-01T12:34:56Z". Providers come ordered by id.
[[nodiscard]] std::string providersJSON(const std::vector<ProviderView>& providers,
                                        std::chrono::seconds period);

// The answer of GET /v1/batches, compact, keys in this order:
//   {"batches":[{"epoch":N,"root":…,"file":…,"payouts":N,"check":…,
//    "valid_signatures":N,"attestations":[{"provider_id":…,"public_key":…,
//    "signature":…,"error":…,"verdict":…,"first_public_key":…,
//    "received_at":…},…]},…]}
// One entry per batch: first those of `served` (the files handed out), then
// those that were attested but are not handed out here ("file", "payouts" and
// "check" null), ordered by epoch, files of one epoch in name order. "check"
// is "ok" when the batch passes the node's checks, else the node's error text.
// Of "signature" and "error" the one the node did not send is null; "verdict"
// is verdictName(); "first_public_key" the key the provider attested with
// first. Times as in providersJSON().
[[nodiscard]] std::string batchesJSON(const std::vector<BatchFile>& served,
                                      const std::vector<AttestedBatch>& attested);

// The answer of GET /v1/attestations: one compact JSON object per line, each
// ending in a line end, ordered by epoch, root, then provider, keys in this
// order:
//   {"epoch":N,"root":…,"provider_id":…,"public_key":…,"signature":…,
//    "error":…,"verdict":…,"first_public_key":…,"received_at":…}
// with the fields of batchesJSON()'s attestations. Only those of `epoch`
// when it is given.
[[nodiscard]] std::string attestationLines(const std::vector<AttestedBatch>& attested,
                                           std::optional<std::int64_t> epoch);

}  // namespace zorvik::localdispatcher
