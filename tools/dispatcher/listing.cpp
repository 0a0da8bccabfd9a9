/*
 * Turns a snapshot of the provider table into one compact JSON object, in a single pass that keeps
 * the order of the vector it is given.
 */
#include "tools/dispatcher/listing.h"

#include "base/json_write.h"
#include "base/rfc3339.h"
#include "dispatcher/messages.h"

namespace zorvik::localdispatcher {

std::string providersJSON(const std::vector<ProviderView>& providers, std::chrono::seconds period) {
  std::string out;
  json::ObjectWriter top(out);
  top.integer("heartbeat_sec", period.count());
  std::string& list = top.key("providers");
  list += '[';
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const ProviderView& p = providers[i];
    // The comma goes before every provider but the first, so an empty table yields "providers":[].
    if (i > 0)
      list += ',';
    json::ObjectWriter w(list);
    dispatcher::writeRegistrationFields(w, p.registration);
    w.string("registered_at", rfc3339UTC(p.registeredAt));
    w.string("last_seen", rfc3339UTC(p.lastSeen));
    w.integer("uptime_sec", p.uptimeSec);
    w.integer("heartbeats", p.heartbeats);
    w.boolean("online", p.online);
    w.close();
  }
  list += ']';
  top.close();
  return out;
}

}  // namespace zorvik::localdispatcher
