#include "tools/batch/display.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace zorvik::batchtool {

std::string forDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool plain = c >= 0x20 && c < 0x7F;
    if (c >= 0x80) {
      char32_t codePoint = 0;
      length = decodeUtf8(text, i, codePoint);
      plain = length > 0 && isPrintable(codePoint);
      if (length == 0)
        length = 1;  // a stray byte is escaped on its own
    }
    if (plain) {
      out.append(text.substr(i, length));
    } else {
      // The quoted form of this one character, without its two quotes.
      const std::string quoted = quote(text.substr(i, length));
      out.append(quoted, 1, quoted.size() - 2);
    }
    i += length;
  }
  return out;
}

}  // namespace zorvik::batchtool
