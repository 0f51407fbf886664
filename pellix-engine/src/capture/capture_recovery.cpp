#include "capture/capture_recovery.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/path_component.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/visual_store.h"
#include "core/capture/screen_rules.h"
#include "records/codec.h"
#include "storage/queries.h"
#include "storage/recording_recovery.h"
#include "storage/recording_store.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using records::CaptureItem;
using Done = std::expected<void, EngineError>;

constexpr std::string_view kCaptureItemsTable = "capture_items";
constexpr std::string_view kSaveVisualJobSql =
    "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,?2,'visual',?3) ON "
    "CONFLICT(id) DO UPDATE SET body=excluded.body WHERE analysis_jobs.body<>excluded.body";

template <class T>
bool is_not_found(const std::expected<T, EngineError>& result) {
  return !result && result.error().template is<EngineError::NotFound>();
}

// What is no longer there needs no purging; only other failures count.
Done unless_absent(Done result) {
  if (is_not_found(result)) return {};
  return result;
}

// ---- phase 1 ----------------------------------------------------------------------------------

// Deletes and purges one capture item by id: its row marked deleted (nothing for an id without
// a row), then its rows, folder and body.
Done purge_capture_row(storage::Storage& storage, const std::string& id) {
  if (auto deleted = store::delete_item(storage, id); !deleted) return deleted;
  return unless_absent(store::purge_item(storage, id));
}

Done purge_recording(engine::EngineState& engine, const std::string& id) {
  auto& storage = *engine.storage();
  if (auto marked = storage::mark_recording_deleted(storage, id); !marked) return marked;
  engine.with_table([&](engine::EngineTable& table) {
    table.snapshots.erase(id);
    table.active_inputs.erase(id);
  });
  if (auto purged = unless_absent(storage::purge_deleted_recording(storage, id)); !purged) {
    return purged;
  }
  return purge_capture_row(storage, id);
}

Done purge_deleted_captures(engine::EngineState& engine) {
  auto& storage = *engine.storage();
  auto deleted = store::deleted_item_ids(storage);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Read once, when first needed: a child is only ever matched by its own parent.
  std::optional<std::vector<CaptureItem>> live;
  for (const auto& id : *deleted) {
    // An id that can name no folder was never made here: reported and left alone.
    if (auto checked = storage::checked_path_component(id); !checked) {
      storage.damaged_rows().report(kCaptureItemsTable, id, checked.error().message());
      continue;
    }
    auto read = store::readable_stored_item(storage, id);
    if (!read) return std::unexpected(std::move(read.error()));
    // A body that cannot be read names neither the recordings nor the children to purge with
    // it: the item stays as it is, reported, and the rest of the library opens.
    if (*read && !**read) {
      storage.damaged_rows().report(kCaptureItemsTable, id, (**read).error());
      continue;
    }
    std::optional<CaptureItem> stored;
    if (*read) stored = std::move(***read);
    if (!stored) {
      // A tombstone: its body became "{}" in the purge's last transaction, after its plans and
      // folder went, so with no folder left there is nothing to purge. Purging it again would
      // cost two disk syncs per deleted capture at every open, for ever.
      auto dir = store::media_dir(storage, id);
      if (!dir) continue;  // an id no folder can have
      std::error_code error;
      const bool folder_left = std::filesystem::exists(*dir, error) || error;
      if (!folder_left) continue;
    }
    if (stored) {
      std::vector<std::string> recordings;
      if (stored->kind == records::CaptureKind::audio) recordings.push_back(id);
      if (stored->audio_recording_id) recordings.push_back(*stored->audio_recording_id);
      if (!live) {
        auto listed = store::items(storage);
        if (!listed) return std::unexpected(std::move(listed.error()));
        live = std::move(*listed);
      }
      for (const auto& child : *live) {
        if (child.parent_id == id) recordings.push_back(child.id);
      }
      for (const auto& recording : recordings) {
        if (auto purged = purge_recording(engine, recording); !purged) return purged;
      }
    }
    if (auto purged = purge_capture_row(storage, id); !purged) return purged;
  }
  return {};
}

// ---- phase 2 ----------------------------------------------------------------------------------

