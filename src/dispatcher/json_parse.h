// The parser under json_read.h: reads the first JSON value of a text (RFC
// 8259) over the JSON lexer (base/json_lexer.h) and hands it over token by
// token. Nesting is kept on an explicit stack, one byte per level, so no
// level of input costs a level of recursion, and it is not bounded: a deep
// text costs memory in proportion to its size.
//
// Lenient where the grammar leaves room for it (the lexer's rules are in
// json_parse.cpp): each byte of a string that is not part of valid UTF-8, and
// each \u escape of a surrogate without its pair, becomes U+FFFD (\u0000
// gives the zero byte); numbers of any size are read (one too large for a
// double is handed over as an infinity, one too small as zero), since only
// the receiver knows whether the value lands in a field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::dispatcher::detail {

// The receiver of the tokens, in the order of the text.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void integer(std::int64_t v) = 0;           // a negative whole number that fits
  virtual void unsignedInteger(std::uint64_t v) = 0;  // a whole number from 0 that fits
  // Any other number; `raw` is as written (JSON number syntax, plain ASCII).
  virtual void floating(double v, std::string_view raw) = 0;
  // The decoded text; the receiver may take it.
  virtual void string(std::string& v) = 0;
  virtual void key(const std::string& k) = 0;
  virtual void startObject() = 0;
  virtual void endObject() = 0;
  virtual void startArray() = 0;
  virtual void endArray() = 0;
};

// Reads the first value of `text`; what follows it is left unread. Returns
// the syntax error, "json: syntax error at line L, column C: ...", if any.
[[nodiscard]] std::optional<Error> parseFirstValue(std::string_view text, JsonEvents& events);

}  // namespace zorvik::dispatcher::detail
