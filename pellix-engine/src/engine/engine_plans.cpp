/*
 * Passes the engine's planning calls to planning::service: previewing and submitting analyses,
 * reading plans back, retrying or cancelling one output, and starting work from a screen frame.
 * Some calls test for a closed engine first and return Closed without entering planning; for the
 * rest, any refusal comes from the service. Some service functions take the state pointer itself
 * and others a reference to the state, so the two forms are not interchangeable here.
 */
#include "engine/engine.h"

#include <utility>

#include "planning/plan_actions.h"
#include "planning/plan_outputs.h"
#include "planning/plan_submission.h"
#include "planning/screen_submission.h"

namespace pellix::engine {

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::preview_analysis(
    records::AnalysisRequest request) {
  // Takes the same request and returns the same snapshot type as submit_analysis, but goes to a
  // separate service function and has no closed test in front of it.
  return planning::service::preview_analysis(*state_, std::move(request));
}

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::submit_analysis(
    records::AnalysisRequest request) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return planning::service::submit_analysis(*state_, std::move(request));
}

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::analysis_plan_snapshot(
    std::string_view plan_id) {
  return planning::service::analysis_plan_snapshot(*state_, plan_id);
}

std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError>
Engine::latest_analysis_plan(std::string_view owner_id) {
  // This read is refused after closing, while analysis_plans for the same owner still reaches the
  // service. Callers have three outcomes to handle: an error, a success holding a plan, and a
  // success holding an empty optional.
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return planning::service::latest_analysis_plan(*state_, owner_id);
}

std::expected<std::vector<records::AnalysisPlanSnapshot>, EngineError> Engine::analysis_plans(
    std::string_view owner_id) {
  return planning::service::analysis_plans(*state_, owner_id);
}

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::retry_plan_output(
    std::string_view plan_id, records::ArtifactContract contract) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  // One output is addressed by the pair of plan id and contract, here and in cancel_plan_output,
  // so both must be passed on together.
  return planning::service::retry_plan_output(state_, plan_id, contract);
}

std::expected<void, EngineError> Engine::cancel_plan_output(std::string_view plan_id,
                                                            records::ArtifactContract contract) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return planning::service::cancel_plan_output(state_, plan_id, contract);
}

std::expected<std::vector<records::AnalysisExecutionSnapshot>, EngineError>
Engine::execute_analysis_action(records::AnalysisActionRequest request) {
  return planning::service::execute_analysis_action(state_, request);
}

std::expected<std::optional<std::string>, EngineError> Engine::analysis_conditions(
    std::string_view owner_id, std::string_view artifact_id) {
  return planning::service::analysis_conditions(*state_, owner_id, artifact_id);
}

std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError>
Engine::submit_screen_frame(records::ScreenFrame frame) {
  // A success may hold no plan, so callers must check the optional as well as the expected before
  // using the snapshot.
  return planning::service::submit_screen_frame(*state_, frame);
}

std::expected<records::AnalysisPlanSnapshot, EngineError> Engine::analyze_current_screen(
    records::ScreenFrame frame, records::ScreenSettings settings) {
  return planning::service::analyze_current_screen(state_, frame, std::move(settings));
}

std::expected<records::AnalysisPlanSnapshot, EngineError>
Engine::analyze_current_screen_with_context(records::ScreenFrame frame,
                                            records::ScreenSettings settings,
                                            records::TranslationContext context) {
  // Calls the same service function name as analyze_current_screen, with the translation context
  // as an extra last argument. Settings and context are moved on, while frame is passed as an
  // lvalue and stays alive until this call returns.
  return planning::service::analyze_current_screen(state_, frame, std::move(settings),
                                                   std::move(context));
}

std::expected<records::AIJob, EngineError> Engine::submit_visual_job(
    records::VisualJobRequest request) {
  return planning::service::submit_visual_job(state_, request);
}

}  // namespace pellix::engine
