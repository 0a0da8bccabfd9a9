// The ordered pipeline under the verification of a long batch: a few worker
// threads take the pieces of work one after the other (reading a file's
// bytes, for one) and write their lines' forms into a bounded set of slots,
// and the thread that owns the pipeline takes the finished slots strictly in
// the order they were taken, so that the digest sees the forms first to last
// as on one thread, and does little else.
//
// Waits are a mutex and two condition variables (not atomic waits, which
// MinGW's runtime does not make safe). Nothing here waits on anything but the
// work itself, so a piece of work in flight is the longest any wait lasts.
#pragma once

#include <algorithm>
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
  // kMaxThreads threads the slots hold some 3 MB of a file at 128 KiB.
  std::size_t ChunkBytes = std::size_t{128} << 10;
  std::size_t ChunkLines = 2048;
};

// The threads that `requested` (ParallelOptions::Threads) comes to here.
[[nodiscard]] unsigned threadsFor(unsigned requested);

// Worker threads over a ring of `slots` jobs. A worker readies the next
// vacant slot with `fill` (one fill at a time, in ring order, so that a fill
// may read a source that one thread reads at a time) and then runs `work` on
// the job it filled; the owner takes the jobs back oldest first. Every
// member is for the owner's thread alone; the destructor ends the workers
// (jobs in flight are dropped) and joins them.
//
// Waking a thread costs the waker about as much as the digest of a slot,
// and the owner's thread is the one that sets the pace, so it wakes few: a
// worker that has filled a slot wakes another for the next while it works
// its own, and the owner wakes one only once a quarter of the ring is vacant
// or when it would wait itself.
template <typename Job>
class OrderedWorkers {
 public:
  static constexpr unsigned kHelpBelow = 2;

  // `fill` readies a vacant job and returns false when no job follows it
  // (the job it readied is still worked and taken back).
  OrderedWorkers(unsigned workers, std::size_t slots, std::function<bool(Job&)> fill,
                 std::function<void(Job&)> work)
      : jobs_(slots),
        done_(slots, false),
        fill_(std::move(fill)),
        work_(std::move(work)),
        helps_(workers < kHelpBelow),
        wakeAt_(std::max<std::size_t>(1, slots / 4)) {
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

  // Lets the workers fill jobs, until a fill says that none follows or
  // stop(). Filling is stopped when the workers are made.
  void start() {
    const std::lock_guard lock(mu_);
    stopped_ = false;
    ended_ = false;
    if (idle_ > 0)
      workReady_.notify_one();
  }
  // Once this returns no fill is under way and none begins until start():
  // the jobs in flight and whatever the fills read from stay as they are.
  void stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    ownerWaits_ = true;
    ownerReady_.wait(lock, [&] { return !filling_; });
    ownerWaits_ = false;
  }

  // The oldest job in flight once its work is done; nullptr when none is in
  // flight and no more will be filled. While it is not done, with fewer than
  // kHelpBelow workers, this thread fills and works a job itself rather than
  // wait idle: a lone worker has more to do per job than the owner, but with
  // more of them the owner's own share (the digest) is what sets the pace,
  // and a job it took would hold that up.
  [[nodiscard]] Job* oldest() {
    std::unique_lock lock(mu_);
    for (;;) {
      const std::size_t at = retired_ % jobs_.size();
      if (retired_ < submitted_ && done_[at])
        return &jobs_[at];
      const bool fillable = canFill() && !filling_;
      if (retired_ == submitted_ && !fillable && !filling_)
        return nullptr;
      if (fillable && helps_) {
        fillAndWork(lock);
        continue;
      }
      if (fillable && idle_ > 0)
        workReady_.notify_one();
      ownerWaits_ = true;
      ownerReady_.wait(lock);
      ownerWaits_ = false;
    }
  }
  // Frees the slot oldest() gave.
  void retire() {
    const std::lock_guard lock(mu_);
    ++retired_;
    if (idle_ > 0 && !filling_ && canFill() &&
        jobs_.size() - static_cast<std::size_t>(submitted_ - retired_) >= wakeAt_)
      workReady_.notify_one();
  }
  // After stop(): the jobs in flight, and the one `back` places after the
  // oldest (0: the oldest), whose work may still run: for reading what its
  // fill put in it.
  [[nodiscard]] std::size_t inFlight() const {
    return static_cast<std::size_t>(submitted_ - retired_);
  }
  [[nodiscard]] const Job& inFlightJob(std::size_t back) const {
    return jobs_[(retired_ + back) % jobs_.size()];
  }
  // After stop(): waits for every job in flight and frees its slot.
  void discardAll() {
    while (oldest() != nullptr)
      retire();
  }

 private:
  [[nodiscard]] bool canFill() const {
    return !stopped_ && !ended_ && submitted_ - retired_ < jobs_.size();
  }

  void serve() {
    std::unique_lock lock(mu_);
    while (!closing_) {
      if (canFill() && !filling_) {
        fillAndWork(lock);
        continue;
      }
      ++idle_;
      workReady_.wait(lock);
      --idle_;
    }
  }

  // Fills the next vacant slot and works it, without the lock, which `lock`
  // holds before and after.
  void fillAndWork(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t job = submitted_;
    const std::size_t at = job % jobs_.size();
    filling_ = true;
    lock.unlock();
    const bool more = fill_(jobs_[at]);
    lock.lock();
    filling_ = false;
    done_[at] = false;
    ++submitted_;
    if (!more)
      ended_ = true;
    if (idle_ > 0 && canFill())
      workReady_.notify_one();
    if (ownerWaits_)
      ownerReady_.notify_one();
    lock.unlock();
    work_(jobs_[at]);
    lock.lock();
    done_[at] = true;
    if (ownerWaits_ && job == retired_)
      ownerReady_.notify_one();
  }

  std::vector<Job> jobs_;
  std::vector<bool> done_;  // per slot; under mu_
  std::function<bool(Job&)> fill_;
  std::function<void(Job&)> work_;
  const bool helps_;
  const std::size_t wakeAt_;  // vacant slots at which retire() wakes a worker
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable workReady_;   // the workers wait on it
  std::condition_variable ownerReady_;  // the owner waits on it
  // State below is protected by mu_; the owner alone writes retired_, and
  // reads it without the lock.
  std::uint64_t submitted_ = 0;  // jobs filled
  std::uint64_t retired_ = 0;
  unsigned idle_ = 0;  // workers waiting on workReady_
  bool filling_ = false;
  bool stopped_ = true;
  bool ended_ = false;
  bool ownerWaits_ = false;
  bool closing_ = false;
};

}  // namespace zorvik::workload
