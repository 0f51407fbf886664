#include "models/analysis_composer_model.h"

#include <QPointer>

namespace pellix::app {

bridge::InferenceSelection on_device_default(AIKind kind) {
  bridge::InferenceSelection selection{"apple", std::nullopt, std::nullopt,
                                       bridge::InferenceSpeed::standard};
  if (kind == AIKind::transcription) selection.model = "apple.speech.transcription";
  if (kind == AIKind::recognition) selection.model = "apple.vision.text-recognition";
  return selection;
}

void AnalysisComposerModel::present(AnalysisDraft draft) {
  if (is_submitting_) return;
  assign(draft_, std::optional(std::move(draft)));
  assign(error_, std::optional<PresentationIssue>());
}

void AnalysisComposerModel::dismiss() {
  if (is_submitting_) return;
  assign(draft_, std::optional<AnalysisDraft>());
}

QCoro::Task<std::optional<AnalysisPlan>> AnalysisComposerModel::submit() {
  if (is_submitting_ || !draft_) co_return std::nullopt;
  const TextRef headline = text_ref("Screen", "aiStatus.failure");
  if (!send) {
    assign(error_, std::optional(PresentationIssue::with_code(headline, QString())));
    co_return std::nullopt;
  }
  assign(is_submitting_, true);
  const QPointer<AnalysisComposerModel> self(this);
  auto sending = send(*draft_);
  auto sent = co_await sending;
  if (!self) co_return std::nullopt;
  assign(is_submitting_, false);
  if (!sent) {
    assign(error_, std::optional(PresentationIssue::from(sent.error(), headline)));
    co_return std::nullopt;
  }
  co_return std::move(*sent);
}

}  // namespace pellix::app
