#pragma once

// What a progress adapter's sink handed to the engine's progress object, and what it had handed
// over by the time the call was answered: the adapters' tests read the order of the two from it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/callback_interface.h"
#include "bridge/native_progress_sink.h"

namespace pellix::bridge::testing {

struct ProgressLog {
  std::mutex mutex;
  std::vector<std::string> reports;
  std::optional<std::vector<std::string>> at_answer;
  std::int8_t answer_code = -1;
};

class LoggedProgress final : public ProgressTarget {
 public:
  explicit LoggedProgress(std::shared_ptr<ProgressLog> log) : log_(std::move(log)) {}
  void ready() override { add("ready"); }
  void summary(std::string_view text) override { add("summary " + std::string(text)); }
  void translation(std::string_view block_id, std::string_view text) override {
    add(std::string(block_id) + " " + std::string(text));
  }

 private:
  void add(std::string report) {
    std::lock_guard lock(log_->mutex);
    log_->reports.push_back(std::move(report));
  }
  std::shared_ptr<ProgressLog> log_;
};

// A timer whose time stands still and which never fires: a report after the first stays pending
// until the sink is closed.
class StillTimer final : public FlushTimer {
 public:
  Clock::time_point now() const override { return Clock::time_point{}; }
  void arm(Clock::time_point) override {}
  void park() override {}
  void cancel() override {}
};

// A sink over `log` timed by a still timer, as a test's sink maker hands it to an adapter.
inline std::shared_ptr<NativeProgressSink> logged_sink(std::shared_ptr<ProgressLog> log) {
  return NativeProgressSink::make(std::make_unique<LoggedProgress>(std::move(log)),
                                  [](auto) { return std::make_unique<StillTimer>(); });
}

// The completion of a callback whose data is the ProgressLog: it notes what had reached the
// progress object when the answer came.
inline void answered_with_log(std::uint64_t data, CallbackFutureResultBuffer result) {
  auto* log = reinterpret_cast<ProgressLog*>(data);
  {
    std::lock_guard lock(log->mutex);
    log->at_answer = log->reports;
    log->answer_code = result.call_status.code;
  }
  bindings::free_engine_buffer(result.return_value);
  bindings::free_engine_buffer(result.call_status.error_buf);
}

}  // namespace pellix::bridge::testing
