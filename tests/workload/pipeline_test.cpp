// The ordered pipeline under the verification of long batches, against the
// general one-thread reader: the same verdict, error text and place, line
// count and header for every input, wherever the chunks are cut, wherever
// the source fails, and an end at once on the stop token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/batch_gen.h"
#include "support/batch_paths.h"
#include "support/test_env.h"
#include "workload/batch_verifier.h"
#include "workload/pipeline.h"

namespace zorvik::test {
namespace {

using workload::BatchHeader;
using workload::BatchVerifier;
using workload::ParallelOptions;
using workload::payoutLine;

// A long valid batch: plain lines, with now and then an ID that holds the
// file's own structure ("}," fools the cut between chunks), escapes and
// amounts that are not their own form.
std::string longBatch(std::size_t lines) {
  static constexpr std::string_view kIDs[] = {"\"prov-1\"", "\"a}, {\\\"b\"", "\"x\\u003cy\"",
                                              "\"}, {\"",   "\"\xc3\xa9\"",   "\"p},\""};
  static constexpr std::string_view kAmounts[][3] = {{"12.5", "0.25", "12.75"},
                                                     {"1.0", "2", "3.00"},
                                                     {"1e-7", "0", "1e-7"},
                                                     {"0.1", "0.2", "0.30000000000000004"}};
  std::string text = R"({"epoch": 3, "root": "-", "payouts": [)";
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string_view id = i % 53 == 7 ? kIDs[1 + (i / 53) % 5] : kIDs[0];
    const auto& a = kAmounts[i % 17 == 0 ? 1 + (i / 17) % 3 : 0];
    text += i == 0 ? "\n  " : ",\n  ";
    text += R"({"provider_id": )" + std::string(id) + R"(, "pow_zorv": )" + std::string(a[0]) +
            R"(, "ai_zorv": )" + std::string(a[1]) + R"(, "total_zorv": )" + std::string(a[2]) +
            "}";
  }
  return text + "\n]}\n";
}

::testing::AssertionResult sameAsGeneral(std::string_view text, const ParallelOptions& parallel,
                                         std::size_t piece = SIZE_MAX) {
  const BatchOutcome general = readGeneral(text);
  const BatchOutcome fast = readVerifier(text, parallel, general.LineRoot, piece);
  if (fast == general)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "threads " << parallel.Threads << ", chunks of " << parallel.ChunkBytes
         << "\n general:  " << general.text() << "\n pipeline: " << fast.text();
}

TEST(Pipeline, GeneratedAndMutatedBatches) {
  // 4,000 generated batches of up to 40 payouts and two mutants of each, cut
  // into chunks of 24 to 400 bytes.
  BatchGen gen(2929);
  int failures = 0;
  for (int i = 0; i < 4000 && failures < 5; ++i) {
    std::size_t arrayAt = 0;
    std::string text = gen.batch(40, arrayAt);
    const ParallelOptions parallel = pipelineOn(2 + i % 3, 24 + static_cast<std::size_t>(i % 377));
    for (int m = 0; m < 3; ++m) {
      const auto same = sameAsGeneral(text, parallel, 1 + static_cast<std::size_t>(i % 97));
      if (!same) {
        ADD_FAILURE() << same.message() << "\n input: " << text;
        ++failures;
      }
      text = gen.mutate(text);
    }
  }
}

TEST(Pipeline, LongBatchWithAFaultAnywhere) {
  const std::string valid = longBatch(3000);
  EXPECT_TRUE(sameAsGeneral(valid, pipelineOn(4, 1000)));
  EXPECT_TRUE(sameAsGeneral(valid, pipelineOn(8, 64 << 10)));
  EXPECT_TRUE(sameAsGeneral(valid, pipelineOn(2, 333), 4096));
  // Each fault at places spread over the batch: the first chunk, a chunk's
  // cut, the last line.
  const struct {
    std::string_view name;
    std::string_view from;
    std::string_view to;
  } faults[] = {
      {"a number that is not one", "\"pow_zorv\": 12.5,", "\"pow_zorv\": 12.5.1,"},
      {"a key given twice", "\"ai_zorv\": 0.25,", "\"ai_zorv\": 0.25, \"ai_zorv\": 1,"},
      {"a trailing comma", "}", "},"},
      {"a raw control character", "\"prov-1\"", "\"prov\x01-1\""},
      {"a negative payout", "\"pow_zorv\": 12.5,", "\"pow_zorv\": -12.5,"},
      {"a wrong total", "\"total_zorv\": 12.75", "\"total_zorv\": 12.76"},
      {"a number too large", "\"ai_zorv\": 0.25", "\"ai_zorv\": 1e999"},
  };
  for (const auto& f : faults) {
    for (const std::size_t at :
         {std::size_t{200}, valid.size() / 3, valid.size() / 2 + 17, valid.size() - 200}) {
      std::string text = valid;
      const std::size_t place = text.find(f.from, at);
      ASSERT_NE(place, std::string::npos) << f.name;
      text.replace(place, f.from.size(), f.to);
      EXPECT_TRUE(sameAsGeneral(text, pipelineOn(3, 1500))) << f.name << " at " << place;
      EXPECT_TRUE(sameAsGeneral(text, pipelineOn(2, 200), 777)) << f.name << " at " << place;
    }
  }
}

// A source that hands out `text` and then fails, or, with a header to watch,
// fails once the reader has the epoch and the root (as the node's source
// withdraws a batch it has already signed).
class FailingSource : public ByteSource {
 public:
  FailingSource(std::string_view text, std::size_t failAt, const BatchHeader* watch = nullptr)
      : text_(text), failAt_(failAt), watch_(watch) {}
  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override {
    if (watch_ != nullptr && watch_->Epoch && watch_->Root)
      return fail("withdrawn after " + std::to_string(at_) + " bytes");
    if (at_ >= failAt_)
      return fail("the transfer broke");
    const std::size_t n = std::min({size, failAt_ - at_, std::size_t{1000}});
    std::memcpy(buf, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t failAt_;
  const BatchHeader* watch_;
  std::size_t at_ = 0;
};

BatchOutcome readFailing(std::string_view text, std::size_t failAt, bool watch,
                         const ParallelOptions* parallel) {
  BatchOutcome o;
  BatchHeader header;
  FailingSource source(text, failAt, watch ? &header : nullptr);
  BatchVerifier verifier(parallel != nullptr ? *parallel : oneThread());
  const Result<void> read =
      parallel != nullptr
          ? workload::readBatchFile(source, "f", verifier, header)
          : workload::readBatchFile(
                source, "f", [&](const payoutLine& line) { verifier.add(line); }, header);
  o.ReadError = read ? "" : read.error().message();
  o.Epoch = header.Epoch;
  o.Root = header.Root;
  o.Lines = header.Lines;
  o.Verdict = verdictText(verifier, "-");
  return o;
}

TEST(Pipeline, SourceFailsAnywhere) {
  const std::string text = longBatch(2000);
  for (std::size_t failAt = 10; failAt < text.size(); failAt += text.size() / 37) {
    const BatchOutcome general = readFailing(text, failAt, false, nullptr);
    for (const ParallelOptions& p : {pipelineOn(2, 700), pipelineOn(5, 4096)}) {
      const BatchOutcome fast = readFailing(text, failAt, false, &p);
      EXPECT_EQ(fast, general) << "fails at " << failAt << "\n general:  " << general.text()
                               << "\n pipeline: " << fast.text();
    }
  }
  const BatchOutcome general = readFailing(text, text.size(), true, nullptr);
  const ParallelOptions p = pipelineOn(3, 900);
  const BatchOutcome fast = readFailing(text, text.size(), true, &p);
  EXPECT_EQ(fast, general) << "\n general:  " << general.text() << "\n pipeline: " << fast.text();
  EXPECT_NE(general.ReadError.find("withdrawn"), std::string::npos) << general.ReadError;
}

// A source that raises the stop after handing out `stopAt` bytes.
class StoppingSource : public ByteSource {
 public:
  StoppingSource(std::string_view text, std::size_t stopAt, std::stop_source& stop)
      : text_(text), stopAt_(stopAt), stop_(stop) {}
  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override {
    if (at_ >= stopAt_)
      stop_.request_stop();
    const std::size_t n = std::min(size, text_.size() - at_);
    std::memcpy(buf, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t stopAt_;
  std::stop_source& stop_;
  std::size_t at_ = 0;
};

TEST(Pipeline, EndsOnTheStopToken) {
  const std::string text = longBatch(5000);
  std::stop_source stop;
  StoppingSource source(text, text.size() / 4, stop);
  ParallelOptions p = pipelineOn(4, 2048);
  p.Stop = stop.get_token();
  BatchVerifier verifier(p);
  BatchHeader header;
  const Result<void> read = workload::readBatchFile(source, "f", verifier, header);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), canceledError().message());
  EXPECT_LT(header.Lines, 5000);
  EXPECT_GT(header.Lines, 0);
}

// Bytes in memory from a source that says it reads on `own` threads of its
// own, noting each thread that reads it.
class SourceWithThreads : public ByteSource {
 public:
  SourceWithThreads(std::string_view text, unsigned own) : text_(text, 512), own_(own) {}
  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override {
    {
      const std::lock_guard lock(mu_);
      readers_.insert(std::this_thread::get_id());
    }
    return text_.read(buf, size);
  }
  [[nodiscard]] unsigned threadsOfItsOwn() const override { return own_; }
  [[nodiscard]] std::size_t readers() const { return readers_.size(); }

 private:
  TextSource text_;
  unsigned own_;
  std::mutex mu_;
  std::set<std::thread::id> readers_;
};

TEST(Pipeline, ASourceWithThreadsOfItsOwnTakesTheirPlaces) {
  // The reader keeps as many threads fewer as the source has, one at least,
  // whatever the source claims, and reads the same.
  const std::string text = longBatch(4000);
  const BatchOutcome general = readGeneral(text);
  const struct {
    unsigned threads;
    unsigned own;
    std::size_t mostReaders;  // the caller, and the workers that fill
  } cases[] = {{8, 1, 7}, {8, 3, 5}, {4, 1, 3}, {3, 2, 1}, {2, 5, 1}, {8, 100, 1}};
  for (const auto& c : cases) {
    SourceWithThreads source(text, c.own);
    const BatchOutcome fast = readVerifier(source, pipelineOn(c.threads, 1024), general.LineRoot);
    EXPECT_EQ(fast, general) << c.threads << " threads, " << c.own << " of the source's own";
    EXPECT_LE(source.readers(), c.mostReaders)
        << c.threads << " threads, " << c.own << " of the source's own";
  }
}

TEST(Pipeline, LinesInMemory) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<payoutLine> lines;
  for (int i = 0; i < 5000; ++i)
    lines.push_back({"p" + std::to_string(i), i * 0.5, 0.25, i * 0.5 + 0.25});
  const auto verdict = [](std::span<const payoutLine> ls, const ParallelOptions& p,
                          std::string_view root) {
    BatchVerifier v(p);
    if (p.Threads == 1) {
      for (const payoutLine& l : ls)
        v.add(l);
    } else {
      v.add(ls);
    }
    return verdictText(v, root);
  };
  ParallelOptions parallel;
  parallel.Threads = 4;
  parallel.LinesFrom = 0;
  parallel.ChunkLines = 7;
  const ParallelOptions one = oneThread();
  const std::string root = workload::computeRoot(lines);
  const auto check = [&](const std::vector<payoutLine>& ls, const std::string& name) {
    for (const std::string_view r : {std::string_view(root), std::string_view("-")}) {
      EXPECT_EQ(verdict(ls, parallel, r), verdict(ls, one, r)) << name;
    }
    const std::string own = workload::computeRoot(ls);
    EXPECT_EQ(verdict(ls, parallel, own), verdict(ls, one, own)) << name;
  };
  check(lines, "valid");
  EXPECT_EQ(verdict(lines, parallel, root), "ok");
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{6}, std::size_t{7}, std::size_t{2500}, std::size_t{4999}}) {
    std::vector<payoutLine> bad = lines;
    bad[at].AiZORV = -1;
    bad[std::min<std::size_t>(at + 3, 4999)].TotalZORV = 1e9;
    bad[std::min<std::size_t>(at + 1, 4999)].PowZORV = kNaN;
    bad[std::min<std::size_t>(at + 2, 4999)].TotalZORV = kInf;
    check(bad, "faults from line " + std::to_string(at));
  }
}

