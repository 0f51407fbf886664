#include "engine/engine.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "analysis/analysis_ops.h"
#include "analysis/analysis_service.h"
#include "analysis/screen_snapshot.h"
#include "manual/manual_analysis.h"
#include "manual/manual_state.h"
#include "storage/analysis_store.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/summary_templates.h"
#include "storage/visual_store.h"

namespace pellix::engine {

std::expected<analysis::AnalysisSnapshot, EngineError> Engine::analysis(
    std::string_view recording_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return analysis::snapshot(*state_, recording_id);
}

std::expected<records::AnalysisSettings, EngineError> Engine::analysis_defaults() {
  return analysis::defaults(*state_);
}

std::expected<void, EngineError> Engine::set_analysis_settings(
    std::optional<std::string_view> recording_id, records::AnalysisSettings settings) {
  return analysis::set_settings(*state_, recording_id, std::move(settings));
}

std::expected<analysis::TranscriptPage, EngineError> Engine::transcript_page(
    std::string_view run_id, std::uint64_t offset, std::uint64_t limit) {
  auto* service = analysis::service_of(*state_);
  if (service == nullptr) return analysis::store::transcript_page(*state_->storage(), run_id, offset, limit);
  return service->transcript_page(run_id, offset, limit);
}

std::expected<std::vector<records::SummaryTemplate>, EngineError> Engine::templates() {
  return analysis::store::templates(*state_->storage());
}

std::expected<records::SummaryTemplate, EngineError> Engine::save_template(
    std::optional<std::string_view> id, std::string_view name, std::string_view body) {
  auto saved = analysis::store::save_template(*state_->storage(), id, name, body);
  if (saved) state_->events().publish(events::EventKind::kAnalysis);
  return saved;
}

std::expected<void, EngineError> Engine::delete_template(std::string_view id) {
  auto& storage = *state_->storage();
  auto rewritten = analysis::store::delete_template(storage, id);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  // Each owner whose settings chose the template is announced by name, so a window reads that
  // owner again rather than the whole library.
  std::vector<std::string> owners;
  for (auto& key : *rewritten) {
    if (key != analysis::store::kDefaultsSettingsKey) owners.push_back(std::move(key));
  }
  auto items = capture::store::items(storage);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& item : *items) {
    if (item.settings.template_id != id) continue;
    auto reset = capture::store::update_item(storage, item.id, capture::edits::reset_template());
    if (!reset) return std::unexpected(std::move(reset.error()));
    owners.push_back(item.id);
  }
  // A recording's own capture item shares its id: one announcement each.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  for (const auto& owner : owners) state_->events().publish(events::EventKind::kAnalysis, owner);
  state_->events().publish(events::EventKind::kAnalysis);
  return {};
}

// Manual jobs, then visual jobs, each by their own rules; any other id is an audio analysis job.
// The AI calls below refuse at once when closed, before they take a lock: under the admission
// lock they refuse as well, but callers repeating them would hold that lock against the
// shutdown, which needs it to close the AI work.
std::expected<records::AIJob, EngineError> Engine::retry_ai_job(std::string_view job_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  if (manual::is_manual_job(*state_, job_id)) {
    std::lock_guard admission(state_->manual_state().admission());
    return manual::retry_job(*state_, job_id);
  }
  if (capture::store::visual_job(*state_->storage(), job_id)) return retry_visual_job(job_id);
  return analysis::retry_job(*state_, job_id);
}

std::expected<void, EngineError> Engine::request_cancel_ai_job(std::string_view job_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  if (manual::is_manual_job(*state_, job_id)) {
    std::lock_guard admission(state_->manual_state().admission());
    return manual::request_cancel(*state_, job_id);
  }
  if (capture::store::visual_job(*state_->storage(), job_id)) return request_cancel_visual(job_id);
  return analysis::request_cancel(state_, job_id);
}

std::expected<records::ScreenSnapshot, EngineError> Engine::screen_snapshot(
    std::string_view item_id) {
  return analysis::screen_snapshot(*state_, item_id);
}

std::expected<records::SummaryJob, EngineError> Engine::summarize(
    std::string_view recording_id, std::optional<std::string_view> template_id, bool retry) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return analysis::summarize(*state_, recording_id, template_id, retry);
}

std::expected<records::TranscriptionRun, EngineError> Engine::transcribe(
    std::string_view recording_id, bool retry) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  return analysis::transcribe(*state_, recording_id, retry);
}

}  // namespace pellix::engine
