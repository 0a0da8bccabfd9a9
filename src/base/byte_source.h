// Where a stream reader's bytes come from: a file, an answer body read off the
// network, or bytes held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zorvik {

// Hands out the bytes of one input, in order, in pieces of the reader's size.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes of `buf` and returns how many; 0 at the end.
  [[nodiscard]] virtual Result<std::size_t> read(char* buf, std::size_t size) = 0;
  // How many threads of its own the source reads on once a reader spreads
  // its work over threads (a read ahead): such a reader keeps that many
  // fewer, so that the threads at work stay within the processors.
  [[nodiscard]] virtual unsigned threadsOfItsOwn() const { return 0; }
};

// Bytes held in memory, handed out at most `chunk` at a time (tests use small
// chunks to put token boundaries anywhere). Keeps a view: `bytes` must outlive
// the source.
class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string_view bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(bytes), chunk_(chunk == 0 ? 1 : chunk) {}
  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override;

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

}  // namespace zorvik
