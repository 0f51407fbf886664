#include "capture/capture_task.h"

#include <asio/steady_timer.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_job_support.h"
#include "capture/capture_service.h"
#include "capture/screen_save_async.h"
#include "jobs/run_blocking.h"
#include "runtime/runtime.h"
#include "runtime/waker.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/media_retention.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using engine::EngineState;
using Clock = std::chrono::steady_clock;

bool removal_pending(records::MediaRetentionState state) {
  return state == records::MediaRetentionState::discard_pending ||
         state == records::MediaRetentionState::removing;
}

bool finished(records::ScreenState state) {
  return state == records::ScreenState::ready || state == records::ScreenState::failed;
}

// One pass over the touched owners (and, the first time, the captures an earlier run left
// waiting). Runs on the blocking pool: every step is a store read or a quick table check.
// `waiting` holds the captures whose removal is pending as the passes left them: each pass takes
// out the owners it looked at and puts back those still pending.
void run_pass(EngineState& engine, jobs::WorkSignal::Owners pending, bool first,
              jobs::WorkSignal::Owners& waiting) {
  auto& storage = *engine.storage();
  if (first) {
    // A failing query leaves the touched ids to work on.
    if (auto stored = store::pending_media_removals(storage)) {
      pending.insert(stored->begin(), stored->end());
    }
  }
  for (const auto& id : pending) {
    // Touched owners are of every kind (recordings, manual inputs, ...); only live captures
    // read here. An owner whose read fails stays as it was.
    auto item = store::item(storage, id);
    if (!item) {
      if (item.error().is<EngineError::NotFound>()) waiting.erase(id);
      continue;
    }
    waiting.erase(id);
    if (item->media_error || item->parent_id || !removal_pending(item->media_retention)) continue;
    waiting.insert(id);
    if (engine.jobs()->has_job(id, jobs::JobKind::kRemoveMedia)) continue;
    auto ready = removal_ready(engine, id);
    if (!ready) {
      // Kept on the item, which every later pass then skips until the next open clears it.
      waiting.erase(id);
      (void)store::update_item(storage, id, edits::set_media_error(ready.error()));
      engine.events().publish(events::EventKind::kRecording, id);
      continue;
    }
    if (*ready) {
      // Runs on its own; its reply is not awaited, and a refused submission (the engine
      // closing) is offered again when the item is next touched.
      (void)engine.jobs()->submit(jobs::request::RemoveCaptureMedia{id});
    }
  }
}

// Ends on the first of: the capture service closed, the engine gone.
asio::awaitable<void> capture_task(std::weak_ptr<EngineState> weak, jobs::WorkSignal signal,
                                   runtime::CancellationToken shutdown,
                                   runtime::WatchSender<bool> ended) {
  // Raised however the task ends, a runtime teardown that destroys it included.
  struct RaiseOnEnd {
    runtime::WatchSender<bool> flag;
    ~RaiseOnEnd() { flag.send(true); }
  } raise{std::move(ended)};
  bool first = true;
  bool running = true;
  // Only a touch brings an owner to look at. The job registry's bookkeeping touches (a capture
  // job of the owner settled) count only for the captures waiting for their removal: for any
  // other owner a pass would find nothing to do, and every job's end would wake the task.
  jobs::WorkSignal::Owners waiting;
  while (running) {
    // Seen before the pass: a touch made during it wakes the task again afterwards.
    const auto seen = signal.touches();
    bool again = false;
    {
      auto engine = weak.lock();
      running = engine && !engine->capture().is_closed() && !shutdown.is_cancelled();
      if (running) {
        auto pending = signal.take_changed();
        const bool with_stored = std::exchange(first, false);
        auto pass = jobs::run_blocking(*engine, [&engine, &pending, with_stored, &waiting] {
          run_pass(*engine, std::move(pending), with_stored, waiting);
        });
        (void)co_await std::move(pass);
        // An owner that came to wait during the pass may have been touched meanwhile, before it
        // was watched: such a touch woke nobody, so the next pass starts at once.
        again = signal.watch(waiting);
      }
    }
    if (running && !again) {
      auto waker = runtime::Waker::create();
      signal.add_touch_waker(seen, waker);
      shutdown.add_waker(waker);
      co_await waker->wait();
    }
  }
}

// Waits until `flag` reads true, or until `deadline`.
asio::awaitable<void> wait_true_until(EngineState& engine, runtime::WatchReceiver<bool> flag,
                                      Clock::time_point deadline) {
  bool done = flag.borrow_and_mark_seen();
  while (!done && Clock::now() < deadline && !flag.senders_gone()) {
    auto waker = runtime::Waker::create();
    flag.add_waker(waker);
    asio::steady_timer timer(engine.executor(), deadline);
    timer.async_wait([waker](const std::error_code&) { waker->wake(); });
    co_await waker->wait();
    timer.cancel();
    done = flag.borrow_and_mark_seen();
  }
}

// A token cancelled at `deadline`; the timer goes with the returned holder.
struct DeadlineToken {
  runtime::CancellationToken token;
  std::unique_ptr<asio::steady_timer> timer;
};

