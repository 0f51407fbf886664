#pragma once

// Encoding runs and their fragments: what keeps a recording's encoded audio durable and
// resumable. A run has one stream file per track (microphone, system audio, mix) in the
// recording's work folder; each fragment the codec returns is written into its stream file and
// synced first, and only then recorded, in one transaction with the run's advanced snapshot. So
// after a crash the rows and the snapshot agree, and a stream file can only be longer than its
// committed length; verify_run_files (or the next append) cuts the excess off.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "media/media_files.h"
#include "records/capture_enums.h"
#include "records/recording_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::storage {

inline constexpr std::string_view kInvalidFragmentText =
    "Invalid encoded fragment order, size, or timestamp";
// Every run made by create_run has one stream per track kind; one without is damaged.
inline constexpr std::string_view kMissingStreamText = "Encoding run has no stream of that track";
// Longest fragment the store takes: the same bound the checkpoint verification holds them to.
inline constexpr std::uint64_t kMaxFragmentBytes = media_files::kMaxFragmentLength;

// One encoded fragment as the audio codec returns it.
struct EncodedFragment {
  std::uint64_t sequence = 0;
  bool initialization = false;  // the fragment that starts the stream (sequence 0)
  std::uint64_t end_frame = 0;  // recording frame at which the fragment's audio ends
  std::string bytes;
};

// The word a track kind goes by in file names and the `kind` column of `fragments`:
// "microphone", "system", "mix".
std::string_view storage_name(records::TrackKind kind);

// A new run from `start_frame` with three empty, synced stream files.
StoreResult<records::EncodingRun> create_run(Storage& storage, std::string_view recording_id,
                                             std::uint64_t start_frame);
// Removes a run that committed no fragment, row and stream files: a save that failed before its
// first fragment leaves nothing of the attempt behind. A run holding any fragment stays.
StoreResult<void> discard_empty_run(Storage& storage, const records::EncodingRun& run);
// Stores the run's snapshot; an existing row keeps its recording and start.
StoreResult<void> save_run(Storage& storage, const records::EncodingRun& run);
// The recording's runs by start frame, then in the order they were made.
StoreResult<std::vector<records::EncodingRun>> load_runs(Storage& storage,
                                                         std::string_view recording_id);

// Writes the fragment at the stream's committed end and commits it with the advanced run. The
// caller's run changes only once the commit succeeded; a failed attempt can be retried as is.
StoreResult<void> append_fragments(Storage& storage, records::EncodingRun& run,
                                   records::TrackKind kind, EncodedFragment fragment);

// Checks every stream file against its committed fragments and cuts off whatever follows them.
StoreResult<void> verify_run_files(Storage& storage, const records::EncodingRun& run);

// Moves a finished track file to <data>/recordings/<id>/<storage name>.m4a.
StoreResult<records::SavedTrack> install_track(Storage& storage, std::string_view recording_id,
                                               records::TrackKind kind,
                                               const std::filesystem::path& track_file,
                                               std::uint64_t frame_count);

// Deletes the recording's fragments, runs and journal rows in one transaction; files stay.
StoreResult<void> delete_encoding_rows(Storage& storage, std::string_view recording_id);
// The three deletes alone, for a caller that runs them inside its own transaction.
StoreResult<void> delete_encoding_rows_in(database::Connection& conn,
                                          std::string_view recording_id);

}  // namespace pellix::storage
