// The fast lane of a batch file's payouts against the general reader, byte
// for byte: forms, root, verdict, error text and place, on generated and
// mutated batches and on the bounds of the number and string forms.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/batch_gen.h"
#include "support/batch_paths.h"
#include "workload/line_scan.h"

namespace zorvik::test {
namespace {

using workload::ByteBuffer;
using workload::ScanResult;

std::string shown(std::string_view text) {
  std::string s;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      s += ch;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s;
}

// Both ways on `text`, read whole and in pieces of `piece` bytes (which put
// the ends of the lexer's buffer anywhere); true when they agree.
bool sameBothWays(std::string_view text, std::size_t piece) {
  const BatchOutcome general = readGeneral(text);
  for (const std::size_t p : {SIZE_MAX, piece}) {
    const BatchOutcome fast = readVerifier(text, oneThread(), general.LineRoot, p);
    if (!(fast == general)) {
      ADD_FAILURE() << "input: " << shown(text) << "\n pieces of " << p
                    << "\n general: " << shown(general.text())
                    << "\n fast:    " << shown(fast.text());
      return false;
    }
  }
  return true;
}

// The lane over the payouts array that starts at `arrayAt`: the forms of the
// items it took are the general way's forms of those lines, and it stops at
// an item no later than where the general way found a fault.
bool sameForms(std::string_view text, std::size_t arrayAt) {
  const BatchOutcome general = readGeneral(text);
  ByteBuffer forms;
  std::string fault;
  const ScanResult scan = workload::scanLines(text.substr(arrayAt + 1), forms, fault);
  const auto lines = static_cast<std::size_t>(scan.Lines);
  const bool ok =
      lines <= general.FormEnds.size() &&
      forms.view() ==
          std::string_view(general.Forms).substr(0, lines == 0 ? 0 : general.FormEnds[lines - 1]);
  if (!ok) {
    ADD_FAILURE() << "input: " << shown(text) << "\n lane took " << scan.Lines
                  << " lines: " << shown(forms.view()) << "\n general read "
                  << general.FormEnds.size() << ": " << shown(general.Forms);
  }
  return ok;
}

TEST(LaneDifferential, GeneratedAndMutatedBatches) {
  // 25,000 batches of up to six payouts and three mutants of each.
  BatchGen gen(29);
  int failures = 0;
  for (int i = 0; i < 25000 && failures < 5; ++i) {
    std::size_t arrayAt = 0;
    const std::string text = gen.batch(6, arrayAt);
    const std::size_t piece = 1 + static_cast<std::size_t>(i % 23);
    failures += !sameBothWays(text, piece);
    failures += !sameForms(text, arrayAt);
    std::string mutant = text;
    for (int m = 0; m < 3; ++m) {
      mutant = gen.mutate(mutant);
      failures += !sameBothWays(mutant, piece);
    }
  }
}

// A batch of one payout whose `field` holds `token`, the others plain.
std::string oneLine(int field, std::string_view token) {
  std::string values[4] = {"\"p\"", "1", "2", "3"};
  values[field] = token;
  return R"({"epoch": 1, "root": "r", "payouts": [{"provider_id": )" + values[0] +
         R"(, "pow_zorv": )" + values[1] + R"(, "ai_zorv": )" + values[2] + R"(, "total_zorv": )" +
         values[3] + "}]}";
}

TEST(LaneDifferential, BoundaryNumbersAndIDs) {
  for (const std::string_view number : kBoundaryNumbers) {
    for (int field = 1; field < 4; ++field) {
      const std::string text = oneLine(field, number);
      EXPECT_TRUE(sameBothWays(text, 5)) << number;
      EXPECT_TRUE(sameForms(text, text.find('['))) << number;
    }
  }
  for (const std::string_view piece : kIDPieces) {
    const std::string text = oneLine(0, "\"x" + std::string(piece) + "y\"");
    EXPECT_TRUE(sameBothWays(text, 3)) << shown(piece);
    EXPECT_TRUE(sameForms(text, text.find('['))) << shown(piece);
  }
}

// What the form of an amount is, whichever way it was read: the table pins
// the bounds of the plain form that the lane copies.
TEST(LaneDifferential, AmountForms) {
  const struct {
    std::string_view text;
    std::string_view form;  // empty: the reader refuses it
  } cases[] = {
      {"0.000001", "0.000001"},
      {"0.0000010", "0.000001"},
      {"0.0000009", "9e-7"},
      {"1e-6", "0.000001"},
      {"100000000000000000000", "100000000000000000000"},
      {"999999999999999000000", "999999999999999000000"},
      {"1000000000000000000000", "1e+21"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012345", "123456789012345"},
      {"0.123456789012345", "0.123456789012345"},
      {"1234567890123456", "1234567890123456"},
      {"12345678901234567", "12345678901234568"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"1.0", "1"},
      {"4.9e-324", "5e-324"},
      {"2e-324", "0"},
      {"1e400", ""},
      {"01", ""},
  };
  for (const auto& c : cases) {
    const std::string text = oneLine(1, c.text);
    const BatchOutcome general = readGeneral(text);
    ByteBuffer forms;
    std::string fault;
    (void)workload::scanLines(text.substr(text.find('[') + 1), forms, fault);
    const std::string want = c.form.empty()
                                 ? std::string()
                                 : R"({"provider_id":"p","pow_zorv":)" + std::string(c.form) +
                                       R"(,"ai_zorv":2,"total_zorv":3})";
    EXPECT_EQ(general.Forms, want) << c.text;
    EXPECT_EQ(std::string(forms.view()), want) << c.text;
    EXPECT_EQ(general.ReadError.empty(), !c.form.empty()) << c.text << ": " << general.ReadError;
  }
}

// Amounts in plain notation that are not their own form: the lane reads
// their values itself and writes those of 16 or more significant digits by
// the shortest-digit search alone. The table pins the forms around the
// bounds of both (digit counts, 2^53, 1e-6, 1e21, the longest plain text
// read without the general reader).
TEST(LaneDifferential, PlainAmountsOfManyDigits) {
  const struct {
    std::string_view text;
    std::string_view form;
  } cases[] = {
      {"29076.948400000005", "29076.948400000005"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"-0.30000000000000004", "-0.30000000000000004"},
      {"1.0000000000000001", "1"},
      {"1.00000000000000000", "1"},
      {"10.500000000000000", "10.5"},
      {"10.50", "10.5"},
      {"0.1234567890123456", "0.1234567890123456"},
      {"1234567890123456.7", "1234567890123456.8"},
      {"9007199254740993.0", "9007199254740992"},
      {"9007199254740992.5", "9007199254740992"},
      {"4503599627370496.5", "4503599627370496"},
      {"99999999999999999", "100000000000000000"},
      {"123456789012345678", "123456789012345680"},
      {"0.0000010000000000000002", "0.0000010000000000000002"},
      {"0.0000009999999999999997", "9.999999999999997e-7"},
      {"0.00000099999999999999997", "0.000001"},
      {"0.000001000000000000000", "0.000001"},
      {"999999999999999900000.0", "999999999999999900000"},
      {"999999999999999999999.9", "1e+21"},
      {"0.00000000000000000000000000000001", "1e-32"},
      {"-0.0000000000000000", "-0"},
      {"0.1000000000000000055511151231257827", "0.1"},            // 36 bytes
      {"0.100000000000000005551115123125782702", "0.1"},          // 40
      {"0.1000000000000000055511151231257827021", "0.1"},         // 41: general reader
      {"0.10000000000000000555111512312578270211815834", "0.1"},  // 46
  };
  for (const auto& c : cases) {
    const std::string text = oneLine(3, c.text);
    const BatchOutcome general = readGeneral(text);
    ByteBuffer forms;
    std::string fault;
    const auto scan = workload::scanLines(text.substr(text.find('[') + 1), forms, fault);
    const std::string want =
        R"({"provider_id":"p","pow_zorv":1,"ai_zorv":2,"total_zorv":)" + std::string(c.form) + "}";
    EXPECT_EQ(general.Forms, want) << c.text;
    EXPECT_EQ(std::string(forms.view()), want) << c.text;
    EXPECT_EQ(scan.Lines, 1) << c.text;
    EXPECT_TRUE(sameBothWays(text, 5)) << c.text;
  }
}

// Where the lane stops and what it counts, from the place it began.
TEST(LaneScan, StopsAtWhatItCannotTakeWhole) {
  const std::string item = R"({"provider_id":"a","pow_zorv":1,"ai_zorv":1,"total_zorv":2})";
  const struct {
    std::string name;
    std::string text;
    std::size_t consumed;
    std::int64_t lines;
    workload::ScanEnd stop;
    json::Place end;
  } cases[] = {
      {"two items, the array's end",
       item + ",\n " + item + " ]",
       2 * item.size() + 4,
       2,
       workload::ScanEnd::AfterItem,
       {2, static_cast<std::uint64_t>(item.size() + 3)}},
      {"ends after a comma",
       item + ",  ",
       item.size() + 3,
       1,
       workload::ScanEnd::AtItem,
       {1, static_cast<std::uint64_t>(item.size() + 4)}},
      {"ends inside an item",
       item + "," + item.substr(0, 20),
       item.size() + 1,
       1,
       workload::ScanEnd::AtItem,
       {1, static_cast<std::uint64_t>(item.size() + 2)}},
      {"a bad item second",
       item + ",{\"provider_id\":1}",
       item.size() + 1,
       1,
       workload::ScanEnd::AtItem,
       {1, static_cast<std::uint64_t>(item.size() + 2)}},
      {"nothing after an item",
       item,
       item.size(),
       1,
       workload::ScanEnd::AfterItem,
       {1, static_cast<std::uint64_t>(item.size() + 1)}},
      {"no item", "]", 0, 0, workload::ScanEnd::AtItem, {1, 1}},
  };
  for (const auto& c : cases) {
    ByteBuffer forms;
    std::string fault;
    const ScanResult scan = workload::scanLines(c.text, forms, fault);
    EXPECT_EQ(scan.Consumed, c.consumed) << c.name;
    EXPECT_EQ(scan.Lines, c.lines) << c.name;
    EXPECT_EQ(scan.Stop, c.stop) << c.name;
    EXPECT_EQ(scan.End.Line, c.end.Line) << c.name;
    EXPECT_EQ(scan.End.Column, c.end.Column) << c.name;
  }
}

}  // namespace
}  // namespace zorvik::test
