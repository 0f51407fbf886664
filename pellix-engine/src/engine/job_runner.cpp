#include "engine/engine.h"

#include <utility>
#include <variant>

#include "ai/visual_job.h"
#include "analysis/summary_job.h"
#include "analysis/transcription_jobs.h"
#include "capture/capture_finish_jobs.h"
#include "capture/removal_jobs.h"
#include "capture/screen_capture_jobs.h"
#include "encoding/audio_jobs.h"
#include "manual/manual_import.h"
#include "manual/manual_worker.h"

namespace pellix::engine {

asio::awaitable<jobs::JobResult> job_runner(jobs::JobRequest request,
                                            std::weak_ptr<EngineState> engine,
                                            jobs::JobContext context) {
  auto state = engine.lock();
  if (!state) co_return std::unexpected(EngineError::Closed{});
  // The dispatch stored a manual job Running when it admitted it, and only its body settles it
  // (Interrupted when the engine is closing): refused here, the library would keep it Running.
  if (auto* work = std::get_if<jobs::request::ManualWork>(&request)) {
    auto job = manual::manual_work_job(state, std::move(*work), std::move(context));
    co_return co_await std::move(job);
  }
  // So did the AI worker's pass with a visual job, and it entered the job's control for the
  // shutdown to wait on: a pass that admitted it just before a quit closed the engine would
  // otherwise leave it Running and hold the quit for the whole grace period.
  if (auto* visual = std::get_if<jobs::request::VisualWork>(&request)) {
    auto job = ai::visual_work_job(state, std::move(*visual), std::move(context));
    co_return co_await std::move(job);
  }
  if (state->is_closed()) co_return std::unexpected(EngineError::Closed{});
  if (auto* start = std::get_if<jobs::request::ScreenCapture>(&request)) {
    auto body = capture::start_screen_capture(state, std::move(*start), std::move(context));
    co_return co_await std::move(body);
  }
  if (auto* checkpoint = std::get_if<jobs::request::ScreenCheckpoint>(&request)) {
    auto body =
        capture::checkpoint_screen_capture(state, std::move(*checkpoint), std::move(context));
    co_return co_await std::move(body);
  }
  if (auto* image = std::get_if<jobs::request::SaveImage>(&request)) {
    auto body = capture::save_screen_image(state, std::move(*image));
    co_return co_await std::move(body);
  }
  // Each procedure joins this dispatch with the subsystem that owns it.
  if (auto* live = std::get_if<jobs::request::LiveTranscription>(&request)) {
    auto job = analysis::live_transcription_job(std::move(*live), state, std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* summary = std::get_if<jobs::request::Summary>(&request)) {
    auto job = analysis::summary_job(std::move(*summary), state, std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* transcription = std::get_if<jobs::request::Transcription>(&request)) {
    auto job = analysis::transcription_job(std::move(*transcription), state, std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* capture = std::get_if<jobs::request::AudioCapture>(&request)) {
    auto job = encoding::audio_capture_job(std::move(*capture), state, std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* recover = std::get_if<jobs::request::RecoverAudio>(&request)) {
    auto job = encoding::recover_audio_job(std::move(*recover), state, std::move(context));
    co_return co_await std::move(job);
  }
  // Capture finish, save, removal and purge.
  if (auto* finish = std::get_if<jobs::request::AssembleVideo>(&request)) {
    auto job = capture::assemble_video_job(state, std::move(*finish), std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* save = std::get_if<jobs::request::RecoverVideo>(&request)) {
    auto job = capture::recover_video_job(state, std::move(*save), std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* removal = std::get_if<jobs::request::RemoveCaptureMedia>(&request)) {
    auto job = capture::remove_capture_media_job(state, std::move(*removal),
                                                         std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* purge = std::get_if<jobs::request::RemoveCaptureHistory>(&request)) {
    auto job = capture::remove_capture_history_job(state, std::move(*purge),
                                                           std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* purge = std::get_if<jobs::request::RemoveRecordingHistory>(&request)) {
    auto job = capture::remove_recording_history_job(state, std::move(*purge),
                                                             std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* prune = std::get_if<jobs::request::PruneVideoWork>(&request)) {
    auto job = capture::prune_video_work_job(state, std::move(*prune), std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* import = std::get_if<jobs::request::ImportDocument>(&request)) {
    auto job = manual::import_document_job(state, std::move(*import), std::move(context));
    co_return co_await std::move(job);
  }
  if (auto* removal = std::get_if<jobs::request::RemoveManualMedia>(&request)) {
    auto job = manual::remove_manual_media_job(state, std::move(*removal), std::move(context));
    co_return co_await std::move(job);
  }
  co_return std::unexpected(EngineError::InvalidState{
      std::string(kNoJobBodyText) + std::string(jobs::job_kind_name(jobs::request_kind(request)))});
}

}  // namespace pellix::engine
