#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/errors/analysis_error.h"
#include "records/analysis_enums.h"
#include "records/model_records.h"
#include "records/planning_enums.h"

namespace pellix::manual {

inline constexpr std::string_view kModelCapabilityNotSupported = "model_capability_not_supported";

// How a manual input reaches its model: the flow id ("manual.summary.visual.v1", ...) and
// whether its documents go to the model as images.
struct ManualRoute {
  std::string flow_id;
  bool visual = false;
  bool operator==(const ManualRoute&) const = default;
};

// Decides whether `model` can summarise or translate a manual input at all, and whether the
// input's documents (`visual_documents`: it has an image or PDF attachment) go as images.
std::expected<ManualRoute, core::AnalysisError> route(const records::ModelRuntimeInfo& model,
                                                      records::AIKind operation,
                                                      records::ArtifactContract output,
                                                      bool visual_documents);

}  // namespace pellix::manual
