// Cost of the batch root and of verification, against their two bounding
// costs: writing the line forms alone and hashing the same bytes alone.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_BENCH=ON
//   ninja -C build-bench root_bench
//   build-bench/bench/root_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Counters (rates use the CPU time of the benchmark's thread, the wall-clock
// time for the runs marked real_time): per_line (time per payout line), line_bytes
// (line-form bytes per second, M = 10^6), bytes_per_line, and peak_heap_B
// (the most heap, C++ and OpenSSL together, held at once during one call
// beyond what was held before it; it must not grow with the number of lines).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include "base/hex.h"
#include "bench_lines.h"
#include "platform/sha256.h"
#include "workload/batch_file.h"
#include "workload/payout.h"
#include "workload/validator.h"

// ---- heap accounting ---------------------------------------------------------
// Every C++ allocation and every OpenSSL allocation carries a 16-byte header
// with its size, so that the bytes held at any moment and their peak are known.
namespace heap {

std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void* take(std::size_t n) {
  void* base = std::malloc(n + 16);
  if (base == nullptr)
    return nullptr;
  *static_cast<std::size_t*>(base) = n;
  const long long now = live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long p = peak.load();
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
  return static_cast<char*>(base) + 16;
}

void give(void* p) {
  if (p == nullptr)
    return;
  void* base = static_cast<char*>(p) - 16;
  live.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(base)));
  std::free(base);
}

void* resize(void* p, std::size_t n) {
  if (p == nullptr)
    return take(n);
  void* fresh = take(n);
  if (fresh == nullptr)
    return nullptr;
  const std::size_t old = *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  std::copy_n(static_cast<const char*>(p), std::min(old, n), static_cast<char*>(fresh));
  give(p);
  return fresh;
}

// Peak bytes held during `fn` beyond those held when it began.
template <typename Fn>
long long peakDuring(Fn&& fn) {
  const long long before = live.load();
  peak.store(before);
  fn();
  return peak.load() - before;
}

void* osslMalloc(std::size_t n, const char*, int) {
  return take(n);
}
void* osslRealloc(void* p, std::size_t n, const char*, int) {
  return resize(p, n);
}
void osslFree(void* p, const char*, int) {
  give(p);
}

}  // namespace heap

void* operator new(std::size_t n) {
  if (void* p = heap::take(n))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = heap::take(n))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  heap::give(p);
}
void operator delete[](void* p) noexcept {
  heap::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
  heap::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  heap::give(p);
}

