// The registry's ordering and its scheduling loop, with small fake workloads.
#include "workload/registry.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace zorvik::workload;
using workload::Result;  // not zorvik::Result

using namespace std::chrono_literals;

// What happened, in order: workload names for runs, "pause <ms>" for pauses.
// A loop that goes on far longer than a test expects calls `Runaway` (which
// raises the signal), so that a faulty scheduler fails the test instead of
// hanging it.
class Journal {
 public:
  std::function<void()> Runaway;

  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    if (events_.size() == 1000 && Runaway)
      Runaway();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

Result named(std::string name, bool ok = true, std::string note = "") {
  Result r;
  r.WorkloadName = std::move(name);
  r.OK = ok;
  r.Note = std::move(note);
  return r;
}

// A workload whose runs follow a script: run i gives script[min(i, last)].
class Fake : public Workload {
 public:
  using Step = std::function<zorvik::Result<Result>(std::stop_token)>;

  Fake(std::string name, std::int64_t priority, Journal* journal, std::vector<Step> script,
       bool eligible = true)
      : name_(std::move(name)),
        priority_(priority),
        eligible_(eligible),
        journal_(journal),
        script_(std::move(script)) {}

  bool Eligible(gpu::Capability caps) const override {
    AskedWith = caps.Bits;
    if (OnEligible)
      OnEligible();
    return eligible_;
  }
  std::string Name() const override { return name_; }
  std::int64_t Priority() const override { return priority_; }
  zorvik::Result<Result> Run(std::stop_token stop) override {
    const std::size_t i = Runs++;
    if (journal_ != nullptr)
      journal_->add(name_);
    if (script_.empty())
      return fail("no script");
    return script_[std::min(i, script_.size() - 1)](stop);
  }

  mutable std::int64_t AskedWith = -1;
  std::function<void()> OnEligible;
  std::atomic<std::size_t> Runs{0};

 private:
  std::string name_;
  std::int64_t priority_;
  bool eligible_;
  Journal* journal_;
  std::vector<Step> script_;
};

Fake::Step gives(Result r) {
  return [r](std::stop_token) { return zorvik::Result<Result>(r); };
}
Fake::Step errs(std::string message) {
  return [message](std::stop_token) -> zorvik::Result<Result> { return fail(message); };
}

// Each pass is driven on the calling thread: the registry pauses through a
// journal entry, and a step may raise the signal to end the loop.
struct Harness {
  test::Journal Journal;
  std::stop_source Stop;
  // Room for everything a runaway loop forwards before `Runaway` stops it.
  BoundedQueue<Result> Results{2000};
  int PausesBeforeStop = 1000;
  Harness() {
    Journal.Runaway = [this] { Stop.request_stop(); };
  }
  workload::Registry Registry{gpu::Capability{8}, [this](std::chrono::milliseconds d) {
                                Journal.add("pause " + std::to_string(d.count()));
                                if (--PausesBeforeStop == 0)
                                  Stop.request_stop();
                              }};

  // A step that gives `r` and raises the signal, so that the loop ends at the
  // top of the next pass.
  Fake::Step givesAndStops(Result r) {
    return [this, r](std::stop_token) {
      Stop.request_stop();
      return zorvik::Result<Result>(r);
    };
  }
  void run() { Registry.Run(Stop.get_token(), Results); }
  std::vector<Result> drained() {
    std::vector<Result> out;
    std::stop_source none;
    while (Results.size() > 0)
      out.push_back(*Results.take(none.get_token()));
    return out;
  }
  std::vector<std::string> order() const {
    std::vector<std::string> names;
    for (const auto& w : Registry.workloads())
      names.push_back(w->Name());
    return names;
  }
};

TEST(Registry, OrdersByPriorityHighestFirstWhateverTheRegistrationOrder) {
  for (bool highFirst : {true, false}) {
    Harness h;
    auto a = std::make_shared<Fake>("A", 10, &h.Journal, std::vector{h.givesAndStops(named("A"))});
    auto b = std::make_shared<Fake>("B", 5, &h.Journal, std::vector{gives(named("B"))});
    h.Registry.Register(highFirst ? a : b);
    h.Registry.Register(highFirst ? b : a);
    EXPECT_EQ(h.order(), (std::vector<std::string>{"A", "B"}));
    h.run();
    EXPECT_EQ(h.Journal.events(), std::vector<std::string>{"A"}) << "B must not run in A's pass";
    const auto got = h.drained();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].WorkloadName, "A");
  }
}

