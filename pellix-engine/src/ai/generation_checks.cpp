/*
 * Decides whether a screen-image job may still go on and stores what it produced. One shared test
 * looks at the cancellation token, the capture item and the epoch; a job that fails it ends with
 * the cancelled analysis error, while other storage errors are passed on unchanged. Translations
 * and summaries are first built from the work's own fields, then the item is read again and the
 * result stored under a single hold of the admission lock. Providers get a progress sink that
 * shares this lock, so its answer about sending is ordered against the other holders.
 */
#include "ai/generation_checks.h"

#include <utility>

#include "storage/capture_store.h"
#include "storage/visual_store.h"

namespace pellix::ai {
namespace {

using engine::EngineError;

Checked cancelled() { return std::unexpected(EngineError::Analysis{core::AnalysisError::cancelled()}); }

// A capture item that is gone cancels the job: nothing it produced could be stored, and no
// provider is asked again for it.
Checked current(engine::EngineState& engine, const records::VisualWork& work,
                const runtime::CancellationToken& cancel, bool media_must_stay) {
  // The token is tested first, so a job already cancelled costs no storage read.
  if (cancel.is_cancelled()) return cancelled();
  auto item = capture::store::item(*engine.storage(), work.job.owner_id);
  if (!item) {
    if (item.error().is<EngineError::NotFound>()) return cancelled();
    return std::unexpected(std::move(item.error()));
  }
  // The item may exist and still belong to a later capture: work made at epoch 3 is cancelled once
  // the item stands at epoch 4.
  if (item->epoch != work.epoch) return cancelled();
  // Only commit_work sets this flag; the other callers go on even while the item's media is being
  // removed.
  if (media_must_stay && capture::store::media_is_going(item->media_retention)) return cancelled();
  return {};
}

// Keeps two outcomes apart: a store error is passed on as it is, and an answer of false becomes a
// cancellation, so the caller sees success only when the store answered true.
Checked published(storage::StoreResult<bool> stored) {
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return cancelled();
  return {};
}

// Fills the fields that translations and summaries share. They come from the work, not from the
// item's present settings, so the result records what the job ran with; the caller adds the text.
records::ScreenResult result_of(const records::VisualWork& work, std::string id) {
  records::ScreenResult result;
  result.id = std::move(id);
  result.job_id = work.job.id;
  result.item_id = work.job.owner_id;
  result.document_ids = work.documents;
  result.scope = work.request.scope;
  result.language = work.language;
  result.inference = work.job.inference;
  result.runtime_version = work.runtime_version;
  result.usage = work.usage;
  result.provenance.source_id = work.source ? work.source->id : std::string();
  // Only an artifact binding is recorded here. Work bound to a source or to another job's output
  // leaves the artifact list empty.
  if (work.input) {
    if (const auto* artifact = std::get_if<records::InputBinding::Artifact>(&work.input->value)) {
      result.provenance.artifacts.push_back(artifact->artifact);
    }
  }
  result.provenance.flow = work.flow;
  result.created_at_ms = now();
  result.template_id = work.template_id;
  result.template_version = work.template_version;
  return result;
}

Checked publish_result(engine::EngineState& engine, const records::VisualWork& work,
                       records::ScreenResult result) {
  // Item test and store share one hold of the lock. The mutex is not recursive, so no caller may
  // hold it already.
  std::lock_guard lock(*engine.ai().admission());
  auto item = capture::store::item(*engine.storage(), work.job.owner_id);
  if (!item) {
    if (item.error().is<EngineError::NotFound>()) return cancelled();
    return std::unexpected(std::move(item.error()));
  }
  if (item->epoch != work.epoch) return cancelled();
  return published(capture::store::store_screen_result(*engine.storage(), result, work));
}

}  // namespace

Checked check(engine::EngineState& engine, const records::VisualWork& work,
              const runtime::CancellationToken& cancel) {
  return current(engine, work, cancel, false);
}

Checked begin_generation(engine::EngineState& engine, const records::VisualWork& work,
                         const runtime::CancellationToken& cancel) {
  // The lock is released on return and does not cover the generation itself; a later cancel is
  // seen through will_send and the next check.
  std::lock_guard lock(*engine.ai().admission());
  return current(engine, work, cancel, false);
}

Checked commit_work(engine::EngineState& engine, const records::VisualWork& work,
                    const runtime::CancellationToken& cancel) {
  std::lock_guard lock(*engine.ai().admission());
  if (auto still = current(engine, work, cancel, true); !still) return still;
  return capture::store::save_visual_job(*engine.storage(), work.job.id, work.job.owner_id, work);
}

Checked publish_translation(engine::EngineState& engine, const records::VisualWork& work,
                            const translation::ValidatedTranslation& output) {
  // The id is drawn before the lock is taken, and a failure to get one stores nothing.
  auto id = uid();
  if (!id) return std::unexpected(std::move(id.error()));
  auto result = result_of(work, std::move(*id));
  result.translations = output.blocks;
  result.translation_text = output.text;
  if (work.translation_input) result.translation_fingerprint = work.translation_input->source_fingerprint;
  return publish_result(engine, work, std::move(result));
}

Checked publish_screen_summary(engine::EngineState& engine, const records::VisualWork& work,
                               std::string summary) {
  auto id = uid();
  if (!id) return std::unexpected(std::move(id.error()));
  auto result = result_of(work, std::move(*id));
  result.summary = std::move(summary);
  return publish_result(engine, work, std::move(result));
}

Checked publish_document(engine::EngineState& engine, const records::VisualWork& work,
                         const records::ScreenDocument& document,
                         const runtime::CancellationToken& cancel) {
  std::lock_guard lock(*engine.ai().admission());
  if (auto still = current(engine, work, cancel, false); !still) return still;
  return published(capture::store::store_screen_document(*engine.storage(), work.job.id, document, work));
}

std::optional<std::string> DispatchProgress::session_id() const {
  return inner_ ? inner_->session_id() : std::nullopt;
}

bool DispatchProgress::will_send() const {
  // Waits for the current holder of the lock, so a cancel made under it is seen once that holder
  // has finished.
  std::lock_guard lock(*admission_);
  return !cancel_.is_cancelled();
}

void DispatchProgress::update(progress::ProgressUpdate update) {
  if (inner_) inner_->update(std::move(update));
}

std::shared_ptr<DispatchProgress> dispatch_progress(
    engine::EngineState& engine, std::shared_ptr<progress::GenerationProgressSink> inner,
    runtime::CancellationToken cancel) {
  return std::make_shared<DispatchProgress>(std::move(inner), std::move(cancel),
                                            engine.ai().admission());
}

}  // namespace pellix::ai
