// Fuzzes the command-line option parser and the usage text.
//
// Input: pieces separated by NUL bytes. The first is the program name shown in
// the usage text, the second the default of "wallet" (as if it came from
// ZORVIK_WALLET), the rest are the arguments. The options are the daemon's.
//
// Checked for every input:
//  - the outcome equals that of a reference reading of the syntax, written
//    from the contract in config/options.h (kind, message, values);
//  - parsing is deterministic, and a parsed outcome reads back the same when
//    its values are given again as "--name=value" and as "-name value";
//  - the usage text is deterministic and has its documented form: the title
//    line, then two lines per option in lexical order, the default shown in
//    quoted form exactly when it is not empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "config/options.h"
#include "fuzz_check.h"

namespace {

using zorvik::config::OptionSpec;
using zorvik::config::ParseOutcome;
using Kind = ParseOutcome::OutcomeKind;

std::vector<OptionSpec> daemonOptions(std::string_view walletDefault) {
  return {
      {"id", "provider ID issued at https://zorvik.network/signup", ""},
      {"dispatcher", "dispatcher base URL", "https://api.zorvik.network"},
      {"ollama", "local Ollama base URL", "http://127.0.0.1:11434"},
      {"wallet", "Solana wallet address for USDC + $ZORV payouts", std::string(walletDefault)},
      {"state", "state directory", "C:\\Users\\p\\AppData\\Local\\Zorvik"},
  };
}

bool defined(const std::vector<OptionSpec>& options, std::string_view name) {
  return std::any_of(options.begin(), options.end(),
                     [&](const OptionSpec& o) { return o.Name == name; });
}

// The reference reading: what the contract says each argument means.
ParseOutcome reference(const std::vector<OptionSpec>& options,
                       const std::vector<std::string_view>& args) {
  ParseOutcome out;
  auto error = [](std::string message) {
    ParseOutcome e;
    e.Kind = Kind::Error;
    e.Message = std::move(message);
    return e;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--")
      return out;  // the end of the options, skipped
    if (arg.empty() || arg == "-" || arg.front() != '-')
      return out;  // not an option: parsing stops here
    const std::size_t dashes = arg.find_first_not_of('-');
    if (dashes == std::string_view::npos || dashes > 2 || arg[dashes] == '=')
      return error("bad flag syntax: " + std::string(arg));
    const std::string_view body = arg.substr(dashes);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    if (!defined(options, name)) {
      if (name == "h" || name == "help") {
        ParseOutcome help;
        help.Kind = Kind::Help;
        return help;
      }
      return error("flag provided but not defined: -" + std::string(name));
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];  // taken even when it begins with a dash
    } else {
      return error("flag needs an argument: -" + std::string(name));
    }
    out.Values.insert_or_assign(std::string(name), std::move(value));
  }
  return out;
}

bool sameOutcome(const ParseOutcome& a, const ParseOutcome& b) {
  return a.Kind == b.Kind && a.Message == b.Message && a.Values == b.Values;
}

std::string describe(const ParseOutcome& o) {
  std::string s = o.Kind == Kind::Parsed ? "parsed" : o.Kind == Kind::Help ? "help" : "error";
  s += " [" + o.Message + "]";
  for (const auto& [k, v] : o.Values)
    s += " " + k + "=" + v;
  return s;
}

void checkUsage(std::string_view program, const std::vector<OptionSpec>& options) {
  const std::string usage = zorvik::config::usageText(program, options);
  FUZZ_CHECK(usage == zorvik::config::usageText(program, options), usage);

  const std::string title = "Usage of " + std::string(program) + ":\n";
  FUZZ_CHECK(usage.starts_with(title), usage);
  std::vector<const OptionSpec*> sorted;
  for (const OptionSpec& o : options)
    sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->Name < b->Name; });

  // The rest: two lines per option (help texts and quoted defaults hold no
  // line end).
  std::size_t at = title.size();
  auto nextLine = [&]() {
    const std::size_t end = usage.find('\n', at);
    FUZZ_CHECK(end != std::string::npos, usage);
    std::string line = usage.substr(at, end - at);
    at = end + 1;
    return line;
  };
  for (const OptionSpec* o : sorted) {
    FUZZ_CHECK(nextLine() == "  -" + o->Name + " string", usage);
    const std::string line = nextLine();
    const std::string head = "    \t" + o->Help;
    FUZZ_CHECK(line.starts_with(head), line);
    const std::string tail = line.substr(head.size());
    if (o->Default.empty()) {
      FUZZ_CHECK(tail.empty(), line);
    } else {
      FUZZ_CHECK(tail == " (default " + zorvik::quote(o->Default) + ")", line);
    }
  }
  FUZZ_CHECK(at == usage.size(), usage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> pieces = zorvik::fuzz::splitOnNul(data, size);
  const std::string_view program = pieces[0];
  const std::string_view wallet = pieces.size() > 1 ? pieces[1] : std::string_view();
  const std::vector<std::string_view> args(
      pieces.begin() + std::min<std::ptrdiff_t>(2, pieces.size()), pieces.end());
  const std::vector<OptionSpec> options = daemonOptions(wallet);

  const ParseOutcome got = zorvik::config::parseOptions(options, args);
  const ParseOutcome want = reference(options, args);
  FUZZ_CHECK(sameOutcome(got, want), "got " + describe(got) + "\nwant " + describe(want));
  FUZZ_CHECK(sameOutcome(got, zorvik::config::parseOptions(options, args)), describe(got));

  if (got.Kind == Kind::Parsed) {
    // The values given again, in both forms, read back the same.
    std::vector<std::string> withEquals;
    std::vector<std::string> separate;
    for (const auto& [name, value] : got.Values) {
      FUZZ_CHECK(defined(options, name), name);
      withEquals.push_back("--" + name + "=" + value);
      separate.push_back("-" + name);
      separate.push_back(value);
    }
    for (const auto* again : {&withEquals, &separate}) {
      const std::vector<std::string_view> views(again->begin(), again->end());
      const ParseOutcome back = zorvik::config::parseOptions(options, views);
      FUZZ_CHECK(back.Kind == Kind::Parsed && back.Values == got.Values, describe(back));
    }
  }

  checkUsage(program, options);
  return 0;
}
