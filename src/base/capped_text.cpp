/*
 * Cuts long text at a character boundary and appends its full length; the plain and the quoted
 * form share one cut and one mark.
 */
#include "base/capped_text.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace zorvik {

std::string_view utf8Head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t len = 1;
    if (static_cast<unsigned char>(text[end]) >= 0x80) {
      char32_t cp = 0;
      if (const std::size_t n = decodeUtf8(text, end, cp); n != 0)
        len = n;
    }
    // With a limit of 512, a three-byte character starting at offset 511 would end at 514, so the
    // text is cut at 511.
    if (end + len > limit)
      break;
    end += len;
  }
  return text.substr(0, end);
}

void appendLengthMark(std::string& out, std::uint64_t length, bool atLeast) {
  out += atLeast ? "... (at least " : "... (";
  out += std::to_string(length);
  out += " bytes)";
}

void appendCapped(std::string& out, std::string_view text) {
  out += utf8Head(text, kMaxPeerText);
  if (text.size() > kMaxPeerText)
    appendLengthMark(out, text.size());
}

std::string cappedText(std::string_view text) {
  std::string out;
  appendCapped(out, text);
  return out;
}

std::string quotedCapped(std::string_view text) {
  // Cut before quoting, so the limit counts input bytes and no escape is split.
  std::string out = quote(utf8Head(text, kMaxPeerText));
  if (text.size() > kMaxPeerText)
    appendLengthMark(out, text.size());
  return out;
}

}  // namespace zorvik
