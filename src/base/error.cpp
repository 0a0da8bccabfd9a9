/*
 * Joins context and cause text into one message, so printing an error needs no walk down its
 * causes.
 */
#include "base/error.h"

#include <cctype>
#include <system_error>

namespace zorvik {

Error Error::wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.message_);
  // The move comes last because the message above still reads cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error& canceledError() {
  static const Error canceled("context canceled");
  return canceled;
}

std::string errnoText(int err) {
  std::string text = std::generic_category().message(err);
  // A leading acronym such as "RPC" keeps its capital, since its second letter is not lowercase.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace zorvik
