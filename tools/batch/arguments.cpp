/*
 * Walks the words once from index `from`, filling an Arguments and stopping at the first error. An
 * option's name is checked before its value is looked for, and values are kept as text for the
 * commands to decode.
 */
#include "tools/batch/arguments.h"

#include <utility>

namespace zorvik::batchtool {

// Parses "FILE", "--opt VALUE", "--opt=VALUE", "-h"/"--help" and "--" (all
// after it is positional). Options other than those in `allowed` are errors.
Result<Arguments> parseArguments(const std::vector<std::string>& args, std::size_t from,
                                 const std::vector<std::string_view>& allowed) {
  Arguments out;
  bool positionalOnly = false;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (positionalOnly || a == "-" || a.empty() || a[0] != '-') {
      if (out.file)
        return fail("one FILE only, but " + a + " follows " + *out.file);
      out.file = a;
      continue;
    }
    if (a == "--") {
      positionalOnly = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    std::string name = a;
    std::optional<std::string> value;
    if (const std::size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    bool known = false;
    for (std::string_view opt : allowed)
      known = known || name == opt;
    if (!known)
      return fail("unknown option " + name);
    if (!value) {
      if (i + 1 >= args.size())
        return fail(name + " needs a value");
      // Takes the next word as it is, even one that starts with a dash, and moves `i` past it.
      value = args[++i];
    }
    // Names other than the two tested land in `signature`, so a new allowed option needs its own
    // branch here.
    std::optional<std::string>& slot = name == "--key"          ? out.key
                                       : name == "--public-key" ? out.publicKey
                                                                : out.signature;
    if (slot)
      return fail(name + " is given twice");
    slot = std::move(*value);
  }
  return out;
}

}  // namespace zorvik::batchtool
