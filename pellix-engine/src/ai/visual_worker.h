#pragma once

// The work of one screen-image job from start to end: it routes the job to its path (text
// recognition, an image read by the model, a summary, or one of three translations), drives the
// core's request machines step by step, calls providers through the registry, checkpoints the
// work, and publishes the result. It checks before every step and after every wait that the job
// is still wanted and its capture still at the job's epoch; the settling of the job's state from
// the returned result is the job's (visual_job.h).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "ai/ai_runtime.h"
#include "base/engine_error.h"
#include "inference/generation_provider.h"
#include "progress/progress_hub.h"
#include "records/screen_result_records.h"
#include "service/engine_state.h"

namespace pellix::ai {

inline constexpr std::string_view kInvalidVisualJobText = "Invalid visual job";
inline constexpr std::string_view kSummarySourceMismatch = "summary_source_mismatch";
inline constexpr std::string_view kInvalidRecognizedText = "Invalid recognized text";
inline constexpr std::string_view kMissingSourceText = "Missing source snapshot";
inline constexpr std::string_view kImagePreparationUnavailable = "image_preparation_unavailable";
inline constexpr std::string_view kImageTooLargeText = "Image input exceeds the model size limit";
inline constexpr std::string_view kInvalidPngText = "Invalid PNG model input";
inline constexpr std::string_view kInvalidGenerationOutput = "invalid_generation_output";
inline constexpr std::string_view kNoRecognizedInputText = "No recognized input";
inline constexpr std::string_view kExpectedPlainTranslation = "expected_plain_translation";
inline constexpr std::string_view kModelInputPrefix = "model-input-";

inline constexpr std::size_t kMaxRecognizedBlocks = 2000;
inline constexpr std::size_t kMaxOutputBytes = 128000;

// A progress sink reporting into one attempt of the progress hub.
class AttemptProgress : public progress::GenerationProgressSink {
 public:
  explicit AttemptProgress(progress::AttemptReporter reporter) : reporter_(std::move(reporter)) {}
  std::optional<std::string> session_id() const override { return reporter_.attempt_id(); }
  bool will_send() const override { return true; }
  void update(progress::ProgressUpdate update) override { reporter_.report(std::move(update)); }
  const progress::AttemptReporter& reporter() const { return reporter_; }

 private:
  progress::AttemptReporter reporter_;
};

// One attempt of the progress hub, open from construction until close(succeeded); one never
// closed ends as failed when it goes.
class HubAttempt {
 public:
  HubAttempt(std::shared_ptr<progress::ProgressHub> hub, const progress::AttemptRequest& request,
             const runtime::CancellationToken& token)
      : hub_(std::move(hub)),
        progress_(std::make_shared<AttemptProgress>(hub_->begin_attempt(request, token))) {}
  ~HubAttempt() { close(false); }
  HubAttempt(const HubAttempt&) = delete;
  HubAttempt& operator=(const HubAttempt&) = delete;

  // What the attempt's reports go into.
  const std::shared_ptr<AttemptProgress>& progress() const { return progress_; }
  void close(bool succeeded) {
    if (std::exchange(closed_, true)) return;
    hub_->finish_attempt(progress_->reporter(), succeeded);
  }

 private:
  std::shared_ptr<progress::ProgressHub> hub_;
  std::shared_ptr<AttemptProgress> progress_;
  bool closed_ = false;
};

// A model input image on disk: at most `max_bytes` and a PNG by its signature. Blocks: run it on
// the blocking pool.
std::expected<void, engine::EngineError> check_model_input(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes);

// Adds a generation's token counts to the work (saturating) and takes its runtime version.
void add_usage(records::VisualWork& work, const inference::GenerationOutput& output);

// Runs the work to its end; the work is updated in place (usage, checkpoints, documents).
asio::awaitable<std::expected<void, engine::EngineError>> run_visual_job(
    std::shared_ptr<engine::EngineState> engine, records::VisualWork& work,
    std::shared_ptr<RunControl> control);

}  // namespace pellix::ai
