// zorvik-node: the provider's tool for the node's files. Its commands move and
// show the signing record (record/signing_record.h), which lives beside the
// validator key:
//
//   zorvik-node record show [--dir DIR]
//   zorvik-node record export FILE [--dir DIR]
//   zorvik-node record import FILE [--dir DIR]
//
// DIR is the key's folder (default: .zorvik under the home directory, where
// the node keeps validator.key). The tool takes the record's lock as the node
// does, so it refuses to run while a node uses the record.
//
// Results go to standard output, errors to standard error as one line
// "zorvik-node: <what>". Exit status: 0 success; 1 a failure (no record, a
// file that cannot be read or is refused, the record in use); 2 a wrong
// command line.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::nodetool {

// One command of the tool. The table of them (commands()) is all that the
// help text, the dispatch by name and the check of each command's arguments
// are made from.
struct Command {
  std::string_view Name;     // "record show"
  std::string_view Summary;  // its line in the tool's help text
  std::string_view Usage;    // its synopsis after "usage: zorvik-node "
  bool TakesFile = false;    // one FILE argument
  // Runs it with the key's folder and the FILE (empty when it takes none);
  // returns the exit status.
  int (*Run)(const std::string& dir, const std::string& file);
};

// The commands, in the order of the help text.
[[nodiscard]] std::span<const Command> commands();

// Runs the tool with the arguments after the program name; returns the exit
// status.
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace zorvik::nodetool
