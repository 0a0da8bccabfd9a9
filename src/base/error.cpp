/*
 * Builds errors that carry a joined message and the chain of their causes; the status lookup walks
 * that chain from the outside in.
 */
#include "base/error.h"

#include <cctype>
#include <system_error>

namespace zorvik {

Error Error::wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.message_);
  // Moved only now, since the joined message above still reads cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withHTTPStatus(long status) && {
  httpStatus_ = status;
  return std::move(*this);
}

std::optional<long> Error::httpStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->httpStatus_)
      return e->httpStatus_;
  return std::nullopt;
}

const Error& canceledError() {
  static const Error canceled("context canceled");
  return canceled;
}

std::string errnoText(int err) {
  std::string text = std::generic_category().message(err);
  // A capital followed by another capital stays, so a text starting with "RPC" keeps its case.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace zorvik
