#pragma once

// How the engine calls the UI side's asynchronous callbacks. Each call gets a data word that
// names it in a table of pending calls, so a completion that comes twice, comes after the engine
// stopped waiting, or names no call is ignored (its buffers are freed) instead of touching a
// finished call. The drop notice the UI side may store is called exactly once per call, when both
// the callback slot has returned and the call has ended.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ffi/engine_buffers.h"
#include "pellix_ffi.h"
#include "runtime/completion.h"

namespace pellix::ffi {

// What the UI side reported for one callback call.
struct CallbackOutcome {
  std::int8_t code = 2;  // 0 success, 1 the declared error, 2 an unexpected failure
  OwnedBytes value;      // a buffer result
  std::uint64_t u64 = 0;
  OwnedBytes error;  // code 1: the lowered error; code 2: the failure text
  // Set (with code 2) when the UI side broke the frame: a malformed buffer, an unknown code.
  std::string fault;
};
using CallbackHandler = std::move_only_function<void(CallbackOutcome)>;

// The completion functions handed to the UI side, one per result kind.
void complete_void(std::uint64_t data, CallbackFutureResultVoid result);
void complete_buffer(std::uint64_t data, CallbackFutureResultBuffer result);
void complete_u64(std::uint64_t data, CallbackFutureResultU64 result);

// One pending call: its data word and the drop notice the slot may fill.
struct CallbackCall {
  std::uint64_t data = 0;
  CallbackDropNotice* notice = nullptr;
};

// The engine's side of one call: where its outcome goes, and the abandonment by which the
// engine's waiter says it stopped waiting (null when the waiter never gives up).
struct CallbackAnswer {
  CallbackHandler handler;
  std::shared_ptr<runtime::CallAbandonment> abandonment;
};

// Registers a call whose outcome goes to `answer.handler`, runs `invoke` (which calls the table
// slot with the completion function, call.data and call.notice) and settles the drop notice.
// When the engine gives the call up first, the call ends there: its handler goes unanswered,
// the drop notice is settled, and the UI side's answer, if it comes, is refused and freed.
void call_callback(CallbackAnswer answer, const std::function<void(CallbackCall)>& invoke);

// Calls waiting for the UI side; for tests.
std::size_t pending_callback_count();

// A logged failure of the UI side that the engine ignores.
void log_ignored(std::string_view what);

// The process-wide slot of one interface's callback table.
template <class Table>
class CallbackTableSlot {
 public:
  void store(const Table* table) { table_.store(table, std::memory_order_release); }
  const Table* load() const { return table_.load(std::memory_order_acquire); }

 private:
  std::atomic<const Table*> table_{nullptr};
};

// The text of a callback used before its table was registered.
std::string unregistered_text(std::string_view interface, std::string_view method);

}  // namespace pellix::ffi
