#pragma once

// Screen-image work and its plans: a job submitted before plans existed is planned into one (a
// recognition of a captured frame into the full analysis its capture's settings ask for), the
// jobs of a stored plan become queued work, an existing job is found again for an equal request,
// and the stored work is planned again when the engine opens.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "records/inference_records.h"
#include "records/plan_records.h"
#include "records/screen_result_records.h"
#include "service/engine_state.h"

namespace pellix::ai {

// Flows of jobs planned here, by their output contract.
inline constexpr std::string_view kFlowImageOcr = "image.ocr";
inline constexpr std::string_view kFlowAlignedTranslation = "ocr.translation.aligned";
inline constexpr std::string_view kFlowCumulativeSummary = "screen.summary.cumulative";
inline constexpr std::string_view kFlowSummary = "ocr.summary";
inline constexpr std::string_view kLegacySourcePrefix = "legacy:";

// Gives a job of the plan another id: the job itself, the inputs that read its output and the
// outputs it answers.
void rename_job(records::ExecutionPlan& plan, const std::string from, const std::string& to);

// Plans a work that has no plan yet, stores its source, plan and work, and queues the plan's
// other jobs; a work with a plan comes back unchanged. Callers that change AI job state hold the
// admission lock.
std::expected<records::VisualWork, engine::EngineError> plan_visual_job(engine::EngineState& engine,
                                                                        records::VisualWork work);

// The work of one job of a stored plan, with the policies frozen for the job at planning time.
std::expected<records::VisualWork, engine::EngineError> planned_visual_work(
    engine::EngineState& engine, const records::ExecutionPlan& plan, const records::PlannedJob& job);

// Builds, checks, stores and queues the work of one planned job. Live work is stored Interrupted
// and never queued; work whose frame cannot be retained is stored Failed with the reason.
std::expected<void, engine::EngineError> enqueue_planned_job(engine::EngineState& engine,
                                                             const records::ExecutionPlan& plan,
                                                             const records::PlannedJob& job);

// The owner's active recognition of the same source, selection and language, for reuse.
std::expected<std::optional<std::string>, engine::EngineError> find_active_recognition(
    engine::EngineState& engine, std::string_view owner_id, std::string_view source_id,
    const records::InferenceSelection& selection, records::RecognitionLanguage language);

// Whether an existing work answers the same request, so it is reused instead of adding one.
bool same_visual_request(const records::VisualWork& work, const records::SourceSnapshot& source,
                         const records::InferenceSelection& selection, std::string_view template_id,
                         records::SummaryScope scope);
// The same for translations: language, and the frozen translation policy (options, hint,
// additional instruction) with the version of its style.
bool same_translation_request(const records::VisualWork& work, records::RecognitionLanguage language,
                              const records::TranslationSpecification& specification,
                              std::uint64_t style_version);

// Plans every stored work that has none and has neither succeeded nor been cancelled. A work that
// cannot be planned (its model left the catalogue, its item is gone) is stored Failed with the
// reason and the others go on, so one such job never keeps the library from opening.
std::expected<void, engine::EngineError> recover_visual_jobs(engine::EngineState& engine);

}  // namespace pellix::ai
