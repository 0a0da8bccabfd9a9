#include "zorvd-validator/startup.h"

#include <span>

#include "base/hex.h"
#include "base/log.h"
#include "http/url.h"
#include "platform/console.h"
#include "platform/entry.h"
#include "platform/path.h"
#include "platform/process.h"

namespace zorvik::cmd {

config::Config loadConfigOrExit(int argc, const char* const* argv) {
  auto cfg = config::Load(kVersion, argc, argv);
  // This failure is logged before the service log file is set, since that path needs StateDir from
  // the very configuration that failed to load.
  if (!cfg)
    platform::logFatal("config: " + cfg.error().message());
  // A Windows service has no console: its log lines go to the state directory.
  platform::setServiceLogFile(platform::joinPath({cfg->StateDir, "zorvd-validator.log"}));
  return std::move(*cfg);
}

std::string publicKeyHex(const ValidatorKey& key) {
  // The 32 bytes after the seed become 64 hex digits.
  return toHex(std::span<const std::uint8_t>(key).subspan(32));
}

std::array<std::string, 3> openingLines(const config::Config& cfg, std::string_view publicKey) {
  return {
      "validator public key: " + std::string(publicKey),
      // A password in the URL is not for the log (the status file hides it too).
      "dispatcher:           " + http::redactedURL(cfg.DispatcherURL),
      "wallet:               " + cfg.WalletAddress,
  };
}

void logOpeningLines(const config::Config& cfg, std::string_view publicKey) {
  for (const std::string& line : openingLines(cfg, publicKey))
    logLine(line);
}

std::array<std::string, 6> bannerPieces(const config::Config& cfg, std::string_view publicKey) {
  // Each piece carries its own line breaks; the fourth ends in two, which leaves a blank line
  // before the closing text.
  return {
      "\n  Zorvik Validator Node v" + cfg.Version + "\n",
      "  Provider ID : " + cfg.ProviderID + "\n",
      "  Wallet      : " + cfg.WalletAddress + "\n",
      "  Validator key: " + std::string(publicKey) + "\n\n",
      "  Verifying epoch payout batches and earning USDC yield from network fees.\n",
      "  No minimum required \u2014 just keep this running and you earn your share.\n\n",
  };
}

void printBanner(const config::Config& cfg, std::string_view publicKey) {
  for (const std::string& piece : bannerPieces(cfg, publicKey))
    platform::writeStdout(piece);
}

}  // namespace zorvik::cmd
