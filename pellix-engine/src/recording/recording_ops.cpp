#include "recording/recording_ops.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/text/utf8.h"
#include "jobs/run_blocking.h"
#include "recording/recording_capture.h"
#include "recording/recording_input.h"
#include "recording/recordings.h"
#include "records/capture_records.h"
#include "runtime/uuid.h"
#include "runtime/wall_clock.h"
#include "storage/recording_edit.h"
#include "storage/recording_save.h"
#include "storage/recording_store.h"

namespace pellix::engine {
namespace {

using records::RecordingSnapshot;
using Snapshot = std::expected<RecordingSnapshot, EngineError>;

constexpr std::string_view kRandomFailedText = "Random number generator failed";

RecordingSnapshot new_snapshot(std::string id, std::string title) {
  RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = std::move(title);
  snapshot.started_at_ms = runtime::unix_ms();
  snapshot.state = records::RecordingState::Recording;
  snapshot.sources = {
      records::SourceState{records::AudioSource::Microphone, false, false, 0, {}, {}},
      records::SourceState{records::AudioSource::SystemAudio, false, false, 0, {}, {}}};
  snapshot.revision = 1;
  return snapshot;
}


// Where a new recording is handed to the audio analysis (live transcription and the automatic
// analysis of the finished recording).
std::expected<void, EngineError> hand_to_analysis(EngineState& engine,
                                                  const RecordingSnapshot& recording,
                                                  bool capture_item) {
  if (!engine.analysis.recordings) return {};
  return engine.analysis.recordings->start_recording_analysis(recording.id, capture_item);
}

// Whether an active input stands in the way of a new recording: one made for a screen capture
// runs beside a stand-alone recording or save, never beside another of its own kind, and the
// reverse.
bool conflicts(const EngineTable& table, bool has_parent) {
  return std::any_of(
      table.active_inputs.begin(), table.active_inputs.end(),
      [&](const auto& entry) { return table.parent_linked.contains(entry.first) == has_parent; });
}

// Takes the input out of the active inputs when its job is over, whatever the job's body did:
// a body that ended early, failed or never existed must not leave a dead input holding the one
// place a stand-alone recording has.
asio::awaitable<void> forget_input_after(jobs::JobReply reply, std::weak_ptr<EngineState> weak,
                                         std::string id,
                                         std::weak_ptr<recording::RecordingInput> input) {
  auto answer = reply.recv();
  co_await std::move(answer);
  auto state = weak.lock();
  auto live = input.lock();
  if (state && live) remove_active_input_if(*state, id, live.get());
}

void interrupt_with(EngineState& engine, std::string_view id, const EngineError& error) {
  interrupt_input(engine, id, error.text());
}

// A refusal of the call itself (a chunk in the wrong format, a source never set, a clock that
// jumps): nothing was queued and the recording goes on.
bool refused_at_door(const EngineError& error) {
  if (error.is<EngineError::InvalidInput>()) return true;
  const auto* state = error.get_if<EngineError::InvalidState>();
  return state != nullptr && state->message == recording::kSourceNotSetText;
}

// Back-pressure as the caller meets it: nothing was queued and the recording goes on; the same
// chunk or tick may be sent again.
EngineError busy_error() {
  return EngineError::InvalidState{std::string(recording::kQueueFullText)};
}

// Tries `attempt` until it is not busy, for at most `patience`, so that a caller pushing
// faster than the encoder is slowed down instead of refused. An engine worker never waits: it
// would hold up the very work it waits for.
template <class Attempt>
std::invoke_result_t<Attempt&> with_back_pressure(
    Attempt attempt, std::chrono::milliseconds patience = kBackPressureWait) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto result = attempt();
  while (result && *result == recording::Admission::busy && !on_engine_worker() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kBackPressurePoll);
    result = attempt();
  }
  return result;
}

// The part of a save shared with and without a parent job, from entering the placeholder to the
// announcement: either the Ready snapshot, which ends the save at once, or the begun save whose
// claim keeps the media claimed until the recovery is over.
using Begun = std::variant<RecordingSnapshot, storage::BegunSave>;

