// Outside text in the local dispatcher's log lines: provider identifiers,
// file names, paths and the texts that nodes send. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::localdispatcher {

// How much of one outside text a log line shows.
inline constexpr std::size_t kShownBytes = 512;

// Appends `text` as it is when it is not empty and holds only printable ASCII
// other than the blank and the double quote; otherwise in quoted form
// (base/quote.h). Either way the result is one line.
void appendShown(std::string& out, std::string_view text);

// appendShown() of at most the first kShownBytes bytes of `text`; a longer
// text is followed by " … (N bytes)" with its whole length.
[[nodiscard]] std::string shownCapped(std::string_view text);

}  // namespace zorvik::localdispatcher
