// Outside text in the local dispatcher's log lines: provider identifiers,
// file names, paths and the texts that nodes send. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::localdispatcher {

// Appends `text` as it is when it is not empty and holds only printable ASCII
// other than the blank and the double quote; otherwise in quoted form
// (base/quote.h). Either way the result is one line.
void appendShown(std::string& out, std::string_view text);

// appendShown() of `text` cut as base/capped_text.h cuts outside texts: at
// most its first kMaxPeerText bytes, never half a UTF-8 character, and then
// "... (N bytes)" with its whole length when it was longer.
[[nodiscard]] std::string shownCapped(std::string_view text);

}  // namespace zorvik::localdispatcher
