#include "runtime/waker.h"

#include <condition_variable>
#include <unordered_map>
#include <utility>

namespace pellix::runtime {

// The parked waits of one io_context. Its shutdown runs while the io_context is destroyed,
// before the scheduler's: dropping a parked coroutine's resumption posts the coroutine's
// destruction, which the scheduler's own shutdown then carries out.
class ParkedWaits : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(mutex_);
    parked_.emplace(waker.get(), waker);
  }
  // The waker leaves the parked set to be woken. Until end_wake() the io_context's teardown
  // waits, so its resumption is posted to a scheduler that still exists, from a thread that may
  // be any thread.
  void begin_wake(const Waker* waker) {
    std::lock_guard lock(mutex_);
    parked_.erase(waker);
    ++waking_;
  }
  void end_wake() {
    std::lock_guard lock(mutex_);
    if (--waking_ == 0) woken_.notify_all();
  }

 private:
  void shutdown() override {
    std::unordered_map<const Waker*, std::weak_ptr<Waker>> parked;
    {
      std::lock_guard lock(mutex_);
      parked.swap(parked_);
    }
    for (auto& [key, weak] : parked) {
      if (auto waker = weak.lock()) waker->abandon();
    }
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [this] { return waking_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  std::unordered_map<const Waker*, std::weak_ptr<Waker>> parked_;  // guarded by mutex_
  std::size_t waking_ = 0;                                         // guarded by mutex_
};

void Waker::wake() {
  std::move_only_function<void()> resume;
  ParkedWaits* parked_in = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (woken_) return;
    woken_ = true;
    resume = std::move(resume_);
    parked_in = std::exchange(parked_in_, nullptr);
    // Lock order as in park(): this mutex, then the service's. Once the waker is out of the
    // parked set only the count keeps the teardown waiting.
    if (parked_in != nullptr) parked_in->begin_wake(this);
  }
  if (resume) resume();
  if (parked_in != nullptr) parked_in->end_wake();
}

bool Waker::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

void Waker::park(std::move_only_function<void()> resume, asio::execution_context& context) {
  std::unique_lock lock(mutex_);
  if (woken_) {
    lock.unlock();
    resume();
    return;
  }
  resume_ = std::move(resume);
  auto& parked = asio::use_service<ParkedWaits>(context);
  parked_in_ = &parked;
  // Lock order: a Waker's mutex, then the service's; shutdown takes them one at a time.
  parked.add(shared_from_this());
}

void Waker::abandon() {
  std::move_only_function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    resume = std::move(resume_);
    parked_in_ = nullptr;
  }
  // Destroying the resumption unwinds the coroutine through its executor.
}

}  // namespace pellix::runtime
