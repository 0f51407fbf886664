#pragma once

// What the screen section's analysis tabs show of the selected capture, decided here so the view
// only copies it: the row with the analyze button and the state of the tab's latest execution,
// the output of a translation or summary (live previews, the stored result, or one status line),
// and the capture's other analyses still running.

#include <optional>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/pipeline_records.h"
#include "bridge/progress_records.h"
#include "models/analysis_actions.h"
#include "models/screen_capture_model.h"
#include "models/workspace_model.h"

namespace pellix::app {

// The output contract a text tab shows; the summary tab's follows the scope shown.
bridge::ArtifactContract contract_of(ScreenDetailTab tab, bridge::SummaryScope scope);
bridge::AIKind kind_of(ScreenDetailTab tab);

struct ScreenAnalysisRow {
  bridge::ArtifactContract contract = bridge::ArtifactContract::ocr_document;
  bridge::AIKind kind = bridge::AIKind::recognition;
  bool has_result = false;
  // "Regenerate" once a result exists, "Analyze" before.
  TextRef button;
  bool enabled = false;
  std::optional<bridge::AnalysisExecutionSnapshot> execution;
};
ScreenAnalysisRow analysis_row(const ScreenCaptureModel& model, ScreenDetailTab tab);

// What an execution's controls offer: retry of an unsuccessful one, cancel of an unsettled one,
// each unless the engine says why not.
bool can_retry(const bridge::AnalysisExecutionSnapshot& execution);
bool can_cancel(const bridge::AnalysisExecutionSnapshot& execution);

struct ScreenOutput {
  enum class Kind : unsigned char { previews, result, status };
  Kind kind = Kind::status;
  std::vector<bridge::AIJobPreview> previews;
  // The result shown, with its text.
  std::optional<records::ScreenResult> result;
  std::string text;
  TextRef status;
};
// A translation's or summary's output: the running attempt's previews, else the stored result
// while no newer run has started producing content, else the state of a run that ended without
// success, else "no words".
ScreenOutput output_of(const std::optional<records::ScreenResult>& result, bridge::AIKind kind,
                       const ScreenSnapshot& snapshot, bridge::SummaryScope scope);
// The text of live previews, one a line.
std::string preview_text(const std::vector<bridge::AIJobPreview>& previews);

}  // namespace pellix::app
