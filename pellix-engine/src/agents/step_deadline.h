#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/cancellation_token.h"

namespace pellix::agents {

// A token of its own that fires once `limit` has passed: it bounds one step of an agent session
// whose own token may already have fired (the steps of a shutdown). Leaving the scope stops the
// timer.
class StepDeadline {
 public:
  StepDeadline(const asio::any_io_executor& executor, std::chrono::milliseconds limit)
      : timer_(executor, limit) {
    timer_.async_wait([token = token_](asio::error_code ec) {
      if (!ec) token.cancel();
    });
  }
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;
  ~StepDeadline() { timer_.cancel(); }

  const runtime::CancellationToken& token() const { return token_; }

 private:
  // Declared first: the timer's wait holds a copy of it.
  runtime::CancellationToken token_;
  asio::steady_timer timer_;
};

// A token that fires with its parent or once `limit` has passed, whichever comes first, and
// tells afterwards whether the time ran out. It bounds one phase of a session (the handshake,
// the command) under the session's own cancellation.
class ChildDeadline {
 public:
  ChildDeadline(const asio::any_io_executor& executor, const runtime::CancellationToken& parent,
                std::chrono::milliseconds limit)
      : token_(parent.child()), expired_(std::make_shared<std::atomic<bool>>(false)),
        timer_(executor, limit) {
    timer_.async_wait([token = token_, expired = expired_](asio::error_code ec) {
      if (ec) return;
      expired->store(true);
      token.cancel();
    });
  }
  ChildDeadline(const ChildDeadline&) = delete;
  ChildDeadline& operator=(const ChildDeadline&) = delete;
  ~ChildDeadline() { timer_.cancel(); }

  const runtime::CancellationToken& token() const { return token_; }
  bool expired() const { return expired_->load(); }

 private:
  runtime::CancellationToken token_;
  std::shared_ptr<std::atomic<bool>> expired_;
  asio::steady_timer timer_;
};

}  // namespace pellix::agents
