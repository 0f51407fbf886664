/*
 * Builds analysis requests from a screen item's settings and submits them in three ways.
 * submit_screen_frame passes the request to submit_analysis, which does its own locking.
 * analyze_current_screen makes a new current plan for a live screen and cancels what is left of
 * the former one. submit_visual_job answers with a matching active job or admits a new plan. The
 * last two hold the admission lock for the whole call and therefore use admit_plan or store_plan,
 * which expect it held.
 */
#include "planning/screen_submission.h"

#include <mutex>
#include <utility>

#include "ai/ai_queue.h"
#include "ai/ai_runtime.h"
#include "ai/visual_planning.h"
#include "capture/capture_service.h"
#include "core/inference/inference_selection.h"
#include "core/models/model_runtime_info.h"
#include "inference/inference_target.h"
#include "inference/provider_registry.h"
#include "planning/plan_request.h"
#include "planning/plan_submission.h"
#include "planning/service_result.h"
#include "storage/analysis_sources.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/summary_templates.h"
#include "storage/translation_style_store.h"
#include "storage/visual_store.h"

namespace pellix::planning::service {
namespace {

using engine::EngineError;
using records::AIKind;
using records::AnalysisJobState;
using records::ArtifactContract;

EngineError no_longer_active() {
  return EngineError::InvalidInput{std::string(kScreenNoLongerActiveText)};
}

ArtifactContract summary_contract(records::SummaryScope scope) {
  return scope == records::SummaryScope::cumulative ? ArtifactContract::cumulative_summary
                                                    : ArtifactContract::summary;
}

// Normalises the selection for the operation first, so that both validations judge the value that
// is returned. The selection's own rules come before the provider registry's, and only errors of
// the former are wrapped as analysis errors.
std::expected<records::InferenceSelection, EngineError> checked(engine::EngineState& engine,
                                                                const records::InferenceSelection& selection,
                                                                AIKind kind) {
  auto normalised = inference::for_operation(selection, kind);
  if (auto valid = inference::validate(normalised); !valid) {
    return failed(EngineError::Analysis{std::move(valid.error())});
  }
  if (auto valid = engine.providers().validate(normalised); !valid) return failed(std::move(valid.error()));
  return normalised;
}

// Checks everything before touching the settings, and returns them with the normalised selections,
// so what analyze_current_screen saves is also what it requests. The item is loaded only to prove
// that it exists.
std::expected<records::ScreenSettings, EngineError> validated_settings(engine::EngineState& engine,
                                                                       std::string_view item_id,
                                                                       records::ScreenSettings settings) {
  auto item = capture::store::item(*engine.storage(), item_id);
  if (!item) return failed(std::move(item.error()));
  auto translation = checked(engine, settings.translation_inference, AIKind::translation);
  if (!translation) return failed(std::move(translation.error()));
  auto summary = checked(engine, settings.summary_inference, AIKind::summary);
  if (!summary) return failed(std::move(summary.error()));
  // The prompt itself is not used here; the lookup refuses a template id that cannot be resolved.
  if (auto chosen = analysis::store::template_prompt(*engine.storage(), settings.template_id); !chosen) {
    return failed(std::move(chosen.error()));
  }
  settings.translation_inference = std::move(*translation);
  settings.summary_inference = std::move(*summary);
  return settings;
}

// A frame counts as live only if the item is a capturing screen with open input, the epochs agree,
// the handle is not the saved-media one and the capture service lists the item as a live input. A
// frame of epoch 3 is refused once the item is at epoch 4.
bool screen_live(engine::EngineState& engine, const records::CaptureItem& item,
                 const records::ScreenFrame& frame) {
  if (engine.ai().screen_input_closed(item.id)) return false;
  if (item.kind != records::CaptureKind::screen || item.state != records::ScreenState::capturing ||
      item.epoch != frame.epoch || frame.handle == ai::kSavedMediaHandle) {
    return false;
  }
  return engine.capture().with_tables([&](const capture::CaptureService::Tables& tables) {
    return tables.live_inputs.contains(item.id);
  });
}

// Cancels every output of the plan that has not settled; the first failure is returned.
std::expected<void, EngineError> cancel_unsettled(const EngineRef& engine, std::string_view plan_id) {
  auto snapshot = analysis_plan_snapshot(*engine, plan_id);
  if (!snapshot) return failed(std::move(snapshot.error()));
  for (const auto& output : snapshot->outputs) {
    // Settled outputs are left as they are: a plan with one succeeded and one running output gets
    // a single cancellation.
    if (output.state == AnalysisJobState::Cancelled || output.state == AnalysisJobState::Failed ||
        output.state == AnalysisJobState::Succeeded) {
      continue;
    }
    if (auto cancelled = cancel_output(engine, plan_id, output.contract); !cancelled) return cancelled;
  }
  return {};
}

}  // namespace

// Maps each enabled setting to one output, in a fixed order: with source text and translation on
// and summary off, the request asks for ocr_document and then plain_translation. With all three
// off the outputs are empty, which callers must handle before submitting.
records::AnalysisRequest screen_request(std::string_view item_id, const records::ScreenFrame& frame,
                                        const records::ScreenSettings& settings) {
  records::AnalysisRequest request;
  if (settings.include_source_text) {
    request.outputs.push_back({ArtifactContract::ocr_document, inference::default_for(AIKind::recognition)});
  }
  if (settings.translate) {
    request.outputs.push_back({ArtifactContract::plain_translation,
                               inference::for_operation(settings.translation_inference, AIKind::translation)});
  }
  if (settings.summarize) {
    request.outputs.push_back({summary_contract(settings.summary_scope),
                               inference::for_operation(settings.summary_inference, AIKind::summary)});
  }
  // The translation context starts empty; analyze_current_screen fills it in afterwards.
  request.translation = records::TranslationSpecification{settings.translation_options, {}};
  request.owner_id = std::string(item_id);
  request.source = ArtifactContract::image;
  request.scope = settings.summary_scope;
  request.language = settings.target_language;
  request.template_id = settings.template_id;
  request.frame = frame;
  return request;
}

std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError> submit_screen_frame(
    engine::EngineState& engine, const records::ScreenFrame& frame) {
  auto item = capture::store::item(*engine.storage(), frame.item_id);
  if (!item) return failed(std::move(item.error()));
  auto request = screen_request(item->id, frame, item->settings);
  // An empty optional is a success: the settings ask for no output, so no plan was made.
  if (request.outputs.empty()) return std::optional<records::AnalysisPlanSnapshot>();
  auto snapshot = submit_analysis(engine, std::move(request));
  if (!snapshot) return failed(std::move(snapshot.error()));
  return std::optional<records::AnalysisPlanSnapshot>(std::move(*snapshot));
}

// Stores the new plan before cancelling the former one. A failed store thus leaves the former plan
// untouched, and store_plan can still take over a recognition that the former plan has running. If
// the cancellation fails, the error is returned although the new plan is already stored, so the
// caller has to undo it. Runs under the caller's admission lock.
std::expected<records::ExecutionPlan, EngineError> replace_current_plan(
    const EngineRef& engine, records::ExecutionPlan plan, std::optional<std::string> previous) {
  auto stored = store_plan(*engine, std::move(plan));
  if (!stored) return stored;
  if (previous) {
    if (auto cancelled = cancel_unsettled(engine, *previous); !cancelled) {
      return failed(std::move(cancelled.error()));
    }
  }
  return stored;
}

// Up to the settings update this only checks and plans, so a refusal leaves the saved settings and
// the current plan as they were. It repeats the closed check and the queue limit of admit_plan
// because it needs the plan's id before the plan is stored.
std::expected<records::AnalysisPlanSnapshot, EngineError> analyze_current_screen(
    const EngineRef& state, const records::ScreenFrame& frame, records::ScreenSettings settings,
    records::TranslationContext context) {
  auto& engine = *state;
  auto& storage = *engine.storage();
  std::lock_guard lock(*engine.ai().admission());
  if (engine.is_closed() || engine.ai().closing()) return failed(EngineError::Closed{});
  auto item = capture::store::item(storage, frame.item_id);
  if (!item) return failed(std::move(item.error()));
  if (!screen_live(engine, *item, frame)) return failed(no_longer_active());
  auto valid = validated_settings(engine, item->id, std::move(settings));
  if (!valid) return failed(std::move(valid.error()));
  auto request = screen_request(item->id, frame, *valid);
  request.translation.context = std::move(context);
  if (request.outputs.empty()) {
    return failed(EngineError::InvalidInput{std::string(kNoOutputsSelectedText)});
  }
  if (auto admitted = ai::check_admission(engine); !admitted) return failed(std::move(admitted.error()));
  // Every requested output is forced here, while submit_visual_job forces only its primary one.
  for (const auto& output : request.outputs) request.force.push_back(output.contract);
  auto plan = plan_request(engine, std::move(request), false);
  if (!plan) return failed(std::move(plan.error()));
  const std::string plan_id = plan->id;
  // Read before it is overwritten below; it names the plan to cancel and is put back if the
  // replacement fails.
  const auto previous = engine.progress()->current_plan(item->id);
  if (auto updated = capture::store::update_item(storage, item->id, capture::edits::set_settings(*valid));
      !updated) {
    return failed(std::move(updated.error()));
  }
  // Set before storing, because store_plan publishes its event at the end and the new plan should
  // be current by then.
  engine.progress()->set_current_plan(item->id, plan_id);
  auto replaced = replace_current_plan(state, std::move(*plan), previous);
  if (!replaced) {
    // Undo what this call started; the settings written into the capture stay.
    ai::remove_plan_work(engine, plan_id);
    // The failure may have come before the plan was inserted, in which case there is nothing to
    // load or cancel. Results of the cancellations are dropped so that the caller gets the
    // original error.
    if (auto stored = store::load_plan(storage, plan_id)) {
      for (const auto& output : stored->outputs) (void)cancel_output(state, plan_id, output.contract);
    }
    engine.progress()->set_current_plan(item->id, previous);
    return failed(std::move(replaced.error()));
  }
  return analysis_plan_snapshot(engine, plan_id);
}

// Answers with the job of the requested kind, even when the plan holds more. A recognition also
// brings the translation and summary that the settings ask for, while a translation or summary
// request asks for that output alone.
std::expected<records::AIJob, EngineError> submit_visual_job(const EngineRef& state,
                                                             const records::VisualJobRequest& request) {
  auto& engine = *state;
  auto& storage = *engine.storage();
  std::lock_guard lock(*engine.ai().admission());
  if (request.live) return failed(EngineError::InvalidInput{std::string(kLiveScreenAnalysisText)});
  auto item = capture::store::item(storage, request.owner_id);
  if (!item) return failed(std::move(item.error()));
  if (item->media_retention == records::MediaRetentionState::discard_pending) {
    return failed(EngineError::InvalidState{std::string(kScreenMediaDiscardingText)});
  }
  const auto& settings = item->settings;
  // A recognition carries no choice of scope of its own, so its summary follows the item's
  // settings; other kinds use the scope in the request.
  const auto scope = request.kind == AIKind::recognition ? settings.summary_scope : request.scope;
  std::vector<records::OutputRequest> outputs;
  if (request.kind == AIKind::recognition) {
    outputs.push_back({ArtifactContract::ocr_document, inference::default_for(AIKind::recognition)});
  }
  if (request.kind == AIKind::translation || (request.kind == AIKind::recognition && settings.translate)) {
    auto selection = inference::for_operation(settings.translation_inference, AIKind::translation);
    auto target = inference::executor({engine.providers(), engine.natives()}, selection, AIKind::translation);
    if (!target) return failed(std::move(target.error()));
    // The translation's contract depends on the model that would run it: aligned if that model can
    // turn an ocr_document into an aligned translation, plain otherwise.
    const bool aligned = models::supports(target->model, AIKind::translation,
                                          ArtifactContract::ocr_document,
                                          ArtifactContract::aligned_translation);
    outputs.push_back({aligned ? ArtifactContract::aligned_translation : ArtifactContract::plain_translation,
                       selection});
  }
  if (request.kind == AIKind::summary || (request.kind == AIKind::recognition && settings.summarize)) {
    outputs.push_back({summary_contract(scope),
                       inference::for_operation(settings.summary_inference, AIKind::summary)});
  }
  // Default models are resolved before the primary selection is copied, so the comparison with
  // active jobs below uses the resolved selection.
  for (auto& output : outputs) {
    output.selection = inference::resolve_default_model(engine.providers(), output.selection);
  }
  const auto primary = std::find_if(outputs.begin(), outputs.end(), [&](const records::OutputRequest& o) {
    return operation_kind(o.contract) == request.kind;
  });
  // A kind other than recognition, translation or summary has added no output of its own and is
  // refused here.
  if (primary == outputs.end()) {
    return failed(EngineError::InvalidInput{std::string(kInvalidVisualOperationText)});
  }
  // Copied out because the outputs are moved into the request below, after which the iterator must
  // not be used.
  const ArtifactContract primary_contract = primary->contract;
  const records::InferenceSelection primary_selection = primary->selection;

  records::AnalysisRequest analysis;
  analysis.translation = records::TranslationSpecification{settings.translation_options, {}};
  analysis.owner_id = item->id;
  // Recognition has to read the image. A translation or summary starts from recognized text if the
  // item has a document, from the whole history for cumulative scope, and falls back to the image
  // if there is none yet.
  if (request.kind == AIKind::recognition || !item->document_id) {
    analysis.source = ArtifactContract::image;
  } else {
    analysis.source = scope == records::SummaryScope::cumulative ? ArtifactContract::ocr_history
                                                                 : ArtifactContract::ocr_document;
  }
  analysis.outputs = std::move(outputs);
  analysis.scope = scope;
  analysis.language = settings.target_language;
  analysis.template_id = settings.template_id;
  analysis.frame = request.frame;
  // Live requests were refused at the top, so this is false and admit_plan applies the queue
  // limit.
  analysis.live = request.live;
  analysis.force = {primary_contract};

  auto source = analysis::resolve_visual_sources(storage, analysis);
  if (!source) return failed(std::move(source.error()));
  // Stays empty for other kinds, which skips the translation comparison in the loop below.
  std::optional<std::uint64_t> style_version;
  if (request.kind == AIKind::translation) {
    auto style = translation::store::resolve_style(storage, settings.translation_options.style_id);
    if (!style) return failed(std::move(style.error()));
    style_version = style->style.version;
  }
  auto active = capture::store::active_visual_jobs(storage, item->id);
  if (!active) return failed(std::move(active.error()));
  // Looks for an active job that would do the same work: same kind, sources, selection, template
  // and scope, and for a translation also the same language, specification and style version.
  for (const auto& work : *active) {
    if (work.job.kind != request.kind) continue;
    if (!ai::same_visual_request(work, *source, primary_selection, settings.template_id, scope)) continue;
    if (style_version && !ai::same_translation_request(work, settings.target_language,
                                                       analysis.translation, *style_version)) {
      continue;
    }
    const auto state_now = work.job.state;
    // A match that is waiting for a provider or setup, or is being cancelled, is not handed out,
    // and the search goes on. A match in another state is returned as it is, without a new plan or
    // a queue check.
    if (state_now == AnalysisJobState::WaitingForProvider || state_now == AnalysisJobState::AwaitingSetup ||
        state_now == AnalysisJobState::Cancelling) {
      continue;
    }
    return work.job;
  }
  auto plan = admit_plan(engine, std::move(analysis), true);
  if (!plan) return failed(std::move(plan.error()));
  // The job id is read from the returned plan, since store_plan may have put a running recognition
  // in place of the planned job.
  for (const auto& output : plan->outputs) {
    if (output.contract == primary_contract) return store::load_job(storage, output.job_id);
  }
  return failed(EngineError::InvalidInput{std::string(kInvalidVisualOperationText)});
}

}  // namespace pellix::planning::service
