// The daemon's settings: command-line options, then environment variables,
// then built-in defaults. There is no configuration file.
//
//   option      field          environment variable   built-in default
//   id          ProviderID     ZORVIK_PROVIDER_ID     (none; required)
//   dispatcher  DispatcherURL  ZORVIK_DISPATCHER      kDefaultDispatcherURL
//   ollama      OllamaURL      ZORVIK_OLLAMA          kDefaultOllamaURL
//   wallet      WalletAddress  ZORVIK_WALLET          (empty)
//   state       StateDir       -                      defaultStateDir()
//
// An environment variable set to the empty text counts as not set. Values are
// used as given: nothing is trimmed, normalised or validated.
//
// Two more settings come only from the environment:
//
//   ZORVIK_BATCH_SOURCE  BatchSource  unset or empty: BatchSourceKind::None
//                                     (the validator's built-in source, which
//                                     never has a batch); "dispatcher": the
//                                     dispatcher's batch endpoint. Any other
//                                     value is an error of Load.
//   ZORVIK_NEW_SIGNING_RECORD  NewSigningRecord  "1": a validator key made
//                                     earlier that the signing record does not
//                                     know is entered as one that never signed
//                                     (batches/dispatcher_source.h); unset or
//                                     empty: it is not. Any other value is an
//                                     error of Load.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/options.h"

namespace zorvik::config {

// The pool operator's HTTPS API endpoint; request paths, which begin with a
// slash, are appended to it as they are.
inline constexpr std::string_view kDefaultDispatcherURL = "https://api.zorvik.network";
// Where providers sign up and get their provider ID.
inline constexpr std::string_view kSignupURL = "https://zorvik.network/signup";
inline constexpr std::string_view kDefaultOllamaURL = "http://127.0.0.1:11434";

// Where the validator's payout batches come from.
enum class BatchSourceKind { None, Dispatcher };

// The settings record. Made once at start-up and never changed afterwards, so
// any thread may read it without a lock.
struct Config {
  std::string ProviderID;     // issued by the pool operator; never empty after Load
  std::string DispatcherURL;  // base URL of the dispatcher; request paths are appended as is
  std::string OllamaURL;      // base URL of a local Ollama server
  std::string WalletAddress;  // Solana wallet for payouts; may be empty
  std::string StateDir;       // exists as a directory after Load
  std::string Version;        // the daemon's version, as passed to Load
  BatchSourceKind BatchSource = BatchSourceKind::None;  // from ZORVIK_BATCH_SOURCE
  bool NewSigningRecord = false;                        // from ZORVIK_NEW_SIGNING_RECORD
};

// Reads the environment and the command line (`argv[1]` to `argv[argc-1]`,
// `argv[0]` being the program's name), fills a Config, and creates StateDir
// with its missing parents (mode 0755; an existing directory is left as it
// is). Call once, from the program's thread (platform/entry.h), before the
// node starts a thread of its own.
//
// A wrong command line writes its message and the usage text to standard
// error and ends the process with status 2; a request for help writes the
// usage text alone and ends it with status 0. Returns an error when no
// provider ID is given or ZORVIK_BATCH_SOURCE holds an unknown value (then
// nothing is created) and "state dir: <cause>"
// when the state directory cannot be created. Writes no log line.
[[nodiscard]] Result<Config> Load(std::string_view version, int argc, const char* const* argv);

// The options in the order they are defined (id, dispatcher, ollama, wallet,
// state), each with its starting value taken from the environment now.
[[nodiscard]] std::vector<OptionSpec> optionSpecs();

// $LOCALAPPDATA joined with "Zorvik" by the platform's path rules; "Zorvik",
// relative to the working directory, when LOCALAPPDATA is not set.
[[nodiscard]] std::string defaultStateDir();

// The value of environment variable `name` when it is set and not empty,
// else `fallback`.
[[nodiscard]] std::string envOr(std::string_view name, std::string_view fallback);

}  // namespace zorvik::config
