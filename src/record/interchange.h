// The signing record's interchange file: what moves a key's history from one
// record to another (zorvik-node record export / import).
//
// One JSON object, written by the node's JSON rules (base/json_write.h:
// compact, keys in this order) and a line end:
//
//   {"format":"zorvik-signing-record","version":1,
//    "keys":[{"public_key":"<64 hex>","epochs":[{"epoch":<n>,"root":"<64 hex>"},...]},...]}
//
// `epochs` lists every epoch the record holds for the key, signed or reserved,
// in epoch order; an epoch is a signed 64-bit whole number, a key and a root 64
// lowercase hexadecimal characters. Attestations do not travel: the record
// that imports a file may sign an imported epoch again with the same root (the
// signature is the same), never with another.
//
// A reader takes exactly this form: a file whose format is not
// "zorvik-signing-record", or whose version is not kInterchangeVersion, is
// refused (a newer version by name), as are unknown members, duplicate keys,
// one epoch given two roots, and anything malformed, with the place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "record/signing_record.h"

namespace zorvik::record {

inline constexpr std::string_view kInterchangeFormat = "zorvik-signing-record";
inline constexpr int kInterchangeVersion = 1;

[[nodiscard]] std::string writeInterchange(const std::vector<KeyEpochs>& keys);

// The keys and epochs of an interchange text; `name` (the file) begins each
// error: "<name>: line L, column C: <what>".
[[nodiscard]] Result<std::vector<KeyEpochs>> readInterchange(std::string_view text,
                                                             std::string_view name);

// The whole record in the interchange form.
[[nodiscard]] Result<std::vector<KeyEpochs>> exportRecord(SigningRecord& record);

}  // namespace zorvik::record
