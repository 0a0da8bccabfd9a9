#include "tools/dispatcher/shown.h"

#include "base/quote.h"

namespace zorvik::localdispatcher {
namespace {

bool needsQuoting(std::string_view text) {
  if (text.empty())
    return true;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '"')
      return true;
  }
  return false;
}

}  // namespace

void appendShown(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    appendQuoted(out, text);
  } else {
    out += text;
  }
}

std::string shownCapped(std::string_view text) {
  std::string out;
  // Cutting may split a UTF-8 sequence; quoting then shows its bytes escaped.
  appendShown(out, text.substr(0, kShownBytes));
  if (text.size() > kShownBytes) {
    out += " … (";
    out += std::to_string(text.size());
    out += " bytes)";
  }
  return out;
}

}  // namespace zorvik::localdispatcher
