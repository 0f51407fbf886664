#include "bindings/engine_future.h"

#include <cstdio>
#include <memory>

#include "bindings/handle_map.h"

namespace pellix::bindings {
namespace {

struct Waiter {
  std::uint64_t future = 0;
  FutureKind kind = FutureKind::kVoid;
  std::move_only_function<void(RawCompletion)> done;
};

CallbackHandleMap<std::shared_ptr<Waiter>>& continuations() {
  static auto* map = new CallbackHandleMap<std::shared_ptr<Waiter>>();
  return *map;
}

void poll_once(std::shared_ptr<Waiter> waiter);

// Runs inside the future's last continuation, the one place where a free does not wait for a
// continuation (see pellix_ffi.h), and with no lock of ours held: the handle map's lock is taken
// for the table access alone, and `done` runs after the free, so a receiver that takes its own
// lock can never hold up the free of another future.
void finish(Waiter& waiter) {
  RawCompletion raw;
  switch (waiter.kind) {
    case FutureKind::kVoid:
      engine_future_complete_void(waiter.future, &raw.status);
      engine_future_free_void(waiter.future);
      break;
    case FutureKind::kBuffer:
      raw.buffer = engine_future_complete_buffer(waiter.future, &raw.status);
      engine_future_free_buffer(waiter.future);
      break;
    case FutureKind::kU64:
      raw.u64 = engine_future_complete_u64(waiter.future, &raw.status);
      engine_future_free_u64(waiter.future);
      break;
  }
  auto done = std::move(waiter.done);
  waiter.done = nullptr;
  done(std::move(raw));
}

void continuation(std::uint64_t handle, std::int8_t code) {
  auto waiter = continuations().remove(handle);
  if (!waiter) {
    std::printf("pellix-bindings: a future continuation arrived with an unknown handle %llu\n",
                static_cast<unsigned long long>(handle));
    return;
  }
  if (code == 0) {
    finish(**waiter);
  } else {
    poll_once(std::move(*waiter));
  }
}

void poll_once(std::shared_ptr<Waiter> waiter) {
  const std::uint64_t future = waiter->future;
  const FutureKind kind = waiter->kind;
  // In the map before the poll: the engine may answer from inside it.
  const std::uint64_t handle = continuations().insert(std::move(waiter));
  switch (kind) {
    case FutureKind::kVoid:
      engine_future_poll_void(future, &continuation, handle);
      break;
    case FutureKind::kBuffer:
      engine_future_poll_buffer(future, &continuation, handle);
      break;
    case FutureKind::kU64:
      engine_future_poll_u64(future, &continuation, handle);
      break;
  }
}

}  // namespace

void drive_future(std::uint64_t future, FutureKind kind,
                  std::move_only_function<void(RawCompletion)> done) {
  poll_once(std::make_shared<Waiter>(Waiter{future, kind, std::move(done)}));
}

std::size_t waiting_continuations() { return continuations().size(); }

}  // namespace pellix::bindings
