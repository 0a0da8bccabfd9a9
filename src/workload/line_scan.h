// The payout lines of a batch file read straight from its bytes into their
// forms, for a reader that verifies the batch and so never needs the lines as
// records: the lane under the batch file reader (batch_file.h) on one thread
// and in the pipeline's workers (pipeline.h).
//
// Most producers write amounts that already are their own form (a plain
// decimal of at most 15 significant digits with no trailing zero after the
// point, from 1e-6 and below 1e21, or 0 and -0) and provider IDs with nothing
// to escape; such a token is copied into the form as it stands and its value
// read exactly. Any other token is read and written the general way, by the
// same lexer and writers as everywhere else. Either way the forms, the values
// and so the line checks are those of reading each line into a payoutLine
// and writing its form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_lexer.h"

namespace zorvik::workload {

// The lexer's choices for a batch file (batch_file.h states them).
extern const json::Rules kBatchRules;

// The value of an amount read as `n` under kBatchRules: the double nearest to
// its decimal text. False when it is too large for a double.
[[nodiscard]] bool amountValue(const json::Number& n, double& out);

// Bytes written one after the other into a buffer that grows as needed and
// is kept from one use to the next.
class ByteBuffer {
 public:
  void append(std::string_view bytes) {
    char* w = room(bytes.size());
    std::memcpy(w, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  // Room for at least `n` more bytes, at the end of what is written.
  [[nodiscard]] char* room(std::size_t n) {
    if (bytes_.size() - used_ < n)
      grow(n);
    return bytes_.data() + used_;
  }
  // Takes what was written at room() up to `end`.
  void commit(char* end) { used_ = static_cast<std::size_t>(end - bytes_.data()); }
  void truncate(std::size_t size) { used_ = size; }
  void clear() { used_ = 0; }
  [[nodiscard]] std::size_t size() const { return used_; }
  [[nodiscard]] std::string_view view() const { return {bytes_.data(), used_}; }

 private:
  void grow(std::size_t n);

  std::string bytes_;  // its size is the room; the first used_ bytes are written
  std::size_t used_ = 0;
};

// Where scanLines() stopped.
enum class ScanEnd : std::uint8_t {
  // Where an item of the array may begin: the text ended there, or the item
  // there is one for the general reader (one that breaks the file's rules,
  // or that runs past the end of the text).
  AtItem,
  // After an item, at what follows it (the ']' of the array, or whatever the
  // general reader must report).
  AfterItem,
};

struct ScanResult {
  std::size_t Consumed = 0;  // bytes of the text taken
  json::Place End{1, 1};     // line and column at Consumed, counted from the text's start
  std::int64_t Lines = 0;    // items taken
  ScanEnd Stop = ScanEnd::AtItem;
};

// Reads the payout items of an array from `text`, which begins where an item
// may begin (after the '[' or a ',', white space allowed), as far as it can:
// appends each item's form to `forms` and, unless `fault` already holds one,
// the message of the first line that breaks a line rule to `fault`. Takes
// whole items with the ',' after each and the white space around; an item
// that it cannot read whole is left untaken, for the general reader to read
// (or to report) from its first byte.
[[nodiscard]] ScanResult scanLines(std::string_view text, ByteBuffer& forms, std::string& fault);

}  // namespace zorvik::workload
