// The JSON lexer (RFC 8259) under the readers of JSON text. It reads over a
// ByteSource through a buffer of kBufferSize bytes, or over an in-memory text
// in place, as a source of one chunk; keeps the line and column of every byte;
// and reads the tokens that carry values: strings (unescaped), numbers (checked
// against the grammar) and the literals true, false and null. White space is
// the four bytes space, tab, line feed and carriage return.
//
// The structure around the tokens (what may stand where) and every error text
// are the reader's: a reader peeks at the next byte, steps over the brackets,
// commas and colons it expects, and calls a token reader where a value
// begins. A token reader that fails returns false and leaves a Fault that
// says what went wrong and where; the lexer then stands at the byte the fault
// is about, so that the reader can cite it.
//
// Where readers may differ, a Rules value says what the lexer does. Bytes are
// read from the source only when all bytes before them are taken, never ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/error.h"

namespace zorvik::json {

// A reader's choices where the JSON text leaves room, or where readers differ.
// Nesting is not among them: the lexer sees no structure, and each reader
// bounds the depth (or not) as it reads the structure.
struct Rules {
  // A byte of a string that is not part of valid UTF-8.
  enum class BadUtf8 : std::uint8_t {
    Keep,     // taken as it stands
    Replace,  // U+FFFD for each such byte
  };
  // A \u escape of a surrogate without its pair.
  enum class LoneSurrogate : std::uint8_t {
    Error,    // a fault; a high surrogate's pair is read as part of its escape
    Replace,  // U+FFFD, and what follows is read on its own
  };
  // Where a number token ends.
  enum class NumberEnd : std::uint8_t {
    // Where the grammar ends; what follows is the next token ("01" is 0,
    // then 1).
    Grammar,
    // Where the run of the bytes 0-9 + - . e E ends, which must be one number
    // as a whole ("01" is a fault).
    Run,
  };

  BadUtf8 OnBadUtf8 = BadUtf8::Keep;
  LoneSurrogate OnLoneSurrogate = LoneSurrogate::Error;
  NumberEnd NumberEnds = NumberEnd::Run;
  // The longest string (after unescaping) or number token, in bytes; a longer
  // one is a fault. SIZE_MAX: numbers and strings of any size.
  std::size_t MaxToken = SIZE_MAX;
};

// The place of a byte: line and column (a byte count), both from 1.
struct Place {
  std::uint64_t Line = 0;
  std::uint64_t Column = 0;
};

// A number token, checked against the grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?.
struct Number {
  std::string_view Text;    // valid until the lexer moves on
  Place At;                 // its first byte
  bool Fractional = false;  // has a fraction or an exponent
  // Set when the value is m / 10^k with m below 2^53 and k at most 22: both
  // are exact doubles, so the quotient is the correctly rounded value.
  bool Exact = false;
  double Value = 0;
};

enum class Literal : std::uint8_t { True, False, Null };

// Why a token reader failed. The lexer stands at the byte named below.
struct Fault {
  enum class FaultKind : std::uint8_t {
    None,
    Source,            // the byte source failed (Lexer::sourceError()); at the end
    EndInString,       // the input ends before the closing quote; at the end
    TooLong,           // longer than Rules::MaxToken; past its first MaxToken bytes
    ControlCharacter,  // a byte below 0x20 stands raw in a string; at it
    BadEscape,         // a backslash is followed by no escape; at what follows it
    BadHexEscape,      // \u is not followed by four hex digits; at the byte that is not one
    LoneLowSurrogate,  // (LoneSurrogate::Error) at the byte after the escape
    UnpairedHigh,      // (LoneSurrogate::Error) no low escape after a high one; after what was read
    BadNumber,         // the grammar fails: Grammar, at the byte where; Run, after the run
    BadLiteral,        // not the literal its first letter begins; at the first byte that differs
  };
  FaultKind Kind = FaultKind::None;
  Place Token;  // the token's first byte (a string's opening quote)
  // The backslash of the escape a fault is in; under LoneSurrogate::Error, of
  // the first escape of a surrogate pair.
  Place Escape;
};

class Lexer {
 public:
  static constexpr int kEnd = -1;
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Reads `text` in place; it must outlive the lexer.
  Lexer(std::string_view text, const Rules& rules);
  // Reads `source` through a buffer of kBufferSize bytes.
  Lexer(ByteSource& source, const Rules& rules);

