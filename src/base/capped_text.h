// The one cut of a text that came from outside (a peer's body, a provider ID
// of a batch, a root, a key): what a log line, a Result note, the status
// file, the page's history and an attestation carry of it.
//
// A text of at most kMaxPeerText bytes stands as it is. Of a longer one the
// first kMaxPeerText bytes are kept, a little less when the cut would split a
// valid UTF-8 sequence (a byte that starts none counts as one character), and
// then the mark with the whole length:
//
//   <first 512 bytes>... (1000000 bytes)
//
// When only the start of a text was read and its length is not known, the
// mark says how much at least: "... (at least 65536 bytes)".
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

// The most bytes of an outside text that are kept.
inline constexpr std::size_t kMaxPeerText = 512;

// The longest start of `text` of at most `limit` bytes that splits no valid
// UTF-8 sequence.
[[nodiscard]] std::string_view utf8Head(std::string_view text, std::size_t limit);

// Appends the mark "... (<length> bytes)", or "... (at least <length> bytes)".
void appendLengthMark(std::string& out, std::uint64_t length, bool atLeast = false);

// `text` cut as above.
[[nodiscard]] std::string cappedText(std::string_view text);
void appendCapped(std::string& out, std::string_view text);

// `text` cut as above and its kept part quoted (base/quote.h):
// "\"banned\"", or "\"<first 512 bytes, quoted>\"... (2000 bytes)".
[[nodiscard]] std::string quotedCapped(std::string_view text);

}  // namespace zorvik
