// The command-line option parser of the daemon: text-valued options only.
//
// Syntax:
//   - an option is "-name" or "--name"; names are compared exactly, case
//     included;
//   - its value follows "=" in the same argument ("--id=abc", "--id=" gives
//     the empty value) or is the next argument ("--id abc"), which is taken
//     even when it begins with a dash;
//   - an option given more than once keeps its last value;
//   - parsing stops at the first argument that is not an option (one that does
//     not begin with a dash, or a lone "-"), and after a lone "--", which is
//     itself skipped; everything behind that point is ignored.
// Outcomes:
//   - "-h", "-help", "--h", "--help" (with or without "=value"), unless an
//     option of that name is defined: a request for help;
//   - errors, with these messages:
//       "flag provided but not defined: -NAME" (NAME as written, without its
//                                               dashes and "=value")
//       "flag needs an argument: -NAME"        (an option last, without value)
//       "bad flag syntax: ARG"                 (three or more dashes, or "="
//                                               right behind the dashes)
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::config {

// One text-valued option. `Default` is the value the option starts with; it
// is shown in the usage text when it is not empty.
struct OptionSpec {
  std::string Name;
  std::string Help;
  std::string Default;
};

struct ParseOutcome {
  enum class OutcomeKind {
    Parsed,  // `Values` holds the options given
    Help,    // show the usage text alone, exit status 0
    Error,   // show `Message`, then the usage text, exit status 2
  };
  OutcomeKind Kind = OutcomeKind::Parsed;
  // Parsed: the value given for each option named on the command line.
  std::map<std::string, std::string, std::less<>> Values;
  // Parsed: the index in `args` of the first argument left unread (behind the
  // options and a lone "--"); `args.size()` when every argument was read.
  std::size_t Rest = 0;
  // Error: the message, one line without its line end.
  std::string Message;
};

// Parses `args` (the command line without the program name) against `options`.
[[nodiscard]] ParseOutcome parseOptions(std::span<const OptionSpec> options,
                                        std::span<const std::string_view> args);

// The usage text, several lines each ending with a line end:
//   "Usage of PROGRAM:"
//   then per option, in the lexical order of the names:
//   "  -NAME string"
//   "    \tHELP" + " (default QUOTED)" when the default is not empty
// where QUOTED is the default in quoted form (base/quote.h).
[[nodiscard]] std::string usageText(std::string_view program, std::span<const OptionSpec> options);

}  // namespace zorvik::config
