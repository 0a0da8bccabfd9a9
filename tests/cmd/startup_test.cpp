#include "zorvd-validator/startup.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace zorvik::cmd;

config::Config sampleConfig() {
  config::Config cfg;
  cfg.ProviderID = "prov-1";
  cfg.DispatcherURL = "https://d.example";
  cfg.WalletAddress = "";
  cfg.Version = "0.1.0";
  return cfg;
}

TEST(Startup, PublicKeyIsTheStoredSecondHalf) {
  ValidatorKey key{};
  // The cast keeps the low eight bits: byte 32 is 224 (0xe0), byte 33 is 231 (0xe7), and byte 37
  // wraps from 259 to 3.
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i * 7);
  // Bytes 32..63: 0xe0, 0xe7, ... as stored, never derived from the seed.
  std::string want;
  for (std::size_t i = 32; i < 64; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    want += kDigits[key[i] >> 4];
    want += kDigits[key[i] & 15];
  }
  EXPECT_EQ(publicKeyHex(key), want);
  EXPECT_EQ(want.substr(0, 4), "e0e7");
  EXPECT_EQ(publicKeyHex(key).size(), 64u);
}

TEST(Startup, OpeningLinesShareOneColumn) {
  const auto lines = openingLines(sampleConfig(), "ab12");
  EXPECT_EQ(lines[0], "validator public key: ab12");
  EXPECT_EQ(lines[1], "dispatcher:           https://d.example");
  EXPECT_EQ(lines[2], "wallet:               ");
  // No value contains a space, so the last space ends the padding. It stands at index 21, also for
  // the empty wallet.
  for (const std::string& l : lines)
    EXPECT_EQ(l.find_last_of(' ') + 1, 22u) << l;
}

// The log shows the dispatcher URL as the status file does: a password in it
// as "***", everything else as configured.
TEST(Startup, OpeningLineHidesAPasswordInTheDispatcherURL) {
  struct Row {
    const char* url;
    const char* shown;
  };
  const Row rows[] = {
      {"https://user:s3cret@d.example/pool", "https://user:***@d.example/pool"},
      {"http://:pw@127.0.0.1:8080", "http://:***@127.0.0.1:8080"},
      {"https://user@d.example", "https://***@d.example"},
      {"https://d.example/?token=visible", "https://d.example/?token=visible"},
  };
  for (const Row& row : rows) {
    config::Config cfg = sampleConfig();
    cfg.DispatcherURL = row.url;
    const auto lines = openingLines(cfg, "ab12");
    EXPECT_EQ(lines[1], std::string("dispatcher:           ") + row.shown) << row.url;
    EXPECT_EQ(lines[1].find("s3cret"), std::string::npos);
  }
}

TEST(Startup, BannerPieces) {
  config::Config cfg = sampleConfig();
  cfg.WalletAddress = "So1ana";
  const auto pieces = bannerPieces(cfg, "ab12");
  EXPECT_EQ(pieces[0], "\n  Zorvik Validator Node v0.1.0\n");
  EXPECT_EQ(pieces[1], "  Provider ID : prov-1\n");
  EXPECT_EQ(pieces[2], "  Wallet      : So1ana\n");
  EXPECT_EQ(pieces[3], "  Validator key: ab12\n\n");
  EXPECT_EQ(pieces[4],
            "  Verifying epoch payout batches and earning USDC yield from network fees.\n");
  EXPECT_EQ(
      pieces[5],
      "  No minimum required \xe2\x80\x94 just keep this running and you earn your share.\n\n");
}

}  // namespace
}  // namespace zorvik::test
