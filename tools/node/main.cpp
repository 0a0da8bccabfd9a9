// zorvik-node: see commands.h.
#include <string>
#include <vector>

#include "platform/entry.h"
#include "tools/node/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = zorvik::platform::commandLineArgs(argc, argv);
  // Drops the program name, so that run() finds the command's first word at index 0.
  args.erase(args.begin());
  return zorvik::nodetool::run(args);
}
