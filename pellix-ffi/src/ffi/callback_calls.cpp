/*
 * Follows a callback call from its registration until its slot has returned and its outcome has
 * arrived or been given up. call_callback stores a PendingCall in the shared table and sends its
 * id out as the data word; the completion functions turn what comes back into a CallbackOutcome
 * for deliver. Removing the id from the table is the claim on the call: whichever of deliver and
 * give_up does it first ends the call, and the other finds nothing.
 */
#include "ffi/callback_calls.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace pellix::ffi {
namespace {

void ignore_drop(std::uint64_t) {}

struct PendingCall {
  explicit PendingCall(CallbackHandler h) : handler(std::move(h)) {}
  CallbackHandler handler;
  // The do-nothing default lets settle_side call the notice even when the slot stored none.
  CallbackDropNotice notice{0, &ignore_drop};
  std::mutex mutex;
  bool returned = false;   // guarded by mutex: the slot call came back
  bool completed = false;  // guarded by mutex: the outcome arrived (or the call was refused)
};

class PendingCalls {
 public:
  std::uint64_t insert(std::shared_ptr<PendingCall> call) {
    std::lock_guard lock(mutex_);
    // Ids count up and are not handed out again after removal, so a late completion cannot reach a
    // newer call.
    const std::uint64_t id = next_++;
    calls_.emplace(id, std::move(call));
    return id;
  }
  std::shared_ptr<PendingCall> remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return nullptr;
    auto call = std::move(it->second);
    calls_.erase(it);
    return call;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;                                                // guarded by mutex_
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingCall>> calls_;  // guarded by mutex_
};

PendingCalls& pending() {
  // Never destroyed: late completions may arrive while the process exits.
  static auto* calls = new PendingCalls();
  return *calls;
}

// Marks one side of the call as done; the second side calls the drop notice.
void settle_side(PendingCall& call, bool PendingCall::*side) {
  CallbackDropNotice notice{0, nullptr};
  {
    std::lock_guard lock(call.mutex);
    call.*side = true;
    // Both flags change under the one mutex, so just one side sees both set. If the answer arrives
    // while the slot is still running, completed is set and this returns; the returning slot then
    // calls the notice. The notice is copied here so that foreign code runs without the lock.
    if (!(call.returned && call.completed)) return;
    notice = call.notice;
  }
  if (notice.dropped != nullptr) notice.dropped(notice.handle);
}

void deliver(std::uint64_t data, CallbackOutcome outcome) {
  auto call = pending().remove(data);
  if (call == nullptr) {
    log_ignored("a callback completion for a call that is not pending (answered twice, after "
                "the engine gave it up, or never issued)");
    return;
  }
  CallbackHandler handler = std::move(call->handler);
  call->handler = nullptr;
  handler(std::move(outcome));
  // Whatever the handler captured is released before the drop notice can run.
  handler = nullptr;
  settle_side(*call, &PendingCall::completed);
}

// The engine stopped waiting for the call: it ends without an answer.
void give_up(std::uint64_t data) {
  auto call = pending().remove(data);
  if (call == nullptr) return;  // answered already
  call->handler = nullptr;
  settle_side(*call, &PendingCall::completed);
}

// Takes the status part of a completion; a broken status or buffer becomes a fault.
void take_status(const EngineCallStatus& status, CallbackOutcome& out) {
  // Taken before the code is looked at, so the buffer is off the UI side's hands for success and
  // unknown codes too.
  auto error = take_buffer(status.error_buf);
  if (status.code == 0) {
    out.code = 0;
    return;
  }
  if (status.code != 1 && status.code != 2) {
    out.code = 2;
    out.fault = "the callback reported the unknown status code " + std::to_string(status.code);
    return;
  }
  if (!error) {
    out.code = 2;
    out.fault = "the callback's error buffer is invalid: " + error.error();
    return;
  }
  out.code = status.code;
  out.error = std::move(*error);
}

}  // namespace

void log_ignored(std::string_view what) {
  std::fprintf(stderr, "pellix-ffi: ignored %.*s\n", static_cast<int>(what.size()), what.data());
}

std::string unregistered_text(std::string_view interface, std::string_view method) {
  return "The callback table of " + std::string(interface) + " is not registered (" +
         std::string(method) + ")";
}

void complete_void(std::uint64_t data, CallbackFutureResultVoid result) {
  CallbackOutcome out;
  take_status(result.call_status, out);
  deliver(data, std::move(out));
}

void complete_buffer(std::uint64_t data, CallbackFutureResultBuffer result) {
  CallbackOutcome out;
  // Taken even if the status turns out to be a failure, since the buffer was handed over either
  // way.
  auto value = take_buffer(result.return_value);
  take_status(result.call_status, out);
  if (out.code == 0) {
    if (value) {
      out.value = std::move(*value);
    } else {
      out.code = 2;
      out.fault = "the callback's result buffer is invalid: " + value.error();
    }
  }
  deliver(data, std::move(out));
}

void complete_u64(std::uint64_t data, CallbackFutureResultU64 result) {
  CallbackOutcome out;
  take_status(result.call_status, out);
  // Copied whatever the code is, so u64 counts as a result only when code is 0.
  out.u64 = result.return_value;
  deliver(data, std::move(out));
}

void call_callback(CallbackAnswer answer, const std::function<void(CallbackCall)>& invoke) {
  auto call = std::make_shared<PendingCall>(std::move(answer.handler));
  const std::uint64_t id = pending().insert(call);
  // The id is already in the table, so give_up can find it even before invoke has run.
  if (answer.abandonment != nullptr) answer.abandonment->on_abandoned([id] { give_up(id); });
  // The local shared_ptr keeps the notice's memory alive while the slot writes to it, even if an
  // answer has already removed the call from the table.
  invoke(CallbackCall{id, &call->notice});
  settle_side(*call, &PendingCall::returned);
}

std::size_t pending_callback_count() { return pending().size(); }

}  // namespace pellix::ffi
