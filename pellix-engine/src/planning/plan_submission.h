#pragma once

// The door for analysis requests: preview shows what a request would run and stores nothing;
// submission checks the owner's media, admits the request under the shared AI queue limit,
// plans it, stores the plan, takes over transcriptions and recognitions that already run, creates
// the jobs it still needs and announces the change. Requests on a manual input's bundle go to the
// manual-input service on both paths.
//
// Every call that stores a plan runs under the AI admission lock: submit_request and
// submit_analysis take it, admit_plan and store_plan expect their caller to hold it.

#include <expected>

#include "base/engine_error.h"
#include "records/plan_records.h"
#include "service/engine_state.h"

namespace pellix::planning::service {

inline constexpr std::string_view kLiveScreenAnalysisText =
    "Automatic screen analysis is no longer supported";
inline constexpr std::string_view kScreenMediaAwaitingRemovalText = "Screen media is awaiting removal";
inline constexpr std::string_view kRecordingAudioAwaitingRemovalText =
    "Recording audio is awaiting removal";

std::expected<records::AnalysisPlanSnapshot, engine::EngineError> preview_analysis(
    engine::EngineState& engine, records::AnalysisRequest request);
std::expected<records::AnalysisPlanSnapshot, engine::EngineError> submit_analysis(
    engine::EngineState& engine, records::AnalysisRequest request);

// The media check and admission, under the admission lock.
std::expected<records::ExecutionPlan, engine::EngineError> submit_request(
    engine::EngineState& engine, records::AnalysisRequest request);
// The closed check, the live rule, the queue limit, planning and storing.
std::expected<records::ExecutionPlan, engine::EngineError> admit_plan(
    engine::EngineState& engine, records::AnalysisRequest request, bool visual_job);
// The plan, its source and its jobs; returns the plan as stored, with the ids of jobs it took
// over from work already running.
std::expected<records::ExecutionPlan, engine::EngineError> store_plan(engine::EngineState& engine,
                                                                      records::ExecutionPlan plan);

}  // namespace pellix::planning::service