DeadlineToken token_until(EngineState& engine, Clock::time_point deadline) {
  DeadlineToken made;
  made.timer = std::make_unique<asio::steady_timer>(engine.executor(), deadline);
  made.timer->async_wait([token = made.token](const std::error_code& error) {
    if (!error) token.cancel();
  });
  return made;
}

// A stream the shutdown stops while it still captures keeps what its encoder holds, as its
// finish would: the stream ends where the last checkpoint left the capture (the frames encoded
// since are all kept, each for its slot) and the last fragments are stored, for the recovery at
// the next open to assemble. Snapshots, streams that keep no video and captures already past
// capturing have no encoder left to empty.
asio::awaitable<void> commit_running_stream(std::shared_ptr<EngineState> engine,
                                            const std::string& id,
                                            runtime::CancellationToken token) {
  auto loading = load_item(*engine, id);
  auto item = co_await std::move(loading);
  if (!item || item->kind != records::CaptureKind::screen ||
      item->state != records::ScreenState::capturing ||
      item->save_behavior == records::SaveBehavior::discard) {
    co_return;
  }
  auto committing = commit_video_stream(std::move(engine), id, item->duration_ns, std::move(token));
  (void)co_await std::move(committing);
}

}  // namespace

void spawn_capture_task(const std::shared_ptr<EngineState>& engine,
                        asio::any_io_executor executor) {
  runtime::spawn_detached(
      executor, capture_task(engine, engine->storage()->work_signal(), engine->capture().shutdown,
                             engine->capture().task_ended));
}

std::expected<bool, EngineError> removal_ready(EngineState& engine, std::string_view item_id) {
  auto& storage = *engine.storage();
  const auto& registry = *engine.media();
  if (registry.is_claimed(item_id)) return false;
  // Never waited for: a capture job that holds the lock is busy with the item.
  auto lock = engine.capture().item_lock(item_id);
  auto held = lock->try_lock();
  if (!held) return false;
  auto item = store::item(storage, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->media_error || !finished(item->state)) return false;
  if (item->media_retention == records::MediaRetentionState::discard_pending) {
    // The analysis of the item's recording settles first; while it still works live, the media
    // stay.
    const auto recording = item->kind == records::CaptureKind::audio
                               ? std::optional<std::string>(item->id)
                               : item->audio_recording_id;
    if (recording && engine.analysis.recordings) {
      auto settled = engine.analysis.recordings->settle_recording_analysis(*recording);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (!*settled) return false;
    }
    auto moved = store::begin_media_removal(storage, item_id);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (moved->media_retention == records::MediaRetentionState::removing) {
      if (moved->kind != records::CaptureKind::audio) {
        engine.progress()->remove_owner(std::string(item_id));
      }
      engine.events().publish(events::EventKind::kRecording, item_id);
    }
    item = std::move(moved);
  }
  if (item->media_retention != records::MediaRetentionState::removing) return false;
  std::vector<std::string> keys = {item->id};
  if (item->audio_recording_id) keys.push_back(*item->audio_recording_id);
  if (registry.is_claimed(item_id) || registry.any_leased(keys)) return false;
  for (const auto& key : keys) {
    if (!engine.capture().work_of(key).empty()) return false;
    // AI work still reading the media keeps it; work parked waiting for a provider does not.
    if (engine.capture().ai_work_needs(key)) return false;
  }
  return true;
}

asio::awaitable<void> wait_capture_task_ended(EngineState& engine, Clock::time_point deadline) {
  auto ended = wait_true_until(engine, engine.capture().task_ended.subscribe(), deadline);
  co_await std::move(ended);
}

asio::awaitable<void> shutdown_captures(std::shared_ptr<EngineState> shared,
                                        Clock::time_point deadline) {
  auto& engine = *shared;
  auto& capture = engine.capture();
  capture.close();
  auto ended = wait_capture_task_ended(engine, deadline);
  co_await std::move(ended);

  // The running captures' job handles are taken too: their jobs settle once the items are
  // stopped, so the wait for the registry to drain does not wait for them.
  std::map<std::string, jobs::JobHandle> running;
  const auto in_progress = capture.with_tables([&](CaptureService::Tables& tables) {
    std::set<std::string> ids(tables.active_captures.begin(), tables.active_captures.end());
    ids.insert(tables.live_inputs.begin(), tables.live_inputs.end());
    tables.live_inputs.clear();
    running = std::exchange(tables.running_captures, {});
    for (const auto& [id, handle] : running) ids.insert(id);
    return ids;
  });
  for (const auto& id : in_progress) {
    auto until = token_until(engine, deadline);
    auto locking = lock_item_unless_cancelled(engine, id, until.token);
    auto guard = co_await std::move(locking);
    capture.with_tables([&](CaptureService::Tables& tables) {
      tables.active_captures.erase(id);
      tables.shutdown_stopped.insert(id);
    });
    // Without the lock (its holder did not let go in time) the item is still stopped in the
    // tables; its store state is left to the recovery at the next open.
    if (guard) {
      auto committing = commit_running_stream(shared, id, until.token);
      co_await std::move(committing);
      auto interrupting = jobs::run_blocking(engine, [&engine, &id] {
        return store::update_item(*engine.storage(), id, edits::interrupt_open());
      });
      (void)co_await std::move(interrupting);
    }
  }
}

}  // namespace pellix::capture
