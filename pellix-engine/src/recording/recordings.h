#pragma once

// The recording table's primitives, shared by the live recording operations, the saves and the
// encoding jobs: reads of the cached snapshots, the active inputs, and the one way a stored
// snapshot changes (read-modify-write, cache, announce).

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "recording/recording_input.h"
#include "records/recording_records.h"
#include "service/engine_state.h"

namespace pellix::engine {

inline constexpr std::string_view kRecordingBusyText = "別の録音を処理しています";
inline constexpr std::string_view kNoLiveInputText = "録音は入力を受け付けていません";

// The changes settle_recording makes, each raising the revision by one.
namespace settle {
struct Finalize {};  // Recording becomes Finalizing; any other state stays
struct Complete {    // the saved tracks; Ready
  std::vector<records::SavedTrack> tracks;
};
struct Fail {  // Failed; the first error kept
  EngineError error;
};
struct MarkRecovered {  // duration at least `frames`; recovered
  std::uint64_t frames = 0;
};
struct IngestedDuration {  // duration := what the ingest has placed on the timeline
  std::uint64_t frames = 0;
};
}  // namespace settle
using SettleEdit = std::variant<settle::Finalize, settle::Complete, settle::Fail,
                                settle::MarkRecovered, settle::IngestedDuration>;

// Puts a snapshot into the cache unless its id was deleted in this run or the cached one is
// newer.
void cache_snapshot(EngineState& engine, const records::RecordingSnapshot& snapshot);
// What `read(const records::RecordingSnapshot&)` takes of the cached snapshot, run while the
// table is held (so it must be short and must not reach the table again); NotFound with the id
// as message.
template <class Read>
auto read_active_recording(EngineState& engine, std::string_view id, Read&& read)
    -> std::expected<std::invoke_result_t<Read&, const records::RecordingSnapshot&>, EngineError> {
  return engine.with_table(
      [&](const EngineTable& table)
          -> std::expected<std::invoke_result_t<Read&, const records::RecordingSnapshot&>,
                           EngineError> {
        const auto found = table.snapshots.find(std::string(id));
        if (found == table.snapshots.end()) {
          return std::unexpected(EngineError::NotFound{std::string(id)});
        }
        return read(found->second);
      });
}
// Whether `a` is listed before `b`: the later start first, then the greater id (byte-wise; a
// longer id with the other as its prefix counts as greater).
bool listed_newer_first(const records::RecordingSnapshot& a, const records::RecordingSnapshot& b);

// The recordings of the table in their listed order, handed to `read` as they lie in the table,
// which is held for reading meanwhile: a read that encodes them needs no copy of them. `read`
// must only read, and reach nothing another reader may change. `read` is also handed the sum of
// `measure(snapshot)` over them, taken in the one walk of the table that collects them: the
// table's entries lie scattered through the heap, so a second pass over them to size the encoding
// costs about as much again as the walk.
template <class Measure, class Read>
auto read_listed_recordings(EngineState& engine, Measure&& measure, Read&& read) {
  return engine.read_table([&](const EngineTable& table) {
    struct Keyed {
      std::uint64_t started_at_ms;
      const records::RecordingSnapshot* snapshot;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(table.snapshots.size());
    std::size_t measured = 0;
    // Walked from the greatest id down, so that a stable sort by start alone leaves recordings
    // started at the same moment greater id first: the listed order, and no snapshot is reached
    // again while the list is sorted.
    for (auto entry = table.snapshots.rbegin(); entry != table.snapshots.rend(); ++entry) {
      keyed.push_back({entry->second.started_at_ms, &entry->second});
      measured += measure(entry->second);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      return a.started_at_ms > b.started_at_ms;
    });
    std::vector<const records::RecordingSnapshot*> listed;
    listed.reserve(keyed.size());
    for (const Keyed& entry : keyed) listed.push_back(entry.snapshot);
    return read(std::span<const records::RecordingSnapshot* const>(listed), measured);
  });
}
template <class Read>
auto read_listed_recordings(EngineState& engine, Read&& read) {
  return read_listed_recordings(
      engine, [](const records::RecordingSnapshot&) { return std::size_t{0}; },
      [&](std::span<const records::RecordingSnapshot* const> listed, std::size_t) {
        return read(listed);
      });
}

// A copy of the cached snapshot; NotFound with the id as message.
std::expected<records::RecordingSnapshot, EngineError> active_recording(EngineState& engine,
                                                                        std::string_view id);
// Cached and not deleted in this run.
bool has_active_recording(EngineState& engine, std::string_view id);
// The active input; NotFound for an id not cached (or deleted), InvalidState kNoLiveInputText
// for a recording without one, Closed after shutdown.
std::expected<std::shared_ptr<recording::RecordingInput>, EngineError> recording_input(
    EngineState& engine, std::string_view id);
// Drops the id from the active inputs (and the parent-linked ids).
void remove_active_input(EngineState& engine, std::string_view id);
// The same, only while the entry is still `input`: whoever ends an input's work may clean up
// after it without ever taking out a later entry of the same id.
void remove_active_input_if(EngineState& engine, std::string_view id,
                            const recording::RecordingInput* input);

// Read-modify-write of a stored, not deleted snapshot; caches and publishes a "recording" event
// on success. A write the full disk refused is tried again once the space reserve gave its room
// back. A storage failure is returned as is and nothing is published.
std::expected<records::RecordingSnapshot, EngineError> settle_recording(EngineState& engine,
                                                                        std::string_view id,
                                                                        SettleEdit edit);

// Stores Finalizing with `reason` as the error unless one is already recorded, then closes the
// active input, if any. Never fails: a storage failure is dropped.
void interrupt_input(EngineState& engine, std::string_view id, std::string reason);
// The same for the input a job holds, which the table may no longer list.
void interrupt_input(EngineState& engine, std::string_view id, std::string reason,
                     recording::RecordingInput& input);

// Ends a recording whose failure the library could not store (its disk refused even that): the
// cached snapshot turns Failed, with `error` unless it holds one, and a "recording" event is
// published, so that nothing waits on a recording that has ended. The stored row is left as it
// was, unfinished, and the next open recovers what was journaled, as after a crash.
void fail_unstored(EngineState& engine, std::string_view id, const EngineError& error);

}  // namespace pellix::engine
