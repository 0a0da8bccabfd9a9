// The command line of zorvik-dispatcher.
//
//   --listen HOST:PORT   (default 127.0.0.1:8787; port 0 lets the system pick)
//   --heartbeat-sec N    (default 60; 1 to 86400)
//   --batches DIR        (none: the batch endpoint answers 204 to every node)
//   --db FILE            (none: everything is kept in memory only; store.h)
//   --pace SECONDS       (none: a 204 to a fetch carries no Retry-After; 1 to 3600)
//   -h, --help
//
// The forms are the node's (config/options.h): one or two dashes, a value
// after "=" ("--listen=127.0.0.1:0") or as the next argument; an option given
// twice keeps its last value. Arguments that are not options are an error.
// An IPv6 host is written in brackets, "[::1]:8787". Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::localdispatcher {

struct Options {
  std::string Host = "127.0.0.1";  // without brackets, also for IPv6
  int Port = 8787;                 // 0 = any free port
  std::int64_t HeartbeatSec = 60;
  // The directory whose batch files are handed out (batches.h); empty when
  // none was given. Whether it exists is checked when the program starts.
  std::string BatchesDir;
  // The database that keeps providers and attestations across restarts
  // (store.h); empty: memory only.
  std::string DBPath;
  // The Retry-After, in seconds, of a 204 to a fetch; 0: none.
  std::int64_t PaceSec = 0;
};

struct ParsedCommandLine {
  enum class ActionKind { Run, Help, Error };
  ActionKind Action = ActionKind::Run;
  localdispatcher::Options Options;  // Run
  std::string Error;                 // Error: what was wrong, one line, without the program name
};

// Reads the arguments after the program name.
[[nodiscard]] ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The help text, ending with a line end.
[[nodiscard]] std::string usageText();

// "http://HOST:PORT", with an IPv6 host in brackets.
[[nodiscard]] std::string baseURL(std::string_view host, int port);

}  // namespace zorvik::localdispatcher
