// What both SHA-256 implementations share.
#include "platform/sha256.h"

namespace zorvik::platform {

Sha256::Digest Sha256::of(std::string_view text) {
  Sha256 h;
  h.update(text);
  return h.finish();
}

}  // namespace zorvik::platform
