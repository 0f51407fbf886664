#pragma once

// The blocking codec waits of the capture jobs stop on a std::stop_token; a job is cancelled
// through its CancellationToken. CancelAsStop joins the two for the life of one wait: a watcher
// task on the runtime turns the token's cancellation into a stop request, and ends when the
// bridge goes, so no watcher outlives the wait it served.

#include <asio/awaitable.hpp>
#include <memory>
#include <stop_token>
#include <utility>

#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"
#include "runtime/waker.h"

namespace pellix::capture {

class CancelAsStop {
 public:
  template <class Executor>
  CancelAsStop(const Executor& executor, runtime::CancellationToken cancel)
      : waker_(runtime::Waker::create()) {
    cancel.add_waker(waker_);
    runtime::spawn_detached(executor, watch(waker_, std::move(cancel), source_));
  }
  CancelAsStop(const CancelAsStop&) = delete;
  CancelAsStop& operator=(const CancelAsStop&) = delete;
  // Wakes the watcher, which then finds the token as it is: a cancellation that comes later
  // stops a source nobody listens to any more.
  ~CancelAsStop() { waker_->wake(); }

  std::stop_token token() const { return source_.get_token(); }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<runtime::Waker> waker,
                                     runtime::CancellationToken cancel, std::stop_source source) {
    co_await waker->wait();
    if (cancel.is_cancelled()) source.request_stop();
  }

  std::shared_ptr<runtime::Waker> waker_;
  std::stop_source source_;
};

}  // namespace pellix::capture
