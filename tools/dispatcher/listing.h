// The provider list that the local dispatcher answers on GET /v1/providers.
// Pure; safe on any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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

}  // namespace zorvik::localdispatcher
