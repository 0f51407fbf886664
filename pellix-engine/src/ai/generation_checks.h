#pragma once

// The checks around a running screen-image job and the storing of what it produced. A job is
// current while it is not cancelled and its capture item still exists at the epoch the job was
// made for; a job that is no longer current fails "AI cancelled" and stores nothing. The checks
// that change or guard stored state run under the admission lock, so a cancel, a retry or a
// restarted capture is never overtaken by a checkpoint, a progress message or a result.
//
// The calls taking the admission lock block their thread briefly: call them from the blocking
// pool (jobs::run_blocking) or from a thread outside the runtime.

#include <expected>
#include <memory>
#include <string>

#include "ai/ai_runtime.h"
#include "base/engine_error.h"
#include "core/translation/validated_translation.h"
#include "progress/generation_progress.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"
#include "runtime/cancellation_token.h"
#include "service/engine_state.h"

namespace pellix::ai {

using Checked = std::expected<void, engine::EngineError>;

// The currency check without the lock, at the head of every step and after every wait.
Checked check(engine::EngineState& engine, const records::VisualWork& work,
              const runtime::CancellationToken& cancel);
// The same under the admission lock, right before a generation starts.
Checked begin_generation(engine::EngineState& engine, const records::VisualWork& work,
                         const runtime::CancellationToken& cancel);

// Stores the running job's work at a checkpoint, under the admission lock; also refused while the
// item's media is being removed.
Checked commit_work(engine::EngineState& engine, const records::VisualWork& work,
                    const runtime::CancellationToken& cancel);

// Stores the job's result with its work in one transaction while the stored job still runs.
Checked publish_translation(engine::EngineState& engine, const records::VisualWork& work,
                            const translation::ValidatedTranslation& output);
Checked publish_screen_summary(engine::EngineState& engine, const records::VisualWork& work,
                               std::string summary);
// Stores a recognized document the same way.
Checked publish_document(engine::EngineState& engine, const records::VisualWork& work,
                         const records::ScreenDocument& document,
                         const runtime::CancellationToken& cancel);

// The progress sink handed to a provider for a screen-image job: reports pass to `inner`, and
// will_send answers, under the admission lock, whether the job is still wanted.
class DispatchProgress : public progress::GenerationProgressSink {
 public:
  DispatchProgress(std::shared_ptr<progress::GenerationProgressSink> inner,
                   runtime::CancellationToken cancel, std::shared_ptr<std::mutex> admission)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), admission_(std::move(admission)) {}
  std::optional<std::string> session_id() const override;
  bool will_send() const override;
  void update(progress::ProgressUpdate update) override;

 private:
  std::shared_ptr<progress::GenerationProgressSink> inner_;
  runtime::CancellationToken cancel_;
  std::shared_ptr<std::mutex> admission_;
};

std::shared_ptr<DispatchProgress> dispatch_progress(
    engine::EngineState& engine, std::shared_ptr<progress::GenerationProgressSink> inner,
    runtime::CancellationToken cancel);

}  // namespace pellix::ai
