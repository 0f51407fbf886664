/*
 * Builds the functions that change a recording snapshot in place. Calling a builder changes
 * nothing: it captures its arguments by value, and the work happens when the returned function is
 * given a snapshot. Only the source change can fail; the others return success even when they
 * leave the snapshot alone.
 */
#include "storage/recording_edit.h"

#include <algorithm>
#include <utility>

namespace pellix::storage {

using records::RecordingSnapshot;
using records::RecordingState;

std::uint64_t frame_at_ns(std::uint64_t at_ns) {
  const auto wide = static_cast<unsigned __int128>(at_ns) * domain::kFrameRate;
  return static_cast<std::uint64_t>(wide / 1'000'000'000u);
}

RecordingEdit finish_input_edit() {
  return [](RecordingSnapshot& snapshot) -> StoreResult<void> {
    if (snapshot.state == RecordingState::Recording) snapshot.state = RecordingState::Finalizing;
    return {};
  };
}

RecordingEdit source_change_edit(records::SourceState state, std::uint64_t at_ns) {
  return [state = std::move(state), at_ns](RecordingSnapshot& snapshot) -> StoreResult<void> {
    const auto position = static_cast<std::size_t>(state.source);
    // Checked before the first write, so a refused change leaves the snapshot untouched.
    if (position >= snapshot.sources.size()) {
      return std::unexpected(engine::EngineError::Storage{std::string(kSourceListDamagedText)});
    }
    snapshot.sources[position] = state;
    // A source stays listed once used, even if it is disabled later; the search prevents
    // duplicates.
    if (state.enabled && state.available &&
        std::find(snapshot.used_sources.begin(), snapshot.used_sources.end(), state.source) ==
            snapshot.used_sources.end()) {
      snapshot.used_sources.push_back(state.source);
    }
    snapshot.changes.push_back(records::SourceChange{frame_at_ns(at_ns), state});
    return {};
  };
}

RecordingEdit duration_edit(std::uint64_t frames) {
  return [frames](RecordingSnapshot& snapshot) -> StoreResult<void> {
    snapshot.duration_frames = frames;
    return {};
  };
}

RecordingEdit interrupt_edit(std::string reason) {
  return [reason = std::move(reason)](RecordingSnapshot& snapshot) -> StoreResult<void> {
    // A recording whose end is stored has nothing left to interrupt. The application stops a
    // recording the engine already ended (the input it meets is closed) and interrupts it then;
    // taking a saved recording back to Finalizing would leave it there, with nothing to end it.
    if (snapshot.state == RecordingState::Ready || snapshot.state == RecordingState::Failed) {
      return {};
    }
    snapshot.state = RecordingState::Finalizing;
    // An empty error text counts as no error and is replaced.
    if (!snapshot.error || snapshot.error->empty()) snapshot.error = reason;
    return {};
  };
}

RecordingEdit ready_edit(std::vector<records::SavedTrack> tracks) {
  return [tracks = std::move(tracks)](RecordingSnapshot& snapshot) -> StoreResult<void> {
    snapshot.tracks = tracks;
    snapshot.state = RecordingState::Ready;
    return {};
  };
}

RecordingEdit failed_edit(const engine::EngineError& error) {
  return [text = error.text()](RecordingSnapshot& snapshot) -> StoreResult<void> {
    // Unlike interrupt_edit, this has no guard on the state: even a Ready recording becomes
    // Failed.
    snapshot.state = RecordingState::Failed;
    if (!snapshot.error || snapshot.error->empty()) snapshot.error = text;
    return {};
  };
}

RecordingEdit restored_edit(std::uint64_t restored_frames) {
  return [restored_frames](RecordingSnapshot& snapshot) -> StoreResult<void> {
    // Never shortens: 500 stored with 400 restored stays 500, while duration_edit overwrites with
    // any value.
    snapshot.duration_frames = std::max(snapshot.duration_frames, restored_frames);
    snapshot.recovered = true;
    return {};
  };
}

}  // namespace pellix::storage