TEST(Registry, ExtremePrioritiesSort) {
  Harness h;
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  for (auto [name, prio] : {std::pair{"zero", std::int64_t{0}}, std::pair{"min", lo},
                            std::pair{"max", hi}, std::pair{"minus", std::int64_t{-1}}}) {
    h.Registry.Register(std::make_shared<Fake>(name, prio, nullptr, std::vector<Fake::Step>{}));
  }
  EXPECT_EQ(h.order(), (std::vector<std::string>{"max", "zero", "minus", "min"}));
}

TEST(Registry, ErrorOrUnnamedResultLetsTheNextWorkloadRun) {
  const std::vector<std::pair<const char*, Fake::Step>> misses = {
      {"error", errs("busy")},
      {"empty name", gives(named(""))},
  };
  for (const auto& [what, miss] : misses) {
    Harness h;
    h.Registry.Register(std::make_shared<Fake>("A", 10, &h.Journal, std::vector{miss}));
    h.Registry.Register(std::make_shared<Fake>(
        "B", 5, &h.Journal, std::vector{h.givesAndStops(named("B", true, "from B"))}));
    h.run();
    EXPECT_EQ(h.Journal.events(), (std::vector<std::string>{"A", "B"})) << what;
    const auto got = h.drained();
    ASSERT_EQ(got.size(), 1u) << what;
    EXPECT_EQ(got[0], named("B", true, "from B")) << what;
  }
}

TEST(Registry, ResultNotOKIsForwardedLikeAnyOther) {
  Harness h;
  Result r = named("A", false, "batch verification failed: x");
  r.DurationMS = 12;
  r.USDCEarned = 1.5;
  r.Tokens = 3;
  h.Registry.Register(std::make_shared<Fake>("A", 10, &h.Journal, std::vector{h.givesAndStops(r)}));
  h.Registry.Register(std::make_shared<Fake>("B", 5, &h.Journal, std::vector{gives(named("B"))}));
  h.run();
  EXPECT_EQ(h.drained(), std::vector<Result>{r});
  EXPECT_EQ(h.Journal.events(), std::vector<std::string>{"A"});
}

TEST(Registry, PausesOnlyAfterAPassThatForwardedNothing) {
  Harness h;
  h.Registry.Register(std::make_shared<Fake>(
      "A", 1, &h.Journal,
      std::vector{gives(named("A", true, "1")), gives(named("A", true, "2")), errs("nothing"),
                  gives(named("")), h.givesAndStops(named("A", true, "3"))}));
  h.run();
  EXPECT_EQ(h.Journal.events(),
            (std::vector<std::string>{"A", "A", "A", "pause 2000", "A", "pause 2000", "A"}));
  const auto got = h.drained();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Note, "1");
  EXPECT_EQ(got[1].Note, "2");
  EXPECT_EQ(got[2].Note, "3");
}

TEST(Registry, EmptyRegistryPausesEveryPass) {
  Harness h;
  h.PausesBeforeStop = 3;
  h.run();
  EXPECT_EQ(h.Journal.events(),
            (std::vector<std::string>{"pause 2000", "pause 2000", "pause 2000"}));
  EXPECT_EQ(h.Results.size(), 0u);
}

TEST(Registry, SignalAlreadyRaisedReturnsWithoutRunningAnything) {
  Harness h;
  auto a = std::make_shared<Fake>("A", 1, &h.Journal, std::vector{gives(named("A"))});
  h.Registry.Register(a);
  h.Stop.request_stop();
  h.run();
  EXPECT_EQ(a->Runs, 0u);
  EXPECT_TRUE(h.Journal.events().empty());
  EXPECT_EQ(h.Results.size(), 0u);
}

