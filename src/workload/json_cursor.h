// The byte level of the batch-file reader (batch_file.h): a cursor over a
// ByteSource with a 64 KiB buffer, the line and column of every byte, and the
// JSON tokens that carry values (strings and numbers) by the rules stated in
// batch_file.h. What the tokens mean, and the structure around them, is the
// schema reader's (batch_file.cpp).
//
// Every failure is thrown as a Stop, which the schema reader turns into the
// Error that readBatchFile returns; nothing here throws anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workload/batch_file.h"

namespace zorvik::workload::detail {

// The reader's own failure, unwound to readBatchFile.
struct Stop {
  Error error;
};

// The place of a value, for error texts; made into text only on failure, so
// that reading a line costs no allocation.
struct Where {
  const char* field = nullptr;  // "pow_zorv", "epoch", ...; nullptr for the line itself
  std::int64_t index = -1;      // the payout's index, -1 outside the payouts

  [[nodiscard]] std::string text() const;
};

// A number token, checked against the JSON number syntax
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?.
struct Number {
  std::string_view text;    // valid until the cursor moves on
  bool fractional = false;  // has a fraction or an exponent
  // Set when the value is m / 10^k with m below 2^53 and k at most 22:
  // both are exact doubles, so the quotient is the correctly rounded value.
  bool exact = false;
  double value = 0;
};

class JsonCursor {
 public:
  static constexpr int kEnd = -1;

  JsonCursor(ByteSource& source, std::string_view name);

  // ---- bytes ----

  // The next byte (0 to 255), or kEnd.
  int peek() {
    if (pos_ < end_ || fill())
      return static_cast<unsigned char>(buf_[pos_]);
    return kEnd;
  }
  // Steps over the byte peek() gave.
  void next() { ++pos_; }

  // Skips JSON white space. Line feeds only stand in white space (a string
  // holds none raw), so the line count is kept here and nowhere else.
  void skipSpace() {
    for (;;) {
      while (pos_ < end_) {
        const char c = buf_[pos_];
        if (c == '\n') {
          ++line_;
          lineStart_ = offset() + 1;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          return;
        }
        ++pos_;
      }
      if (!fill())
        return;
    }
  }

  // ---- places and errors ----

  [[nodiscard]] std::uint64_t line() const { return line_; }
  [[nodiscard]] std::uint64_t column() const { return offset() - lineStart_ + 1; }

  // Fails with "<name>:<line>:<col>: <what>".
  [[noreturn]] void failAt(std::uint64_t line, std::uint64_t col, const std::string& what) const;
  [[noreturn]] void failHere(const std::string& what) const { failAt(line_, column(), what); }
  // Fails with prefix + what stands next (a string, a number, 'x', true, the
  // end of the file, ...) + suffix, at the place of that value.
  [[noreturn]] void failGot(const std::string& prefix, const char* suffix = "");

  // ---- tokens ----

  // Reads the rest of a string whose opening quote has been taken, unescaped,
  // into `out` (which is replaced).
  void readString(std::string& out);

  // Reads a number token, which begins at the next byte; `what` names the
  // value in errors. The token's text stays valid until the cursor moves on.
  [[nodiscard]] Number readNumber(const Where& what);
  // The place where the last number token began.
  [[nodiscard]] std::uint64_t numberLine() const { return tokLine_; }
  [[nodiscard]] std::uint64_t numberColumn() const { return tokCol_; }

 private:
  [[nodiscard]] std::uint64_t offset() const { return base_ + pos_; }
  // Makes at least one byte available; false at the end of the input.
  bool fill();
  [[nodiscard]] std::string describeNext();
  void appendStringBody(std::string& out);
  void readEscape(std::string& out);
  char32_t readHex4(std::uint64_t col);

  ByteSource& source_;
  std::string_view name_;

  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;     // next byte in buf_
  std::size_t end_ = 0;     // bytes held in buf_
  std::uint64_t base_ = 0;  // offset in the input of buf_[0]
  bool atEnd_ = false;

  std::uint64_t line_ = 1;
  std::uint64_t lineStart_ = 0;  // offset of the current line's first byte
  std::uint64_t tokLine_ = 0, tokCol_ = 0;

  std::string num_;  // a number token that crossed the end of the buffer
};

}  // namespace zorvik::workload::detail
