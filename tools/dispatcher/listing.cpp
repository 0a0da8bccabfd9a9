#include "tools/dispatcher/listing.h"

#include <algorithm>
#include <map>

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

namespace {

void writeAttestation(std::string& out, const AttestationView& v) {
  json::ObjectWriter w(out);
  const Attestation& a = v.attestation;
  w.string("provider_id", a.ProviderID);
  w.string("public_key", a.PublicKey);
  if (a.Signature.empty()) {
    w.null("signature");
    w.string("error", a.Error);
  } else {
    w.string("signature", a.Signature);
    w.null("error");
  }
  w.string("verdict", verdictName(v.verdict));
  w.string("first_public_key", v.firstKey);
  w.string("received_at", rfc3339UTC(v.receivedAt));
  w.close();
}

}  // namespace

std::string batchesJSON(const std::vector<BatchFile>& served,
                        const std::vector<AttestedBatch>& attested) {
  std::map<std::pair<std::int64_t, std::string>, const AttestedBatch*> byKey;
  for (const AttestedBatch& b : attested)
    byKey.emplace(std::make_pair(b.epoch, b.root), &b);

  // (epoch, position): files first in their name order, then the others.
  struct Entry {
    std::int64_t epoch;
    std::size_t position;
    const BatchFile* file;
    const AttestedBatch* attested;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < served.size(); ++i) {
    const auto found = byKey.find(std::make_pair(served[i].epoch, served[i].root));
    const AttestedBatch* a = nullptr;
    if (found != byKey.end()) {
      a = found->second;
      byKey.erase(found);
    }
    entries.push_back({served[i].epoch, i, &served[i], a});
  }
  std::size_t position = served.size();
  for (const auto& [key, a] : byKey)
    entries.push_back({key.first, position++, nullptr, a});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return x.epoch != y.epoch ? x.epoch < y.epoch : x.position < y.position;
  });

  std::string out;
  json::ObjectWriter top(out);
  std::string& list = top.key("batches");
  list += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i > 0)
      list += ',';
    json::ObjectWriter w(list);
    w.integer("epoch", e.epoch);
    w.string("root", e.file != nullptr ? e.file->root : e.attested->root);
    if (e.file != nullptr) {
      w.string("file", e.file->name);
      w.integer("payouts", e.file->lines);
      w.string("check", e.file->problem.empty() ? "ok" : e.file->problem);
    } else {
      w.null("file");
      w.null("payouts");
      w.null("check");
    }
    w.integer("valid_signatures", e.attested != nullptr ? e.attested->validSignatures : 0);
    std::string& attestations = w.key("attestations");
    attestations += '[';
    if (e.attested != nullptr) {
      for (std::size_t j = 0; j < e.attested->attestations.size(); ++j) {
        if (j > 0)
          attestations += ',';
        writeAttestation(attestations, e.attested->attestations[j]);
      }
    }
    attestations += ']';
    w.close();
  }
  list += ']';
  top.close();
  return out;
}

}  // namespace zorvik::localdispatcher
