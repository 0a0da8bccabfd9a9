// The reader/writer lock: writers alone, readers together, on both platforms.
#include "platform/rw_lock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for `done`.
bool waitFor(const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  return done;
}

// Two writers change a pair of fields one at a time (yielding in between)
// while two readers check that they always see them equal. A lock that lets a
// reader in beside a writer, or two writers together, shows as a torn pair or
// a lost increment. Bounded: 2 x 20000 writes.
TEST(RwLock, WritersExcludeReadersAndEachOther) {
  constexpr int kWrites = 20000;
  platform::RwLock lock;
  long first = 0;
  long second = 0;
  std::atomic<bool> writing{true};
  std::atomic<long> torn{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        {
          std::shared_lock hold(lock);
          if (first != second)
            ++torn;
        }
        // Leaves the writers a moment without readers: a lock that prefers
        // readers (glibc's default) would otherwise keep them waiting long.
        std::this_thread::yield();
      }
    });
  }
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) {
          std::unique_lock hold(lock);
          ++first;
          if (i % 64 == 0)
            std::this_thread::yield();
          ++second;
        }
      });
    }
  }
  writing = false;
  readers.clear();
  EXPECT_EQ(torn, 0) << "a reader saw a write half done";
  EXPECT_EQ(first, 2L * kWrites);
  EXPECT_EQ(second, 2L * kWrites);
}

// A second reader gets in while the first still holds the lock; a writer
// waits until both have left.
TEST(RwLock, ReadersShareAndWritersWaitForThem) {
  platform::RwLock lock;
  std::atomic<bool> firstIn{false};
  std::atomic<bool> secondIn{false};
  std::atomic<bool> release{false};
  std::atomic<bool> writerIn{false};

  std::jthread first([&] {
    std::shared_lock hold(lock);
    firstIn = true;
    waitFor(release);
  });
  ASSERT_TRUE(waitFor(firstIn));
  std::jthread second([&] {
    std::shared_lock hold(lock);
    secondIn = true;
    waitFor(release);
  });
  const bool shared = waitFor(secondIn);
  std::jthread writer([&] {
    std::unique_lock hold(lock);
    writerIn = true;
  });
  // However long this waits, a sound lock keeps the writer out while a reader
  // holds it; a faulty one may let it in.
  std::this_thread::sleep_for(50ms);
  const bool writerInBeside = writerIn;
  release = true;
  EXPECT_TRUE(shared) << "a second reader did not get in beside the first within 10 s";
  EXPECT_FALSE(writerInBeside) << "a writer got in while readers held the lock";
  EXPECT_TRUE(waitFor(writerIn)) << "the writer did not get in after the readers left";
}

}  // namespace
}  // namespace zorvik::test
