#pragma once

// The engine future behind every asynchronous export: one slot holding the pending work or its
// outcome, and one scheduler (empty, woken, continuation stored, cancelled). Nothing of the
// method runs before the first poll. Poll, cancel and complete borrow the handle; free ends it.
// The slot and the scheduler have their own mutexes, never held together, and a continuation is
// always called after the scheduler's mutex is released.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ffi/call_frame.h"
#include "ffi/handle_table.h"
#include "pellix_ffi.h"
#include "runtime/completion.h"

namespace pellix::ffi {

enum class FutureKind : std::uint8_t {
  u8, i8, u16, i16, u32, i32, u64, i64, f32, f64, buffer, void_
};

// A method's lowered result: the buffer's bytes, or the bits of a scalar.
struct Lowered {
  std::vector<std::uint8_t> bytes;
  std::uint64_t bits = 0;
};
using Outcome = std::expected<Lowered, CallError>;

class FutureObject;

// Handed to a future's work: settles the future once; later settlements are dropped.
class Resolver {
 public:
  explicit Resolver(std::weak_ptr<FutureObject> future) : future_(std::move(future)) {}
  void resolve(Outcome outcome) const;
  // True once the UI side completed or freed the future: the work may stop early.
  bool abandoned() const;
  // Calls `hook` once the future is abandoned (at once when it already is), on the thread that
  // abandons it: blocking work ends its wait there. One hook per future.
  void on_abandoned(std::function<void()> hook) const;

 private:
  std::weak_ptr<FutureObject> future_;
};

class FutureObject : public Object, public std::enable_shared_from_this<FutureObject> {
 public:
  using Work = std::move_only_function<void(Resolver)>;

  FutureObject(FutureKind kind, Work work)
      : Object(ObjectKind::kFuture), kind_(kind), work_(std::move(work)) {}

  FutureKind result_kind() const { return kind_; }
  void poll(FutureContinuation continuation, std::uint64_t data);
  void cancel();
  // The outcome, once; none when it never finished or was already taken.
  std::optional<Outcome> take();
  void abandon();
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  friend class Resolver;
  enum class Scheduler : std::uint8_t { kEmpty, kWoken, kStored, kCancelled };

  void settle(Outcome outcome);
  void wake();
  // Calls a continuation unless the future was freed; free waits for the calls under way.
  void call(FutureContinuation continuation, std::uint64_t data, std::int8_t code);
  bool has_outcome();
  void mark_abandoned();

  const FutureKind kind_;
  std::atomic<bool> abandoned_{false};
  std::mutex hook_mutex_;
  std::function<void()> abandoned_hook_;  // guarded by hook_mutex_

  std::mutex slot_mutex_;
  Work work_;                      // guarded by slot_mutex_; moved out when started
  std::optional<Outcome> outcome_;  // guarded by slot_mutex_
  bool taken_ = false;             // guarded by slot_mutex_

  std::mutex scheduler_mutex_;
  Scheduler scheduler_ = Scheduler::kEmpty;  // guarded by scheduler_mutex_
  FutureContinuation continuation_ = nullptr;  // guarded by scheduler_mutex_
  std::uint64_t continuation_data_ = 0;        // guarded by scheduler_mutex_
  // Free returns only once no continuation of the future runs or will run: it marks the future
  // freed and waits for the calls already begun, except those of its own thread (a continuation
  // may complete and free its future from inside).
  bool freed_ = false;                // guarded by scheduler_mutex_
  int calling_ = 0;                   // guarded by scheduler_mutex_
  std::condition_variable called_;    // with scheduler_mutex_
};

// The completion of a call the future's work makes on an interface object: `answer` settles the
// future. A UI side that frees or completes the future before the answer gives the call up, as
// the engine's own waiters do, so a callback of the UI side behind it gets its drop notice.
template <class R, class F>
runtime::Completion<R> settling(const Resolver& resolver, F answer) {
  auto abandonment = std::make_shared<runtime::CallAbandonment>();
  resolver.on_abandoned([abandonment] { abandonment->abandon(); });
  return runtime::Completion<R>(std::move_only_function<void(R)>(std::move(answer)),
                                std::move(abandonment));
}

// A new future handle whose work runs at the first poll.
std::uint64_t start_future(FutureKind kind, FutureObject::Work work);

// Work that runs `body` on a binding worker thread, inside the failure guard: only for engine
// calls that block their caller for real (there are few workers). Waiting for an engine event
// belongs in an engine task, which settles the future from the engine's runtime.
FutureObject::Work on_worker(std::move_only_function<Outcome(const Resolver&)> body);

// A future that fails at its first poll with a kept conversion failure.
FutureObject::Work failed_work(CallError error);

// Lowered results.
template <class T>
Lowered lowered_value(const T& value) {
  wire::Writer w;
  wire::write_value(w, value);
  return Lowered{std::move(w.bytes()), 0};
}
inline Lowered lowered_text(std::string_view text) {
  return Lowered{std::vector<std::uint8_t>(text.begin(), text.end()), 0};
}
inline Lowered lowered_bits(std::uint64_t bits) { return Lowered{{}, bits}; }

}  // namespace pellix::ffi
