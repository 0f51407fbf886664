/*
 * Starts a future's work at the first poll and carries its result back to the UI side. The work
 * settles the slot through its Resolver, which wakes the scheduler and calls a stored
 * continuation. Code 0 tells a continuation that the future is ready or cancelled, code 1 that it
 * should poll again. Taking the outcome or abandoning the future closes the slot to late
 * settlements.
 */
#include "ffi/engine_future.h"

#include "ffi/worker_pool.h"

namespace pellix::ffi {
namespace {

// The future whose continuation this thread is calling, and how deeply (a continuation may poll
// its future again, which may answer at once).
struct CallingHere {
  const FutureObject* future = nullptr;
  int depth = 0;
};
thread_local CallingHere t_calling;

}  // namespace

void Resolver::resolve(Outcome outcome) const {
  if (auto future = future_.lock()) future->settle(std::move(outcome));
}

bool Resolver::abandoned() const {
  auto future = future_.lock();
  return future == nullptr || future->abandoned();
}

void Resolver::on_abandoned(std::function<void()> hook) const {
  auto future = future_.lock();
  if (!future) {
    hook();
    return;
  }
  {
    // mark_abandoned sets the flag under this same mutex, so a hook is either stored in time to be
    // picked up there or sees the flag and runs here, never lost in between.
    std::lock_guard lock(future->hook_mutex_);
    if (!future->abandoned()) {
      future->abandoned_hook_ = std::move(hook);
      return;
    }
  }
  hook();
}

void FutureObject::mark_abandoned() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex_);
    abandoned_.store(true, std::memory_order_release);
    hook = std::move(abandoned_hook_);
    abandoned_hook_ = nullptr;
  }
  // Called unlocked, since a hook that registers another would lock the same mutex again.
  if (hook) hook();
}

bool FutureObject::has_outcome() {
  std::lock_guard lock(slot_mutex_);
  return outcome_.has_value();
}

void FutureObject::poll(FutureContinuation continuation, std::uint64_t data) {
  if (continuation == nullptr) return;
  bool cancelled = false;
  {
    std::lock_guard lock(scheduler_mutex_);
    cancelled = scheduler_ == Scheduler::kCancelled;
  }
  if (cancelled) {
    call(continuation, data, 0);
    return;
  }
  Work start;
  bool ready = false;
  {
    std::lock_guard lock(slot_mutex_);
    if (outcome_ || taken_) {
      ready = true;
    } else if (work_) {
      start = std::move(work_);
      work_ = nullptr;
    }
  }
  if (ready) {
    call(continuation, data, 0);
    return;
  }
  if (start) {
    try {
      // No mutex is held, because the work may settle the future before it returns.
      start(Resolver(weak_from_this()));
    } catch (...) {
      settle(std::unexpected(CallError::failure(current_failure_text())));
    }
    start = nullptr;
    if (has_outcome()) {
      call(continuation, data, 0);
      return;
    }
  }
  FutureContinuation earlier = nullptr;
  std::uint64_t earlier_data = 0;
  std::int8_t code = 1;
  {
    std::lock_guard lock(scheduler_mutex_);
    switch (scheduler_) {
      case Scheduler::kEmpty:
        scheduler_ = Scheduler::kStored;
        continuation_ = continuation;
        continuation_data_ = data;
        break;
      // A settlement got in before this lock and found no continuation to call. The mark it left
      // answers this poll with 1, so the caller polls again and finds the outcome; storing the
      // continuation instead would leave it waiting.
      case Scheduler::kWoken:
        scheduler_ = Scheduler::kEmpty;
        earlier = continuation;
        earlier_data = data;
        break;
      case Scheduler::kStored:
        earlier = continuation_;
        earlier_data = continuation_data_;
        continuation_ = continuation;
        continuation_data_ = data;
        break;
      case Scheduler::kCancelled:
        earlier = continuation;
        earlier_data = data;
        code = 0;
        break;
    }
  }
  if (earlier != nullptr) call(earlier, earlier_data, code);
}

