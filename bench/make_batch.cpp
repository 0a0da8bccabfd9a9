// Writes a generated payout batch file for measuring zorvik-batch: the lines
// of the benchmarks (bench_lines.h), with the right root, one payout per line
// as a producer would write them.
//
//   make_batch [--long-totals] [--escaped-ids] [--forms FORMS] LINES FILE
//
//   --long-totals   totals as a double sums them (mostly 16 or 17 digits)
//   --escaped-ids   each '-' of a provider ID written as \u002d
//   --forms FORMS   also writes the lines' forms, one after the other, to
//                   FORMS: the bytes the root hashes, for timing SHA-256 alone
//                   over them (openssl dgst -sha256 FORMS)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_lines.h"
#include "workload/payout.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: make_batch [--long-totals] [--escaped-ids] [--forms FORMS] LINES FILE\n");
  return 2;
}

bool writeAll(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

}  // namespace

int main(int argc, char** argv) {
  bool longTotals = false;
  bool escapedIDs = false;
  const char* formsPath = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (std::strcmp(argv[i], "--long-totals") == 0) {
      longTotals = true;
    } else if (std::strcmp(argv[i], "--escaped-ids") == 0) {
      escapedIDs = true;
    } else if (std::strcmp(argv[i], "--forms") == 0 && i + 1 < argc) {
      formsPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (argc - i != 2)
    return usage();
  const auto n = static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10));
  const char* path = argv[i + 1];
  const auto lines = zorvik::bench::makeLines(n, longTotals);
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  std::string text =
      "{\"epoch\": 1, \"root\": \"" + zorvik::workload::computeRoot(lines) + "\", \"payouts\": [\n";
  bool ok = true;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    text += "  ";
    zorvik::bench::appendFileLine(text, lines[k], escapedIDs);
    text += k + 1 < lines.size() ? ",\n" : "\n";
    if (text.size() > (1 << 20)) {
      ok = ok && writeAll(out, text);
      text.clear();
    }
  }
  text += "]}\n";
  ok = ok && writeAll(out, text);
  ok = std::fclose(out) == 0 && ok;
  if (ok && formsPath != nullptr) {
    std::FILE* forms = std::fopen(formsPath, "wb");
    if (forms == nullptr) {
      std::perror(formsPath);
      return 1;
    }
    text.clear();
    for (const auto& line : lines) {
      (void)zorvik::workload::appendLineForm(text, line);
      if (text.size() > (1 << 20)) {
        ok = ok && writeAll(forms, text);
        text.clear();
      }
    }
    ok = ok && writeAll(forms, text);
    ok = std::fclose(forms) == 0 && ok;
  }
  return ok ? 0 : 1;
}
