// The start-up stages of the daemon that main runs in order, as functions.
// On the program's thread only (platform/entry.h).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "config/config.h"
#include "version.h"
#include "zorvd-validator/key_store.h"

namespace zorvik::cmd {

// Stage 1: the configuration. Ends the process on a wrong command line
// (status 2), on a request for help (status 0), and after logging
// "config: <error>" on any other failure (status 1).
[[nodiscard]] config::Config loadConfigOrExit(int argc, const char* const* argv);

// Stage 3: lowercase hex of key bytes 32 to 63, the public half as stored.
[[nodiscard]] std::string publicKeyHex(const ValidatorKey& key);

// Stage 4: the three opening log lines, their values in one column. A
// password in the dispatcher URL is shown as "***" (http/url.h).
[[nodiscard]] std::array<std::string, 3> openingLines(const config::Config& cfg,
                                                      std::string_view publicKey);
void logOpeningLines(const config::Config& cfg, std::string_view publicKey);

// Stage 11: the banner, as the six pieces written to standard output in order.
[[nodiscard]] std::array<std::string, 6> bannerPieces(const config::Config& cfg,
                                                      std::string_view publicKey);
void printBanner(const config::Config& cfg, std::string_view publicKey);

}  // namespace zorvik::cmd