asio::awaitable<std::expected<Begun, EngineError>> begin_saving(
    std::shared_ptr<EngineState> engine, std::string id,
    std::shared_ptr<recording::RecordingInput> placeholder, bool under_parent) {
  // The closed check, the busy check and the entry are one locked step, so two saves (or a
  // save and a new recording) can never both pass it.
  auto entered = engine->with_table(
      [&](EngineTable& table) -> std::expected<std::optional<RecordingSnapshot>, EngineError> {
        if (table.closed) return std::unexpected(EngineError::Closed{});
        if (!table.active_inputs.empty()) {
          return std::unexpected(EngineError::InvalidState{std::string(kRecordingBusyText)});
        }
        auto cached = table.snapshots.find(id);
        if (cached == table.snapshots.end()) return std::unexpected(EngineError::NotFound{id});
        if (cached->second.state == records::RecordingState::Ready) return cached->second;
        table.active_inputs.insert_or_assign(id, placeholder);
        return std::nullopt;
      });
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  if (*entered) co_return Begun(std::move(**entered));

  auto storage = engine->storage();
  auto step = [storage, id, under_parent] {
    return storage::begin_save(*storage, id, under_parent);
  };
  auto begun = co_await jobs::run_blocking(*engine, std::move(step));
  if (!begun) {
    remove_active_input_if(*engine, id, placeholder.get());
    co_return std::unexpected(std::move(begun.error()));
  }
  cache_snapshot(*engine, begun->snapshot);
  engine->events().publish(events::EventKind::kRecording, id);
  co_return Begun(std::move(*begun));
}

// The outcome of a save's recover_audio job: a job that went without answering or was
// cancelled (shutdown, deletion) is Closed.
Snapshot save_outcome(EngineState& engine, const std::string& id,
                      const recording::RecordingInput& placeholder,
                      std::optional<jobs::JobResult> answer) {
  if (!answer || placeholder.cancel.is_cancelled()) return std::unexpected(EngineError::Closed{});
  if (!*answer) return std::unexpected(std::move(answer->error()));
  if (auto* saved = jobs::output_if<RecordingSnapshot>(**answer)) return std::move(*saved);
  return active_recording(engine, id);
}

