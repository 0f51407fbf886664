#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <memory>
#include <utility>

namespace pellix::app {

// `co_await next_emission(sender, &Sender::signal)` resumes the coroutine from the event loop
// after the signal's next emission; at once when the sender is gone.
//
// QCoro's own wait on a signal keeps its state in the awaiting frame and lets every queued call
// of the signal reach it: a signal emitted twice in one turn of the event loop resumed the
// coroutine with the first call, which ended the wait and freed the frame, and then ran the
// second call against the freed frame (a model's `changed` is emitted so at the end of nearly
// every operation). Here each queued call holds the state it needs, only the first resumes, and
// an ended wait leaves nothing to resume.
template <class Sender, class Signal>
class NextEmission {
 public:
  NextEmission(Sender* sender, Signal signal) : sender_(sender), signal_(signal) {}
  // GCC 12 moves the awaiter of a co_await into the frame; only a wait not yet begun moves.
  NextEmission(NextEmission&& other) noexcept
      : sender_(std::move(other.sender_)),
        signal_(other.signal_),
        connection_(std::move(other.connection_)),
        waiting_(std::move(other.waiting_)) {}
  NextEmission& operator=(NextEmission&&) = delete;
  ~NextEmission() {
    QObject::disconnect(connection_);
    if (waiting_) waiting_->handle = {};
  }

  bool await_ready() const noexcept { return sender_.isNull(); }
  void await_suspend(std::coroutine_handle<> handle) {
    waiting_ = std::make_shared<Waiting>(handle);
    connection_ = QObject::connect(
        sender_.data(), signal_, sender_.data(),
        [waiting = waiting_](auto&&...) {
          if (auto resumed = std::exchange(waiting->handle, {})) resumed.resume();
        },
        Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}

 private:
  struct Waiting {
    std::coroutine_handle<> handle;
  };

  QPointer<Sender> sender_;
  Signal signal_;
  QMetaObject::Connection connection_;
  std::shared_ptr<Waiting> waiting_;
};

template <class Sender, class Signal>
NextEmission<Sender, Signal> next_emission(Sender* sender, Signal signal) {
  return NextEmission<Sender, Signal>(sender, signal);
}

}  // namespace pellix::app
