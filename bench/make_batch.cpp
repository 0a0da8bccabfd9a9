// Writes a generated payout batch file for measuring zorvik-batch: the lines
// of the benchmarks (bench_lines.h), with the right root, one payout per line
// as a producer would write them.
//
//   make_batch LINES FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_lines.h"
#include "workload/payout.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_batch LINES FILE\n");
    return 2;
  }
  const auto n = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  const auto lines = zorvik::bench::makeLines(n);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::string text =
      "{\"epoch\": 1, \"root\": \"" + zorvik::workload::computeRoot(lines) + "\", \"payouts\": [\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += "  ";
    zorvik::bench::appendFileLine(text, lines[i]);
    text += i + 1 < lines.size() ? ",\n" : "\n";
    if (text.size() > (1 << 20)) {
      std::fwrite(text.data(), 1, text.size(), out);
      text.clear();
    }
  }
  text += "]}\n";
  std::fwrite(text.data(), 1, text.size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
