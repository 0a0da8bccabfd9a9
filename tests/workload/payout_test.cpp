// The byte form of a payout line, the batch root, verification and signing.
#include "workload/payout.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/hex.h"
#include "platform/sha256.h"
#include "workload/validator.h"

namespace zorvik::test {
namespace {

using namespace zorvik::workload;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kEmptyRoot =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The two worked example lines and their forms.
const payoutLine kProv7{"prov-7", 12.5, 0.25, 12.75};
const payoutLine kNode2{"node<2>", 1e-7, 0, 1e-7};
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

payoutBatch batchOf(std::vector<payoutLine> lines, std::int64_t epoch = 1) {
  payoutBatch b;
  b.Epoch = epoch;
  b.Root = computeRoot(lines);
  b.Payouts = std::move(lines);
  return b;
}

std::array<std::uint8_t, 64> keyFromSeed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  EXPECT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
  return sk;
}

ZorvValidator validatorWith(const std::array<std::uint8_t, 64>& key) {
  return ZorvValidator("wallet", key, "http://127.0.0.1:1");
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

// Each amount goes through the number rules; the row's value is put in every
// amount position so that a field mixed up with another shows.
TEST(LineForm, Numbers) {
  struct Row {
    double value;
    const char* want;
  };
  const Row rows[] = {
      {12.75, "12.75"},
      {100, "100"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // The two bounds of plain notation, from both sides.
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {std::nextafter(1e-6, 1.0), "0.0000010000000000000002"},
      {-1e-6, "-0.000001"},
      {-std::nextafter(1e-6, 0.0), "-9.999999999999997e-7"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {std::nextafter(1e21, kInf), "1.0000000000000001e+21"},
      {-1e21, "-1e+21"},
      {-std::nextafter(1e21, 0.0), "-999999999999999900000"},
  };
  for (const Row& r : rows) {
    const payoutLine line{"p", r.value, r.value, r.value};
    const std::string want = std::string(R"({"provider_id":"p","pow_zorv":)") + r.want +
                             R"(,"ai_zorv":)" + r.want + R"(,"total_zorv":)" + r.want + "}";
    EXPECT_EQ(formOf(line), want) << r.want;
  }
}

// The number form against an oracle built the plain way: the shortest
// round-trip digits from the standard library, placed by the notation rule.
// Mostly amounts with few decimals and their immediate neighbours, which is
// where the writer takes its fast path, plus arbitrary bit patterns.
std::string oracleNumber(double v) {
  std::string out = std::signbit(v) ? "-" : "";
  v = std::fabs(v);
  if (v == 0)
    return out + "0";
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string s(sci, res.ptr);
  const auto e = s.find('e');
  std::string digits = s.substr(0, e);
  if (digits.size() > 1)
    digits.erase(1, 1);  // the point
  const int exp = std::stoi(s.substr(e + 1));
  if (v >= 1e-6 && v < 1e21) {
    if (exp < 0)
      return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    const auto intDigits = static_cast<std::size_t>(exp + 1);
    if (digits.size() <= intDigits)
      return out + digits + std::string(intDigits - digits.size(), '0');
    return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1)
    out += "." + digits.substr(1);
  return out + (exp < 0 ? "e-" : "e+") + std::to_string(exp < 0 ? -exp : exp);
}

TEST(LineForm, NumbersAgreeWithShortestDigitsOracle) {
  std::mt19937_64 rng(12345);
  std::vector<double> values;
  for (int i = 0; i < 40000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    const auto m = static_cast<double>(rng() % static_cast<std::uint64_t>(std::pow(10.0, digits)));
    const double v = m / std::pow(10.0, static_cast<double>(rng() % 23));
    values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, kInf), -v});
    const double a = static_cast<double>(rng() % 100000) / 1e3;
    const double b = static_cast<double>(rng() % 100000) / 1e4;
    values.insert(values.end(), {a + b, a * b, a - b});
    std::uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any))
      values.push_back(any);
  }
  for (double v : values) {
    std::string got;
    ASSERT_TRUE(appendLineForm(got, payoutLine{"", v, 0, 0}));
    const std::string want =
        R"({"provider_id":"","pow_zorv":)" + oracleNumber(v) + R"(,"ai_zorv":0,"total_zorv":0})";
    ASSERT_EQ(got, want) << std::hexfloat << v;
    // And it reads back as the same value.
    constexpr std::size_t kAt = std::string_view(R"({"provider_id":"","pow_zorv":)").size();
    const std::string number = got.substr(kAt, got.find(',', kAt) - kAt);
    ASSERT_EQ(std::strtod(number.c_str(), nullptr), v) << number;
  }
}

