/*
 * Forwards the engine's AI calls to functions in the ai and inference namespaces, handing them the
 * engine state or parts of it. Retrying and cancelling a visual job are refused with Closed here,
 * before ai is entered; the other calls go straight through, so an error they return comes from
 * the callee.
 */
#include "engine/engine.h"

#include <utility>

#include "ai/ai_operations.h"
#include "inference/inference_target.h"

namespace pellix::engine {

std::expected<records::AIOverview, EngineError> Engine::ai_overview() {
  return ai::ai_overview(*state_);
}

std::expected<records::AIOverview, EngineError> Engine::ai_overview_of(std::string_view owner_id) {
  return ai::ai_overview_of(*state_, owner_id);
}

std::expected<void, EngineError> Engine::set_ai_capabilities(
    std::vector<records::AICapability> capabilities) {
  return ai::set_ai_capabilities(*state_, std::move(capabilities));
}

std::expected<records::AIJob, EngineError> Engine::retry_visual_job(std::string_view job_id) {
  // retry_ai_job also ends up here for stored visual jobs. It has tested for closing already, but
  // the engine may close between the two tests.
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return ai::retry_visual_job(*state_, job_id);
}

std::expected<void, EngineError> Engine::request_cancel_visual(std::string_view job_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return ai::request_cancel_visual(*state_, job_id);
}

void Engine::close_current_screen_input(std::string_view owner_id) {
  ai::close_current_screen_input(*state_, owner_id);
}

std::expected<void, EngineError> Engine::install_model_image_provider(
    std::shared_ptr<ForeignModelImageProvider> provider) {
  return ai::install_model_image_provider(*state_, std::move(provider));
}

std::expected<std::vector<records::InferenceTarget>, EngineError> Engine::inference_targets() {
  // Inference receives just the providers and natives, not the whole state.
  return inference::inference_targets({state_->providers(), state_->natives()});
}

}  // namespace pellix::engine
