/*
 * Takes a capture job from "wants this item" to "holds its lock and has read it", and gives it the
 * store steps it then runs. The locking functions build on each other: lock_and_load waits through
 * lock_item_for_job, which waits through lock_item_unless_cancelled, and the guard is moved up the
 * chain until the caller owns it. Store calls go through run_blocking with callables that borrow
 * locals of the calling coroutine, so each is awaited before that frame ends.
 */
#include "capture/capture_job_support.h"

#include <mutex>

#include "capture/capture_service.h"
#include "runtime/runtime.h"
#include "storage/screen_media.h"
#include "storage/space_reserve.h"

namespace pellix::capture {
namespace {

// Where a lock taken on the caller's behalf is left for it; `abandoned` once the caller gave up.
struct LockSlot {
  // take_lock and the waiting caller meet here: whichever takes the mutex first settles whether
  // the guard is handed over or dropped.
  std::mutex mutex;
  std::optional<runtime::AsyncMutex::Guard> guard;  // guarded by mutex
  bool abandoned = false;                           // guarded by mutex
};

// Waits for the lock in a task of its own, so the caller can stop waiting without the lock request
// being torn down under it.
asio::awaitable<void> take_lock(std::shared_ptr<runtime::AsyncMutex> lock,
                                std::shared_ptr<LockSlot> slot,
                                std::shared_ptr<runtime::Waker> waker) {
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);
  {
    std::lock_guard held(slot->mutex);
    // A caller that gave up never sees it: the guard goes with this frame.
    if (!slot->abandoned) slot->guard.emplace(std::move(guard));
  }
  // The wake follows the hand-over: a caller woken earlier could find the slot empty and give up
  // on a lock it was just granted.
  waker->wake();
}

}  // namespace

asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> lock_item_unless_cancelled(
    engine::EngineState& engine, std::string_view item_id, runtime::CancellationToken token) {
  auto lock = engine.capture().item_lock(item_id);
  // A free lock needs neither the detached task nor the waker below.
  if (auto guard = lock->try_lock()) co_return std::move(guard);
  if (token.is_cancelled()) co_return std::nullopt;
  auto slot = std::make_shared<LockSlot>();
  auto waker = runtime::Waker::create();
  // One waker serves both the cancel and the grant, so the wait ends on whichever comes first.
  token.add_waker(waker);
  // The task shares ownership of lock, slot and waker, because it may outlive this call when the
  // caller gives up.
  runtime::spawn_detached(engine.executor(), take_lock(lock, slot, waker));
  co_await waker->wait();
  std::optional<runtime::AsyncMutex::Guard> granted;
  {
    std::lock_guard held(slot->mutex);
    // The slot decides, not the token: a guard that arrived before this check is returned even if
    // the token was cancelled meanwhile.
    if (slot->guard) {
      granted = std::move(slot->guard);
      // Moving out of an optional leaves it engaged, so it is emptied explicitly.
      slot->guard.reset();
    } else {
      slot->abandoned = true;
    }
  }
  co_return granted;
}

asio::awaitable<std::expected<records::CaptureItem, engine::EngineError>> load_item(
    engine::EngineState& engine, std::string item_id) {
  auto loading =
      jobs::run_blocking(engine, [&] { return store::item(*engine.storage(), item_id); });
  co_return co_await std::move(loading);
}

asio::awaitable<std::expected<void, engine::EngineError>> store_fragments(
    engine::EngineState& engine, std::string item_id,
    std::vector<media::VideoFragment> fragments) {
  std::vector<store::VideoFragment> batch;
  batch.reserve(fragments.size());
  for (auto& fragment : fragments) {
    std::string bytes(fragment.bytes.begin(), fragment.bytes.end());
    fragment.bytes = {};  // one copy alive at a time
    batch.push_back(store::VideoFragment{fragment.sequence, fragment.initialization,
                                         fragment.end_ns, std::move(bytes)});
  }
  // The lambda borrows `item_id` and `batch` from this frame, which stays alive until the await
  // below completes.
  auto storing = jobs::run_blocking(
      engine, [&engine, &item_id, &batch]() -> std::expected<void, engine::EngineError> {
        for (const auto& fragment : batch) {
          auto appended = store::append_video_fragment(*engine.storage(), item_id, fragment);
          if (!appended) return appended;
        }
        return {};
      });
  co_return co_await std::move(storing);
}

asio::awaitable<std::expected<records::CaptureItem, engine::EngineError>> edit_item(
    engine::EngineState& engine, std::string item_id, store::ItemEdit change) {
  // A capture's states are what its end must be able to store on a disk that filled up.
  auto editing = jobs::run_blocking(engine, [&] {
    return storage::with_room(engine.storage()->space_reserve(), [&] {
      return store::update_item(*engine.storage(), item_id, change);
    });
  });
  co_return co_await std::move(editing);
}

asio::awaitable<std::expected<runtime::AsyncMutex::Guard, engine::EngineError>> lock_item_for_job(
    engine::EngineState& engine, std::string item_id, runtime::CancellationToken token) {
  auto locking = lock_item_unless_cancelled(engine, item_id, std::move(token));
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(engine::EngineError::Closed{});
  co_return std::move(*guard);
}

asio::awaitable<std::expected<LockedItem, engine::EngineError>> lock_and_load(
    engine::EngineState& engine, std::string item_id, runtime::CancellationToken token) {
  auto locking = lock_item_for_job(engine, item_id, std::move(token));
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto loading = load_item(engine, std::move(item_id));
  auto item = co_await std::move(loading);
  // Returning here destroys the guard with the frame, so a failed read does not leave the item
  // locked.
  if (!item) co_return std::unexpected(std::move(item.error()));
  co_return LockedItem{std::move(*guard), std::move(*item)};
}

}  // namespace pellix::capture
