#include "http/answer_error.h"

#include <string>

#include "base/capped_text.h"

namespace zorvik::http {
namespace {

// `body` as the error text carries it (see the header).
void appendBody(std::string& text, std::string_view body, std::uint64_t bodyLength) {
  const bool whole = bodyLength != kBodyLengthUnknown && bodyLength <= body.size();
  if (whole) {
    appendCapped(text, body);
    return;
  }
  text += utf8Head(body, kMaxPeerText);
  if (bodyLength == kBodyLengthUnknown)
    appendLengthMark(text, body.size(), true);
  else
    appendLengthMark(text, bodyLength);
}

}  // namespace

Error answerStatusError(std::string_view path, long status, std::string_view body,
                        std::uint64_t bodyLength) {
  std::string text = std::string(path) + ": " + std::to_string(status) + " ";
  appendBody(text, body, bodyLength);
  return Error(std::move(text)).withHTTPStatus(status);
}

}  // namespace zorvik::http
