// The ordered pipeline under the verification of a long batch: pieces of
// work go to a few worker threads, which write their lines' forms into a
// bounded set of slots, and the thread that owns the pipeline takes the
// finished slots strictly in the order they were handed out, so that the
// digest sees the forms first to last as on one thread.
//
// Waits are a mutex and two condition variables (not atomic waits, which
// MinGW's runtime does not make safe). Nothing here waits on anything but the
// work itself, so a piece of work in flight is the longest any wait lasts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace zorvik::workload {

// The most threads one batch keeps at work, the caller's included.
inline constexpr unsigned kMaxThreads = 8;

// How the verification of one batch may be spread over threads.
struct ParallelOptions {
  // The most threads at work, the caller's included: 0 takes one per
  // processor the process may run on, at most kMaxThreads; 1 keeps all the
  // work on the caller's thread.
  unsigned Threads = 0;
  // Raised: a batch file read in parallel stops reading at once and fails
  // with canceledError().
  std::stop_token Stop;
  // Work is spread only past this many bytes of a file's payouts, or lines
  // of a batch in memory: starting threads costs more than a short batch
  // takes on one thread.
  std::size_t FileFrom = std::size_t{1} << 20;
  std::size_t LinesFrom = 16384;
  // The size of one piece of work: bytes of a file, lines in memory. With
  // kMaxThreads threads the slots hold some 2.5 MB of a file at 128 KiB.
  std::size_t ChunkBytes = std::size_t{128} << 10;
  std::size_t ChunkLines = 2048;
};

// The threads that `requested` (ParallelOptions::Threads) comes to here.
[[nodiscard]] unsigned threadsFor(unsigned requested);

// Worker threads over a ring of `slots` jobs: the owner fills the vacant
// slot and submits it, a worker runs `work` on it, and the owner takes the
// jobs back oldest first. Every member is for the owner's thread alone; the
// destructor ends the workers (jobs submitted and not yet taken are dropped)
// and joins them.
template <typename Job>
class OrderedWorkers {
 public:
  static constexpr unsigned kHelpBelow = 2;

  OrderedWorkers(unsigned workers, std::size_t slots, std::function<void(Job&)> work)
      : jobs_(slots), done_(slots, false), work_(std::move(work)), helps_(workers < kHelpBelow) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
      threads_.emplace_back([this] { serve(); });
  }
  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;
  ~OrderedWorkers() {
    {
      const std::lock_guard lock(mu_);
      closing_ = true;
    }
    workReady_.notify_all();
    for (std::thread& t : threads_)
      t.join();
  }

  // The slot to fill next, or nullptr while every slot is in flight.
  [[nodiscard]] Job* vacant() {
    return submitted_ - retired_ < jobs_.size() ? &jobs_[submitted_ % jobs_.size()] : nullptr;
  }
  // Hands the slot vacant() gave to the workers.
  void submit() {
    {
      const std::lock_guard lock(mu_);
      done_[submitted_ % jobs_.size()] = false;
      ++submitted_;
    }
    workReady_.notify_one();
  }
  // The oldest job in flight once its work is done; nullptr when none is in
  // flight. While it is not done, with fewer than kHelpBelow workers, this
  // thread does the work of jobs that no worker has taken yet rather than
  // wait idle: a lone worker has more to do per job than the owner, but with
  // more of them the owner's own share (the digest) is what sets the pace,
  // and a job it took would hold that up.
  [[nodiscard]] Job* oldest() {
    if (retired_ == submitted_)
      return nullptr;
    const std::size_t at = retired_ % jobs_.size();
    std::unique_lock lock(mu_);
    while (!done_[at]) {
      if (helps_ && taken_ < submitted_) {
        runOne(lock);
        continue;
      }
      jobDone_.wait(lock);
    }
    return &jobs_[at];
  }
  // Frees the slot oldest() gave.
  void retire() { ++retired_; }
  [[nodiscard]] std::size_t inFlight() const {
    return static_cast<std::size_t>(submitted_ - retired_);
  }
  // The job `back` places after the oldest in flight (0: the oldest), whose
  // work may still run: for reading what the owner put in it.
  [[nodiscard]] const Job& inFlightJob(std::size_t back) const {
    return jobs_[(retired_ + back) % jobs_.size()];
  }
  // Waits for every job in flight and frees its slot.
  void discardAll() {
    while (oldest() != nullptr)
      retire();
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      workReady_.wait(lock, [&] { return closing_ || taken_ < submitted_; });
      if (closing_)
        return;
      runOne(lock);
    }
  }

  // Takes the next job that no one has taken and does its work, without the
  // lock, which `lock` holds before and after.
  void runOne(std::unique_lock<std::mutex>& lock) {
    const std::size_t at = taken_++ % jobs_.size();
    lock.unlock();
    work_(jobs_[at]);
    lock.lock();
    done_[at] = true;
    jobDone_.notify_one();
  }

  std::vector<Job> jobs_;
  std::vector<bool> done_;  // per slot; under mu_
  std::function<void(Job&)> work_;
  const bool helps_;
  std::uint64_t retired_ = 0;  // the owner's alone
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable workReady_;
  std::condition_variable jobDone_;
  // State below is protected by mu_ (submitted_ is written by the owner
  // alone, which also reads it without the lock).
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  bool closing_ = false;
};

}  // namespace zorvik::workload
