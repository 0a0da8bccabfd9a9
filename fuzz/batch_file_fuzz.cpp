// Fuzzes the streamed payout-batch file reader (workload/batch_file.h).
//
// Input: one byte that picks the size of the pieces the source hands out,
// then the file. Checked for every input:
//  - the reader never crashes and never reads past its input;
//  - the outcome does not depend on where the input is split: the lines, the
//    header and the error text are the same for pieces of any size as for the
//    whole input at once;
//  - an error is one line, "f:<line>:<column>: <what>";
//  - every line read has a form (no amount is NaN or infinite);
//  - for input that is valid UTF-8, a file the reader takes is valid JSON to
//    an independent parser (nlohmann/json), which finds the same epoch, root
//    and lines, amounts equal as numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "utf8_reference.h"
#include "workload/batch_file.h"
#include "workload/payout.h"

namespace {

using zorvik::workload::BatchHeader;
using zorvik::workload::payoutLine;

struct Outcome {
  bool OK = false;
  std::string Error;
  BatchHeader Header;
  std::vector<payoutLine> Lines;
};

Outcome readAll(std::string_view text, std::size_t chunk) {
  zorvik::TextSource source(text, chunk);
  Outcome o;
  auto r = zorvik::workload::readBatchFile(source, "f",
                                           [&](const payoutLine& l) { o.Lines.push_back(l); });
  o.OK = r.has_value();
  if (r) {
    o.Header = *r;
  } else {
    o.Error = r.error().message();
  }
  return o;
}

bool sameBits(double a, double b) {
  return std::signbit(a) == std::signbit(b) && (a == b || (std::isnan(a) && std::isnan(b)));
}

bool sameLines(const std::vector<payoutLine>& a, const std::vector<payoutLine>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].ProviderID != b[i].ProviderID || !sameBits(a[i].PowZORV, b[i].PowZORV) ||
        !sameBits(a[i].AiZORV, b[i].AiZORV) || !sameBits(a[i].TotalZORV, b[i].TotalZORV))
      return false;
  }
  return true;
}

bool wellFormedError(std::string_view e) {
  if (e.find('\n') != std::string_view::npos || e.substr(0, 2) != "f:")
    return false;
  std::size_t i = 2;
  for (int part = 0; part < 2; ++part) {
    const std::size_t from = i;
    while (i < e.size() && e[i] >= '0' && e[i] <= '9')
      ++i;
    if (i == from || i >= e.size() || e[i] != ':')
      return false;
    ++i;
  }
  return e.substr(i, 1) == " " && e.size() > i + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t chunk = 1 + data[0] % 67;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = readAll(text, SIZE_MAX);
  const Outcome split = readAll(text, chunk);
  FUZZ_CHECK(whole.OK == split.OK, text);
  FUZZ_CHECK(whole.Error == split.Error, whole.Error + " | " + split.Error);
  FUZZ_CHECK(sameLines(whole.Lines, split.Lines), text);
  if (!whole.OK) {
    FUZZ_CHECK(wellFormedError(whole.Error), whole.Error);
    return 0;
  }
  FUZZ_CHECK(whole.Header.Epoch == split.Header.Epoch && whole.Header.Root == split.Header.Root,
             text);
  FUZZ_CHECK(whole.Header.Lines == static_cast<std::int64_t>(whole.Lines.size()), text);
  for (const payoutLine& l : whole.Lines) {
    std::string form;
    FUZZ_CHECK(zorvik::workload::appendLineForm(form, l), l.ProviderID);
  }

  if (!zorvik::fuzz::isValidUtf8(text))
    return 0;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!doc.is_discarded(), text);
  FUZZ_CHECK(doc.is_object() && doc.contains("payouts") && doc["payouts"].is_array(), text);
  if (whole.Header.Epoch) {
    FUZZ_CHECK(
        doc["epoch"].is_number_integer() && doc["epoch"].get<std::int64_t>() == *whole.Header.Epoch,
        text);
  }
  if (whole.Header.Root)
    FUZZ_CHECK(doc["root"].get<std::string>() == *whole.Header.Root, text);
  const nlohmann::json& payouts = doc["payouts"];
  FUZZ_CHECK(payouts.size() == whole.Lines.size(), text);
  for (std::size_t i = 0; i < whole.Lines.size(); ++i) {
    const nlohmann::json& p = payouts[i];
    const payoutLine& l = whole.Lines[i];
    FUZZ_CHECK(p.size() == 4, text);
    FUZZ_CHECK(p["provider_id"].get<std::string>() == l.ProviderID, text);
    FUZZ_CHECK(p["pow_zorv"].get<double>() == l.PowZORV, text);
    FUZZ_CHECK(p["ai_zorv"].get<double>() == l.AiZORV, text);
    FUZZ_CHECK(p["total_zorv"].get<double>() == l.TotalZORV, text);
  }
  return 0;
}