records::ScreenState item_state_of(records::RecordingState state) {
  switch (state) {
    case records::RecordingState::Ready: return records::ScreenState::ready;
    case records::RecordingState::Failed: return records::ScreenState::failed;
    default: return records::ScreenState::needs_recovery;
  }
}

// What the audio item of a recording made before capture items existed takes from it.
struct UnlistedRecording {
  std::string id;
  std::string title;
  std::uint64_t started_at_ms = 0;
  records::RecordingState state{};
  std::uint64_t duration_frames = 0;
};

// Sets every field of `item` to the audio item `recording` gets.
void fill_audio_item(const UnlistedRecording& recording, const records::ScreenSettings& settings,
                     CaptureItem& item) {
  item = CaptureItem{};
  item.id = recording.id;
  item.kind = records::CaptureKind::audio;
  item.title = recording.title;
  item.created_at_ms = recording.started_at_ms;
  item.save_behavior = records::SaveBehavior::save;
  item.retention = records::RetentionState::saved;
  item.media_retention = records::MediaRetentionState::saved;
  item.source_available = true;
  item.state = item_state_of(recording.state);
  item.settings = settings;
  item.epoch = 1;
  item.duration_ns = edits::frames_to_ns(recording.duration_frames);
  item.revision = 1;
  item.history_complete = true;
}

// One transaction for all of them, and no folder: the media of such a recording stays in its
// own folder.
Done give_recordings_items(engine::EngineState& engine) {
  auto& storage = *engine.storage();
  // Any row under the id, live, deleted or damaged, keeps a second one from being inserted:
  // an insert that can never succeed would keep the library from opening for good. The cached
  // recordings (deleted ones and rows that could not be read are not there) and the item ids
  // are both sorted, so one walk through the two finds the missing: a lookup per recording
  // cost a large library more than all its ids. The items go in in the table's order.
  auto items = store::item_ids(storage);
  if (!items) return std::unexpected(std::move(items.error()));
  auto unlisted = engine.with_table([&](const engine::EngineTable& table) {
    std::vector<UnlistedRecording> found;
    auto item = items->cbegin();
    for (const auto& [id, snapshot] : table.snapshots) {
      while (item != items->cend() && *item < id) ++item;
      if (item != items->cend() && *item == id) continue;
      found.push_back({id, snapshot.title, snapshot.started_at_ms, snapshot.state,
                       snapshot.duration_frames});
    }
    return found;
  });
  if (unlisted.empty()) return {};
  const records::ScreenSettings settings = default_screen_settings();
  std::size_t next = 0;
  return store::insert_audio_items(storage, [&](CaptureItem& item) {
    if (next == unlisted.size()) return false;
    fill_audio_item(unlisted[next++], settings, item);
    return true;
  });
}

// ---- phase 3 ----------------------------------------------------------------------------------

bool is_model_input(const std::string& name) {
  return name.size() >= kModelInputPrefix.size() + kModelInputSuffix.size() &&
         name.starts_with(kModelInputPrefix) && name.ends_with(kModelInputSuffix);
}

Done remove_model_inputs(storage::Storage& storage, const std::string& id) {
  auto dir = store::media_dir(storage, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code error;
  if (!std::filesystem::is_directory(*dir, error)) return {};
  auto names = storage.file_system().list_dir(*dir);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    if (!is_model_input(name)) continue;
    const auto path = *dir / name;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error) return std::unexpected(engine::storage_failure(error));
    if (!std::filesystem::is_regular_file(status)) continue;
    if (auto removed = storage.file_system().remove_file(path); !removed) return removed;
  }
  return {};
}

