#include "bridge/ordered_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace pellix::bridge {
namespace {

// Generous: a loaded machine only makes the wait longer, and a correct queue never waits it out.
constexpr auto kTurnsPatience = std::chrono::seconds(30);

// Something that happens once; a wait for it gives up after kTurnsPatience and says so.
class TurnsEvent {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTurnsPatience, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// What each turn saw, in the order the turns wrote it.
class TurnsLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(OrderedTurns, ReadsQueuedTogetherRunBesideEachOther) {
  OrderedTurns turns(3);
  TurnsEvent second_began;
  TurnsEvent third_began;
  std::atomic<bool> first_saw = false;
  std::atomic<bool> second_saw = false;
  // Each of the first two waits for the one after it: they end only if all three run at once.
  turns.read("recordings", [&] { first_saw = second_began.wait(); });
  turns.read("capture_items", [&] {
    second_began.set();
    second_saw = third_began.wait();
  });
  turns.read("save_behavior", [&] { third_began.set(); });
  turns.wait_for_done();
  EXPECT_TRUE(first_saw);
  EXPECT_TRUE(second_saw);
}

TEST(OrderedTurns, TurnAloneKeepsItsPlaceAmongReads) {
  OrderedTurns turns(3);
  TurnsLog log;
  TurnsEvent second_began;
  std::atomic<bool> write_done = false;
  std::atomic<int> reads_ended = 0;
  // Two reads overlapping, then a write, then a read: the write begins once both have ended,
  // the read behind it sees it, and neither read before it does.
  turns.read("recordings", [&] {
    const bool overlapped = second_began.wait();
    log.add(std::string("first: ") + (overlapped ? "overlapped" : "alone") +
            (write_done ? ", saw the write" : ""));
    ++reads_ended;
  });
  turns.read("capture_items", [&] {
    second_began.set();
    log.add(std::string("second") + (write_done ? ", saw the write" : ""));
    ++reads_ended;
  });
  turns.alone([&] {
    log.add("write after " + std::to_string(reads_ended.load()) + " reads");
    write_done = true;
  });
  turns.read("recordings", [&] { log.add(write_done ? "third saw the write" : "third: none"); });
  turns.wait_for_done();
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[2], "write after 2 reads");
  EXPECT_EQ(lines[3], "third saw the write");
  EXPECT_TRUE((lines[0] == "second" && lines[1] == "first: overlapped") ||
              (lines[0] == "first: overlapped" && lines[1] == "second"))
      << lines[0] << " / " << lines[1];
}

TEST(OrderedTurns, ReadsOfOneThingAndReadsBeyondTheBoundWait) {
  struct Case {
    const char* name;
    std::vector<std::string_view> reads;  // the first ones hold until all that may run have begun
    std::size_t beside;                   // how many of them may run at once
  };
  const Case kCases[] = {
      {"the same thing twice", {"job_activity", "ai_overview", "job_activity"}, 2},
      {"four different reads",
       {"recordings", "capture_items", "save_behavior", "manual_inputs"},
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OrderedTurns turns(3);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t most = 0;
    std::size_t began = 0;
    bool all_began = true;
    for (std::string_view what : c.reads) {
      turns.read(what, [&] {
        std::unique_lock lock(mutex);
        ++running;
        ++began;
        most = std::max(most, running);
        changed.notify_all();
        // Held until as many as may run have run at once (fewer for the last ones, which find
        // fewer left that have not ended).
        const std::size_t wanted = std::min(c.beside, c.reads.size() - (began - running));
        if (!changed.wait_for(lock, kTurnsPatience, [&] { return most >= wanted; })) {
          all_began = false;
        }
        --running;
      });
    }
    turns.wait_for_done();
    EXPECT_TRUE(all_began);
    EXPECT_EQ(most, c.beside);
    EXPECT_EQ(began, c.reads.size());
  }
}

TEST(OrderedTurns, GoingAwayRunsEveryTurnQueuedAlsoFromATurn) {
  std::vector<std::string> ran;
  std::mutex mutex;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(what));
  };
  // Made before the turns: the read still returns from its wait while the turns go away.
  TurnsEvent go;
  {
    OrderedTurns turns(3);
    turns.read("recordings", [&] {
      (void)go.wait();
      note("read");
    });
    turns.alone([&] {
      note("write");
      // Queued from a turn, as a two-step operation queues its second step.
      turns.read("ai_overview", [&] { note("read queued by the write"); });
    });
    go.set();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"read", "write", "read queued by the write"}));
}

}  // namespace
}  // namespace pellix::bridge
