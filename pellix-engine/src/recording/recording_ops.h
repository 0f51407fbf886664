#pragma once

// The engine's side of a live recording and of its later saves: creating it, feeding its input
// (chunks, source changes, clock ticks), ending or interrupting the input, saving it again from
// what is on disk, recovering the ones an earlier run left behind, and deleting it.
//
// Everything here meets in the engine table lock (taken only for lookups and updates, never
// across a wait, a store call or a publish). At most one stand-alone recording, or one save,
// holds a place among the active inputs at a time, and beside it at most one recording made for
// a screen capture.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "core/domain/audio_chunk.h"
#include "jobs/job_registry.h"
#include "recording/encoding_mode.h"
#include "recording/recording_input.h"
#include "records/capture_enums.h"
#include "records/recording_records.h"
#include "runtime/runtime.h"
#include "service/engine_state.h"

namespace pellix::engine {

inline constexpr std::string_view kEmptyTitleText = "Recording title is empty";
inline constexpr std::string_view kAnalysisSetupFailedText = "Analysis setup failed: ";
// How long push_audio and advance_clock wait for the input to take a chunk or tick under
// back-pressure before they refuse it, and how often they look again.
inline constexpr std::chrono::milliseconds kBackPressureWait{1000};
inline constexpr std::chrono::milliseconds kBackPressurePoll{2};

// What a recording made for a capture carries: the save behaviour of its audio capture item and,
// for the audio of a screen capture, that capture's id.
struct CaptureLink {
  records::SaveBehavior save_behavior = records::SaveBehavior::ask;
  std::optional<std::string> parent_id;
  bool has_parent() const { return parent_id.has_value(); }
};

// Creates a recording with an open input and starts the job that consumes it. Without a link a
// stand-alone recording is stored; with one, its audio capture item is stored with it (and
// attached to the parent capture when there is one).
std::expected<records::RecordingSnapshot, EngineError> create_recording(
    const std::shared_ptr<EngineState>& engine, std::string title,
    std::optional<CaptureLink> link = std::nullopt);

// True when queued, false when the chunk belongs to a closed or superseded epoch. Refused
// without queueing anything, the recording going on: a chunk the domain rules refuse or in
// another format than its epoch's (InvalidInput), a source never set (InvalidState
// recording::kSourceNotSetText), and back-pressure (InvalidState recording::kQueueFullText,
// after waiting up to kBackPressureWait: send the same chunk again). A break in the sequence or
// time, and a failed send, interrupt the recording. An unknown id is NotFound.
// `patience` bounds the back-pressure wait: a caller that must not be held up (an event loop
// that retries on its own) passes zero and hears of back-pressure at once.
std::expected<bool, EngineError> push_audio(EngineState& engine, domain::AudioChunk chunk,
                                            std::chrono::milliseconds patience = kBackPressureWait);

// Begins a new epoch of one source. A failure to store the change interrupts the recording (see
// the definition for why). A queue with no room refuses it at once as back-pressure
// (InvalidState recording::kQueueFullText), nothing changed.
std::expected<void, EngineError> set_source(EngineState& engine, std::string_view recording_id,
                                            records::SourceState state, std::uint64_t at_ns);

// Moves the recording clock to `elapsed_ns` from its start. A tick more than five seconds beyond
// everything queued is refused (InvalidInput recording::kClockJumpText), back-pressure as for
// push_audio (`patience` too); a failed send interrupts the recording.
std::expected<void, EngineError> advance_clock(
    EngineState& engine, std::string_view recording_id, std::uint64_t elapsed_ns,
    std::chrono::milliseconds patience = kBackPressureWait);

// Ends the input (the last command waits for room in the queue), marks the recording
// Finalizing and waits until the job consuming the input has ended; returns the cached snapshot.
// An end the clock could not jump to (see advance_clock) is refused and the input stays open.
asio::awaitable<std::expected<records::RecordingSnapshot, EngineError>> finish_input(
    std::shared_ptr<EngineState> engine, std::string recording_id, std::uint64_t end_ns);

// interrupt_input for a recording the engine knows; NotFound otherwise.
std::expected<void, EngineError> interrupt_recording(EngineState& engine,
                                                     std::string_view recording_id,
                                                     std::string reason);

// The recovery a save under a parent job runs inline: encoding::encoding_recovery_job, passed in
// by the caller, which links the encoding work (this file only names its type).
using InlineRecovery = asio::awaitable<std::expected<void, EngineError>> (*)(
    std::string, std::weak_ptr<EngineState>, std::shared_ptr<recording::RecordingInput>,
    std::optional<jobs::JobHandle>, encoding::EncodingMode);

// Saves a recording again from its journal and stored encoding by a recover_audio job and
// returns the saved snapshot; a Ready recording comes back at once, untouched.
asio::awaitable<std::expected<records::RecordingSnapshot, EngineError>> save_recording(
    std::shared_ptr<EngineState> engine, std::string recording_id);
// The same under a running parent job (the video recovery of a screen capture): the recovery
// runs inline as the parent's child, on the parent's media reservation, and then the capture
// item is settled.
asio::awaitable<std::expected<records::RecordingSnapshot, EngineError>> save_recording(
    std::shared_ptr<EngineState> engine, std::string recording_id, jobs::JobHandle parent,
    InlineRecovery recover);

// Saves every recording left NeedsRecovery, one at a time in list order, skipping those whose
// media is being discarded.
asio::awaitable<std::expected<void, EngineError>> recover_pending(
    std::shared_ptr<EngineState> engine);

// Soft-deletes a recording, forgets it for the rest of the run and stops its work. Deleting an
// id already deleted in this run does it again.
std::expected<void, EngineError> delete_recording(EngineState& engine,
                                                  std::string_view recording_id);

// Shutdown: every active input is closed (its queue ends after what it holds) and its consumer
// woken; with `cancel`, as when the engine is dropped, their work is also cancelled.
void close_active_inputs(EngineState& engine, bool cancel);

// Whether the calling thread is a worker of an engine runtime. Asked by its name, which touches
// nothing a concurrent shutdown could be destroying.
bool on_engine_worker();

}  // namespace pellix::engine
