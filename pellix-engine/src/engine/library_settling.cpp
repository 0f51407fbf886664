#include "engine/library_settling.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/path_component.h"
#include "jobs/run_blocking.h"
#include "jobs/wait_change.h"
#include "storage/queries.h"
#include "storage/recording_recovery.h"
#include "storage/recording_store.h"

namespace pellix::engine {

namespace {

using Clock = std::chrono::steady_clock;

storage::StoreResult<std::set<std::string>> recordings_with_work_rows(storage::Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_text_set(
        conn, "SELECT recording_id FROM runs UNION SELECT recording_id FROM journal", {});
  });
}

// Clears the work of a saved recording unless its media is going, which the removal that takes
// the media then does.
std::expected<void, EngineError> clear_leftover_work(storage::Storage& storage,
                                                     const std::string& id) {
  auto retention = stored_item_retention(storage, id);
  if (!retention) return std::unexpected(retention.error());
  if (media_going(*retention)) return {};
  auto cleared = storage::clear_recording_work(storage, id);
  // A recording whose capture was deleted by a run that ended before the purge is refused as no
  // longer writable; the capture recovery purges it with its work. Failing here would keep such
  // a library from ever opening.
  if (!cleared && !cleared.error().is<EngineError::InvalidState>()) {
    return std::unexpected(cleared.error());
  }
  return {};
}

// How long after the open the sweep of leftover work folders waits before it starts.
constexpr auto kSweepDelay = std::chrono::seconds(2);

}  // namespace

storage::StoreResult<std::optional<std::string>> stored_item_retention(storage::Storage& storage,
                                                                       std::string_view id) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<std::string>(
        conn, "SELECT COALESCE(json_extract(body,'$.media_retention'),'') FROM capture_items "
              "WHERE id=?1",
        {id});
  });
}

bool media_going(const std::optional<std::string>& retention) {
  return retention && (*retention == "removing" || *retention == "discarded");
}

std::expected<SettledLibrary, EngineError> settle_library(storage::Storage& storage) {
  auto deleted = storage::list_deleted_recordings(storage);
  if (!deleted) return std::unexpected(deleted.error());
  for (const auto& id : *deleted) {
    // A row whose id can name no folder was never made by the engine: reported, left alone.
    if (auto checked = storage::checked_path_component(id); !checked) {
      storage.damaged_rows().report("recordings", id, checked.error().message());
      continue;
    }
    if (auto purged = storage::purge_deleted_recording(storage, id); !purged) {
      return std::unexpected(purged.error());
    }
  }
  SettledLibrary settled;
  // The recovery writes no work rows, so they are read before it; the saved recordings are
  // sorted as they are read, not found in a second walk of the cache.
  auto with_rows = recordings_with_work_rows(storage);
  if (!with_rows) return std::unexpected(with_rows.error());
  std::vector<std::string> with_work;
  // Whether every recording has its item is found beside the listing, on the thread that steps
  // it, while the snapshots are read.
  std::optional<storage::StoreResult<bool>> named;
  auto recovered = storage::recover_interrupted_recordings_by_id(
      storage,
      [&](const records::RecordingSnapshot& snapshot) {
        if (snapshot.state != records::RecordingState::Ready) return;
        (with_rows->contains(snapshot.id) ? with_work : settled.saved_without_work_rows)
            .push_back(snapshot.id);
      },
      &named, &settled.unfinished);
  if (!recovered) return std::unexpected(recovered.error());
  std::sort(with_work.begin(), with_work.end());
  for (const auto& id : with_work) {
    if (auto cleared = clear_leftover_work(storage, id); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  if (named && !*named) return std::unexpected(named->error());
  settled.every_recording_has_item = named && **named;
  settled.cache = std::move(*recovered);
  return settled;
}

asio::awaitable<void> sweep_leftover_work(std::shared_ptr<EngineState> state,
                                          std::vector<std::string> ids) {
  const auto start_at = Clock::now() + kSweepDelay;
  while (Clock::now() < start_at) {
    // Seen before the engine's state is looked at: the close's change ends the wait at once.
    const jobs::WorkSignal signal = state->jobs()->work_signal();
    const std::uint64_t seen = signal.version();
    if (state->is_closed()) co_return;
    auto waiting = jobs::wait_change_or_deadline(state->executor(), signal, seen, start_at);
    co_await std::move(waiting);
  }
  auto sweep = [state, ids = std::move(ids)]() {
    auto& storage = *state->storage();
    const storage::WorkFolders folders(storage);
    for (const auto& id : ids) {
      if (state->is_closed()) return;
      if (folders.has(id)) (void)clear_leftover_work(storage, id);
    }
  };
  auto swept = jobs::run_blocking(*state, std::move(sweep));
  (void)co_await std::move(swept);
}

}  // namespace pellix::engine
