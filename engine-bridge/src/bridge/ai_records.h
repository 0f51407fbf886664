#pragma once

// The request that asks the shared AI queue for a visual job on a screen capture (the kind of a
// job and a job as the queue holds it are the pipeline's records). It travels as JSON with the
// engine's snake_case keys; an absent frame is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/analysis_records.h"
#include "bridge/engine_failure.h"
#include "bridge/pipeline_records.h"
#include "bridge/screen_settings.h"
#include "bridge/visual_records.h"

namespace pellix::bridge {

struct VisualJobRequest {
  std::string owner_id;  // the capture item
  AIKind kind = AIKind::recognition;
  SummaryScope scope = SummaryScope::current;
  std::optional<ScreenFrame> frame;
  bool live = false;
  bool operator==(const VisualJobRequest&) const = default;
};

EngineResult<std::string> encode(const VisualJobRequest& request);

}  // namespace pellix::bridge
