/*
 * Decides byte by byte whether outside text can stand bare in a log line or must be quoted, and
 * cuts long text before that decision.
 */
#include "tools/dispatcher/shown.h"

#include "base/capped_text.h"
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
  appendShown(out, utf8Head(text, kMaxPeerText));
  // The mark follows any closing quote and counts the bytes of the whole text before cutting and
  // quoting.
  if (text.size() > kMaxPeerText)
    appendLengthMark(out, text.size());
  return out;
}

}  // namespace zorvik::localdispatcher
