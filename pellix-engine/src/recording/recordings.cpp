/*
 * Keeps the engine's in-memory table of recordings in step with the stored rows. A change is
 * written to storage first, then placed in the cache, and only then announced as an event, so a
 * listener that reads the recording finds the new state. Live inputs sit in the same table and are
 * looked up, removed or closed here. The table is reached through with_table, and storage writes,
 * closing and notifications happen outside it.
 */
#include "recording/recordings.h"

#include <utility>

#include "storage/recording_edit.h"
#include "storage/recording_store.h"

namespace pellix::engine {

// Sorts by start time, newest first, and breaks ties by the greater id, so the order is total and
// stable between calls: 9 comes before 8, and at equal times "b" comes before "a".
bool listed_newer_first(const records::RecordingSnapshot& a, const records::RecordingSnapshot& b) {
  if (a.started_at_ms != b.started_at_ms) return a.started_at_ms > b.started_at_ms;
  return a.id > b.id;
}
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Clang 16 deduces no template arguments for an aggregate without this guide.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Maps each kind of settling to its storage edit. The variant is visited as an lvalue, so the
// Complete case can move its tracks out of this function's own copy. A new alternative without a
// handler here does not compile.
storage::RecordingEdit store_edit(SettleEdit edit) {
  return std::visit(
      Overloaded{
          [](settle::Finalize) { return storage::finish_input_edit(); },
          [](settle::Complete& e) { return storage::ready_edit(std::move(e.tracks)); },
          [](settle::Fail& e) { return storage::failed_edit(e.error); },
          [](settle::MarkRecovered e) { return storage::restored_edit(e.frames); },
          [](settle::IngestedDuration e) { return storage::duration_edit(e.frames); },
      },
      edit);
}

}  // namespace

void cache_snapshot(EngineState& engine, const records::RecordingSnapshot& snapshot) {
  engine.with_table([&](EngineTable& table) {
    // A deleted recording must not return to the cache when a job that was still running reports
    // late.
    if (table.deleted_ids.contains(snapshot.id)) return;
    auto found = table.snapshots.find(snapshot.id);
    // Writers reach this point after their storage write, possibly in another order than they
    // stored. With revision 3 cached, a late revision 2 is dropped, while an equal revision
    // replaces the entry.
    if (found != table.snapshots.end() && found->second.revision > snapshot.revision) return;
    table.snapshots.insert_or_assign(snapshot.id, snapshot);
    if (snapshot.state == records::RecordingState::NeedsRecovery) {
      table.recovery_candidates.insert(snapshot.id);
    }
  });
}

std::expected<records::RecordingSnapshot, EngineError> active_recording(EngineState& engine,
                                                                        std::string_view id) {
  return read_active_recording(engine, id,
                               [](const records::RecordingSnapshot& snapshot) { return snapshot; });
}

// Active here means known and not deleted, whatever the state; a recording that is Ready or Failed
// counts as well.
bool has_active_recording(EngineState& engine, std::string_view id) {
  return engine.with_table([&](const EngineTable& table) {
    std::string key(id);
    return table.snapshots.contains(key) && !table.deleted_ids.contains(key);
  });
}

std::expected<std::shared_ptr<recording::RecordingInput>, EngineError> recording_input(
    EngineState& engine, std::string_view id) {
  return engine.with_table(
      [&](const EngineTable& table)
          -> std::expected<std::shared_ptr<recording::RecordingInput>, EngineError> {
        // Checked before the id, so after shutdown a caller gets Closed even for an unknown
        // recording.
        if (table.closed) return std::unexpected(EngineError::Closed{});
        const std::string key(id);
        // An id the engine does not know is NotFound, as everywhere else; a known recording
        // whose input has ended takes no input.
        if (!table.snapshots.contains(key) || table.deleted_ids.contains(key)) {
          return std::unexpected(EngineError::NotFound{key});
        }
        auto found = table.active_inputs.find(key);
        if (found == table.active_inputs.end()) {
          return std::unexpected(EngineError::InvalidState{std::string(kNoLiveInputText)});
        }
        // The shared pointer keeps the input alive for the caller even if its consumer takes it
        // out of the table meanwhile.
        return found->second;
      });
}

namespace {
// A recording input leaving the table is news to the AI work that yields to recordings (the end
// of the recording's job is not).
void announce_removed(EngineState& engine, bool removed) {
  if (removed) jobs::WorkSignal(engine.storage()->work_signal()).notify();
}
}  // namespace

