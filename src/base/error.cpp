#include "base/error.h"

namespace zorvik {

Error Error::wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error& canceledError() {
  static const Error canceled("context canceled");
  return canceled;
}

}  // namespace zorvik
