/*
 * Renders providers, batches and attestations as compact JSON text. Each function builds one
 * string: object writers add the fields in call order, so reordering the calls reorders the keys,
 * while array brackets and commas are appended by hand. The batch listing first joins the served
 * files with the attested batches by epoch and root. Both attestation outputs share one helper for
 * their common fields, so they stay alike.
 */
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
  // Elements are appended through the reference that key() returns. Each element's writer is
  // closed before the next comma or the bracket; with no providers the array is "[]".
  std::string& list = top.key("providers");
  list += '[';
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const ProviderView& p = providers[i];
    if (i > 0)
      list += ',';
    json::ObjectWriter w(list);
    dispatcher::writeRegistrationFields(w, p.Registration);
    w.string("registered_at", rfc3339UTC(p.RegisteredAt));
    w.string("last_seen", rfc3339UTC(p.LastSeen));
    w.integer("uptime_sec", p.UptimeSec);
    w.integer("heartbeats", p.Heartbeats);
    w.boolean("online", p.Online);
    w.close();
  }
  list += ']';
  top.close();
  return out;
}

namespace {

// The fields of one attestation after its provider_id.
void writeAttestationFields(json::ObjectWriter& w, const AttestationView& v) {
  const Attestation& a = v.Attestation;
  w.string("public_key", a.PublicKey);
  // The signature alone decides which of the two is null: when it is present, any error text in
  // the record is left out.
  if (a.Signature.empty()) {
    w.null("signature");
    w.string("error", a.Error);
  } else {
    w.string("signature", a.Signature);
    w.null("error");
  }
  w.string("verdict", verdictName(v.Verdict));
  w.string("first_public_key", v.FirstKey);
  w.string("received_at", rfc3339UTC(v.ReceivedAt));
}

// The provider id is written here and not in the helper, because attestationLines() puts it after
// the epoch and root.
void writeAttestation(std::string& out, const AttestationView& v) {
  json::ObjectWriter w(out);
  w.string("provider_id", v.Attestation.ProviderID);
  writeAttestationFields(w, v);
  w.close();
}

}  // namespace

// Works in three steps: match each served file with its attestations, add the attested batches
// that no file matched, then sort and write. The entries hold pointers into both arguments, which
// stay unchanged throughout.
std::string batchesJSON(const std::vector<BatchFile>& served,
                        const std::vector<AttestedBatch>& attested) {
  std::map<std::pair<std::int64_t, std::string>, const AttestedBatch*> byKey;
  for (const AttestedBatch& b : attested)
    byKey.emplace(std::make_pair(b.Epoch, b.Root), &b);

  // (epoch, position): files first in their name order, then the others.
  struct Entry {
    std::int64_t Epoch;
    std::size_t Position;
    const BatchFile* File;
    const AttestedBatch* Attested;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < served.size(); ++i) {
    const auto found = byKey.find(std::make_pair(served[i].Epoch, served[i].Root));
    const AttestedBatch* a = nullptr;
    if (found != byKey.end()) {
      a = found->second;
      // Erasing each match leaves in byKey just the batches attested without a served file, which
      // the second loop picks up.
      byKey.erase(found);
    }
    entries.push_back({served[i].Epoch, i, &served[i], a});
  }
  // Numbering goes on after the files, so leftovers follow the files of their own epoch. With
  // files of epochs 5 and 3 at positions 0 and 1 and a leftover of epoch 3 at position 2, the
  // sorted positions are 1, 2, 0.
  std::size_t position = served.size();
  for (const auto& [key, a] : byKey)
    entries.push_back({key.first, position++, nullptr, a});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return x.Epoch != y.Epoch ? x.Epoch < y.Epoch : x.Position < y.Position;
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
    w.integer("epoch", e.Epoch);
    // Each entry has at least one of the two pointers set, so Attested is not null when File is.
    w.string("root", e.File != nullptr ? e.File->Root : e.Attested->Root);
    if (e.File != nullptr) {
      w.string("file", e.File->Name);
      w.integer("payouts", e.File->Lines);
      w.string("check", e.File->Problem.empty() ? "ok" : e.File->Problem);
    } else {
      w.null("file");
      w.null("payouts");
      w.null("check");
    }
    // A batch nobody has attested gets 0 and an empty array here, not null.
    w.integer("valid_signatures", e.Attested != nullptr ? e.Attested->ValidSignatures : 0);
    std::string& attestations = w.key("attestations");
    attestations += '[';
    if (e.Attested != nullptr) {
      for (std::size_t j = 0; j < e.Attested->Attestations.size(); ++j) {
        if (j > 0)
          attestations += ',';
        writeAttestation(attestations, e.Attested->Attestations[j]);
      }
    }
    attestations += ']';
    w.close();
  }
  list += ']';
  top.close();
  return out;
}

// Keeps the order of `attested` and does no sorting, so the caller must supply it in the promised
// order. A batch without attestations adds no line, and no match at all gives an empty string.
std::string attestationLines(const std::vector<AttestedBatch>& attested,
                             std::optional<std::int64_t> epoch) {
  std::string out;
  for (const AttestedBatch& b : attested) {
    // Tests whether a filter is present, not its value, so epoch 0 can be asked for.
    if (epoch && b.Epoch != *epoch)
      continue;
    for (const AttestationView& v : b.Attestations) {
      json::ObjectWriter w(out);
      w.integer("epoch", b.Epoch);
      w.string("root", b.Root);
      w.string("provider_id", v.Attestation.ProviderID);
      writeAttestationFields(w, v);
      w.close();
      out += '\n';
    }
  }
  return out;
}

}  // namespace zorvik::localdispatcher
