// zorvik-batch: the payout-batch toolkit, for batch producers and auditors.
// Computes the root and the line forms of a batch file, verifies it, signs
// its root and checks signatures, all with the validator node's own code
// (workload/payout.h, workload/validator.h, keystore/key_file.h), so that a
// producer's bytes and the node's agree by construction. The batch file is
// read as a stream (workload/batch_file.h): memory stays flat whatever the
// number of payouts.
//
// Standard output carries each command's result; error texts go to standard
// error as one line "zorvik-batch: <what>". Every message shows the control
// characters of provider IDs, paths and options escaped (display.h); only the
// output of "forms" is written as it is, byte for byte.
//
// Exit status: 0 success; 1 a check that failed, a file that cannot be read
// or is not a batch, an unusable key; 2 a wrong command line.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/batch/arguments.h"

namespace zorvik::batchtool {

// One command of the tool. The table of them (commands()) is all that the
// tool's help text, the dispatch by name and the check of each command's
// options are made from, so a command is added or changed in one place and a
// name that is not in it can only be refused.
struct Command {
  std::string_view Name;
  // Its line in the tool's help text, beside the synopsis (the first line of
  // Usage after "usage: zorvik-batch ").
  std::string_view Summary;
  // Its own help text, beginning "usage: zorvik-batch NAME".
  std::string_view Usage;
  // The options it takes besides -h/--help; any other is refused.
  std::span<const Option> Options;
  // Runs it on the arguments after its name and returns the exit status.
  int (*Run)(const Command& self, std::span<const std::string> args);
};

// The commands, in the order of the help text.
[[nodiscard]] std::span<const Command> commands();

// Runs the tool with the arguments after the program name; returns the exit
// status. Writes to standard output and standard error.
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace zorvik::batchtool
