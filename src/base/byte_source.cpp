/*
 * Copies each piece off the front of a shrinking view; once that is empty, reads return 0.
 */
#include "base/byte_source.h"

#include <algorithm>
#include <cstring>

namespace zorvik {

Result<std::size_t> TextSource::read(char* buf, std::size_t size) {
  const std::size_t n = std::min({size, chunk_, bytes_.size()});
  std::memcpy(buf, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

}  // namespace zorvik
