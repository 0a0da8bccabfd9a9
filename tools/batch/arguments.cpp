/*
 * Walks the arguments once from left to right, sorting them into the one file, the help flag and
 * the values of accepted options, and returns an error at the first argument that does not fit.
 */
#include "tools/batch/arguments.h"

#include <utility>

namespace zorvik::batchtool {

Result<Arguments> parseArguments(std::span<const std::string> args,
                                 std::span<const Option> accepted) {
  Arguments out;
  bool positionalOnly = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (positionalOnly || a == "-" || a.empty() || a[0] != '-') {
      if (out.File)
        return fail("one FILE only, but " + a + " follows " + *out.File);
      out.File = a;
      continue;
    }
    if (a == "--") {
      positionalOnly = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out.Help = true;
      continue;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Splits at the first '=' only: --key=a=b gives the value a=b, and --key= gives an empty
    // value.
    if (const std::size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    const Option* option = nullptr;
    for (const Option& o : accepted) {
      if (o.Name == name)
        option = &o;
    }
    if (option == nullptr)
      return fail("unknown option " + name);
    if (!value) {
      if (i + 1 >= args.size())
        return fail(name + " needs a value");
      // Taken whatever it looks like, so in "--key --help" the value is --help.
      value = args[++i];
    }
    std::optional<std::string>& slot = out.*option->Value;
    if (slot)
      return fail(name + " is given twice");
    slot = std::move(*value);
  }
  return out;
}

}  // namespace zorvik::batchtool
