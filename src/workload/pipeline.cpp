/*
 * Turns a requested thread count into one from 1 to kMaxThreads, with 0 meaning as many as the
 * usable processors allow.
 */
#include "workload/pipeline.h"

#include <algorithm>

#include "platform/processors.h"

namespace zorvik::workload {

unsigned threadsFor(unsigned requested) {
  unsigned n = requested;
  if (n == 0) {
    n = platform::usableProcessors();
    if (const unsigned machine = std::thread::hardware_concurrency(); machine > 0)
      n = std::min(n, machine);
  }
  return std::clamp(n, 1u, kMaxThreads);
}

}  // namespace zorvik::workload