TEST(Registry, RegisteredDuringRunTakesPartFromTheNextPass) {
  Harness h;
  auto late =
      std::make_shared<Fake>("late", 100, &h.Journal, std::vector{h.givesAndStops(named("late"))});
  bool registered = false;
  auto a = std::make_shared<Fake>(
      "A", 1, &h.Journal, std::vector<Fake::Step>{[&](std::stop_token) -> zorvik::Result<Result> {
        if (!registered) {
          // Registering from inside a run also shows that the loop holds no
          // lock while a workload runs.
          h.Registry.Register(late);
          registered = true;
        }
        return fail("not yet");
      }});
  h.Registry.Register(a);
  h.run();
  EXPECT_EQ(h.Journal.events(), (std::vector<std::string>{"A", "pause 2000", "late"}));
  EXPECT_EQ(h.order(), (std::vector<std::string>{"late", "A"}));
}

TEST(Registry, IneligibleWorkloadIsDropped) {
  Harness h;
  auto no = std::make_shared<Fake>("no", 1, &h.Journal, std::vector<Fake::Step>{}, false);
  auto yes = std::make_shared<Fake>("yes", 1, &h.Journal, std::vector<Fake::Step>{}, true);
  // Eligible is asked before the lock is taken: calling back into the
  // registry from it must work.
  bool enabledSeen = false;
  no->OnEligible = [&] { enabledSeen = h.Registry.IsEnabled("no"); };
  h.Registry.Register(no);
  h.Registry.Register(yes);
  EXPECT_TRUE(enabledSeen);
  EXPECT_EQ(no->AskedWith, 8);
  EXPECT_EQ(h.order(), std::vector<std::string>{"yes"});
  h.Registry.Register(nullptr);
  EXPECT_EQ(h.order(), std::vector<std::string>{"yes"});
}

TEST(Registry, RegisteredTwiceStandsTwiceAndRunsTwicePerPass) {
  Harness h;
  h.PausesBeforeStop = 1;
  auto a = std::make_shared<Fake>("A", 3, &h.Journal, std::vector{errs("e")});
  h.Registry.Register(a);
  h.Registry.Register(a);
  EXPECT_EQ(h.order(), (std::vector<std::string>{"A", "A"}));
  h.run();
  EXPECT_EQ(h.Journal.events(), (std::vector<std::string>{"A", "A", "pause 2000"}));
}

TEST(Registry, IsEnabledForEveryName) {
  Harness h;
  for (const char* name : {"", "zorv_validator", "anything"}) {
    EXPECT_TRUE(h.Registry.IsEnabled(name)) << name;
  }
}

TEST(Registry, RealPauseIsNotCutShortBySignal) {
  auto registry = NewRegistry(gpu::Capability{8});
  BoundedQueue<Result> results(8);
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  std::jthread loop([&] { registry->Run(stop.get_token(), results); });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  loop.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 60s);
}

TEST(Registry, WaitsForRoomAndGivesUpOnSignal) {
  Journal journal;
  std::stop_source stop;
  BoundedQueue<Result> results(2);
  Registry registry(gpu::Capability{8}, [](std::chrono::milliseconds) {});
  registry.Register(std::make_shared<Fake>("A", 1, &journal, std::vector{gives(named("A"))}));
  std::jthread loop([&] { registry.Run(stop.get_token(), results); });
  // The loop fills the queue and then waits for room; taking one lets exactly
  // one more in.
  std::stop_source none;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(results.take(none.get_token())->WorkloadName, "A");
  while (results.size() < 2)
    std::this_thread::sleep_for(1ms);
  stop.request_stop();
  loop.join();  // a put blocked on a full queue ends on the signal
  EXPECT_EQ(results.size(), 2u);
}

