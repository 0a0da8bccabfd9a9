// Fuzzes the fast ways of reading a batch file into a verifier
// (workload/line_lanes.h) against the general reader, byte for byte.
//
// Input: one byte that picks the size of the pieces the source hands out,
// one that picks the pipeline's chunk size, then the file. Checked for every
// input: reading it into a verifier on one thread, and over the pipeline
// with two workers, gives the general way's error text and place, header,
// line count and verdict (which holds the root); and the lane's forms over
// the payouts are the general way's forms of the same lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/batch_paths.h"
#include "workload/line_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::size_t piece = 1 + data[0] % 67;
  const std::size_t chunk = 8 + data[1] * 4u;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  using zorvik::test::BatchOutcome;
  const BatchOutcome general = zorvik::test::readGeneral(text);
  const BatchOutcome one =
      zorvik::test::readVerifier(text, zorvik::test::oneThread(), general.LineRoot, piece);
  FUZZ_CHECK(one == general, general.text() + " | " + one.text());
  const BatchOutcome pipeline =
      zorvik::test::readVerifier(text, zorvik::test::pipelineOn(3, chunk), general.LineRoot, piece);
  FUZZ_CHECK(pipeline == general, general.text() + " | " + pipeline.text());

  // The lane straight over what follows the first '[': whatever it takes is
  // what the general way made of the same lines, when the payouts start there.
  const std::size_t open = text.find('[');
  if (open == std::string_view::npos || text.find("\"payouts\"") > open)
    return 0;
  zorvik::workload::ByteBuffer forms;
  std::string fault;
  const auto scan = zorvik::workload::scanLines(text.substr(open + 1), forms, fault);
  const auto lines = static_cast<std::size_t>(scan.Lines);
  if (lines <= general.FormEnds.size()) {
    const std::string_view want =
        std::string_view(general.Forms).substr(0, lines == 0 ? 0 : general.FormEnds[lines - 1]);
    FUZZ_CHECK(forms.view() == want, std::string(text));
  }
  return 0;
}
