// The payout-batch file, read as a stream: each payout line is handed on as
// soon as it has been read, so memory does not grow with the number of lines.
//
// The file holds one JSON object (RFC 8259) and nothing else but white space
// (space, tab, line feed, carriage return) around it:
//
//   {"epoch": 42,
//    "root": "<64 lowercase hex characters>",
//    "payouts": [
//      {"provider_id": "prov-7", "pow_zorv": 12.5, "ai_zorv": 0.25, "total_zorv": 12.75},
//      ...
//    ]}
//
//  - Top-level keys: "epoch" (a whole number in the signed 64-bit range, no
//    fraction or exponent), "root" (a string) and "payouts" (an array of
//    payout objects), in any order. "payouts" is required; "epoch" and "root"
//    are reported when present (verification needs them, the root of the
//    lines does not).
//  - A payout object has exactly the keys "provider_id" (a string),
//    "pow_zorv", "ai_zorv" and "total_zorv" (numbers), in any order.
//  - A key that is unknown or given twice, a value of the wrong type (null
//    included), and any nesting other than the above are errors: what a file
//    holds beyond the four fields of a line would not be covered by the root.
//  - Numbers: the JSON number syntax, read as the 64-bit float nearest to the
//    decimal value (correctly rounded, so "0.1" and "1e-1" give the same
//    value; a value too small for a float gives zero, keeping the sign, so
//    "-0" and "-0.0" give negative zero). A value too large for a float
//    ("1e999") is an error: JSON has no infinity.
//  - Strings: the escapes \" \\ \/ \b \f \n \r \t and \uXXXX (a surrogate
//    pair gives one character, written as UTF-8; a lone surrogate is an
//    error). Every other byte is taken as it stands, invalid UTF-8 included,
//    except bytes below 0x20, which must be escaped. A string (or number) is
//    at most kMaxTokenSize bytes long.
//  - Keys are matched exactly, after unescaping.
//
// Error texts are one line: "<name>:<line>:<column>: <what>", where line and
// column (a byte count, both from 1) point at the offending value or byte, and
// <what> names the payout by index, from 0, as in
// "payouts[3].pow_zorv: want a number, got a string". A failing byte source's
// error is passed on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/error.h"
#include "workload/batch_verifier.h"
#include "workload/payout.h"

namespace zorvik::workload {

// What a batch file says besides its lines.
struct BatchHeader {
  std::optional<std::int64_t> Epoch;
  std::optional<std::string> Root;
  std::int64_t Lines = 0;  // the number of payout lines read
};

// Longest string or number the reader takes, in bytes.
inline constexpr std::size_t kMaxTokenSize = 1 << 20;

// Reads the batch file from `source`, calling `onLine` for each payout line,
// first to last, as soon as the line has been read. Lines handed on before an
// error was found are not taken back: a caller that must not act on a bad
// file waits for the result. `name` is the file's name for error texts. Holds
// a read buffer of 64 KiB, the current line and the root, whatever the
// number of lines; never recurses.
[[nodiscard]] zorvik::Result<BatchHeader> readBatchFile(
    ByteSource& source, std::string_view name,
    const std::function<void(const payoutLine&)>& onLine);

// As above, with the header filled in while the file is read: the epoch and
// the root as soon as each has been read, the count as lines are handed on.
// A caller thus knows, also when the file fails part way, what it stated
// before the failure, and a byte source that sees `header` can tell what the
// bytes it already gave have stated. `header` must start empty.
[[nodiscard]] zorvik::Result<void> readBatchFile(
    ByteSource& source, std::string_view name, const std::function<void(const payoutLine&)>& onLine,
    BatchHeader& header);

// As above, with the lines read into `verifier`, which hashes and checks them
// as they come: the outcome is that of the onLine form with
// `verifier.add(line)`, whatever the lines are and wherever the reading stops.
// Reads the payouts the fast way where it can (line_lanes.h): their forms
// straight from the bytes and, past verifier.parallel().FileFrom bytes, over
// the threads it allows, holding at most a few chunks of ChunkBytes each.
[[nodiscard]] zorvik::Result<void> readBatchFile(ByteSource& source, std::string_view name,
                                                 BatchVerifier& verifier, BatchHeader& header);
[[nodiscard]] zorvik::Result<BatchHeader> readBatchFile(ByteSource& source, std::string_view name,
                                                        BatchVerifier& verifier);

}  // namespace zorvik::workload
