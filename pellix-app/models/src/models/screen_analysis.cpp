/*
 * Turns a capture snapshot into the state the analysis tabs display. A tab and the displayed
 * summary scope select a contract, the contract selects a kind and scope, and that pair finds the
 * latest execution. The row and the output are computed afresh from the snapshot at each call, so
 * they are as current as the last load. The model's action path therefore reloads the snapshot
 * once an action has been performed, and refreshes the activity list after that.
 */
#include "models/screen_analysis.h"

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <algorithm>

#include "models/screen_controls.h"
#include "records/capture_records.h"

namespace pellix::app {
namespace {

struct ScreenAnalysisKindScope {
  bridge::AIKind kind;
  bridge::SummaryScope scope;
};

// Recognition and translation are looked up under the current scope even while the cumulative
// summary is displayed. Both translation contracts share one pair, and a contract without a case
// here is looked up as a current summary.
ScreenAnalysisKindScope screen_analysis_kind_scope(bridge::ArtifactContract contract) {
  switch (contract) {
    case bridge::ArtifactContract::ocr_document:
      return {bridge::AIKind::recognition, bridge::SummaryScope::current};
    case bridge::ArtifactContract::plain_translation:
    case bridge::ArtifactContract::aligned_translation:
      return {bridge::AIKind::translation, bridge::SummaryScope::current};
    case bridge::ArtifactContract::cumulative_summary:
      return {bridge::AIKind::summary, bridge::SummaryScope::cumulative};
    default:
      return {bridge::AIKind::summary, bridge::SummaryScope::current};
  }
}

bool screen_analysis_keeps_media(const bridge::CaptureItem& item) {
  return bridge::keeps_media(item.media_retention);
}

}  // namespace

bridge::ArtifactContract contract_of(ScreenDetailTab tab, bridge::SummaryScope scope) {
  switch (tab) {
    case ScreenDetailTab::original:
      return bridge::ArtifactContract::ocr_document;
    case ScreenDetailTab::translation:
      return bridge::ArtifactContract::plain_translation;
    default:
      return scope == bridge::SummaryScope::cumulative
                 ? bridge::ArtifactContract::cumulative_summary
                 : bridge::ArtifactContract::summary;
  }
}

bridge::AIKind kind_of(ScreenDetailTab tab) {
  switch (tab) {
    case ScreenDetailTab::original:
      return bridge::AIKind::recognition;
    case ScreenDetailTab::translation:
      return bridge::AIKind::translation;
    default:
      return bridge::AIKind::summary;
  }
}

ScreenAnalysisRow analysis_row(const ScreenCaptureModel& model, ScreenDetailTab tab) {
  ScreenAnalysisRow row;
  const bridge::SummaryScope scope = model.displayed_summary_scope();
  row.contract = contract_of(tab, scope);
  row.kind = kind_of(tab);
  row.execution = model.latest_execution(row.contract);
  const auto& snapshot = model.snapshot();
  // Without a snapshot the row keeps its contract and kind, but the button has no text set and
  // stays disabled.
  if (!snapshot) return row;
  const bridge::CaptureItem& item = snapshot->item;
  const bool keeps = screen_analysis_keeps_media(item);
  switch (tab) {
    case ScreenDetailTab::original:
      row.has_result = snapshot->document.has_value();
      // Recognition needs a stored image or video to read, whereas the other tabs ask for an
      // available source instead.
      row.enabled = keeps && (item.image_path || item.video_path);
      break;
    case ScreenDetailTab::translation:
      row.has_result = snapshot->translation.has_value();
      row.enabled = item.source_available && keeps;
      break;
    default:
      row.has_result = scope == bridge::SummaryScope::current
                           ? snapshot->current_summary.has_value()
                           : snapshot->cumulative_summary.has_value();
      // A cumulative summary additionally needs the complete history; a current one does not.
      row.enabled = item.source_available && keeps &&
                    (scope == bridge::SummaryScope::current || item.history_complete);
      break;
  }
  row.button =
      text_ref("Settings", row.has_result ? "analysisActions.regenerate" : "analysisActions.start");
  return row;
}

bool can_retry(const bridge::AnalysisExecutionSnapshot& execution) {
  return !execution.retry_block_reason && is_finished(execution.state) &&
         execution.state != bridge::AnalysisJobState::succeeded;
}

// A job already cancelling is not finished yet, so it is excluded by name to keep a second cancel
// from being offered.
bool can_cancel(const bridge::AnalysisExecutionSnapshot& execution) {
  return !execution.cancel_block_reason && !is_finished(execution.state) &&
         execution.state != bridge::AnalysisJobState::cancelling;
}

ScreenOutput output_of(const std::optional<records::ScreenResult>& result, bridge::AIKind kind,
                       const ScreenSnapshot& snapshot, bridge::SummaryScope scope) {
  ScreenOutput output;
  const auto execution = latest_execution(snapshot.executions, kind, scope);
  if (execution && execution->attempt_id && !is_finished(execution->state)) {
    for (const bridge::AIJobPreview& preview : snapshot.progress.previews) {
      // Both ids must match: by job id alone, previews left from another attempt of the same job
      // would be mixed in.
      if (preview.job_id == execution->reference.job_id &&
          preview.attempt_id == *execution->attempt_id) {
        output.previews.push_back(preview);
      }
    }
  }
  // The test is on the entries, not their text, so previews that carry no text yet still take
  // precedence over a stored result.
  if (!output.previews.empty()) {
    output.kind = ScreenOutput::Kind::previews;
    output.text = preview_text(output.previews);
    return output;
  }
  // A stored result stays while a newer run has not begun to produce content; it gives way once
  // that run streams, or once a run that does not report its start ended without success.
  const bool result_current =
      result &&
      (!execution || result->job_id == execution->reference.job_id ||
       (execution->artifact_id && *execution->artifact_id == result->id) ||
       execution->content_started == false ||
       (!execution->content_started && (!is_finished(execution->state) ||
                                        execution->state == bridge::AnalysisJobState::succeeded)));
  if (result_current) {
    output.kind = ScreenOutput::Kind::result;
    output.result = result;
    output.text = result_text(*result, kind);
    return output;
  }
  output.kind = ScreenOutput::Kind::status;
  if (execution && (execution->state == bridge::AnalysisJobState::failed ||
                    execution->state == bridge::AnalysisJobState::cancelled ||
                    execution->state == bridge::AnalysisJobState::interrupted)) {
    output.status = job_state_title(execution->state);
  } else {
    output.status = screen_text("screenView.noWords");
  }
  return output;
}

// A preview's blocks are read only when its own text is missing or empty, and empty pieces add no
// line. Text "a" followed by a preview with blocks "b", "" and "c" gives three lines: a, b, c.
std::string preview_text(const std::vector<bridge::AIJobPreview>& previews) {
  std::string text;
  for (const bridge::AIJobPreview& preview : previews) {
    std::string part = preview.text.value_or(std::string());
    if (part.empty()) {
      for (const bridge::PreviewBlock& block : preview.blocks) {
        if (!block.text || block.text->empty()) continue;
        if (!part.empty()) part += '\n';
        part += *block.text;
      }
    }
    if (part.empty()) continue;
    if (!text.empty()) text += '\n';
    text += part;
  }
  return text;
}

std::optional<bridge::AnalysisExecutionSnapshot> ScreenCaptureModel::latest_execution(
    bridge::ArtifactContract contract) const {
  // Selection and snapshot can disagree while a newly selected capture is still loading; returning
  // nothing keeps one capture's execution from appearing under another.
  if (snapshot_.has_value() != selected_screen_id_.has_value()) return std::nullopt;
  if (snapshot_ && snapshot_->item.id != *selected_screen_id_) return std::nullopt;
  const auto [kind, scope] = screen_analysis_kind_scope(contract);
  static const std::vector<bridge::AnalysisExecutionSnapshot> kNone;
  // The qualifier is required, because the member of the same name hides the free function here.
  return app::latest_execution(snapshot_ ? snapshot_->executions : kNone, kind, scope);
}

// Conditions recorded for the displayed document come first; if they are absent or leave
// visibility open, the capture's own settings decide, not the model's present ones.
bool ScreenCaptureModel::source_text_visible() const {
  if (!snapshot_) return false;
  if (snapshot_->document) {
    const auto* known = conditions_of(snapshot_->document->id);
    if (known && known->source_text_visible) return *known->source_text_visible;
  }
  return snapshot_->item.settings->include_source_text;
}

QCoro::Task<> ScreenCaptureModel::perform(bridge::AnalysisAction action,
                                          bridge::AnalysisActionReference reference) {
  if (closing_) co_return;
  if (!selected_screen_id_ || *selected_screen_id_ != reference.owner_id) co_return;
  // The model can be destroyed during either wait, so this guard is checked after each one before
  // any member is touched.
  const QPointer<ScreenCaptureModel> self(this);
  auto performing = actions_->perform(action, std::move(reference));
  co_await performing;
  if (!self) co_return;
  // Runs whatever the action's outcome, since that is not inspected here.
  auto loading = load_snapshot();
  co_await loading;
  // The selection may have changed during the waits, so it is tested again, and the refresh goes
  // to the capture selected now rather than the one acted on.
  if (!self || !activity_ || !selected_screen_id_) co_return;
  auto refreshing = activity_->refresh_owner(*selected_screen_id_);
  co_await refreshing;
}

void ScreenCaptureModel::mark_result_displayed(const std::string& job_id) {
  if (!client_ || !selected_screen_id_) return;
  // A report: nobody waits for it and its outcome is not looked at.
  client_->ai_result_displayed(*selected_screen_id_, job_id);
}

void ScreenCaptureModel::mark_preview_displayed(const bridge::AIJobPreview& preview) {
  if (!client_ || !selected_screen_id_) return;
  client_->ai_preview_displayed(*selected_screen_id_, preview);
}

}  // namespace pellix::app
