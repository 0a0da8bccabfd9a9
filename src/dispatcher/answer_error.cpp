#include "dispatcher/answer_error.h"

#include <string>

#include "base/quote.h"
#include "base/utf8.h"

namespace zorvik::dispatcher {
namespace {

// The longest start of `body` of at most `limit` bytes that splits no valid
// UTF-8 sequence (a stray byte counts as one character).
std::string_view headOf(std::string_view body, std::size_t limit) {
  std::size_t end = 0;
  while (end < body.size()) {
    std::size_t len = 1;
    if (static_cast<unsigned char>(body[end]) >= 0x80) {
      char32_t cp = 0;
      if (const std::size_t n = decodeUtf8(body, end, cp); n != 0)
        len = n;
    }
    if (end + len > limit)
      break;
    end += len;
  }
  return body.substr(0, end);
}

// `body` as the error text carries it (see the header).
void appendCapped(std::string& text, std::string_view body, std::uint64_t bodyLength) {
  const bool whole = bodyLength != kBodyLengthUnknown && bodyLength <= body.size();
  if (whole && body.size() <= kMaxErrorText) {
    text += body;
    return;
  }
  text += headOf(body, kMaxErrorText);
  text += "... (";
  if (bodyLength == kBodyLengthUnknown)
    text += "at least " + std::to_string(body.size());
  else
    text += std::to_string(whole ? body.size() : bodyLength);
  text += " bytes)";
}

}  // namespace

std::string quotedPeerText(std::string_view text) {
  if (text.size() <= kMaxErrorText)
    return quote(text);
  return quote(headOf(text, kMaxErrorText)) + "... (" + std::to_string(text.size()) + " bytes)";
}

Error answerStatusError(std::string_view path, long status, std::string_view body,
                        std::uint64_t bodyLength) {
  std::string text = std::string(path) + ": " + std::to_string(status) + " ";
  appendCapped(text, body, bodyLength);
  return Error(std::move(text)).withHTTPStatus(status);
}

}  // namespace zorvik::dispatcher
