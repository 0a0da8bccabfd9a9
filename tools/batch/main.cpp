// zorvik-batch: see commands.h.
#include <string>
#include <vector>

#include "tools/batch/commands.h"

// Hands the arguments to run() and returns its exit status.
int main(int argc, char** argv) {
  return zorvik::batchtool::run(std::vector<std::string>(argv + 1, argv + argc));
}
