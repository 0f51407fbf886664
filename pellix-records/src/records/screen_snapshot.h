#pragma once

// The analysis state of one capture item as the UI layer reads it. Kept apart from the capture
// records because it gathers records that themselves build on those (results, documents, AI
// progress and executed analysis jobs).

#include <optional>
#include <vector>

#include "records/activity_records.h"
#include "records/ai_records.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"

namespace pellix::records {

// Each result is the latest of its kind; none where the item has none yet.
struct ScreenSnapshot {
  std::vector<AnalysisExecutionSnapshot> executions;
  AIProgressSnapshot progress;
  CaptureItem item;
  std::optional<ScreenDocument> document;
  std::optional<ScreenResult> translation;
  std::optional<ScreenResult> current_summary;
  std::optional<ScreenResult> cumulative_summary;
  bool operator==(const ScreenSnapshot&) const = default;
};
PELLIX_RECORD(ScreenSnapshot,
              field("executions", &ScreenSnapshot::executions),
              field("progress", &ScreenSnapshot::progress),
              field("item", &ScreenSnapshot::item),
              field("document", &ScreenSnapshot::document),
              field("translation", &ScreenSnapshot::translation),
              field("current_summary", &ScreenSnapshot::current_summary),
              field("cumulative_summary", &ScreenSnapshot::cumulative_summary))

}  // namespace pellix::records
