// The byte form of a payout line and the batch root.
#include "workload/payout.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "platform/sha256.h"
#include "support/payout_lines.h"

namespace zorvik::test {
namespace {

using namespace zorvik::workload;

// The forms of the two worked example lines.
constexpr std::string_view kProv7Form =
    R"({"provider_id":"prov-7","pow_zorv":12.5,"ai_zorv":0.25,"total_zorv":12.75})";
constexpr std::string_view kNode2Form =
    R"({"provider_id":"node\u003c2\u003e","pow_zorv":1e-7,"ai_zorv":0,"total_zorv":1e-7})";

std::string formOf(const payoutLine& line) {
  std::string out;
  EXPECT_TRUE(appendLineForm(out, line)) << line.ProviderID;
  return out;
}

std::string hexDigest(std::string_view bytes) {
  return toHex(platform::Sha256::of(bytes));
}

// ---- line form -------------------------------------------------------------

TEST(LineForm, WorkedExamples) {
  EXPECT_EQ(formOf(kProv7), kProv7Form);
  EXPECT_EQ(formOf(kProv7).size(), 74u);
  EXPECT_EQ(formOf(kNode2), kNode2Form);
  EXPECT_EQ(formOf(kNode2).size(), 81u);
}

TEST(LineForm, AppendsToWhatIsThere) {
  std::string out = "prefix|";
  ASSERT_TRUE(appendLineForm(out, kProv7));
  EXPECT_EQ(out, "prefix|" + std::string(kProv7Form));
}

TEST(LineForm, EmptyAndZeroFieldsAreAllWritten) {
  EXPECT_EQ(formOf(payoutLine{}), R"({"provider_id":"","pow_zorv":0,"ai_zorv":0,"total_zorv":0})");
}

// The amounts are written by the JSON number writer, whose rules have their
// table with its tests. These rows put a different value in each amount, so
// that a field mixed up with another shows, and give each amount a value that
// another writer (printf's %g, the shortest form of to_chars) would write
// otherwise: 1e-7, 1e-6 and 1e20.
TEST(LineForm, Numbers) {
  struct Row {
    payoutLine line;
    const char* want;
  };
  const Row rows[] = {
      {{"p", 1e-7, -0.0, 1e20},
       R"({"provider_id":"p","pow_zorv":1e-7,"ai_zorv":-0,"total_zorv":100000000000000000000})"},
      {{"p", 1e21, 1e-6, -0.5},
       R"({"provider_id":"p","pow_zorv":1e+21,"ai_zorv":0.000001,"total_zorv":-0.5})"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(formOf(r.line), r.want) << r.want;
}

TEST(LineForm, NonFiniteAmountHasNoForm) {
  for (double bad : {kNaN, kInf, -kInf}) {
    for (int field = 0; field < 3; ++field) {
      payoutLine line{"p", 1, 2, 3};
      (field == 0 ? line.PowZORV : field == 1 ? line.AiZORV : line.TotalZORV) = bad;
      std::string out = "kept";
      EXPECT_FALSE(appendLineForm(out, line)) << "field " << field << " value " << bad;
      EXPECT_EQ(out, "kept");
    }
  }
}

// A line whose amounts are finite has a form even when their sum is not.
TEST(LineForm, OverflowingLineStillHasAForm) {
  const payoutLine big{"big", 1.7e308, 1.7e308, 1.7e308};
  EXPECT_EQ(formOf(big), R"({"provider_id":"big","pow_zorv":1.7e+308,"ai_zorv":1.7e+308,)"
                         R"("total_zorv":1.7e+308})");
  EXPECT_NE(computeRoot(std::vector{big}), kEmptyRoot);
}

// ---- root ------------------------------------------------------------------

TEST(Root, EmptyBatchIsDigestOfNothing) {
  EXPECT_EQ(computeRoot({}), kEmptyRoot);
}

TEST(Root, WorkedLinesHashTheirFormsBackToBack) {
  const std::vector<payoutLine> lines{kProv7, kNode2};
  const std::string bytes = std::string(kProv7Form) + std::string(kNode2Form);
  ASSERT_EQ(bytes.size(), 155u);
  EXPECT_EQ(computeRoot(lines), hexDigest(bytes));
  // Independently computed digest of the same 155 bytes.
  EXPECT_EQ(computeRoot(lines), "35410ee4ce6d6ecec704270ef2a2db0d046ca20c17d755abab071ced001f0171");
}

TEST(Root, OrderOfLinesCounts) {
  EXPECT_EQ(computeRoot(std::vector{kNode2, kProv7}),
            "bb44c7d10fce6ef0cc5d6542bde29629c5176049a14be54409a65ea226647ed1");
  EXPECT_NE(computeRoot(std::vector{kNode2, kProv7}), computeRoot(std::vector{kProv7, kNode2}));
}

TEST(Root, NegativeZeroDiffersFromZero) {
  EXPECT_NE(computeRoot(std::vector{payoutLine{"p", -0.0, 1, 1}}),
            computeRoot(std::vector{payoutLine{"p", 0.0, 1, 1}}));
}

TEST(Root, LinesWithoutFormFeedNothing) {
  for (double bad : {kNaN, kInf, -kInf}) {
    const std::vector<payoutLine> with{kProv7, payoutLine{"x", 1, bad, 1}, kNode2,
                                       payoutLine{"y", bad, bad, bad}};
    EXPECT_EQ(computeRoot(with), computeRoot(std::vector{kProv7, kNode2})) << bad;
    EXPECT_EQ(computeRoot(std::vector{payoutLine{"z", 0, 0, bad}}), kEmptyRoot) << bad;
  }
}

TEST(Root, Abs) {
  EXPECT_EQ(abs(-2.5), 2.5);
  EXPECT_EQ(abs(2.5), 2.5);
  EXPECT_EQ(abs(-kInf), kInf);
  EXPECT_TRUE(std::signbit(abs(-0.0))) << "negative zero is not below zero";
  EXPECT_TRUE(std::isnan(abs(kNaN)));
}

// The root fed through the 4 KiB buffer equals the digest of the forms fed
// line by line, across buffer boundaries and for forms longer than the buffer.
TEST(RootDigest, BufferedEqualsLineByLine) {
  const std::size_t idSizes[] = {0, 1, 100, 600, 650, 700, 4000, 10000};
  std::vector<payoutLine> lines;
  for (int i = 0; i < 300; ++i) {
    payoutLine l;
    l.ProviderID = std::string(idSizes[static_cast<std::size_t>(i) % std::size(idSizes)],
                               "a<\xe2\x80\xa8\x80"[i % 5]);
    l.PowZORV = i * 0.001;
    l.AiZORV = -0.0;
    l.TotalZORV = i % 7 == 0 ? NAN : i * 1e-7;  // some lines without a form
    lines.push_back(l);
  }
  platform::Sha256 reference;
  for (const payoutLine& l : lines) {
    std::string form;
    if (appendLineForm(form, l))
      reference.update(form);
  }
  EXPECT_EQ(computeRoot(lines), toHex(reference.finish()));
}

}  // namespace
}  // namespace zorvik::test
