#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/documents/provider_outcome.h"

namespace pellix::platform::documents {

// One request of a provider: the flag its cancel raises, and whoever waits for it to end.
class Operation {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  const std::atomic<bool>& cancel_flag() const { return cancelled_; }

 private:
  friend class OperationTable;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  bool finished_ = false;                                   // guarded by mutex_
  std::vector<std::move_only_function<void()>> on_finish_;  // guarded by mutex_
};

// The table of a provider's requests, keyed by the engine's request id. A request runs on a
// thread of its own so that a slow page or recognition holds up nobody else; its entry stays
// after it ends, and only cancel removes it, so a request id cannot be reused by mistake while
// the engine may still cancel it. The destructor cancels whatever runs and waits for it.
class OperationTable {
 public:
  OperationTable() = default;
  OperationTable(const OperationTable&) = delete;
  OperationTable& operator=(const OperationTable&) = delete;
  ~OperationTable();

  // Registers the id and runs `work` with the new operation; `done` gets its result on the
  // work's thread. A taken id answers `duplicate` at once and registers nothing.
  template <class T>
  void start(const std::string& id, AnalysisFailure duplicate,
             std::move_only_function<AnalysisResult<T>(const Operation&)> work,
             AnalysisCompletion<T> done) {
    std::shared_ptr<Operation> operation = enter(id);
    if (!operation) {
      done(std::unexpected(std::move(duplicate)));
      return;
    }
    launch([operation, work = std::move(work), done = std::move(done)]() mutable {
      // A cancel seen before the work starts or after it ends wins over its result.
      AnalysisResult<T> result =
          operation->cancelled() ? std::unexpected(AnalysisFailure::cancelled()) : work(*operation);
      if (result && operation->cancelled()) result = std::unexpected(AnalysisFailure::cancelled());
      done(std::move(result));
      finish(*operation);
    });
  }

  // Raises the request's cancel flag, waits for its work to end without blocking the caller
  // (`done` then runs on the work's thread), and forgets the id. An unknown id is answered at
  // once.
  void cancel(const std::string& id, AnalysisCompletion<void> done);

 private:
  std::shared_ptr<Operation> enter(const std::string& id);
  void launch(std::move_only_function<void()> body);
  static void finish(Operation& operation);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Operation>> operations_;  // guarded by mutex_
  std::size_t running_ = 0;                                       // guarded by mutex_
  std::condition_variable idle_;
};

}  // namespace pellix::platform::documents
