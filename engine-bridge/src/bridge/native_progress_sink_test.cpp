// The generation progress sink on a clock the test moves: what goes to the engine at once, what
// waits for the next 100 ms, what the 128,000-byte limit refuses, and what closing forwards. One
// test runs the process's shared timer thread.

#include "bridge/native_progress_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pellix::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = FlushTimer::Clock;

// What reached the engine, one entry per call.
class RecordedCalls final : public ProgressTarget {
 public:
  explicit RecordedCalls(std::shared_ptr<std::vector<std::string>> calls,
                         std::shared_ptr<std::mutex> mutex)
      : calls_(std::move(calls)), mutex_(std::move(mutex)) {}
  void ready() override { add("ready"); }
  void summary(std::string_view text) override { add("summary:" + std::string(text)); }
  void translation(std::string_view block_id, std::string_view text) override {
    add("translation:" + std::string(block_id) + "=" + std::string(text));
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(*mutex_);
    calls_->push_back(std::move(call));
  }
  std::shared_ptr<std::vector<std::string>> calls_;
  std::shared_ptr<std::mutex> mutex_;
};

// The sink's timer on the test's clock: the test fires it when the armed deadline has come.
struct ManualClock {
  Clock::time_point now{};
  std::optional<Clock::time_point> armed;
  bool cancelled = false;
  std::function<void()> fire;
};

class ManualTimer final : public FlushTimer {
 public:
  explicit ManualTimer(ManualClock& clock) : clock_(clock) {}
  Clock::time_point now() const override { return clock_.now; }
  void arm(Clock::time_point deadline) override { clock_.armed = deadline; }
  void park() override { clock_.armed.reset(); }
  void cancel() override {
    clock_.armed.reset();
    clock_.cancelled = true;
  }

 private:
  ManualClock& clock_;
};

class NativeProgressSinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<NativeProgressSink> make_sink() {
    return NativeProgressSink::make(std::make_unique<RecordedCalls>(calls_, mutex_),
                                    [this](std::function<void()> fire) {
                                      clock_.fire = std::move(fire);
                                      return std::make_unique<ManualTimer>(clock_);
                                    });
  }
  // Moves the clock on and fires the timer when its deadline has come.
  void advance(Clock::duration by) {
    clock_.now += by;
    if (clock_.armed && clock_.now >= *clock_.armed) {
      clock_.armed.reset();
      clock_.fire();
    }
  }
  // The calls made since the last look.
  std::vector<std::string> taken() {
    std::lock_guard lock(*mutex_);
    return std::exchange(*calls_, {});
  }

  ManualClock clock_;
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

using Calls = std::vector<std::string>;

TEST_F(NativeProgressSinkTest, TheFirstTextGoesAtOnceAndLaterOnesOnlyAsTheNewestEvery100Ms) {
  auto sink = make_sink();
  // Blank before anything was forwarded says nothing.
  sink->summary(" \n\t ");
  EXPECT_EQ(taken(), Calls{});
  EXPECT_FALSE(clock_.armed);
  sink->summary("A");
  EXPECT_EQ(taken(), Calls{"summary:A"});
  const auto first = clock_.now;

  // Ten reports within 50 ms: held, then the tenth alone when 100 ms have passed.
  for (int i = 1; i <= 10; ++i) {
    advance(5ms);
    sink->summary("A" + std::to_string(i));
  }
  EXPECT_EQ(taken(), Calls{});
  ASSERT_TRUE(clock_.armed);
  EXPECT_EQ(*clock_.armed, first + 100ms);
  advance(49ms);
  EXPECT_EQ(taken(), Calls{});
  advance(1ms);
  EXPECT_EQ(taken(), Calls{"summary:A10"});
  EXPECT_FALSE(clock_.armed);

  // A report 100 ms or more after the last flush goes at once; after a forward, blank is text.
  advance(100ms);
  sink->summary("\n");
  EXPECT_EQ(taken(), Calls{"summary:\n"});
  // A timer event with nothing pending forwards nothing and leaves the last flush's time.
  advance(30ms);
  clock_.fire();
  EXPECT_EQ(taken(), Calls{});
  sink->summary("B");
  EXPECT_EQ(taken(), Calls{});
  advance(70ms);
  EXPECT_EQ(taken(), Calls{"summary:B"});
}

TEST_F(NativeProgressSinkTest, BlocksKeepTheirNewestTextAndTheSummaryGoesFirst) {
  auto sink = make_sink();
  sink->translation("b1", "Hel");
  EXPECT_EQ(taken(), Calls{"translation:b1=Hel"});
  sink->translation("b1", "Hello");
  sink->translation("b1", "Hello,");
  sink->translation("b2", "World");
  sink->translation("b3", "!");
  sink->summary("S");
  advance(100ms);
  const auto flushed = taken();
  ASSERT_EQ(flushed.size(), 4U);
  EXPECT_EQ(flushed.front(), "summary:S");
  EXPECT_EQ(std::set<std::string>(flushed.begin() + 1, flushed.end()),
            (std::set<std::string>{"translation:b1=Hello,", "translation:b2=World",
                                   "translation:b3=!"}));
}

