/*
 * Carries a recording through its life: created, fed with audio, source changes and clock
 * advances, then finished and saved, or interrupted or deleted. Most calls go straight to the
 * namespace function of the same name on the caller's thread. Finishing, saving and recovering are
 * tasks the caller is blocked on through wait_on_engine. Deletion is the one call with logic of
 * its own, since it must also stop the recording's analysis.
 */
#include "engine/engine.h"

#include <chrono>
#include <utility>

#include "analysis/analysis_service.h"
#include "engine/wait_on_engine.h"
#include "recording/recording_ops.h"

namespace pellix::engine {

std::expected<records::RecordingSnapshot, EngineError> Engine::create_recording(std::string title) {
  // The engine:: prefix, here and below, selects the namespace function; the bare name would find
  // the member itself.
  return engine::create_recording(state_, std::move(title));
}

std::expected<bool, EngineError> Engine::push_audio(domain::AudioChunk chunk) {
  return engine::push_audio(*state_, std::move(chunk));
}

std::expected<bool, EngineError> Engine::try_push_audio(domain::AudioChunk chunk) {
  // Same path as push_audio, but with an explicit zero wait in place of the default, for callers
  // that must not be held up.
  return engine::push_audio(*state_, std::move(chunk), std::chrono::milliseconds(0));
}

std::expected<void, EngineError> Engine::set_source(std::string_view recording_id,
                                                    records::SourceState state,
                                                    std::uint64_t at_ns) {
  return engine::set_source(*state_, recording_id, std::move(state), at_ns);
}

std::expected<void, EngineError> Engine::advance_clock(std::string_view recording_id,
                                                       std::uint64_t elapsed_ns) {
  return engine::advance_clock(*state_, recording_id, elapsed_ns);
}

std::expected<void, EngineError> Engine::try_advance_clock(std::string_view recording_id,
                                                           std::uint64_t elapsed_ns) {
  // Zero wait again, as in try_push_audio; otherwise identical to advance_clock.
  return engine::advance_clock(*state_, recording_id, elapsed_ns, std::chrono::milliseconds(0));
}

std::expected<records::RecordingSnapshot, EngineError> Engine::finish_input(
    std::string_view recording_id, std::uint64_t end_ns) {
  return wait_on_engine(*this, engine::finish_input(state_, std::string(recording_id), end_ns));
}

std::expected<void, EngineError> Engine::interrupt_recording(std::string_view recording_id,
                                                             std::string reason) {
  return engine::interrupt_recording(*state_, recording_id, std::move(reason));
}

std::expected<records::RecordingSnapshot, EngineError> Engine::save_recording(
    std::string_view recording_id) {
  return wait_on_engine(*this, engine::save_recording(state_, std::string(recording_id)));
}

std::expected<records::RecordingSnapshot, EngineError> Engine::retry_save(
    std::string_view recording_id) {
  // A retry is an ordinary save, so whatever changes in save_recording changes retries too.
  return save_recording(recording_id);
}

std::expected<void, EngineError> Engine::recover_pending() {
  return wait_on_engine(*this, engine::recover_pending(state_));
}

std::expected<void, EngineError> Engine::delete_recording(std::string_view recording_id) {
  // Checked before the analysis is touched, so a delete refused on a closed engine stops nothing.
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  // The recording's analysis is stopped first, so no late result of it is written.
  auto* analysis = analysis::service_of(*state_);
  // An engine may have no analysis service; the deletion then goes ahead without these steps.
  if (analysis != nullptr) analysis->stop_recording_handles(std::string(recording_id));
  auto deleted = engine::delete_recording(*state_, recording_id);
  if (deleted && analysis != nullptr) {
    // The rest of the analysis work is wound down only after a successful delete, and the caller
    // does not wait for it. Being tracked, the task is waited for by a shutdown that starts
    // meanwhile. A refused spawn does not alter the result, as the recording is already deleted.
    spawn_tracked(analysis->stop_recording_work(std::string(recording_id)));
  }
  return deleted;
}

}  // namespace pellix::engine