Done tidy_live_captures(engine::EngineState& engine) {
  auto& storage = *engine.storage();
  // Model inputs are named after visual jobs: a folder of an item without any holds none, and
  // is not listed (a library of thousands of recordings would list thousands of folders).
  auto with_jobs = store::items_with_visual_jobs(storage);
  if (!with_jobs) return std::unexpected(std::move(with_jobs.error()));
  const std::unordered_set<std::string> analysed(std::make_move_iterator(with_jobs->begin()),
                                                 std::make_move_iterator(with_jobs->end()));
  auto live = store::items_to_tidy(storage, analysed);
  if (!live) return std::unexpected(std::move(live.error()));
  for (const auto& item : *live) {
    if (analysed.contains(item.id)) {
      if (auto removed = remove_model_inputs(storage, item.id); !removed) return removed;
    }
    const bool removal_pending =
        item.media_retention == records::MediaRetentionState::discard_pending ||
        item.media_retention == records::MediaRetentionState::removing;
    if (item.media_error && removal_pending) {
      auto cleared = store::update_item(storage, item.id, edits::clear_media_error());
      if (!cleared) return std::unexpected(std::move(cleared.error()));
    }
    const bool open = item.state == records::ScreenState::capturing ||
                      item.state == records::ScreenState::finalizing;
    if (item.kind != records::CaptureKind::audio && open) {
      auto interrupted = store::update_item(storage, item.id, edits::mark_interrupted());
      if (!interrupted) return std::unexpected(std::move(interrupted.error()));
    }
    if (item.kind == records::CaptureKind::audio && item.parent_id) {
      engine.with_table([&](engine::EngineTable& table) { table.parent_linked.insert(item.id); });
    }
  }
  return {};
}

// ---- phase 4 ----------------------------------------------------------------------------------

// The state an open visual job is left in after a restart; none when it waits as it is.
bool settle_visual_job(records::AIJob& job) {
  using records::AnalysisJobState;
  if (job.live) {
    job.state = AnalysisJobState::Interrupted;
    job.error = std::string(kLiveAnalysisRequiredText);
    return true;
  }
  switch (job.state) {
    case AnalysisJobState::AwaitingSetup:
    case AnalysisJobState::WaitingForProvider: return false;
    case AnalysisJobState::Running:
      if (job.inference.provider == kOnDeviceProvider) {
        job.state = AnalysisJobState::Interrupted;
      } else {
        // A remote provider may have done the work and billed for it; running it again blindly
        // is the user's call.
        job.state = AnalysisJobState::Failed;
        job.error = core::AnalysisError::outcome_unknown().text();
      }
      return true;
    case AnalysisJobState::Cancelling: job.state = AnalysisJobState::Cancelled; return true;
    case AnalysisJobState::Queued: job.state = AnalysisJobState::Interrupted; return true;
    default: return false;
  }
}

std::expected<std::vector<records::VisualWork>, EngineError> settle_visual_jobs(
    storage::Storage& storage) {
  auto open = store::active_visual_jobs(storage, std::nullopt);
  if (!open) return std::unexpected(std::move(open.error()));
  std::vector<records::VisualWork> waiting;
  // Settled in one transaction: a library left with many open jobs must not take a commit each.
  std::vector<std::pair<const records::VisualWork*, std::string>> settled;
  for (auto& work : *open) {
    if (!settle_visual_job(work.job)) {
      if (work.job.state == records::AnalysisJobState::AwaitingSetup ||
          work.job.state == records::AnalysisJobState::WaitingForProvider) {
        waiting.push_back(std::move(work));
      }
      continue;
    }
    auto body = storage::record_text(work);
    if (!body) return std::unexpected(std::move(body.error()));
    settled.emplace_back(&work, std::move(*body));
  }
  if (settled.empty()) return waiting;
  auto stored = storage.with_connection([&](database::Connection& conn) -> storage::StoreResult<void> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const auto& [work, body] : settled) {
      if (auto saved = storage::store_execute(conn, kSaveVisualJobSql,
                                              {work->job.id, work->job.owner_id, body});
          !saved) {
        return saved;
      }
    }
    return storage::stored(tx->commit());
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return waiting;
}

}  // namespace

std::expected<std::vector<records::VisualWork>, EngineError> recover_at_open(
    engine::EngineState& engine, bool every_recording_has_item) {
  if (auto done = purge_deleted_captures(engine); !done) return std::unexpected(done.error());
  if (!every_recording_has_item) {
    if (auto done = give_recordings_items(engine); !done) return std::unexpected(done.error());
  }
  if (auto done = tidy_live_captures(engine); !done) return std::unexpected(done.error());
  return settle_visual_jobs(*engine.storage());
}

}  // namespace pellix::capture
