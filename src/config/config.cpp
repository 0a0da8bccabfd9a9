#include "config/config.h"

#include "base/log.h"
#include "base/quote.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace zorvik::config {
namespace {

constexpr std::string_view kProviderRequired =
    "provider ID required: pass --id=<id> or set ZORVIK_PROVIDER_ID";

}  // namespace

std::string envOr(std::string_view name, std::string_view fallback) {
  if (auto value = platform::getEnv(name); value && !value->empty())
    return *value;
  return std::string(fallback);
}

std::string defaultStateDir() {
  return platform::joinPath({envOr("LOCALAPPDATA", ""), "Zorvik"});
}

std::vector<OptionSpec> optionSpecs() {
  return {
      {"id", "provider ID issued at " + std::string(kSignupURL), envOr("ZORVIK_PROVIDER_ID", "")},
      {"dispatcher", "dispatcher base URL", envOr("ZORVIK_DISPATCHER", kDefaultDispatcherURL)},
      {"ollama", "local Ollama base URL", envOr("ZORVIK_OLLAMA", kDefaultOllamaURL)},
      {"wallet", "Solana wallet address for USDC + $ZORV payouts", envOr("ZORVIK_WALLET", "")},
      {"state", "state directory", defaultStateDir()},
  };
}

Result<Config> Load(std::string_view version, int argc, const char* const* argv) {
  const std::vector<OptionSpec> options = optionSpecs();
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");

  const ParseOutcome parsed = parseOptions(options, args);
  switch (parsed.Kind) {
    case ParseOutcome::OutcomeKind::Help:
      platform::writeStderr(usageText(program, options));
      platform::exitNow(0);
    case ParseOutcome::OutcomeKind::Error:
      platform::writeStderr(parsed.Message + "\n" + usageText(program, options));
      platform::exitNow(2);
    case ParseOutcome::OutcomeKind::Parsed:
      break;
  }

  // A given value replaces the starting value: option over environment over
  // built-in default.
  const auto value = [&](std::string_view name) {
    if (auto it = parsed.Values.find(name); it != parsed.Values.end())
      return it->second;
    for (const OptionSpec& o : options) {
      if (o.Name == name)
        return o.Default;
    }
    return std::string();
  };
  Config cfg;
  cfg.Version = std::string(version);
  cfg.ProviderID = value("id");
  cfg.DispatcherURL = value("dispatcher");
  cfg.OllamaURL = value("ollama");
  cfg.WalletAddress = value("wallet");
  cfg.StateDir = value("state");

  if (cfg.ProviderID.empty())
    return fail(std::string(kProviderRequired));
  if (const std::string source = envOr("ZORVIK_BATCH_SOURCE", ""); source == "dispatcher") {
    cfg.BatchSource = BatchSourceKind::Dispatcher;
  } else if (!source.empty()) {
    return fail("ZORVIK_BATCH_SOURCE=" + quote(source) +
                " is not a batch source: set it to \"dispatcher\" to take batches from the "
                "dispatcher, or leave it unset or empty for none");
  }
  if (const std::string fresh = envOr("ZORVIK_NEW_SIGNING_RECORD", ""); fresh == "1") {
    cfg.NewSigningRecord = true;
  } else if (!fresh.empty()) {
    return fail("ZORVIK_NEW_SIGNING_RECORD=" + quote(fresh) +
                " is not understood: set it to \"1\" to enter a validator key that has never "
                "signed into the signing record, or leave it unset or empty");
  }
  if (auto made = platform::mkdirAll(cfg.StateDir, 0755); !made) {
    return fail(Error::wrap("state dir", made.error()));
  }
  return cfg;
}

}  // namespace zorvik::config