TEST(LineForm, ProviderIDs) {
  struct Row {
    std::string id;
    const char* want;  // the JSON string as it stands in the form
  };
  const Row rows[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {std::string("\x00\x1f\x7f\n\t", 5), "\"\\u0000\\u001f\x7f\\n\\t\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself stays
      {"Z\xc3\xbcrich-\xe2\x82\xac-\xf0\x9f\x98\x80",
       "\"Z\xc3\xbcrich-\xe2\x82\xac-\xf0\x9f\x98\x80\""},
      {"\x80", R"("\ufffd")"},                                // stray continuation byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xff", R"("\ufffd")"},
  };
  for (const Row& r : rows) {
    const std::string want =
        std::string(R"({"provider_id":)") + r.want + R"(,"pow_zorv":1,"ai_zorv":2,"total_zorv":3})";
    EXPECT_EQ(formOf(payoutLine{r.id, 1, 2, 3}), want) << r.want;
  }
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

// ---- verification ----------------------------------------------------------

std::string fixed6(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

TEST(Verify, Outcomes) {
  const auto v = validatorWith(keyFromSeed(1));
  const std::string lowerRoot = computeRoot(std::vector{kProv7, kNode2});
  std::string upperRoot = lowerRoot;
  for (char& c : upperRoot)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upperRoot, lowerRoot);

  const payoutLine negative{"neg", -1, 0, -1};
  const std::string negativeRoot = computeRoot(std::vector{negative});

  struct Row {
    const char* name;
    payoutBatch batch;
    std::string want;  // empty: verifies
  };
  auto withRoot = [](std::vector<payoutLine> lines, std::string root) {
    payoutBatch b = batchOf(std::move(lines));
    b.Root = std::move(root);
    return b;
  };
  const Row rows[] = {
      {"worked lines", batchOf({kProv7, kNode2}), ""},
      {"empty batch", withRoot({}, kEmptyRoot), ""},
      {"capital hex root", withRoot({kProv7, kNode2}, upperRoot),
       "root mismatch: got " + lowerRoot + " want " + upperRoot},
      {"root with a trailing blank", withRoot({kProv7, kNode2}, lowerRoot + " "),
       "root mismatch: got " + lowerRoot + " want " + lowerRoot + " "},
      {"empty root", withRoot({}, ""), std::string("root mismatch: got ") + kEmptyRoot + " want "},
      {"root checked before the lines", withRoot({negative}, kEmptyRoot),
       "root mismatch: got " + negativeRoot + " want " + kEmptyRoot},
      {"negative pow", batchOf({payoutLine{"p1", -1, 2, 1}}), "negative payout for p1"},
      {"negative ai before wrong total", batchOf({payoutLine{"p2", 1, -0.5, 7}}),
       "negative payout for p2"},
      {"line 1 total before line 2 negative",
       batchOf({payoutLine{"first", 1, 2, 4}, payoutLine{"second", -1, 0, -1}}),
       "total mismatch for first: 4.000000 != 3.000000"},
      {"negative zero is not negative", batchOf({payoutLine{"nz", -0.0, -0.0, 0}}), ""},
      {"difference of exactly 1e-9 passes", batchOf({payoutLine{"tol", 0, 0, 1e-9}}), ""},
      {"difference of 2e-9 fails", batchOf({payoutLine{"tol2", 0, 0, 2e-9}}),
       "total mismatch for tol2: 0.000000 != 0.000000"},
      {"sum rounding within tolerance", batchOf({payoutLine{"r", 0.1, 0.2, 0.3}}), ""},
      {"NaN total passes", batchOf({payoutLine{"nan", 1, 2, kNaN}}), ""},
      {"NaN component passes", batchOf({payoutLine{"nan2", kNaN, 2, 3}}), ""},
      {"infinite total against finite sum", batchOf({payoutLine{"inf", 1, 2, kInf}}),
       "total mismatch for inf: +Inf != 3.000000"},
      {"negative infinite total", batchOf({payoutLine{"ninf", 1, 2, -kInf}}),
       "total mismatch for ninf: -Inf != 3.000000"},
      {"infinite component", batchOf({payoutLine{"icomp", kInf, 2, 5}}),
       "total mismatch for icomp: 5.000000 != +Inf"},
      {"infinite on both sides passes", batchOf({payoutLine{"both", kInf, 2, kInf}}), ""},
      {"line without a form is still checked", batchOf({kProv7, payoutLine{"nf", -1, kNaN, 0}}),
       "negative payout for nf"},
      {"negative infinite component", batchOf({payoutLine{"nic", 1, -kInf, -kInf}}),
       "negative payout for nic"},
      {"finite amounts whose sum overflows",
       batchOf({payoutLine{"big", 1.7e308, 1.7e308, 1.7e308}}),
       "total mismatch for big: " + fixed6(1.7e308) + " != +Inf"},
      {"negative total", batchOf({payoutLine{"nt", 0, 0, -0.5}}),
       "total mismatch for nt: -0.500000 != 0.000000"},
      {"id printed as given", batchOf({payoutLine{"a<b>\n", 1, 1, 1}}),
       "total mismatch for a<b>\n: 1.000000 != 2.000000"},
  };
  for (const Row& r : rows) {
    const auto got = v.verifyBatch(r.batch);
    if (r.want.empty()) {
      EXPECT_TRUE(got.has_value()) << r.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().message(), r.want) << r.name;
    }
  }
}

TEST(Verify, OverflowingLineStillHasAForm) {
  const payoutLine big{"big", 1.7e308, 1.7e308, 1.7e308};
  EXPECT_EQ(formOf(big), R"({"provider_id":"big","pow_zorv":1.7e+308,"ai_zorv":1.7e+308,)"
                         R"("total_zorv":1.7e+308})");
  EXPECT_NE(computeRoot(std::vector{big}), kEmptyRoot);
}

// ---- signing ---------------------------------------------------------------

std::array<std::uint8_t, 64> keyFromHex(std::string_view seedHex, std::string_view pkHex) {
  std::array<std::uint8_t, 64> key{};
  const std::string both = std::string(seedHex) + std::string(pkHex);
  EXPECT_EQ(
      sodium_hex2bin(key.data(), key.size(), both.data(), both.size(), nullptr, nullptr, nullptr),
      0);
  return key;
}

TEST(Sign, PlainEd25519KnownAnswers) {
  // RFC 8032, section 7.1, tests 1 and 2: the message is the Root text's bytes.
  const auto key1 = keyFromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                               "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  payoutBatch b;
  b.Root = "";
  EXPECT_EQ(validatorWith(key1).signBatch(b),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const auto key2 = keyFromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                               "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  b.Root = "\x72";
  EXPECT_EQ(validatorWith(key2).signBatch(b),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
            "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
}

TEST(Sign, SignsTheRootTextAndVerifiesWithThePublicHalf) {
  const auto key = keyFromSeed(7);
  const payoutBatch b = batchOf({kProv7, kNode2});
  const std::string sig = validatorWith(key).signBatch(b);
  ASSERT_EQ(sig.size(), 128u);
  for (char c : sig)
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << sig;

  std::array<std::uint8_t, 64> raw{};
  ASSERT_EQ(
      sodium_hex2bin(raw.data(), raw.size(), sig.data(), sig.size(), nullptr, nullptr, nullptr), 0);
  // The message is the 64 hex characters, not the 32 digest bytes.
  EXPECT_EQ(
      crypto_sign_verify_detached(raw.data(), reinterpret_cast<const unsigned char*>(b.Root.data()),
                                  b.Root.size(), key.data() + 32),
      0);
  const platform::Sha256::Digest digest = platform::Sha256::of(std::string(kProv7Form) + std::string(kNode2Form));
  EXPECT_NE(crypto_sign_verify_detached(raw.data(), digest.data(), digest.size(), key.data() + 32),
            0);
}

TEST(Sign, DeterministicPerKeyAndRoot) {
  const auto v = validatorWith(keyFromSeed(3));
  const payoutBatch a = batchOf({kProv7});
  const payoutBatch b = batchOf({kNode2});
  EXPECT_EQ(v.signBatch(a), v.signBatch(a));
  EXPECT_EQ(v.signBatch(a), validatorWith(keyFromSeed(3)).signBatch(a));
  EXPECT_NE(v.signBatch(a), v.signBatch(b));
  EXPECT_NE(v.signBatch(a), validatorWith(keyFromSeed(4)).signBatch(a));
}

TEST(Sign, UsesTheStoredPublicHalfWhenTheHalvesDoNotBelongTogether) {
  const auto keyA = keyFromSeed(1);
  const auto keyB = keyFromSeed(2);
  std::array<std::uint8_t, 64> mixed = keyA;  // seed of A, public half of B
  std::copy(keyB.begin() + 32, keyB.end(), mixed.begin() + 32);

  const payoutBatch b = batchOf({kProv7});
  const std::string sig = validatorWith(mixed).signBatch(b);

  // The same as a signature made directly with the stored 64 bytes...
  std::array<std::uint8_t, 64> direct{};
  crypto_sign_detached(direct.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(b.Root.data()), b.Root.size(),
                       mixed.data());
  EXPECT_EQ(sig, toHex(direct));
  // ...and not the signature of the matching key A, which a signer that
  // re-derived the public half from the seed would give.
  EXPECT_NE(sig, validatorWith(keyA).signBatch(b));
  // Such a signature verifies against neither public half.
  const auto* msg = reinterpret_cast<const unsigned char*>(b.Root.data());
  EXPECT_NE(crypto_sign_verify_detached(direct.data(), msg, b.Root.size(), mixed.data() + 32), 0);
  EXPECT_NE(crypto_sign_verify_detached(direct.data(), msg, b.Root.size(), keyA.data() + 32), 0);
}

}  // namespace
}  // namespace zorvik::test
