#pragma once

// Every analysis output of an owner as an execution the UI layer can act on: its state, result,
// progress attempt, and whether a retry or a cancel may be asked for now. An action carries the
// token of the execution the user saw and is carried out only while that token is still the
// output's current one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "planning/plan_outputs.h"
#include "records/activity_records.h"
#include "records/plan_records.h"

namespace pellix::planning::service {

inline constexpr std::string_view kActionStaleText = "analysis_action_stale";
inline constexpr std::string_view kNotRetryableText = "analysis_action_not_retryable";
inline constexpr std::string_view kNotCancellableText = "analysis_action_not_cancellable";

// The owner's executions, of every plan or of the one given, in plan order then output order.
// Takes no lock.
std::expected<std::vector<records::AnalysisExecutionSnapshot>, engine::EngineError> output_actions(
    engine::EngineState& engine, std::string_view owner_id, std::optional<std::string_view> plan_id);

// Under the admission lock: the referenced execution must still carry the reference's token.
// Returns the owner's executions of that plan afterwards.
std::expected<std::vector<records::AnalysisExecutionSnapshot>, engine::EngineError>
execute_analysis_action(const EngineRef& engine, const records::AnalysisActionRequest& request);

// The conditions the owner's artifact was produced under, as JSON; none when it cannot be traced.
std::expected<std::optional<std::string>, engine::EngineError> analysis_conditions(
    engine::EngineState& engine, std::string_view owner_id, std::string_view artifact_id);

}  // namespace pellix::planning::service