std::vector<std::string> needing_recovery(EngineState& engine) {
  auto list = engine.with_table([](EngineTable& table) {
    std::vector<RecordingSnapshot> pending;
    for (auto candidate = table.recovery_candidates.begin();
         candidate != table.recovery_candidates.end();) {
      const auto found = table.snapshots.find(*candidate);
      if (found == table.snapshots.end() ||
          found->second.state != records::RecordingState::NeedsRecovery) {
        // cache_snapshot names it again should it ever be cached in that state once more.
        candidate = table.recovery_candidates.erase(candidate);
        continue;
      }
      pending.push_back(found->second);
      ++candidate;
    }
    return pending;
  });
  // The order of the recordings list: newest first.
  std::sort(list.begin(), list.end(), [](const RecordingSnapshot& a, const RecordingSnapshot& b) {
    if (a.started_at_ms != b.started_at_ms) return a.started_at_ms > b.started_at_ms;
    return a.id > b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (auto& snapshot : list) ids.push_back(std::move(snapshot.id));
  return ids;
}

}  // namespace

// ---- live recording -----------------------------------------------------------------------------

std::expected<RecordingSnapshot, EngineError> create_recording(
    const std::shared_ptr<EngineState>& engine, std::string title,
    std::optional<CaptureLink> link) {
  if (text::is_blank(title)) {
    return std::unexpected(EngineError::InvalidInput{std::string(kEmptyTitleText)});
  }
  // Given back when a disk filled up under an earlier recording: made again once there is room,
  // so that this one's end has room too.
  engine->storage()->space_reserve().keep();
  auto started = recording::RecordingInput::start(false);
  auto id = runtime::random_uuid();
  if (!id) return std::unexpected(EngineError::Storage{std::string(kRandomFailedText)});
  RecordingSnapshot snapshot = new_snapshot(*id, std::move(title));
  const bool has_parent = link && link->has_parent();

  // Cancelling the job cancels the input and the reverse; the job's end raises the input's
  // ended flag, which is what finish_input waits for.
  jobs::JobCancellation cancellation{started.input->cancel, started.input->ended};
  auto handle =
      engine->jobs()->register_job(snapshot.id, jobs::JobKind::kAudioCapture, cancellation);
  if (!handle) return std::unexpected(std::move(handle.error()));

  if (has_parent) engine->media()->register_owner(snapshot.id, *link->parent_id);
  auto claim = std::make_shared<media::MediaClaim>(engine->media()->claim(snapshot.id));

  auto entered = engine->with_table([&](EngineTable& table) -> std::expected<void, EngineError> {
    if (table.closed) return std::unexpected(EngineError::Closed{});
    if (conflicts(table, has_parent)) {
      return std::unexpected(EngineError::InvalidState{std::string(kRecordingBusyText)});
    }
    table.active_inputs.insert_or_assign(snapshot.id, started.input);
    if (has_parent) table.parent_linked.insert(snapshot.id);
    return {};
  });
  if (!entered) return std::unexpected(std::move(entered.error()));

  auto stored = link ? capture::store_linked_recording(*engine->storage(), snapshot, *link)
                     : storage::upsert_recording(*engine->storage(), snapshot);
  if (!stored) {
    engine->with_table([&](EngineTable& table) { table.snapshots.erase(snapshot.id); });
    remove_active_input_if(*engine, snapshot.id, started.input.get());
    return std::unexpected(std::move(stored.error()));
  }

  cache_snapshot(*engine, snapshot);
  if (auto analysis = hand_to_analysis(*engine, snapshot, has_parent); !analysis) {
    std::cerr << kAnalysisSetupFailedText << analysis.error().text() << '\n';
  }
  jobs::request::AudioCapture request{
      snapshot.id, cancellation, started.input,
      std::make_shared<recording::InputReceiver>(std::move(started.receiver)), std::move(claim)};
  auto reply = engine->jobs()->spawn(std::move(*handle), std::move(request));
  runtime::spawn_detached(engine->executor(),
                          forget_input_after(std::move(reply), engine, snapshot.id, started.input));
  engine->events().publish(events::EventKind::kRecording, snapshot.id);
  return snapshot;
}

std::expected<bool, EngineError> push_audio(EngineState& engine, domain::AudioChunk chunk,
                                            std::chrono::milliseconds patience) {
  auto frames = chunk.frame_count();
  if (!frames) return std::unexpected(EngineError::InvalidInput{std::string(frames.error())});
  auto input = recording_input(engine, chunk.recording_id);
  if (!input) return std::unexpected(std::move(input.error()));
  const std::string id = chunk.recording_id;
  auto admitted =
      with_back_pressure([&] { return (*input)->admit_audio(chunk, *frames); }, patience);
  if (admitted) {
    if (*admitted == recording::Admission::busy) return std::unexpected(busy_error());
    return *admitted == recording::Admission::queued;
  }
  if (refused_at_door(admitted.error())) return std::unexpected(std::move(admitted.error()));
  const auto* broken = admitted.error().get_if<EngineError::InputInterrupted>();
  if (broken && broken->message == recording::kDiscontinuityText) {
    interrupt_input(engine, id, std::string(recording::kDiscontinuityReason));
  } else {
    interrupt_with(engine, id, admitted.error());
  }
  return std::unexpected(std::move(admitted.error()));
}

std::expected<void, EngineError> set_source(EngineState& engine, std::string_view recording_id,
                                            records::SourceState state, std::uint64_t at_ns) {
  auto input = recording_input(engine, recording_id);
  if (!input) return std::unexpected(std::move(input.error()));
  // Refused at once when the queue is full for the moment: the caller's thread may be one that
  // other calls wait behind (the application's client), and nothing changed, so the same change
  // can be sent again.
  auto begun = (*input)->begin_epoch(state.source, state.epoch, state.enabled && state.available);
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (*begun == recording::Admission::busy) return std::unexpected(busy_error());
  auto stored = storage::update_recording(*engine.storage(), recording_id,
                                          storage::source_change_edit(std::move(state), at_ns));
  if (!stored) {
    // The gate already admits the new epoch, but the recording does not know the source changed:
    // its audio would be journaled under a state the save never learns of (a source missing
    // from used_sources loses its track). Ending the input here keeps every chunk accepted so
    // far consistent with what is stored, and the failure is seen.
    interrupt_with(engine, recording_id, stored.error());
    return std::unexpected(std::move(stored.error()));
  }
  cache_snapshot(engine, *stored);
  engine.events().publish(events::EventKind::kRecording, std::string(recording_id));
  return {};
}

std::expected<void, EngineError> advance_clock(EngineState& engine, std::string_view recording_id,
                                               std::uint64_t elapsed_ns,
                                               std::chrono::milliseconds patience) {
  auto input = recording_input(engine, recording_id);
  if (!input) return std::unexpected(std::move(input.error()));
  auto sent = with_back_pressure([&] { return (*input)->advance_clock(elapsed_ns); }, patience);
  if (sent) {
    if (*sent == recording::Admission::busy) return std::unexpected(busy_error());
    return {};
  }
  if (!refused_at_door(sent.error())) interrupt_with(engine, recording_id, sent.error());
  return std::unexpected(std::move(sent.error()));
}

asio::awaitable<Snapshot> finish_input(std::shared_ptr<EngineState> engine,
                                       std::string recording_id, std::uint64_t end_ns) {
  auto input = engine->with_table(
      [&](const EngineTable& table) -> std::shared_ptr<recording::RecordingInput> {
        auto found = table.active_inputs.find(recording_id);
        return found == table.active_inputs.end() ? nullptr : found->second;
      });
  if (input) {
    if (!input->closed.load()) {
      // An end far beyond everything pushed is refused before the input is touched: the caller
      // may still finish it properly.
      auto frames = input->end_frames(end_ns);
      if (!frames) co_return std::unexpected(std::move(frames.error()));
      // The last command waits for room in the queue, so it runs off the runtime's workers.
      auto step = [input, frames = *frames] { input->finish(frames); };
      co_await jobs::run_blocking(*engine, std::move(step));
    }
    (void)settle_recording(*engine, recording_id, settle::Finalize{});
    // Raised when the job consuming the input settles (its settle flag is this watch).
    auto ended = input->ended.subscribe();
    co_await ended.wait_for([](bool value) { return value; });
  }
  co_return active_recording(*engine, recording_id);
}

std::expected<void, EngineError> interrupt_recording(EngineState& engine,
                                                     std::string_view recording_id,
                                                     std::string reason) {
  if (auto known = active_recording(engine, recording_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  interrupt_input(engine, recording_id, std::move(reason));
  return {};
}

// ---- saves --------------------------------------------------------------------------------------

asio::awaitable<Snapshot> save_recording(std::shared_ptr<EngineState> engine,
                                         std::string recording_id) {
  auto storage = engine->storage();
  auto check = [storage, recording_id] {
    return storage::check_media_available(*storage, recording_id);
  };
  if (auto available = co_await jobs::run_blocking(*engine, std::move(check)); !available) {
    co_return std::unexpected(std::move(available.error()));
  }
  auto placeholder = recording::RecordingInput::start(true).input;
  jobs::JobCancellation cancellation{placeholder->cancel, placeholder->ended};
  auto handle =
      engine->jobs()->register_job(recording_id, jobs::JobKind::kRecoverAudio, cancellation);
  if (!handle) co_return std::unexpected(std::move(handle.error()));

  auto begun = co_await begin_saving(engine, recording_id, placeholder, false);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  if (auto* ready = std::get_if<RecordingSnapshot>(&*begun)) co_return std::move(*ready);

  auto reply = engine->jobs()->spawn(
      std::move(*handle), jobs::request::RecoverAudio{recording_id, cancellation, placeholder});
  auto answer = co_await reply.recv();
  // The job's body takes the placeholder out as it ends; this covers a body that did not.
  remove_active_input_if(*engine, recording_id, placeholder.get());
  co_return save_outcome(*engine, recording_id, *placeholder, std::move(answer));
}

asio::awaitable<Snapshot> save_recording(std::shared_ptr<EngineState> engine,
                                         std::string recording_id, jobs::JobHandle parent,
                                         InlineRecovery recover) {
  auto placeholder = recording::RecordingInput::start(true).input;
  jobs::JobCancellation cancellation{placeholder->cancel, placeholder->ended};
  // A parent-linked recording's work is its capture's: the child runs under the capture's id.
  auto child = engine->jobs()->reserve_child_media_io(
      parent, engine->media()->owner_of(recording_id), jobs::JobKind::kRecoverAudio, cancellation);
  if (!child) co_return std::unexpected(std::move(child.error()));

  auto begun = co_await begin_saving(engine, recording_id, placeholder, true);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  if (auto* ready = std::get_if<RecordingSnapshot>(&*begun)) co_return std::move(*ready);

  std::expected<void, EngineError> recovered = std::unexpected(
      EngineError::InvalidState{std::string(jobs::kNoJobBodyText) +
                                std::string(jobs::job_kind_name(jobs::JobKind::kRecoverAudio))});
  if (recover != nullptr) {
    recovered = co_await recover(recording_id, engine, placeholder, std::move(*child),
                                 encoding::EncodingMode::kFinalize);
  }
  remove_active_input_if(*engine, recording_id, placeholder.get());
  // The item mirrors a failed recovery too: the save left it "finalizing", and nothing else
  // would ever move it on.
  auto settling = capture::settle_recording_capture(engine, recording_id, parent);
  auto settled = co_await std::move(settling);
  // The recovery's own failure first: it says why the item could not be saved.
  if (!recovered) co_return std::unexpected(std::move(recovered.error()));
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return active_recording(*engine, recording_id);
}

asio::awaitable<std::expected<void, EngineError>> recover_pending(
    std::shared_ptr<EngineState> engine) {
  auto storage = engine->storage();
  const auto ids = needing_recovery(*engine);
  std::expected<void, EngineError> result;
  // One exit, no co_return inside the loop: g++ 12 mishandles that shape.
  for (std::size_t i = 0; i < ids.size() && result; ++i) {
    auto read = [storage, id = ids[i]] { return storage::effective_media_retention(*storage, id); };
    auto retention = co_await jobs::run_blocking(*engine, read);
    if (!retention) {
      result = std::unexpected(std::move(retention.error()));
    } else if (!storage::is_discarded(*retention)) {
      auto saved = co_await save_recording(engine, ids[i]);
      if (!saved) {
        // A discard decided while the save ran explains its failure; the user no longer wants
        // that recording, so the others still get their turn.
        auto again = co_await jobs::run_blocking(*engine, read);
        if (!again) {
          result = std::unexpected(std::move(again.error()));
        } else if (!storage::is_discarded(*again)) {
          result = std::unexpected(std::move(saved.error()));
        }
      }
    }
  }
  co_return result;
}

bool on_engine_worker() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
  return std::string_view(name) == runtime::kWorkerThreadName;
}

// ---- deletion and shutdown ----------------------------------------------------------------------

std::expected<void, EngineError> delete_recording(EngineState& engine,
                                                  std::string_view recording_id) {
  const std::string id(recording_id);
  const bool known = engine.with_table([&](const EngineTable& table) {
    return table.deleted_ids.contains(id) || table.snapshots.contains(id);
  });
  if (!known) return std::unexpected(EngineError::NotFound{id});
  if (auto marked = storage::mark_recording_deleted(*engine.storage(), id); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  engine.progress()->remove_owner(id);
  auto input =
      engine.with_table([&](EngineTable& table) -> std::shared_ptr<recording::RecordingInput> {
        table.deleted_ids.insert(id);
        table.snapshots.erase(id);
        auto found = table.active_inputs.find(id);
        return found == table.active_inputs.end() ? nullptr : found->second;
      });
  engine.jobs()->cancel_owner(id);
  if (input) {
    input->cancel.cancel();
    input->close();
    input->block_notifier.notify_waiters();
  }
  engine.events().publish(events::EventKind::kDeleted, id);
  return {};
}

void close_active_inputs(EngineState& engine, bool cancel) {
  auto inputs = engine.with_table([](const EngineTable& table) {
    std::vector<std::shared_ptr<recording::RecordingInput>> all;
    all.reserve(table.active_inputs.size());
    for (const auto& [id, input] : table.active_inputs) all.push_back(input);
    return all;
  });
  for (const auto& input : inputs) {
    if (cancel) input->cancel.cancel();
    input->close();
    input->block_notifier.notify_waiters();
  }
}

}  // namespace pellix::engine
