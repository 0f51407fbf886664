#pragma once

// What an on-device generation reports while it works (readiness, the summary so far, each
// block's translation so far), and the sink that carries those reports to the engine's progress
// object without letting a chatty provider cross the binding at its own pace: the first report
// goes at once, later ones at most once per 100 ms with only the newest text kept, and pending
// text stops growing at 128,000 bytes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellix::bindings {
class FfiGenerationProgress;
}

namespace pellix::bridge {

// Any thread may report, several at once; nothing is answered and nothing fails.
class GenerationProgressSink {
 public:
  virtual ~GenerationProgressSink() = default;
  virtual void ready() = 0;
  // The whole text so far; it supersedes the previous report.
  virtual void summary(std::string text) = 0;
  // The whole translation so far of one block; it supersedes that block's previous report.
  virtual void translation(std::string block_id, std::string text) = 0;
};

// Where a sink forwards its reports: the engine's progress object.
class ProgressTarget {
 public:
  virtual ~ProgressTarget() = default;
  virtual void ready() = 0;
  virtual void summary(std::string_view text) = 0;
  virtual void translation(std::string_view block_id, std::string_view text) = 0;
};

// A sink's one-shot timer. Armed for a deadline it runs the sink's callback once, on a thread
// of its own, at or after the deadline; parked it runs nothing until armed again; cancelled it
// never runs again. Arming again replaces the deadline.
class FlushTimer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~FlushTimer() = default;
  virtual Clock::time_point now() const = 0;
  virtual void arm(Clock::time_point deadline) = 0;
  virtual void park() = 0;
  virtual void cancel() = 0;
};

// Makes a sink's timer around the callback the timer runs when it fires.
using FlushTimerFactory = std::function<std::unique_ptr<FlushTimer>(std::function<void()> fire)>;
// Timers on one thread shared by every sink of the process, asleep while none is armed.
FlushTimerFactory shared_flush_timers();

inline constexpr std::size_t kProgressTextLimit = 128'000;
inline constexpr std::chrono::milliseconds kProgressInterval{100};

class NativeProgressSink final : public GenerationProgressSink,
                                 public std::enable_shared_from_this<NativeProgressSink> {
 public:
  // Over the engine's progress object of one call, timed by the process's shared timer thread.
  static std::shared_ptr<NativeProgressSink> make(
      std::shared_ptr<bindings::FfiGenerationProgress> raw);
  static std::shared_ptr<NativeProgressSink> make(std::unique_ptr<ProgressTarget> raw,
                                                  const FlushTimerFactory& timers);
  // Drops whatever is still pending: only close() forwards it.
  ~NativeProgressSink() override;
  NativeProgressSink(const NativeProgressSink&) = delete;
  NativeProgressSink& operator=(const NativeProgressSink&) = delete;

  void ready() override;
  void summary(std::string text) override;
  void translation(std::string block_id, std::string text) override;

  // Forwards what is pending and stops the sink for good; again, it does nothing.
  void close();

 private:
  explicit NativeProgressSink(std::unique_ptr<ProgressTarget> raw);
  void fire();
  void schedule_flush();  // with lock_ held
  void flush();           // with lock_ held

  // Every call on raw_ is made with lock_ held, so the engine gets one report at a time.
  std::mutex lock_;
  std::unique_ptr<ProgressTarget> raw_;
  std::unique_ptr<FlushTimer> timer_;
  bool closed_ = false;
  bool saturated_ = false;
  std::optional<std::string> summary_text_;
  std::unordered_map<std::string, std::string> translations_;
  std::optional<FlushTimer::Clock::time_point> last_sent_;
};

// Makes the sink of one progress call over the engine's progress object: the binding's sink in
// the application, one over a target of their own in tests of the adapters.
using ProgressSinkMaker = std::function<std::shared_ptr<NativeProgressSink>(
    std::shared_ptr<bindings::FfiGenerationProgress>)>;
ProgressSinkMaker binding_progress_sinks();

}  // namespace pellix::bridge