void remove_active_input(EngineState& engine, std::string_view id) {
  std::shared_ptr<recording::RecordingInput> removed;  // dropped outside the lock
  engine.with_table([&](EngineTable& table) {
    auto found = table.active_inputs.find(std::string(id));
    if (found != table.active_inputs.end()) {
      removed = std::move(found->second);
      table.active_inputs.erase(found);
    }
    // Cleared even when no input was found, so no parent link outlives this call.
    table.parent_linked.erase(std::string(id));
  });
  announce_removed(engine, removed != nullptr);
}

void remove_active_input_if(EngineState& engine, std::string_view id,
                            const recording::RecordingInput* input) {
  std::shared_ptr<recording::RecordingInput> removed;  // dropped outside the lock
  engine.with_table([&](EngineTable& table) {
    auto found = table.active_inputs.find(std::string(id));
    // Compares addresses, so a consumer that ends late cannot remove an input registered after its
    // own. On a mismatch the parent link stays too, since it belongs to the other input.
    if (found == table.active_inputs.end() || found->second.get() != input) return;
    removed = std::move(found->second);
    table.active_inputs.erase(found);
    table.parent_linked.erase(std::string(id));
  });
  announce_removed(engine, removed != nullptr);
}

// Stores the edit and returns the snapshot as stored. If the write fails, the cache stays as it
// was, no event is published and the caller gets the storage error.
std::expected<records::RecordingSnapshot, EngineError> settle_recording(EngineState& engine,
                                                                        std::string_view id,
                                                                        SettleEdit edit) {
  const storage::RecordingEdit change = store_edit(std::move(edit));
  auto stored = storage::with_room(engine.storage()->space_reserve(), [&] {
    return storage::update_recording(*engine.storage(), id, change);
  });
  if (!stored) return std::unexpected(stored.error());
  cache_snapshot(engine, *stored);
  engine.events().publish(events::EventKind::kRecording, std::string(id));
  return std::move(*stored);
}

namespace {

// The reason is stored before the input closes: whoever meets the closed input next (a push, the
// application stopping the recording) interrupts the recording too, with a reason that only
// says the input is closed, and only the first reason is kept. Closed first, a full disk's
// slower write let "Input is closed" become the reason the user was shown.
void store_reason_then_close(EngineState& engine, std::string_view id, std::string reason,
                             recording::RecordingInput* input) {
  const storage::RecordingEdit change = storage::interrupt_edit(std::move(reason));
  auto stored = storage::with_room(engine.storage()->space_reserve(), [&] {
    return storage::update_recording(*engine.storage(), id, change);
  });
  // Closed whether or not the write succeeded, so no more audio is accepted in either case. The
  // input is null for a recording that has none.
  if (input) input->close();
  if (!stored) return;
  cache_snapshot(engine, *stored);
  engine.events().publish(events::EventKind::kRecording, std::string(id));
}

}  // namespace

// For callers that know just the id. The lookup ends before the slow storage write begins, and the
// shared pointer held here keeps the input valid until it has been closed.
void interrupt_input(EngineState& engine, std::string_view id, std::string reason) {
  std::shared_ptr<recording::RecordingInput> input = engine.with_table(
      [&](const EngineTable& table) -> std::shared_ptr<recording::RecordingInput> {
        auto found = table.active_inputs.find(std::string(id));
        return found == table.active_inputs.end() ? nullptr : found->second;
      });
  store_reason_then_close(engine, id, std::move(reason), input.get());
}

// For callers that already hold the input; it closes that very object without looking in the
// table.
void interrupt_input(EngineState& engine, std::string_view id, std::string reason,
                     recording::RecordingInput& input) {
  store_reason_then_close(engine, id, std::move(reason), &input);
}

// Marks a recording failed in the cache alone, for a failure that could not be written. The stored
// row keeps its old state, so this lasts no longer than the cached entry.
void fail_unstored(EngineState& engine, std::string_view id, const EngineError& error) {
  const storage::RecordingEdit failed = storage::failed_edit(error);
  const bool changed = engine.with_table([&](EngineTable& table) {
    const std::string key(id);
    if (table.deleted_ids.contains(key)) return false;
    auto found = table.snapshots.find(key);
    if (found == table.snapshots.end()) return false;
    // The edit works directly on the cached snapshot, under the table's lock. If it refuses,
    // nothing is announced.
    return failed(found->second).has_value();
  });
  if (changed) engine.events().publish(events::EventKind::kRecording, std::string(id));
}

}  // namespace pellix::engine
