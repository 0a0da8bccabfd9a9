// Inflating a gzip-coded answer body (RFC 1952) in steps that the reader
// bounds: each step writes at most the room the caller gives it, however
// much the compressed bytes would inflate to, so that a few KiB on the wire
// never turn into MiB held in memory. One member after another is one body,
// as the gzip format allows. Used by the streamed answers (curl_stream.cpp),
// where libcurl's own decoding is off. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

struct z_stream_s;

namespace zorvik::http {

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  struct Step {
    std::size_t Consumed = 0;  // of the compressed bytes given
    std::size_t Produced = 0;  // inflated bytes written
  };

  // Inflates from the front of `in` into `out`, writing at most `room`
  // bytes; stops when `out` is full or `in` is used up. A step may consume
  // bytes and produce none (a header, a block's codes). Fails when the bytes
  // are no gzip data or are corrupt ("the answer's gzip data is corrupt at
  // or before compressed byte N: <zlib's reason>", N counted from 1), and
  // when zlib cannot be set up; every later step then fails the same way.
  // Bytes inflated before a fault in the same step are handed out first, and
  // the fault is the next step's error (and finish()'s).
  [[nodiscard]] Result<Step> inflate(std::string_view in, char* out, std::size_t room);

  // The body ends here: an error when a member is cut short ("the answer's
  // gzip data ends early, after N compressed bytes"), or after a failed
  // step. An empty body is complete.
  [[nodiscard]] Result<void> finish() const;

  // The fault a step met, if one did.
  [[nodiscard]] const std::optional<Error>& failure() const { return failure_; }

  // Compressed bytes consumed so far.
  [[nodiscard]] std::uint64_t consumed() const { return consumed_; }

 private:
  struct StreamDeleter {
    void operator()(z_stream_s* z) const;
  };
  std::unique_ptr<z_stream_s, StreamDeleter> z_;
  std::uint64_t consumed_ = 0;
  bool inMember_ = false;     // a member's bytes were taken and its end not reached
  bool membersDone_ = false;  // at least one member ended (the next needs a reset)
  std::optional<Error> failure_;
};

}  // namespace zorvik::http