namespace {

using zorvik::platform::Sha256;
using zorvik::workload::payoutBatch;
using zorvik::workload::payoutLine;

// The lines of each size, made once and shared by every benchmark.
struct Corpus {
  std::vector<payoutLine> Lines;
  payoutBatch Batch;              // the same lines with their root
  std::string Forms;              // every line form back to back
  std::vector<std::size_t> Ends;  // end offset of each form in `Forms`
};

const Corpus& corpus(std::size_t n) {
  static std::array<std::pair<std::size_t, Corpus*>, 8> made{};
  for (auto& [size, c] : made) {
    if (c != nullptr && size == n)
      return *c;
  }
  auto* c = new Corpus();  // kept for the whole run
  c->Lines = zorvik::bench::makeLines(n);
  c->Batch.Epoch = 1;
  c->Batch.Payouts = c->Lines;
  c->Batch.Root = zorvik::workload::computeRoot(c->Lines);
  c->Ends.reserve(n);
  for (const payoutLine& l : c->Lines) {
    (void)zorvik::workload::appendLineForm(c->Forms, l);
    c->Ends.push_back(c->Forms.size());
  }
  for (auto& slot : made) {
    if (slot.second == nullptr) {
      slot = {n, c};
      break;
    }
  }
  return *c;
}

void setCounters(benchmark::State& state, const Corpus& c) {
  const auto n = static_cast<double>(c.Lines.size());
  const auto bytes = static_cast<double>(c.Forms.size());
  // Shown as e.g. "per_line=213.7ns" and "line_bytes=435.3M/s" (10^6 bytes).
  state.counters["per_line"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["line_bytes"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes_per_line"] = bytes / n;
}

void BM_ComputeRoot(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string root = zorvik::workload::computeRoot(c.Lines);
    benchmark::DoNotOptimize(root);
  }
  setCounters(state, c);
  state.counters["peak_heap_B"] =
      static_cast<double>(heap::peakDuring([&] { (void)zorvik::workload::computeRoot(c.Lines); }));
}

void BM_VerifyBatch(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 64> key{};
  const zorvik::workload::ZorvValidator v("wallet", key, "https://dispatcher.invalid");
  if (!v.verifyBatch(c.Batch)) {
    state.SkipWithError("the generated batch does not verify");
    return;
  }
  for (auto _ : state) {
    auto ok = v.verifyBatch(c.Batch);
    benchmark::DoNotOptimize(ok);
  }
  setCounters(state, c);
  state.counters["peak_heap_B"] =
      static_cast<double>(heap::peakDuring([&] { (void)v.verifyBatch(c.Batch); }));
}

// Bound 1: producing the forms, with no hashing.
void BM_LineFormsOnly(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  std::string form;
  form.reserve(256);
  for (auto _ : state) {
    for (const payoutLine& l : c.Lines) {
      form.clear();
      benchmark::DoNotOptimize(zorvik::workload::appendLineForm(form, l));
      benchmark::DoNotOptimize(form.data());
      benchmark::ClobberMemory();
    }
  }
  setCounters(state, c);
}

// Bound 2: hashing the same bytes, one update per line as the root does.
void BM_Sha256PerLine(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  Sha256 h;
  for (auto _ : state) {
    std::size_t begin = 0;
    for (std::size_t end : c.Ends) {
      h.update(std::string_view(c.Forms).substr(begin, end - begin));
      begin = end;
    }
    auto d = h.finish();
    benchmark::DoNotOptimize(d);
  }
  setCounters(state, c);
}

// For reference: the same bytes in one update (the hash's raw speed).
void BM_Sha256OneUpdate(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  Sha256 h;
  for (auto _ : state) {
    h.update(c.Forms);
    auto d = h.finish();
    benchmark::DoNotOptimize(d);
  }
  setCounters(state, c);
}

// The batch file of the same lines as a producer writes it (one payout per
// line, with spaces), read from memory and verified as `zorvik-batch verify`
// does: the reader's cost on top of verifyBatch, without the file system.
void BM_ReadAndVerifyFile(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  static std::string text;  // the largest file, rebuilt per size
  text = "{\"epoch\": 1, \"root\": \"" + c.Batch.Root + "\", \"payouts\": [\n";
  for (std::size_t i = 0; i < c.Lines.size(); ++i) {
    text += i == 0 ? "  " : ",\n  ";
    zorvik::bench::appendFileLine(text, c.Lines[i]);
  }
  text += "\n]}\n";
  const auto verify = [&] {
    zorvik::TextSource source(text);
    zorvik::workload::BatchVerifier v;
    auto header = zorvik::workload::readBatchFile(source, "bench", v);
    return header && v.finish(*header->Root).has_value();
  };
  if (!verify()) {
    state.SkipWithError("the generated batch file does not verify");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(verify());
  setCounters(state, c);
  state.counters["file_bytes_per_line"] =
      static_cast<double>(text.size()) / static_cast<double>(c.Lines.size());
  state.counters["peak_heap_B"] = static_cast<double>(heap::peakDuring([&] { (void)verify(); }));
}

// Experiment: a two-stage verification. This thread writes the forms (and
// checks the lines) into a ring of 4 KiB buffers; a second thread feeds the
// digest from them. On two cores it can approach the larger of the two costs
// instead of their sum. Measured in wall-clock time (two threads work).
bool verifyTwoStage(const payoutBatch& batch) {
  constexpr std::size_t kSlots = 8;
  constexpr std::uint64_t kDone = std::uint64_t{1} << 63;
  std::array<std::string, kSlots> ring;
  for (std::string& b : ring)
    b.reserve(zorvik::workload::RootDigest::kBufferSize);
  std::atomic<std::uint64_t> produced{0};  // buffers filled; kDone set with the last
  std::atomic<std::uint64_t> consumed{0};  // buffers hashed
  Sha256 digest;
  std::thread hasher([&] {
    std::uint64_t c = 0;
    for (;;) {
      const std::uint64_t p = produced.load(std::memory_order_acquire);
      const std::uint64_t n = p & ~kDone;
      if (c < n) {
        digest.update(ring[c % kSlots]);
        consumed.store(++c, std::memory_order_release);
        consumed.notify_one();
        continue;
      }
      if (p & kDone)
        return;
      produced.wait(p, std::memory_order_acquire);
    }
  });
  std::uint64_t p = 0;
  std::string* cur = &ring[0];
  cur->clear();
  bool ok = true;
  const auto publish = [&](std::uint64_t flag) {
    produced.store(++p | flag, std::memory_order_release);
    produced.notify_one();
  };
  for (const payoutLine& l : batch.Payouts) {
    if (cur->size() + zorvik::workload::maxLineFormSize(l.ProviderID.size()) >
        zorvik::workload::RootDigest::kBufferSize) {
      publish(0);
      for (std::uint64_t done = consumed.load(std::memory_order_acquire); p - done >= kSlots;
           done = consumed.load(std::memory_order_acquire)) {
        consumed.wait(done, std::memory_order_acquire);
      }
      cur = &ring[p % kSlots];
      cur->clear();
    }
    (void)zorvik::workload::appendLineForm(*cur, l);
    if (l.PowZORV < 0 || l.AiZORV < 0 ||
        zorvik::workload::abs(l.PowZORV + l.AiZORV - l.TotalZORV) > 1e-9)
      ok = false;
  }
  publish(kDone);
  hasher.join();
  return ok && zorvik::toHex(digest.finish()) == batch.Root;
}

void BM_VerifyTwoStage(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  if (!verifyTwoStage(c.Batch)) {
    state.SkipWithError("the two-stage verification disagrees");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(verifyTwoStage(c.Batch));
  setCounters(state, c);
}

#define LINE_COUNTS Arg(100)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ComputeRoot)->LINE_COUNTS;
BENCHMARK(BM_VerifyBatch)->LINE_COUNTS;
// Past its threshold verification spreads over the processors: wall-clock
// time says what a caller waits.
BENCHMARK(BM_VerifyBatch)->LINE_COUNTS->UseRealTime();
BENCHMARK(BM_LineFormsOnly)->LINE_COUNTS;
BENCHMARK(BM_Sha256PerLine)->LINE_COUNTS;
BENCHMARK(BM_Sha256OneUpdate)->LINE_COUNTS;
BENCHMARK(BM_ReadAndVerifyFile)->LINE_COUNTS;
BENCHMARK(BM_ReadAndVerifyFile)->LINE_COUNTS->UseRealTime();
BENCHMARK(BM_VerifyTwoStage)->LINE_COUNTS->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, so that its heap use is counted too.
  if (CRYPTO_set_mem_functions(heap::osslMalloc, heap::osslRealloc, heap::osslFree) != 1) {
    std::fprintf(stderr,
                 "root_bench: OpenSSL allocated before main; its heap use is not counted\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
