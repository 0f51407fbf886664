/*
 * Screen captures and the settings around them, reached by three routes. Starting and
 * checkpointing are jobs submitted to the registry with a blocking wait, and storing a screenshot
 * waits on a job reply by hand. Target, settings, retention of media and provider installation are
 * direct calls on the caller's thread. Finishing, retrying a save, recovering, discarding and
 * resolving retention are tasks that wait_on_engine blocks on, so they receive copies of the ids.
 */
#include "engine/engine.h"

#include <utility>

#include "base/path_component.h"
#include "capture/capture_entries.h"
#include "capture/capture_ops.h"
#include "engine/wait_on_engine.h"
#include "inference/native_providers.h"
#include "storage/capture_store.h"

namespace pellix::engine {

std::expected<records::CaptureItem, EngineError> Engine::start_screen(
    records::ScreenStart request) {
  // The id is made before the job exists, so a failure here returns with nothing submitted.
  auto id = capture::new_capture_id();
  if (!id) return std::unexpected(std::move(id.error()));
  auto outcome = state_->jobs()->submit_blocking(
      jobs::request::ScreenCapture{std::move(*id), std::move(request)});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The outcome can hold the output of any kind of job. One without a capture item gives null here
  // and is answered as Closed.
  auto* item = jobs::output_if<records::CaptureItem>(*outcome);
  if (item == nullptr) return std::unexpected(EngineError::Closed{});
  return std::move(*item);
}

std::expected<void, EngineError> Engine::checkpoint_screen(std::string_view item_id,
                                                           std::uint64_t duration_ns) {
  // The id is checked as a single path component before anything is submitted, so an unusable one
  // costs no job. Only the verdict is used; the job gets the id as the caller wrote it.
  if (auto id = storage::checked_path_component(item_id); !id) {
    return std::unexpected(std::move(id.error()));
  }
  auto outcome = state_->jobs()->submit_blocking(
      jobs::request::ScreenCheckpoint{std::string(item_id), duration_ns});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The job's output is dropped: a checkpoint reports only whether it succeeded.
  return {};
}

std::expected<void, EngineError> Engine::store_screen_image(std::string_view item_id,
                                                            std::vector<std::uint8_t> png) {
  // The reply is awaited, so a screenshot that could not be stored is never reported stored.
  if (state_->jobs()->executor().running_in_this_thread()) {
    // blocking_recv below would park an engine worker, perhaps the very one needed to produce the
    // reply, so a call from the engine's own threads is refused instead of risking a deadlock.
    return std::unexpected(EngineError::InvalidState{std::string(jobs::kBlockingOnRuntimeText)});
  }
  auto reply = capture::store_screen_image(*state_, item_id, std::move(png));
  // Failure can come at three levels, each unwrapped in turn: here no reply was obtained at all,
  // next the reply closed without an answer, and last the job answered with an error of its own.
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto outcome = reply->blocking_recv();
  // The outer level is the channel, not the job: no answer arrived, which is reported as Closed.
  if (!outcome) return std::unexpected(EngineError::Closed{});
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  return {};
}

std::expected<records::CaptureItem, EngineError> Engine::change_screen_target(
    std::string_view item_id, records::ScreenTarget target) {
  return capture::change_screen_target(*state_, item_id, std::move(target));
}

std::expected<void, EngineError> Engine::update_screen_settings(std::string_view item_id,
                                                                records::ScreenSettings settings) {
  return capture::update_screen_settings(*state_, item_id, std::move(settings));
}

std::expected<records::SaveBehavior, EngineError> Engine::save_behavior() {
  // Read from storage at each call; this layer keeps no copy that a change could leave stale.
  return capture::store::save_behavior(*state_->storage());
}

std::expected<void, EngineError> Engine::set_save_behavior(records::SaveBehavior behavior) {
  return capture::set_save_behavior(*state_, behavior);
}

std::expected<media::MediaLease, EngineError> Engine::acquire_capture_media(
    std::string_view item_id, bool video) {
  return capture::acquire_capture_media(*state_, item_id, video);
}

std::expected<records::RecordingSnapshot, EngineError> Engine::create_capture_recording(
    std::string title, std::optional<std::string> parent_id) {
  std::optional<std::string_view> parent;
  // The view borrows from parent_id, a by-value parameter that lives until this function returns.
  // An empty string still counts as a given parent; only nullopt means none.
  if (parent_id) parent = *parent_id;
  return capture::create_capture_recording(state_, std::move(title), parent);
}

std::expected<void, EngineError> Engine::install_visual_providers(
    std::shared_ptr<media::ForeignVideoCodec> video_codec) {
  return capture::install_visual_providers(*state_, std::move(video_codec));
}

std::expected<void, EngineError> Engine::install_visual_providers(
    std::shared_ptr<ForeignTextRecognizer> recognizer, std::shared_ptr<ForeignTranslator> translator,
    std::shared_ptr<media::ForeignVideoCodec> video_codec) {
  // The codec goes first because it is the step that can fail. On failure the recognizer and
  // translator are not handed over, so those set earlier stay in place.
  if (auto installed = capture::install_visual_providers(*state_, std::move(video_codec));
      !installed) {
    return installed;
  }
  // set_visual comes last, once nothing after it can fail, so success means all three were handed
  // over.
  state_->natives().set_visual(std::move(recognizer), std::move(translator));
  return {};
}

std::expected<records::CaptureItem, EngineError> Engine::finish_screen(
    std::string_view item_id, std::uint64_t duration_ns, std::optional<std::string> error) {
  // The error text is input, describing how the capture ended, and is moved into the task. It is
  // separate from the EngineError this call returns when finishing itself fails.
  return wait_on_engine(
      *this, capture::finish_screen(state_, std::string(item_id), duration_ns, std::move(error)));
}

std::expected<records::CaptureItem, EngineError> Engine::retry_screen_save(std::string_view item_id) {
  return wait_on_engine(*this, capture::retry_screen_save(state_, std::string(item_id)));
}

std::expected<void, EngineError> Engine::recover_captures() {
  return wait_on_engine(*this, capture::recover_captures(state_));
}

std::expected<void, EngineError> Engine::discard_capture(std::string_view item_id) {
  return wait_on_engine(*this, capture::discard_capture(state_, std::string(item_id)));
}

std::expected<void, EngineError> Engine::resolve_retention(std::string_view item_id, bool save,
                                                           bool remember) {
  // Both flags are passed through uninterpreted; what saving or remembering entails is decided in
  // the capture operation.
  return wait_on_engine(
      *this, capture::resolve_retention(state_, std::string(item_id), save, remember));
}

std::expected<void, EngineError> Engine::resolve_media_retention(std::string_view item_id,
                                                                 bool save, bool remember) {
  // Unlike resolve_retention, this runs directly on the caller's thread, so the id can stay a view
  // and no task is waited for.
  return capture::resolve_media_retention(*state_, item_id, save, remember);
}

}  // namespace pellix::engine
