#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "jobs/job_registry.h"
#include "runtime/cancellation_token.h"
#include "runtime/waker.h"

namespace pellix::jobs::testing {

// A scripted job body: it records that it started, marks the job running and then waits until
// the test releases its owner or the job is cancelled. A released body succeeds; a cancelled one
// fails with Closed.
class GatedBodies {
 public:
  JobRegistry::Runner runner() {
    return [this](JobRequest request, JobContext context) {
      return body(this, std::move(request), std::move(context));
    };
  }
  void release(const std::string& owner) { gate(owner).cancel(); }
  int runs_of(const std::string& owner) {
    std::lock_guard lock(mutex_);
    return runs_[owner];
  }
  int total_runs() const { return total_.load(); }

 private:
  runtime::CancellationToken gate(const std::string& owner) {
    std::lock_guard lock(mutex_);
    return gates_[owner];
  }
  static asio::awaitable<JobResult> body(GatedBodies* self, JobRequest request,
                                         JobContext context) {
    const std::string owner = request_owner(request);
    {
      std::lock_guard lock(self->mutex_);
      ++self->runs_[owner];
    }
    ++self->total_;
    context.handle.registry()->set_job_state(context.handle, JobPhase::kRunning);
    auto waker = runtime::Waker::create();
    self->gate(owner).add_waker(waker);
    context.handle.token().add_waker(waker);
    co_await waker->wait();
    const bool cancelled = context.handle.token().is_cancelled();
    context.handle.registry()->set_job_state(context.handle, JobPhase::kSettling);
    if (cancelled) co_return std::unexpected(engine::EngineError::Closed{});
    co_return JobOutput{};
  }

  std::mutex mutex_;
  std::map<std::string, runtime::CancellationToken> gates_;  // guarded by mutex_
  std::map<std::string, int> runs_;                          // guarded by mutex_
  std::atomic<int> total_{0};
};

// Waits on the registry's work signal until `pred` holds, at most `timeout`; every registry
// change wakes the signal, so no change is missed.
template <class P>
bool eventually(const JobRegistry& registry, P pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto seen = registry.work_signal().version();
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return false;
    registry.work_signal().wait_newer(
        seen, std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now) +
                  std::chrono::milliseconds(1));
  }
}

}  // namespace pellix::jobs::testing
