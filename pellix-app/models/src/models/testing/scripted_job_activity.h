#pragma once

// A job activity source whose reads the test answers: each read waits until answered, in the
// order they were made, or is answered at once while a standing answer is set.

#include <deque>
#include <memory>
#include <optional>

#include <QFuture>
#include <QPromise>

#include "bridge/engine_client.h"

namespace pellix::app::testing {

using JobActivityRead = bridge::EngineResult<bridge::JobActivitySnapshot>;

inline bridge::JobActivitySnapshot job_counts(std::uint32_t running, std::uint32_t queued) {
  bridge::JobActivitySnapshot snapshot;
  snapshot.running = running;
  snapshot.queued = queued;
  return snapshot;
}

inline JobActivityRead job_failure(std::string message) {
  return std::unexpected(bridge::EngineFailure::failed(std::move(message)));
}

class ScriptedJobActivity : public bridge::JobActivityClient {
 public:
  ~ScriptedJobActivity() override {
    // A read never answered would leave its reader waiting on a cancelled future.
    while (!pending_.empty()) answer(job_counts(0, 0));
  }

  QFuture<JobActivityRead> job_activity() override {
    ++reads_;
    auto promise = std::make_shared<QPromise<JobActivityRead>>();
    promise->start();
    QFuture<JobActivityRead> future = promise->future();
    pending_.push_back(std::move(promise));
    if (standing_) answer(*standing_);
    return future;
  }

  // Answers the oldest waiting read.
  void answer(JobActivityRead read) {
    if (pending_.empty()) return;
    auto promise = std::move(pending_.front());
    pending_.pop_front();
    promise->addResult(std::move(read));
    promise->finish();
  }
  // From now on every read is answered at once with `read`; none waits.
  void answer_always(JobActivityRead read) {
    standing_ = std::move(read);
    while (!pending_.empty()) answer(*standing_);
  }

  int reads() const { return reads_; }
  std::size_t waiting() const { return pending_.size(); }

 private:
  std::deque<std::shared_ptr<QPromise<JobActivityRead>>> pending_;
  std::optional<JobActivityRead> standing_;
  int reads_ = 0;
};

}  // namespace pellix::app::testing
