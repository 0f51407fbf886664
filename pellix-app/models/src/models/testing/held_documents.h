/*
 * Parks the completion callback of each inspection in a list and signals its arrival. A test
 * blocks in wait_started until the list has an entry, then cancel empties it and finishes those
 * callbacks as cancelled. Once cancel has run, started reads false again.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/document_adapter.h"

namespace pellix::app::testing {

// A document reader that holds every inspection until it is cancelled: the engine's manual work
// stays active meanwhile.
class HeldDocuments final : public bridge::ManualDocumentProvider {
 public:
  void inspect(bridge::ManualInspectRequest,
               bridge::DocumentDone<bridge::ManualInspectResult> done) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(done));
    started_.notify_all();
  }
  void read_page(bridge::ManualPageRequest,
                 bridge::DocumentDone<std::optional<bridge::TextDocument>> done) override {
    done(std::nullopt);
  }
  void cancel(std::string, bridge::DocumentDone<void> done) override {
    std::vector<bridge::DocumentDone<bridge::ManualInspectResult>> held;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock but called after it is released: a callback that re-enters this
      // object would otherwise lock the same non-recursive mutex twice.
      held.swap(held_);
    }
    for (auto& d : held) {
      d(std::unexpected(bridge::AnalysisFailure{bridge::AnalysisFailure::Kind::cancelled, {}}));
    }
    done({});
  }
  bool wait_started() {
    std::unique_lock lock(mutex_);
    // The predicate also catches an inspection that arrived before the wait; ten seconds without
    // one return false.
    return started_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_.empty(); });
  }
  bool started() {
    std::lock_guard lock(mutex_);
    return !held_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable started_;
  std::vector<bridge::DocumentDone<bridge::ManualInspectResult>> held_;
};

}  // namespace pellix::app::testing
