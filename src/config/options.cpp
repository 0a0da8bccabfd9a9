#include "config/options.h"

#include <algorithm>
#include <vector>

#include "base/quote.h"

namespace zorvik::config {
namespace {

// The result points into the caller's span and lives only as long as that does. With duplicate
// names the first entry wins.
const OptionSpec* findOption(std::span<const OptionSpec> options, std::string_view name) {
  for (const OptionSpec& o : options) {
    if (o.Name == name)
      return &o;
  }
  return nullptr;
}

ParseOutcome errorOutcome(std::string message) {
  ParseOutcome out;
  out.Kind = ParseOutcome::OutcomeKind::Error;
  out.Message = std::move(message);
  return out;
}

}  // namespace

ParseOutcome parseOptions(std::span<const OptionSpec> options,
                          std::span<const std::string_view> args) {
  ParseOutcome outcome;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // Not an option ("abc", "", "-"): stop here.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is skipped
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return errorOutcome("bad flag syntax: " + std::string(arg));
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionSpec* option = findOption(options, name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        ParseOutcome help;
        help.Kind = ParseOutcome::OutcomeKind::Help;
        return help;
      }
      return errorOutcome("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue)
      return errorOutcome("flag needs an argument: -" + std::string(name));
    outcome.Values.insert_or_assign(option->Name, std::string(value));
  }
  outcome.Rest = i;
  return outcome;
}

std::string usageText(std::string_view program, std::span<const OptionSpec> options) {
  std::vector<const OptionSpec*> sorted;
  sorted.reserve(options.size());
  for (const OptionSpec& o : options)
    sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->Name < b->Name; });

  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const OptionSpec* o : sorted) {
    text += "  -";
    text += o->Name;
    text += " string\n    \t";
    // A help text of several lines keeps every line indented.
    for (const char c : o->Help) {
      if (c == '\n') {
        text += "\n    \t";
      } else {
        text += c;
      }
    }
    if (!o->Default.empty()) {
      text += " (default ";
      appendQuoted(text, o->Default);
      text += ')';
    }
    text += '\n';
  }
  return text;
}

}  // namespace zorvik::config
