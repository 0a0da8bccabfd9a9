/*
 * Turns the command line into checked options, and builds the help text and the server's base URL.
 * Arguments first go through the parser shared with the node; then each option that was given is
 * checked in turn, and the first problem ends the parse with an error message. Options not given
 * keep the defaults of the Options type. Nothing here touches the file system or the network, so a
 * well-formed path or address can still fail later.
 */
#include "tools/dispatcher/options.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "config/options.h"
#include "tools/dispatcher/service.h"

namespace zorvik::localdispatcher {
namespace {

// The longest heartbeat period this dispatcher hands out (--heartbeat-sec):
// a day, far below what a node could take.
constexpr std::int64_t kMaxHandedOutHeartbeatSec = 86400;
// The longest --pace: what a node honours of a Retry-After.
constexpr std::int64_t kMaxPaceSec = 3600;

// A decimal number made of digits only, within [lo, hi].
std::optional<std::int64_t> parseBounded(std::string_view text, std::int64_t lo, std::int64_t hi) {
  // from_chars would accept a minus sign, so the digit test comes first; it also refuses "+5", "
  // 5" and "5s". Leading zeros are fine: "007" gives 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits too many for 64 bits, such as twenty nines, come back as an error code and are refused
  // like any other value out of range.
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

// "HOST:PORT" or "[V6HOST]:PORT" into `out`; an error text otherwise.
std::optional<std::string> parseListen(std::string_view text, Options& out) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8787" splits
  // into "[::1]" and "8787".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return "--listen wants HOST:PORT (for example 127.0.0.1:8787), got \"" + std::string(text) +
           "\"";
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The host is kept without brackets; baseURL() puts them back.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets the split would be a guess: "::1:8787" could be host and port or one whole
    // address.
    return "--listen: write an IPv6 address in brackets, as in [::1]:8787, got \"" +
           std::string(text) + "\"";
  }
  // Tested after the brackets are removed, so "[]:80" is caught as well as ":80".
  if (host.empty()) {
    return "--listen: the host is missing in \"" + std::string(text) +
           "\" (use 127.0.0.1 to listen on this machine only)";
  }
  const auto number = parseBounded(port, 0, 65535);
  if (!number) {
    return "--listen: the port must be a number from 0 to 65535 (0 picks a free one), got \"" +
           std::string(port) + "\"";
  }
  // `out` is written only once both parts have passed, so a refused value leaves it as it was.
  out.Host = std::string(host);
  out.Port = static_cast<int>(*number);
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  // The node's own parser, so that both programs take the same forms: one or
  // two dashes, the value after "=" or as the next argument.
  static const config::OptionSpec kOptions[] = {
      {"listen", "", ""}, {"heartbeat-sec", "", ""}, {"batches", "", ""},
      {"db", "", ""},     {"pace", "", ""},
  };
  ParsedCommandLine parsed;
  // Returns a copy of `parsed`, so that each check can end with a plain return. Options accepted
  // before the failure are still set in that copy, so a caller must look at Action before using
  // them.
  const auto error = [&parsed](std::string message) {
    parsed.Action = ParsedCommandLine::ActionKind::Error;
    parsed.Error = std::move(message);
    return parsed;
  };
  // The views point into `args`, which outlives this call.
  const std::vector<std::string_view> views(args.begin(), args.end());
  const config::ParseOutcome outcome = config::parseOptions(kOptions, views);
  switch (outcome.Kind) {
    case config::ParseOutcome::OutcomeKind::Help:
      // Help returns before any value is checked, so an invalid port beside it raises no
      // complaint.
      parsed.Action = ParsedCommandLine::ActionKind::Help;
      return parsed;
    case config::ParseOutcome::OutcomeKind::Error:
      return error(outcome.Message);
    case config::ParseOutcome::OutcomeKind::Parsed:
      break;
  }
  // Rest is the index of the first argument left over after the options; it is below the size only
  // when something remains.
  if (outcome.Rest < args.size()) {
    return error("unexpected argument \"" + args[outcome.Rest] +
                 "\": this program takes options only");
  }
  if (const auto listen = outcome.Values.find("listen"); listen != outcome.Values.end()) {
    if (auto problem = parseListen(listen->second, parsed.Options))
      return error(std::move(*problem));
  }
  if (const auto period = outcome.Values.find("heartbeat-sec"); period != outcome.Values.end()) {
    // The lower bound makes 0 an error, so the period can't be set to zero from the command line.
    const auto sec = parseBounded(period->second, 1, kMaxHandedOutHeartbeatSec);
    if (!sec) {
      return error("--heartbeat-sec must be a whole number of seconds from 1 to " +
                   std::to_string(kMaxHandedOutHeartbeatSec) + ", got \"" + period->second + "\"");
    }
    parsed.Options.HeartbeatSec = *sec;
  }
  if (const auto dir = outcome.Values.find("batches"); dir != outcome.Values.end()) {
    // An explicitly empty value, as in "--batches=", is refused and not treated as if the option
    // were absent.
    if (dir->second.empty())
      return error("--batches wants a directory, got \"\"");
    parsed.Options.BatchesDir = dir->second;
  }
  if (const auto db = outcome.Values.find("db"); db != outcome.Values.end()) {
    if (db->second.empty())
      return error("--db wants a file, got \"\"");
    parsed.Options.DBPath = db->second;
  }
  if (const auto pace = outcome.Values.find("pace"); pace != outcome.Values.end()) {
    // There is no value for "no pace": 0 is refused, and leaving the option out is the way to have
    // none.
    const auto sec = parseBounded(pace->second, 1, kMaxPaceSec);
    if (!sec) {
      return error("--pace must be a whole number of seconds from 1 to " +
                   std::to_string(kMaxPaceSec) + ", got \"" + pace->second + "\"");
    }
    parsed.Options.PaceSec = *sec;
  }
  return parsed;
}

// The pace limit is inserted from its constant, but the heartbeat range, the default address and
// the default period are written out in the text, so changing any of those means editing it here
// too.
std::string usageText() {
  std::string text =
      "Usage: zorvik-dispatcher [--listen HOST:PORT] [--heartbeat-sec N] [--batches DIR]\n"
      "                         [--db FILE] [--pace SECONDS]\n"
      "\n"
      "A local dispatcher service for running the Zorvik validator node offline.\n"
      "Without --db it keeps the registered providers and the attestations in memory\n"
      "and forgets them when it stops.\n"
      "\n"
      "Options:\n"
      "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8787);\n"
      "                       port 0 picks a free port; IPv6 as [::1]:8787\n"
      "  --heartbeat-sec N    heartbeat period handed to nodes, in seconds,\n"
      "                       1 to 86400 (default 60)\n"
      "  --batches DIR        hand out the batch files of DIR (\"*.json\", in name\n"
      "                       order): each node gets the first one it has not\n"
      "                       attested yet; without it no batch is ever pending\n"
      "  --db FILE            keep providers, worker tokens and attestations in the\n"
      "                       SQLite database FILE (made when missing), so that a\n"
      "                       restart forgets nothing\n"
      "  --pace SECONDS       answer \"nothing pending\" with \"Retry-After: SECONDS\"\n"
      "                       (1 to " +
      std::to_string(kMaxPaceSec) +
      "): the nodes fetch no sooner\n"
      "  -h, --help           show this text and exit\n"
      "\n"
      "Once listening it prints \"listening on http://HOST:PORT\" on standard output;\n"
      "one log line per request goes to standard error. SIGINT or SIGTERM stops it.\n"
      "\n"
      "Endpoints:\n";
  for (const Endpoint& e : endpoints()) {
    // Pads the method to five columns so that the paths line up. The method may have at most five
    // letters, because the padding is an unsigned subtraction.
    std::string head =
        "  " + std::string(e.Method) + std::string(5 - e.Method.size(), ' ') + std::string(e.Path);
    // Summaries start at column 34, or two spaces after a longer head. "GET" with "/v1/providers"
    // takes 2 + 5 + 13 = 20 characters and is padded to 34; a head of 40 grows to 42.
    head.resize(std::max<std::size_t>(head.size() + 2, 34), ' ');
    text += head + std::string(e.Summary) + "\n";
  }
  return text;
}

std::string baseURL(std::string_view host, int port) {
  std::string url = "http://";
  if (host.find(':') != std::string_view::npos) {
    url += '[';
    url += host;
    url += ']';
  } else {
    url += host;
  }
  url += ':';
  url += std::to_string(port);
  return url;
}

}  // namespace zorvik::localdispatcher