// Registration from another thread while the loop runs: for the thread
// sanitizer build, and to show that every workload registered ends up run.
TEST(Registry, ConcurrentRegistrationWhileRunning) {
  Journal journal;
  std::stop_source stop;
  BoundedQueue<Result> results(8);
  Registry registry(gpu::Capability{8}, [](std::chrono::milliseconds) {});
  std::vector<std::shared_ptr<Fake>> added;
  for (int i = 0; i < 20; ++i) {
    // Each reports once, then has nothing more, so lower ones get their turn.
    added.push_back(
        std::make_shared<Fake>("w" + std::to_string(i), i % 4, &journal,
                               std::vector{gives(named("w" + std::to_string(i))), errs("done")}));
  }
  std::jthread loop([&] { registry.Run(stop.get_token(), results); });
  std::jthread reader([&](std::stop_token st) {
    while (results.take(st)) {
    }
  });
  for (const auto& w : added) {
    registry.Register(w);
    std::this_thread::sleep_for(1ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto allRan = [&] {
    for (const auto& w : added) {
      if (w->Runs < 2)
        return false;
    }
    return true;
  };
  while (!allRan() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(allRan());
  EXPECT_EQ(registry.workloads().size(), added.size());
}

// A workload with a fixed priority whose runs report nothing (an error), so
// that every pass walks the whole list; it counts its runs.
class Quiet : public Workload {
 public:
  Quiet(std::string name, std::int64_t priority) : name_(std::move(name)), priority_(priority) {}
  bool Eligible(gpu::Capability) const override { return true; }
  std::string Name() const override { return name_; }
  std::int64_t Priority() const override { return priority_; }
  zorvik::Result<Result> Run(std::stop_token) override {
    ++Runs;
    return fail("nothing to do");
  }
  std::atomic<std::size_t> Runs{0};

 private:
  std::string name_;
  std::int64_t priority_;
};

// Registrations from two threads while the loop runs without pausing and two
// more threads read the list and ask IsEnabled. Every snapshot must hold only
// live entries, highest priority first, and never shrink; the loop must never
// meet an empty entry (it would crash on it). A lock that fails to exclude
// the readers from a registration shows here. Bounded in count (2 x 150
// registrations) and in time (60 s for the loop to reach every workload).
TEST(Registry, StressRegistrationWhileRunningAndReading) {
  constexpr int kPerRegistrar = 150;
  std::stop_source stop;
  BoundedQueue<Result> results(8);
  Registry registry(gpu::Capability{8}, [](std::chrono::milliseconds) {});
  std::vector<std::shared_ptr<Quiet>> made[2];
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < kPerRegistrar; ++i)
      made[r].push_back(std::make_shared<Quiet>("w" + std::to_string(r) + "-" + std::to_string(i),
                                                (i * 7 + r) % 11));
  }

  std::atomic<bool> registering{true};
  std::atomic<int> faults{0};
  std::atomic<std::size_t> snapshots{0};
  std::jthread loop([&] { registry.Run(stop.get_token(), results); });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::size_t last = 0;
      // At least a few snapshots even if the registrations are over before
      // this thread gets going.
      for (int round = 0; registering || round < 10; ++round) {
        const auto list = registry.workloads();
        ++snapshots;
        bool sound = list.size() >= last;
        for (std::size_t i = 0; i < list.size() && sound; ++i) {
          sound = list[i] != nullptr && (i == 0 || list[i - 1]->Priority() >= list[i]->Priority());
          if (sound)
            sound = registry.IsEnabled(list[i]->Name());
        }
        if (!sound) {
          ++faults;
          return;
        }
        last = list.size();
        // A moment without this reader: a lock that prefers readers
        // (glibc's default) would otherwise keep the registrars waiting long.
        std::this_thread::yield();
      }
    });
  }
  {
    std::vector<std::jthread> registrars;
    for (int r = 0; r < 2; ++r) {
      registrars.emplace_back([&, r] {
        for (const auto& w : made[r])
          registry.Register(w);
      });
    }
  }
  registering = false;
  readers.clear();

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto allRan = [&] {
    for (const auto& list : made) {
      for (const auto& w : list) {
        if (w->Runs == 0)
          return false;
      }
    }
    return true;
  };
  while (!allRan() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  stop.request_stop();
  loop.join();

  EXPECT_EQ(faults, 0) << "a snapshot held an empty entry, was out of order or shrank";
  EXPECT_GT(snapshots, 0U);
  EXPECT_TRUE(allRan()) << "the loop did not reach every registered workload within 60 s";
  const auto final = registry.workloads();
  ASSERT_EQ(final.size(), 2U * kPerRegistrar);
  std::map<const Workload*, int> seen;
  for (const auto& w : final)
    ++seen[w.get()];
  for (const auto& list : made) {
    for (const auto& w : list)
      EXPECT_EQ(seen[w.get()], 1) << w->Name() << " is not in the list exactly once";
  }
}

}  // namespace
}  // namespace zorvik::test
