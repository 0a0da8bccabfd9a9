// The error text of an answer of status 300 or more: what of the peer's body
// it carries, and the mark of a longer body.
#include "http/answer_error.h"

#include <string>

#include <gtest/gtest.h>

#include "base/capped_text.h"

namespace zorvik::test {
namespace {

using http::answerStatusError;
using http::kBodyLengthUnknown;

TEST(AnswerStatusError, Table) {
  const std::string x512(kMaxPeerText, 'x');
  // "é" is two bytes: 511 x and the first é end at byte 513, so the cut
  // keeps 511 x rather than half a character.
  const std::string split = std::string(kMaxPeerText - 1, 'x') + "\xc3\xa9" + "tail";
  struct Row {
    const char* name;
    std::string body;
    std::uint64_t length;
    std::string want;  // after "/v1/provider/heartbeat: 503 "
  };
  const Row rows[] = {
      {"empty", "", 0, ""},
      {"short, bytes as they came", "busy\r\n\x1b", 7, "busy\r\n\x1b"},
      {"exactly the limit", x512, kMaxPeerText, x512},
      {"one byte more", x512 + "y", kMaxPeerText + 1, x512 + "... (513 bytes)"},
      {"read to the bound, length announced", std::string(65536, 'x'), 10485760,
       x512 + "... (10485760 bytes)"},
      {"read to the bound, length unknown", std::string(65536, 'x'), kBodyLengthUnknown,
       x512 + "... (at least 65536 bytes)"},
      {"short, yet cut with no known length", "abc", kBodyLengthUnknown,
       "abc... (at least 3 bytes)"},
      {"a cut never splits a character", split, split.size(),
       std::string(kMaxPeerText - 1, 'x') + "... (517 bytes)"},
      {"stray bytes count one each", std::string(600, '\xff'), 600,
       std::string(kMaxPeerText, '\xff') + "... (600 bytes)"},
  };
  for (const Row& r : rows) {
    const Error e = answerStatusError("/v1/provider/heartbeat", 503, r.body, r.length);
    EXPECT_EQ(e.message(), "/v1/provider/heartbeat: 503 " + r.want) << r.name;
    EXPECT_EQ(e.httpStatus(), 503) << r.name;
  }
}

}  // namespace
}  // namespace zorvik::test