#ifdef ZORVIK_TESTDATA_DIR
TEST(Pipeline, EveryVector) {
  for (const auto& entry : std::filesystem::directory_iterator(ZORVIK_TESTDATA_DIR)) {
    if (entry.path().extension() != ".json")
      continue;
    const std::string text = fileText(entry.path().string());
    for (const std::size_t chunk : {std::size_t{16}, std::size_t{64}, std::size_t{4096}})
      EXPECT_TRUE(sameAsGeneral(text, pipelineOn(3, chunk))) << entry.path();
  }
}
#endif

TEST(Pipeline, WorkersFillInTurnAndReturnInOrder) {
  // Each fill takes the next number from a counter that only one fill at a
  // time may touch; the owner must get the numbers back in order, each
  // worked, and after stop() no fill may begin until start().
  struct Job {
    int Number = 0;
    int Worked = 0;
  };
  for (const unsigned workers : {1u, 2u, 7u}) {
    for (const std::size_t slots : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
      constexpr int kJobs = 600;
      int next = 0;
      std::atomic<int> filling{0};
      std::atomic<bool> overlapped{false};
      const auto fill = [&](Job& job) {
        if (filling.fetch_add(1) != 0)
          overlapped = true;
        job.Number = next++;
        filling.fetch_sub(1);
        return next < kJobs;
      };
      const auto work = [](Job& job) { job.Worked = job.Number * 3; };
      workload::OrderedWorkers<Job> ring(workers, slots, fill, work);
      int expected = 0;
      // Two stops on the way: the jobs in flight are taken back, then filling
      // goes on where it stopped.
      for (const int stopAt : {kJobs / 3, 2 * kJobs / 3, kJobs}) {
        ring.start();
        while (expected < stopAt) {
          const Job* job = ring.oldest();
          ASSERT_NE(job, nullptr) << workers << " workers, " << slots << " slots";
          ASSERT_EQ(job->Number, expected);
          ASSERT_EQ(job->Worked, 3 * expected);
          ring.retire();
          ++expected;
        }
        ring.stop();
        const int filled = next;
        EXPECT_LE(static_cast<std::size_t>(filled - expected), slots);
        EXPECT_EQ(ring.inFlight(), static_cast<std::size_t>(filled - expected));
        while (const Job* job = ring.oldest()) {
          ASSERT_EQ(job->Number, expected);
          ring.retire();
          ++expected;
        }
        EXPECT_EQ(next, filled) << "a fill began after stop()";
      }
      EXPECT_EQ(expected, kJobs);
      EXPECT_FALSE(overlapped);
    }
  }
}

TEST(Pipeline, ThreadsAreBounded) {
  EXPECT_EQ(workload::threadsFor(1), 1u);
  EXPECT_EQ(workload::threadsFor(3), 3u);
  EXPECT_EQ(workload::threadsFor(64), workload::kMaxThreads);
  EXPECT_GE(workload::threadsFor(0), 1u);
  EXPECT_LE(workload::threadsFor(0), workload::kMaxThreads);
}

}  // namespace
}  // namespace zorvik::test
