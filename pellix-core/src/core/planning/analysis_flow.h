#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "records/analysis_enums.h"
#include "records/planning_enums.h"

namespace pellix::planning {

// Which selection runs a step of a flow.
enum class StepExecutor : std::uint8_t {
  // The request's first ocr_document output's selection, else the on-device recognizer.
  Recognition,
  // The request's first transcript output's selection, else the on-device transcriber.
  Transcription,
  // The selection of the output being planned.
  Output,
};

struct FlowStep {
  StepExecutor executor;
  records::AIKind operation;
  records::ArtifactContract input;
  records::ArtifactContract output;
};

// One declared way to make an output from a source. These are the whole of what the planner can
// produce.
struct AnalysisFlow {
  std::string_view id;
  records::ArtifactContract source;
  records::ArtifactContract output;
  std::span<const FlowStep> steps;
};

// Every declared flow, in declaration order.
std::span<const AnalysisFlow> declared_flows();

// The flows that can make `output` from `source`, in order of preference; empty when the pair
// has no declared flow.
std::span<const AnalysisFlow* const> candidate_flows(records::ArtifactContract source,
                                                     records::ArtifactContract output);

}  // namespace pellix::planning
