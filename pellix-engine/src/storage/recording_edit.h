#pragma once

// The changes the engine makes to a live recording's snapshot, each applied by
// storage::update_recording under the recording's media lock and followed by a revision bump.
// An edit acts on the snapshot as stored, whatever its state, except finish_input, which moves
// only a "Recording" recording on.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/domain/frame_rate.h"
#include "base/engine_error.h"
#include "records/recording_records.h"
#include "storage/queries.h"

namespace pellix::storage {

// A snapshot whose `sources` list lacks the entry of a changing source: the list always holds
// one entry per audio source, in source order, so this is a damaged row, not a caller's slip.
inline constexpr std::string_view kSourceListDamagedText = "Recording source list is damaged";

using RecordingEdit = std::function<StoreResult<void>(records::RecordingSnapshot&)>;

// "Recording" becomes "Finalizing"; any other state stays.
RecordingEdit finish_input_edit();
// The source's entry is replaced, the source is added to used_sources the first time it is both
// enabled and available, and the change is recorded at the frame of `at_ns`.
RecordingEdit source_change_edit(records::SourceState state, std::uint64_t at_ns);
RecordingEdit duration_edit(std::uint64_t frames);
// "Finalizing" from any state; the first reason given is the one kept.
RecordingEdit interrupt_edit(std::string reason);
RecordingEdit ready_edit(std::vector<records::SavedTrack> tracks);
// "Failed", keeping an error that is already there.
RecordingEdit failed_edit(const engine::EngineError& error);
RecordingEdit restored_edit(std::uint64_t restored_frames);

// The recording frame at `at_ns` nanoseconds, truncated; exact for every 64-bit input.
std::uint64_t frame_at_ns(std::uint64_t at_ns);

}  // namespace pellix::storage