  // ---- bytes ----

  // The next byte (0 to 255), or kEnd at the end of the input and after the
  // source failed.
  int peek() {
    if (pos_ < end_ || fill())
      return static_cast<unsigned char>(buf_[pos_]);
    return kEnd;
  }
  // Steps over the byte peek() gave.
  void next() { ++pos_; }

  // Skips white space. Line feeds stand only in white space (a string holds
  // none raw), so the line count is kept here and nowhere else.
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

  // The place of the next byte (of the end, at the end).
  [[nodiscard]] Place place() const { return {line_, offset() - lineStart_ + 1}; }

  // ---- runs of the input read elsewhere ----
  //
  // A reader may hand a run of the input to other code that reads it faster
  // (and gives back the line and column at its end), then go on itself.

  // The bytes held and not yet taken; without a byte source, the rest of the
  // text. Valid until the lexer moves on.
  [[nodiscard]] std::string_view held() const { return {buf_ + pos_, end_ - pos_}; }
  // Steps over the first `n` bytes of held(), which hold no line feed.
  void skip(std::size_t n) { pos_ += n; }
  // Steps over the first `n` bytes of held(), whose end stands at `end`:
  // line and column counted as if those bytes were a text of their own.
  void advance(std::size_t n, Place end);
  // With a byte source: hands the held bytes to the caller, who reads on from
  // the source itself. resume() then steps over the `n` bytes that were read
  // elsewhere from where the held ones began (line and column at their end
  // counted as for advance()); the caller gives what it read beyond them back
  // to the source, whose next bytes must be those that follow.
  [[nodiscard]] std::string_view release();
  void resume(std::uint64_t n, Place end);

  // ---- tokens ----

  // A string, from its opening quote at the next byte; unescaped into `out`,
  // which is replaced.
  [[nodiscard]] bool readString(std::string& out);
  // A number, which begins at the next byte ('-' or a digit). On failure `out`
  // holds the bytes read and the place.
  [[nodiscard]] bool readNumber(Number& out);
  // true, false or null, from its first letter at the next byte.
  [[nodiscard]] bool readLiteral(Literal& out);

  // The next character, for error texts: the valid UTF-8 sequence that starts
  // at the next byte, else that one byte; empty at the end. Steps over it.
  [[nodiscard]] std::string readChar();

  // ---- failures ----

  // What made the last token reader fail.
  [[nodiscard]] const Fault& fault() const { return fault_; }
  // The byte source's failure, once it failed; the lexer stays at the end.
  [[nodiscard]] const std::optional<Error>& sourceError() const { return sourceError_; }

 private:
  [[nodiscard]] std::uint64_t offset() const { return base_ + pos_; }
  // Makes at least one byte available; false at the end of the input.
  bool fill();
  bool fault(Fault::FaultKind kind, Place token);
  bool appendStringBody(std::string& out, Place token);
  bool readEscape(std::string& out, Place token);
  bool readHex4(char32_t& v, Place token);
  void appendUtf8Sequence(std::string& out);
  std::size_t takeUtf8(char (&bytes)[4], bool& valid);

  Rules rules_;
  ByteSource* source_ = nullptr;  // none for an in-memory text
  std::unique_ptr<char[]> own_;   // the buffer, when reading a source
  const char* buf_ = nullptr;
  std::size_t pos_ = 0;     // next byte in buf_
  std::size_t end_ = 0;     // bytes held in buf_
  std::uint64_t base_ = 0;  // offset in the input of buf_[0]
  bool atEnd_ = false;

  std::uint64_t line_ = 1;
  std::uint64_t lineStart_ = 0;  // offset of the current line's first byte
  std::uint64_t released_ = 0;   // offset of the first byte release() handed out

  Place escape_;     // the escape being read
  std::string num_;  // a number token that crossed the end of the buffer
  Fault fault_;
  std::optional<Error> sourceError_;
};

}  // namespace zorvik::json