TEST_F(NativeProgressSinkTest, TextPastTheLimitStopsTheSinkButWhatWasPendingStillGoes) {
  const std::string exact(kProgressTextLimit, 'x');
  struct Case {
    const char* name;
    std::function<void(NativeProgressSink&)> overflow;
  };
  const Case kCases[] = {
      {"a summary one byte too long",
       [&](NativeProgressSink& s) { s.summary(exact + "x"); }},
      // "b9" and its old text are pending: the new text would fit in their place, but not beside.
      {"a block whose old text still counts",
       [&](NativeProgressSink& s) {
         s.translation("b9", std::string(kProgressTextLimit / 2, 'o'));
         s.translation("b9", std::string(kProgressTextLimit / 2, 'n'));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_ = {};
    auto sink = make_sink();
    sink->summary(exact);  // exactly the limit: accepted, and forwarded as the first report
    ASSERT_EQ(taken().size(), 1U);
    sink->summary("pending");
    c.overflow(*sink);
    sink->summary("after");
    sink->translation("b1", "after");
    sink->ready();  // readiness is never held back
    EXPECT_EQ(taken(), Calls{"ready"});
    sink->close();
    const auto closed = taken();
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.front(), "summary:pending");
    for (const auto& call : closed) EXPECT_EQ(call.find("after"), std::string::npos) << call;
  }
}

TEST_F(NativeProgressSinkTest, ClosingForwardsWhatIsPendingOnceAndNothingAfter) {
  auto sink = make_sink();
  sink->close();
  EXPECT_EQ(taken(), Calls{});
  EXPECT_TRUE(clock_.cancelled);

  sink.reset();
  clock_ = {};
  sink = make_sink();
  sink->summary("one");
  sink->summary("two");
  sink->translation("b1", "uno");
  ASSERT_EQ(taken(), Calls{"summary:one"});
  sink->close();
  EXPECT_EQ(taken(), (Calls{"summary:two", "translation:b1=uno"}));
  EXPECT_TRUE(clock_.cancelled);
  sink->close();
  sink->summary("three");
  sink->translation("b1", "dos");
  sink->ready();
  clock_.fire();
  EXPECT_EQ(taken(), Calls{});

  // Two sinks are two calls: closing one leaves the other open.
  ManualClock second_clock;
  auto other = NativeProgressSink::make(std::make_unique<RecordedCalls>(calls_, mutex_),
                                        [&](std::function<void()> fire) {
                                          second_clock.fire = std::move(fire);
                                          return std::make_unique<ManualTimer>(second_clock);
                                        });
  other->summary("still open");
  EXPECT_EQ(taken(), Calls{"summary:still open"});

  // Released without closing, a sink drops what is pending and gives its timer up.
  sink.reset();
  clock_ = {};
  sink = make_sink();
  sink->summary("first");
  sink->summary("dropped");
  ASSERT_TRUE(clock_.armed);
  sink.reset();
  EXPECT_TRUE(clock_.cancelled);
  EXPECT_EQ(taken(), Calls{"summary:first"});
}

TEST(NativeProgressSinkSharedTimer, AHeldReportIsForwardedByTheTimerThreadWithoutAClose) {
  auto calls = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  const auto seen = [&] {
    std::lock_guard lock(*mutex);
    return *calls;
  };
  // Several sinks at once, each with its own held report.
  std::vector<std::shared_ptr<NativeProgressSink>> sinks;
  for (int i = 0; i < 3; ++i) {
    sinks.push_back(NativeProgressSink::make(std::make_unique<RecordedCalls>(calls, mutex),
                                             shared_flush_timers()));
    sinks.back()->translation("b" + std::to_string(i), "first");
    sinks.back()->translation("b" + std::to_string(i), "second");
  }
  const auto deadline = Clock::now() + 60s;
  while (seen().size() < 6 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto all = seen();
  for (int i = 0; i < 3; ++i) {
    const std::string block = "translation:b" + std::to_string(i) + "=";
    EXPECT_EQ(std::count(all.begin(), all.end(), block + "first"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), block + "second"), 1);
  }
  // A sink dropped with its timer armed is simply gone.
  auto dropped = NativeProgressSink::make(std::make_unique<RecordedCalls>(calls, mutex),
                                          shared_flush_timers());
  dropped->summary("x");
  dropped->summary("y");
  dropped.reset();
  for (auto& sink : sinks) sink->close();
}

}  // namespace
}  // namespace pellix::bridge
