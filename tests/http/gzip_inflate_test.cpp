// The inflater of gzip-coded streamed answers: any split of the compressed
// bytes and any room decode the same body, each step writes at most its
// room, members follow one another, and broken data is an error naming it.
#include "http/gzip_inflate.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/gzip.h"

namespace zorvik::test {
namespace {

using http::GzipInflater;

// A body with repeats and with bytes that do not repeat, so that the deflate
// data has literals, matches and more than one code.
std::string sampleBody() {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "{\"provider_id\": \"p" + std::to_string(i * 7919 % 1000) +
            "\", \"pow_zorv\": " + std::to_string(i) + "},";
  return text;
}

// Inflates `pieces` in order with `room` bytes at most per step; the
// outcome of finish() (or of the failing step) in `Error`.
struct Inflated {
  std::string Body;
  std::string Error;  // empty: complete
};
Inflated inflateAll(const std::vector<std::string_view>& pieces, std::size_t room) {
  GzipInflater inflater;
  Inflated out;
  std::string buf(room, '\0');
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      auto step = inflater.inflate(piece, buf.data(), room);
      if (!step) {
        out.Error = step.error().message();
        return out;
      }
      EXPECT_LE(step->Produced, room);
      EXPECT_LE(step->Consumed, piece.size());
      if (step->Consumed == 0 && step->Produced == 0) {
        ADD_FAILURE() << "no progress with " << piece.size() << " bytes left";
        return out;
      }
      out.Body.append(buf.data(), step->Produced);
      piece.remove_prefix(step->Consumed);
    }
  }
  // What the last bytes still hold comes out with more room, no more input.
  for (;;) {
    auto step = inflater.inflate("", buf.data(), room);
    if (!step || step->Produced == 0)
      break;
    out.Body.append(buf.data(), step->Produced);
  }
  if (auto done = inflater.finish(); !done)
    out.Error = done.error().message();
  return out;
}

TEST(GzipInflate, EverySplitAndAnyRoomGiveTheBody) {
  const std::string body = sampleBody();
  const std::string zipped = gzipped(body);
  ASSERT_GT(zipped.size(), 100u);
  for (std::size_t cut = 0; cut <= zipped.size(); ++cut) {
    const std::string_view z(zipped);
    const Inflated got = inflateAll({z.substr(0, cut), z.substr(cut)}, 61);
    ASSERT_EQ(got.Error, "") << "cut at " << cut;
    ASSERT_EQ(got.Body, body) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < zipped.size(); ++i)
    bytes.push_back(std::string_view(zipped).substr(i, 1));
  for (std::size_t room : {std::size_t{1}, std::size_t{4096}, body.size() * 2}) {
    const Inflated got = inflateAll(bytes, room);
    EXPECT_EQ(got.Error, "") << "room " << room;
    EXPECT_EQ(got.Body, body) << "room " << room;
  }
}

// A few KiB that inflate to 64 MiB come out in steps of at most the room,
// each filling it.
TEST(GzipInflate, AStepWritesAtMostItsRoom) {
  const std::string bomb = gzipped(std::string(64u << 20, '\0'));
  ASSERT_LT(bomb.size(), 128u << 10);
  GzipInflater inflater;
  std::string buf(2000, 'x');
  std::string_view in(bomb);
  for (int i = 0; i < 1000; ++i) {
    auto step = inflater.inflate(in, buf.data(), 1000);
    ASSERT_TRUE(step) << step.error().message();
    ASSERT_EQ(step->Produced, 1000u) << "step " << i;
    ASSERT_EQ(buf[1000], 'x') << "written beyond the room at step " << i;
    in.remove_prefix(step->Consumed);
  }
  EXPECT_LT(inflater.consumed(), 4096u) << "1,000,000 bytes out of a few KiB";
  EXPECT_FALSE(inflater.finish()) << "the member has not ended";
}

TEST(GzipInflate, MembersFollowOneAnother) {
  const std::string a = gzipped("first member, ");
  const std::string b = gzipped("second member");
  const Inflated got = inflateAll({a + b}, 5);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Body, "first member, second member");
}

TEST(GzipInflate, BrokenDataIsAnErrorNamingIt) {
  const std::string zipped = gzipped(sampleBody());
  std::string badCheck = zipped;
  badCheck[badCheck.size() - 6] ^= 0x55;  // in the CRC-32 of the trailer
  std::string badHeader = zipped;
  badHeader[2] = 9;  // a compression method other than deflate
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;  // empty: complete
  };
  const Row rows[] = {
      {"empty body", "", ""},
      {"no gzip at all", "{\"epoch\": 1}",
       "the answer's gzip data is corrupt at or before compressed byte 2: incorrect header check"},
      {"unknown method", badHeader,
       "the answer's gzip data is corrupt at or before compressed byte 4: unknown compression "
       "method"},
      {"check value wrong", badCheck,
       "the answer's gzip data is corrupt at or before compressed byte " +
           std::to_string(zipped.size() - 4) + ": incorrect data check"},
      {"cut short", zipped.substr(0, zipped.size() / 2),
       "the answer's gzip data ends early, after " + std::to_string(zipped.size() / 2) +
           " compressed bytes"},
      {"only the header", zipped.substr(0, 10),
       "the answer's gzip data ends early, after 10 compressed bytes"},
      {"garbage after the end", zipped + "junk",
       "the answer's gzip data is corrupt at or before compressed byte " +
           std::to_string(zipped.size() + 2) + ": incorrect header check"},
  };
  for (const Row& row : rows) {
    const Inflated got = inflateAll({row.bytes}, 4096);
    EXPECT_EQ(got.Error, row.error) << row.name;
  }
  // After a failure every step fails the same way.
  GzipInflater inflater;
  char buf[16];
  ASSERT_FALSE(inflater.inflate("plain text", buf, sizeof buf));
  auto again = inflater.inflate(zipped, buf, sizeof buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().message(),
      "the answer's gzip data is corrupt at or before compressed byte 2: incorrect header check");
}

}  // namespace
}  // namespace zorvik::test
