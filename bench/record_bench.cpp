// The signing record against the batch ledger it replaced: the cost of
// signing one epoch (reserve, then record the signature and queue its
// attestation; then the attestation accepted) and of opening the store at
// start, with 10^2, 10^4 and 10^5 epochs already in it.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_BENCH=ON
//   ninja -C build-bench record_bench
//   build-bench/bench/record_bench --benchmark_min_time=2
//
// Every commit of the record and every write of the ledger reaches the disk
// (fsync), so the figures are those of the disk under the benchmark's
// temporary directory (TMPDIR), and are taken in real time. Counters:
// epochs_per_s (signing rate).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/fs.h"
#include "record/legacy_ledger.h"
#include "record/signing_record.h"

namespace {

namespace fs = std::filesystem;
using zorvik::record::EpochEntry;
using zorvik::record::KeyEpochs;
using zorvik::record::KeyOrigin;
using zorvik::record::Ledger;
using zorvik::record::SigningRecord;

const std::string kKey(64, 'a');
const std::string kRoot(64, '1');

// An attestation of the size the node sends.
std::string attestation(std::int64_t epoch) {
  return R"({"provider_id":"bench-provider","epoch":)" + std::to_string(epoch) + R"(,"root":")" +
         kRoot + R"(","public_key":")" + kKey + R"(","signature":")" + std::string(128, 'f') +
         "\"}";
}

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = fs::path(tmp != nullptr ? tmp : "/tmp") /
            ("zorvik-record-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A record holding `epochs` signed epochs of kKey.
std::unique_ptr<SigningRecord> filledRecord(const std::string& path, std::int64_t epochs) {
  auto rec = SigningRecord::open(path);
  if (!rec)
    std::abort();
  KeyEpochs key{kKey, {}, {}};
  for (std::int64_t e = 0; e < epochs; ++e)
    key.Epochs.push_back(EpochEntry{e, kRoot, true, attestation(e)});
  if (!(*rec)->importKeys({key}, KeyOrigin::Made))
    std::abort();
  return std::move(*rec);
}

// A ledger file holding `epochs` signed epochs.
void fillLedger(const std::string& path, std::int64_t epochs) {
  std::string text = "zorvik batch ledger 1\n";
  for (std::int64_t e = 0; e < epochs; ++e)
    text += "signed " + std::to_string(e) + " " + kRoot + " " + attestation(e) + "\n";
  if (!zorvik::platform::writeFileAtomic(path, text, 0600))
    std::abort();
}

void BM_RecordSign(benchmark::State& state) {
  Scratch dir;
  auto rec = filledRecord(dir.file("r.sqlite"), state.range(0));
  std::int64_t epoch = state.range(0);
  for (auto _ : state) {
    const std::string body = attestation(epoch);
    auto standing = rec->reserve(kKey, epoch, kRoot);
    if (!standing || !rec->recordSigned(kKey, epoch, kRoot, body))
      state.SkipWithError("record");
    auto waiting = rec->waiting(kKey, 1);
    if (!waiting || waiting->empty() || !rec->sent(waiting->front().Id))
      state.SkipWithError("outbox");
    ++epoch;
  }
  state.counters["epochs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LedgerSign(benchmark::State& state) {
  Scratch dir;
  const std::string path = dir.file("batch-ledger.txt");
  fillLedger(path, state.range(0));
  Ledger ledger(path);
  if (!ledger.load())
    std::abort();
  std::int64_t epoch = state.range(0);
  for (auto _ : state) {
    if (ledger.signedEpoch(epoch) != nullptr ||
        !ledger.recordSigned(epoch, kRoot, attestation(epoch)) || !ledger.dropOldest())
      state.SkipWithError("ledger");
    ++epoch;
  }
  state.counters["epochs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RecordOpen(benchmark::State& state) {
  Scratch dir;
  const std::string path = dir.file("r.sqlite");
  filledRecord(path, state.range(0)).reset();
  for (auto _ : state) {
    auto rec = SigningRecord::open(path);
    if (!rec || !(*rec)->knowsKey(kKey) || !(*rec)->reserve(kKey, -1, kRoot))
      state.SkipWithError("open");
    benchmark::DoNotOptimize(rec);
  }
}

void BM_LedgerLoad(benchmark::State& state) {
  Scratch dir;
  const std::string path = dir.file("batch-ledger.txt");
  fillLedger(path, state.range(0));
  for (auto _ : state) {
    Ledger ledger(path);
    if (!ledger.load())
      state.SkipWithError("load");
    benchmark::DoNotOptimize(ledger.signedEpoch(-1));
  }
}

BENCHMARK(BM_RecordSign)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_LedgerSign)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_RecordOpen)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_LedgerLoad)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
