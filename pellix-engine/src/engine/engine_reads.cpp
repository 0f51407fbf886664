/*
 * Answers questions about the library: listed and single recordings, leases on their media,
 * damaged rows and the job activity as JSON. Recordings are read from the engine's cached table,
 * which cache_snapshot feeds, and stay readable after shutdown. A lease trusts the stored row
 * instead: it loads the recording from storage under a lock of its owner and is refused once the
 * engine is closed.
 */
#include "engine/engine.h"

#include <set>
#include <span>
#include <utility>

#include "activity/job_activity.h"
#include "engine/library_settling.h"
#include "recording/recordings.h"
#include "storage/media_paths.h"
#include "storage/recording_store.h"

namespace pellix::engine {

namespace {

std::string track_kind_name(records::TrackKind kind) {
  switch (kind) {
    case records::TrackKind::Microphone: return "microphone";
    case records::TrackKind::SystemAudio: return "system";
    case records::TrackKind::Mix: return "mix";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a name.
  return "mix";
}

}  // namespace

std::vector<records::RecordingSnapshot> Engine::recordings() {
  return read_listed_recordings(*state_,
                                [](std::span<const records::RecordingSnapshot* const> listed) {
                                  // The callback is handed pointers to the snapshots, so it copies
                                  // them and the caller's list holds nothing of the table's. The
                                  // order is kept: recordings a and ab started at 5 and b at 9
                                  // come out as b, ab, a.
                                  std::vector<records::RecordingSnapshot> copies;
                                  copies.reserve(listed.size());
                                  for (const records::RecordingSnapshot* snapshot : listed)
                                    copies.push_back(*snapshot);
                                  return copies;
                                });
}

std::expected<records::RecordingSnapshot, EngineError> Engine::recording(std::string_view id) {
  return active_recording(*state_, id);
}

void Engine::cache_snapshot(const records::RecordingSnapshot& snapshot) {
  // The revision decides: with revision 1 cached, an update at revision 0 is dropped, while one at
  // 1 or 3 replaces it. A deleted id is not cached again.
  engine::cache_snapshot(*state_, snapshot);
}

std::expected<media::MediaLease, EngineError> Engine::acquire_media(std::string_view recording_id,
                                                                    records::TrackKind kind) {
  auto& storage = *state_->storage();
  // 1. Held to the end: a lease and a removal of this recording's media never interleave.
  auto owner_lock = state_->media()->owner_lock(recording_id);
  // The guard only refers to the mutex, so owner_lock must be declared before it and outlive it.
  // The closed check below follows the wait for this lock, so a shutdown that began meanwhile is
  // still noticed.
  std::lock_guard held(*owner_lock);
  // 2.
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  // 3.
  auto retention = stored_item_retention(storage, recording_id);
  if (!retention) return std::unexpected(retention.error());
  // Asked before the recording is loaded: media on its way out is refused even while its row and
  // tracks can still be read.
  if (media_going(*retention)) {
    return std::unexpected(EngineError::InvalidState{std::string(kRecordingDiscardedText)});
  }
  // 4.
  auto recording = storage::load_recording(storage, recording_id);
  if (!recording) return std::unexpected(recording.error());
  // 5.
  for (const auto& track : recording->tracks) {
    // The first track of the kind wins. Its stored path is mapped into the open library: a mix
    // written at original/Pellix Dev/recordings/<id>/mix.m4a is leased as recordings/<id>/mix.m4a
    // of this library, while a path like /x/mic.m4a stays as it is.
    if (track.kind == kind) {
      return state_->media()->acquire_lease(
          recording_id, storage::media_path_in_library(storage, track.path).string());
    }
  }
  // 6.
  return std::unexpected(EngineError::NotFound{track_kind_name(kind)});
}

std::expected<media::MediaLeaseGuard, EngineError> Engine::lease_track(
    std::string_view recording_id, records::TrackKind kind) {
  auto lease = acquire_media(recording_id, kind);
  if (!lease) return std::unexpected(lease.error());
  // The guard takes over the lease together with the media object that issued it; a refusal of
  // acquire_media is passed on unchanged.
  return media::MediaLeaseGuard(std::move(*lease), state_->media());
}

void Engine::release_media(std::string_view lease_id) { state_->media()->release_lease(lease_id); }

events::EventSubscription Engine::subscribe() { return state_->events().subscribe(); }

std::vector<storage::DamagedRow> Engine::damaged_rows() {
  return state_->storage()->damaged_rows().list();
}

std::expected<std::string, EngineError> Engine::job_activity() {
  // The view names only the owners of the jobs it shows: the library's other owners, thousands
  // in a large library, are not read at every change of the jobs.
  auto jobs = state_->jobs()->snapshot();
  std::set<std::string> shown;
  // Owners are collected before jobs is moved into the builder below. The set keeps one entry for
  // an owner with several jobs.
  for (const auto& job : jobs) shown.insert(job.owner);
  auto index = activity::list_shown_activity(*state_->storage(), shown);
  if (!index) return std::unexpected(index.error());
  const auto& scheduler = state_->scheduler();
  // Capturing the scheduler by reference is enough, because the overview is built and written as
  // JSON before this function returns.
  activity::AdmissionLabel admission = [&scheduler](std::string_view id) {
    return scheduling::admission_code(scheduler->state_of(id));
  };
  auto overview =
      activity::build_job_activity(*index, std::move(jobs), admission, scheduler->snapshot());
  return records::write_json(overview);
}

}  // namespace pellix::engine
