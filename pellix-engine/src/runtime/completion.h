#pragma once

// The completion of a completion-style call (a callback of the UI layer answers through it), and
// the way its caller says it has stopped waiting. A callee that keeps something for the answer
// (a table entry naming the call, buffers, a handle) listens for that and lets it go at once,
// instead of holding it until an answer that may never come.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pellix::runtime {

// Shared by the waiter of one call and the completion it handed out.
class CallAbandonment {
 public:
  // Runs `hook` once when the waiter gives the call up; at once when it has already. A later
  // hook replaces one not run yet.
  void on_abandoned(std::move_only_function<void()> hook) {
    {
      std::lock_guard lock(mutex_);
      if (!abandoned_) {
        hook_ = std::move(hook);
        return;
      }
    }
    hook();
  }
  // The waiter stops waiting for the answer. Runs the hook, on this thread; once.
  void abandon() {
    std::move_only_function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return;
      abandoned_ = true;
      hook = std::move(hook_);
    }
    if (hook) hook();
  }

 private:
  std::mutex mutex_;
  bool abandoned_ = false;                  // guarded by mutex_
  std::move_only_function<void()> hook_;    // guarded by mutex_
};

// A one-shot answer path taking `R`. Made from any callable, like the function it wraps; one
// made by a waiter that can give up also carries the waiter's abandonment.
template <class R>
class Completion {
 public:
  Completion() = default;
  Completion(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Completion> &&
             !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_v<std::remove_cvref_t<F>&, R>)
  Completion(F&& answer)  // implicit: a lambda converts as it does to a function
      : answer_(std::forward<F>(answer)) {}
  Completion(std::move_only_function<void(R)> answer,
             std::shared_ptr<CallAbandonment> abandonment)
      : answer_(std::move(answer)), abandonment_(std::move(abandonment)) {}

  void operator()(R value) { answer_(std::move(value)); }
  explicit operator bool() const noexcept { return static_cast<bool>(answer_); }
  friend bool operator==(const Completion& c, std::nullptr_t) noexcept { return !c; }

  // Null when the waiter never gives up.
  const std::shared_ptr<CallAbandonment>& abandonment() const noexcept { return abandonment_; }

 private:
  std::move_only_function<void(R)> answer_;
  std::shared_ptr<CallAbandonment> abandonment_;
};

// Gives the call up when the waiting scope ends before the answer came.
template <class Answered>
class AbandonUnanswered {
 public:
  AbandonUnanswered(std::shared_ptr<CallAbandonment> abandonment, Answered answered)
      : abandonment_(std::move(abandonment)), answered_(std::move(answered)) {}
  ~AbandonUnanswered() {
    if (abandonment_ != nullptr && !answered_()) abandonment_->abandon();
  }
  AbandonUnanswered(const AbandonUnanswered&) = delete;
  AbandonUnanswered& operator=(const AbandonUnanswered&) = delete;

 private:
  std::shared_ptr<CallAbandonment> abandonment_;
  Answered answered_;
};

}  // namespace pellix::runtime
