/*
 * Each inflate call points one zlib stream at the caller's two buffers and loops until a buffer is
 * used up, a fault comes or zlib can go no further. The window and half-read codes stay in the
 * stream between calls, so the input may be cut at any byte. The two member flags carry the member
 * boundary across calls, which is how finish() tells a complete body from a cut one. A stored
 * failure is final: both methods return it before anything else.
 */
#include "http/gzip_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace zorvik::http {
namespace {

// zlib counts in uInt; larger spans go in pieces.
constexpr std::size_t kMaxPiece = std::numeric_limits<uInt>::max();

}  // namespace

// inflateEnd comes first because zlib's inner state is reachable only through the stream that
// delete frees.
void GzipInflater::StreamDeleter::operator()(z_stream_s* z) const {
  inflateEnd(z);
  delete z;
}

GzipInflater::GzipInflater() {
  auto* z = new z_stream_s{};
  // 16 + the largest window: the gzip wrapper only (no zlib or raw deflate).
  if (inflateInit2(z, 16 + MAX_WBITS) != Z_OK) {
    // A plain delete, since no inflate state was set up for inflateEnd to free. z_ stays null, and
    // failure_ keeps inflate() from dereferencing it.
    delete z;
    failure_ = Error("cannot set up zlib to inflate the answer (out of memory?)");
    return;
  }
  z_.reset(z);
}

GzipInflater::~GzipInflater() = default;

Result<GzipInflater::Step> GzipInflater::inflate(std::string_view in, char* out, std::size_t room) {
  if (failure_)
    return fail(*failure_);
  Step step;
  z_stream_s& z = *z_;
  while (step.Consumed < in.size() && step.Produced < room) {
    if (!inMember_) {
      // The reset waits until more input is there, so a body that stops after its last member
      // leaves inMember_ false and finish() succeeds.
      if (membersDone_ && ::inflateReset(&z) != Z_OK) {
        failure_ = Error("cannot inflate the answer's next gzip member");
        break;
      }
      inMember_ = true;
    }
    const std::size_t inPiece = std::min(in.size() - step.Consumed, kMaxPiece);
    const std::size_t outPiece = std::min(room - step.Produced, kMaxPiece);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + step.Consumed));
    z.avail_in = static_cast<uInt>(inPiece);
    z.next_out = reinterpret_cast<Bytef*>(out + step.Produced);
    z.avail_out = static_cast<uInt>(outPiece);
    const int status = ::inflate(&z, Z_NO_FLUSH);
    // zlib lowers avail_in by what it took: with 100 bytes offered and 30 left, taken is 70.
    const std::size_t taken = inPiece - z.avail_in;
    step.Consumed += taken;
    step.Produced += outPiece - z.avail_out;
    consumed_ += taken;
    if (status == Z_STREAM_END) {
      inMember_ = false;
      membersDone_ = true;
    } else if (status == Z_DATA_ERROR || status == Z_NEED_DICT) {
      failure_ = Error("the answer's gzip data is corrupt at or before compressed byte " +
                       std::to_string(consumed_) + ": " +
                       (z.msg != nullptr ? std::string(z.msg) : std::string("invalid data")));
      break;
    } else if (status == Z_MEM_ERROR) {
      failure_ = Error("out of memory while inflating the answer's gzip data");
      break;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      failure_ = Error("cannot inflate the answer's gzip data (zlib status " +
                       std::to_string(status) + ")");
      break;
    } else if (taken == 0 && outPiece == z.avail_out) {
      break;  // no progress possible with what was given
    }
  }
  // What was inflated before a fault goes out first; the fault is the next
  // step's.
  if (failure_ && step.Produced == 0)
    return fail(*failure_);
  return step;
}

Result<void> GzipInflater::finish() const {
  if (failure_)
    return fail(*failure_);
  if (inMember_) {
    return fail(Error("the answer's gzip data ends early, after " + std::to_string(consumed_) +
                      " compressed bytes"));
  }
  return {};
}

}  // namespace zorvik::http