void FutureObject::call(FutureContinuation continuation, std::uint64_t data, std::int8_t code) {
  {
    std::lock_guard lock(scheduler_mutex_);
    if (freed_) return;
    ++calling_;
  }
  const CallingHere outer = t_calling;
  // A continuation at depth 1 that polls this future and is answered at once runs the inner call
  // at depth 2, with both counted in calling_.
  t_calling = CallingHere{this, outer.future == this ? outer.depth + 1 : 1};
  struct Done {
    FutureObject& future;
    CallingHere outer;
    ~Done() {
      t_calling = outer;
      {
        std::lock_guard lock(future.scheduler_mutex_);
        --future.calling_;
      }
      future.called_.notify_all();
    }
  } done{*this, outer};
  continuation(data, code);
}

void FutureObject::wake() {
  FutureContinuation stored = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(scheduler_mutex_);
    if (scheduler_ == Scheduler::kEmpty) {
      scheduler_ = Scheduler::kWoken;
    } else if (scheduler_ == Scheduler::kStored) {
      scheduler_ = Scheduler::kEmpty;
      stored = std::exchange(continuation_, nullptr);
      data = continuation_data_;
    }
  }
  if (stored != nullptr) call(stored, data, 1);
}

void FutureObject::cancel() {
  FutureContinuation stored = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(scheduler_mutex_);
    if (scheduler_ == Scheduler::kStored) {
      stored = std::exchange(continuation_, nullptr);
      data = continuation_data_;
    }
    scheduler_ = Scheduler::kCancelled;
  }
  if (stored != nullptr) call(stored, data, 0);
}

void FutureObject::settle(Outcome outcome) {
  {
    std::lock_guard lock(slot_mutex_);
    if (outcome_ || taken_) return;
    outcome_ = std::move(outcome);
  }
  wake();
}

std::optional<Outcome> FutureObject::take() {
  std::optional<Outcome> outcome;
  Work dropped;
  {
    std::lock_guard lock(slot_mutex_);
    outcome = std::move(outcome_);
    // A moved-from optional still holds a value, so without the reset a second take would return a
    // hollow outcome.
    outcome_.reset();
    taken_ = true;
    dropped = std::move(work_);
    work_ = nullptr;
  }
  mark_abandoned();
  return outcome;
}

void FutureObject::abandon() {
  // Comes before freed_ is set: after that, call refuses, and a stored continuation would never
  // get its code 0.
  cancel();
  Work dropped;
  std::optional<Outcome> outcome;
  {
    std::lock_guard lock(slot_mutex_);
    dropped = std::move(work_);
    work_ = nullptr;
    outcome = std::move(outcome_);
    outcome_.reset();
    taken_ = true;
  }
  mark_abandoned();
  std::unique_lock lock(scheduler_mutex_);
  freed_ = true;
  // This thread's own calls cannot end while it waits here. Freed from depth 2 while another
  // thread is in one call, calling_ is 3 and the wait lasts until it falls to 2.
  const int own = t_calling.future == this ? t_calling.depth : 0;
  called_.wait(lock, [&] { return calling_ <= own; });
}

std::uint64_t start_future(FutureKind kind, FutureObject::Work work) {
  return insert_object(std::make_shared<FutureObject>(kind, std::move(work)));
}

FutureObject::Work on_worker(std::move_only_function<Outcome(const Resolver&)> body) {
  return [body = std::move(body)](Resolver resolver) mutable {
    run_on_worker([body = std::move(body), resolver = std::move(resolver)]() mutable {
      Outcome outcome = std::unexpected(CallError::failure(kUnknownPanicText));
      try {
        outcome = body(resolver);
      } catch (...) {
        // Building the text can throw as well; an exception leaving here would skip resolve and
        // leave the future unsettled.
        try {
          outcome = std::unexpected(CallError::failure(current_failure_text()));
        } catch (...) {
          outcome = std::unexpected(CallError{2, {}});
        }
      }
      // Releases what the body captured, such as the engine, before the UI side can see the
      // result.
      body = nullptr;
      resolver.resolve(std::move(outcome));
    });
  };
}

FutureObject::Work failed_work(CallError error) {
  return [error = std::move(error)](Resolver resolver) mutable {
    // Settles inside the first poll, which then answers 0 at once; poll starts the work once, so
    // the error can be moved out.
    resolver.resolve(std::unexpected(std::move(error)));
  };
}

}  // namespace pellix::ffi
