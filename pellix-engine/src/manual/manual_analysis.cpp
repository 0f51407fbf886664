/*
 * Turns a manual input into stored summary and translation jobs, then takes those jobs through
 * start, retry, cancellation and recovery after a restart. Planning freezes the input's revision,
 * template, models and policies; admission stores the result in one insert, and dispatch later
 * picks startable jobs from the store. A job's stored state and its slot in the manual state are
 * separate: the slot is taken before the job stores itself as running and can outlast its stored
 * end. Admission, dispatch and recovery hold the same admission lock, so none of them sees
 * another's half-done work.
 */
#include "manual/manual_analysis.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "ai/ai_queue.h"
#include "ai/ai_worker.h"
#include "ai/visual_worker.h"
#include "analysis/analysis_service.h"
#include "core/inference/inference_selection.h"
#include "core/manual/manual_route.h"
#include "core/models/executor_binding.h"
#include "core/models/model_runtime_info.h"
#include "core/summary/summary_policy.h"
#include "core/translation/prompt.h"
#include "core/translation/translation_flow.h"
#include "inference/inference_target.h"
#include "inference/provider_failure.h"
#include "manual/manual_import.h"
#include "manual/manual_state.h"
#include "storage/manual_store.h"
#include "storage/store_steps.h"
#include "storage/summary_templates.h"
#include "storage/translation_style_store.h"

namespace pellix::manual {
namespace {

using engine::EngineError;
using engine::EngineState;
using records::AIKind;
using records::AnalysisJobState;
using records::ArtifactContract;
using records::ManualAttachment;
using records::ManualFileKind;
using records::ManualWork;
using records::MediaRetentionState;

// Used twice with the same meaning: to choose the route when planning, and to decide which
// attachments a visual job reads from their original file.
bool page_image_kind(ManualFileKind kind) {
  return kind == ManualFileKind::image || kind == ManualFileKind::pdf;
}

// Built from the input's id and revision number alone, so planning an unchanged input again gives
// the same revision id.
std::string revision_id_of(const records::ManualInput& input) {
  return input.id + std::string(kRevisionInfix) + std::to_string(input.revision);
}

std::string_view flow_name(AIKind kind, bool visual) {
  if (kind == AIKind::summary) return visual ? "manual.summary.visual.v1" : "manual.summary.text.v1";
  return visual ? "manual.translation.visual.v1" : "manual.translation.text.v1";
}

// The freezing of one translation policy: the request's specification with its style resolved,
// read as a text input (`direct_image` false) or as a page image given to the model.
ManualResult<records::TranslationSnapshot> translation_policy(
    EngineState& engine, const records::AnalysisRequest& request, const records::PlannedJob& job,
    const std::string& source_id, bool direct_image, std::uint64_t budget) {
  // The style is looked up now and its instruction goes into the snapshot, so the job carries the
  // policy as it stood at planning time.
  auto style = translation::store::resolve_style(*engine.storage(),
                                                 request.translation.options.style_id);
  if (!style) return std::unexpected(std::move(style.error()));
  records::SourceSnapshot source;
  source.id = source_id;
  source.owner_id = request.owner_id;
  source.contract = direct_image ? ArtifactContract::image : ArtifactContract::input_bundle;
  // Works on a copy of the job bound directly to the source, leaving the caller's job untouched. A
  // visual translation calls this twice with one job, once per contract.
  records::PlannedJob planned = job;
  planned.input = records::InputBinding{records::InputBinding::Source{source_id}};
  auto frozen = translation::freeze(request.translation, request.language, source, planned,
                                    style->style, style->instruction, budget);
  if (!frozen) return std::unexpected(engine::use_case_failure(frozen.error()));
  return std::move(*frozen);
}

// Interrupted counts as unsettled here, as do Running and Cancelling; only the three listed states
// are final.
bool unsettled(AnalysisJobState state) {
  return state != AnalysisJobState::Succeeded && state != AnalysisJobState::Failed &&
         state != AnalysisJobState::Cancelled;
}

// Running and Cancelling jobs are left out because they are already under way. Interrupted ones
// are left out too: they start again only after a retry has put them back to Queued.
bool dispatchable(AnalysisJobState state) {
  return state == AnalysisJobState::Queued || state == AnalysisJobState::WaitingForRecording ||
         state == AnalysisJobState::WaitingForProvider || state == AnalysisJobState::AwaitingSetup;
}

// Without an analysis service there is nothing that could be capturing, so the answer is no.
bool capture_busy(EngineState& engine) {
  auto* service = analysis::service_of(engine);
  return service != nullptr && service->capture_active();
}

}  // namespace

// Keeps the order in which the revision lists its attachments. The first one that cannot be loaded
// fails the whole call, so a caller never works with a partial list.
ManualResult<std::vector<ManualAttachment>> revision_attachments(
    EngineState& engine, const records::ManualRevision& revision) {
  std::vector<ManualAttachment> attachments;
  for (const auto& id : revision.input.attachments) {
    auto attachment = store::manual_attachment(*engine.storage(), id);
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    attachments.push_back(std::move(*attachment));
  }
  return attachments;
}

ManualResult<void> require_original(EngineState& engine, const ManualAttachment& attachment) {
  const auto retention = attachment.media_retention;
  // An original on its way out is refused even while its file is still on disk, since it could
  // vanish before the job reads it.
  if (retention == MediaRetentionState::discard_pending ||
      retention == MediaRetentionState::removing || retention == MediaRetentionState::discarded) {
    return std::unexpected(EngineError::InvalidState{std::string(kSourceUnavailableText)});
  }
  auto path = store::manual_path(*engine.storage(), attachment);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link in place of the original is refused.
  // The error code needs no check of its own: a failed status is not a regular file either.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, error))) {
    return std::unexpected(EngineError::InvalidState{std::string(kSourceUnavailableText)});
  }
  return {};
}

ManualResult<void> validate_sources(EngineState& engine,
                                    const std::vector<ManualAttachment>& attachments,
                                    bool visual) {
  // Runs over all attachments first, so an unfinished import is reported ahead of a missing
  // original, whatever their order.
  for (const auto& attachment : attachments) {
    if (attachment.pages == 0) {
      return std::unexpected(EngineError::InvalidState{std::string(kImportIncompleteText)});
    }
  }
  for (const auto& attachment : attachments) {
    const bool read_as_image = visual && page_image_kind(attachment.kind);
    bool needs_copy = read_as_image;
    // Pages count from 1 and the search stops at the first page without a stored result. With
    // pages 1 and 3 of three present, it reads 1 and 2 and then asks for the original. If every
    // page is stored, the original may be gone and the job can still run.
    for (std::uint32_t number = 1; !needs_copy && number <= attachment.pages; ++number) {
      auto page = store::manual_page(*engine.storage(), attachment.id, number);
      if (!page) return std::unexpected(std::move(page.error()));
      if (!*page) needs_copy = true;
    }
    if (needs_copy) {
      if (auto usable = require_original(engine, attachment); !usable) return usable;
    }
  }
  return {};
}

// Builds the revision, plan and jobs in memory and leaves storing them to admit_locked, so a
// refusal at any step leaves no trace in the store.
ManualResult<PlannedAnalysis> plan_analysis(EngineState& engine,
                                            const records::AnalysisRequest& request) {
  auto& storage = *engine.storage();
  // 1-2.
  if (auto open = check_open(engine); !open) return std::unexpected(open.error());
  if (request.scope == records::SummaryScope::cumulative || request.live ||
      request.outputs.empty() || request.outputs.size() > kMaxOutputs) {
    return std::unexpected(invalid_input(kInvalidAnalysisText));
  }
  // 3-4.
  auto input = store::manual_input(storage, request.owner_id);
  if (!input) return std::unexpected(std::move(input.error()));
  // Blank text is accepted as long as there is an attachment to read.
  if (!has_visible_text(translation::document_text(input->text)) && input->attachments.empty()) {
    return std::unexpected(invalid_input(kEmptyInputText));
  }
  // 5-6.
  PlannedAnalysis planned;
  planned.revision = records::ManualRevision{revision_id_of(*input), *input};
  auto attachments = revision_attachments(engine, planned.revision);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  std::uint64_t total_pages = 0;
  bool image_documents = false;
  for (const auto& attachment : *attachments) {
    // Zero pages marks an import that has not finished. It must be refused here, because it would
    // add nothing to the total and slip under the page limit.
    if (attachment.pages == 0) {
      return std::unexpected(EngineError::InvalidState{std::string(kImportIncompleteText)});
    }
    total_pages += attachment.pages;
    // A single image or PDF is enough to make the whole input count as image documents when the
    // route is chosen.
    image_documents = image_documents || page_image_kind(attachment.kind);
  }
  if (total_pages > kMaxBundlePages) return std::unexpected(invalid_input(kBundlePageLimitText));
  // 7.
  bool summarizes = false;
  for (const auto& output : request.outputs) summarizes |= output.contract == ArtifactContract::summary;
  // A request for translation alone uses the general template, so its template_id is not looked up
  // and cannot fail the request.
  auto template_prompt = analysis::store::template_prompt(
      storage, summarizes ? std::string_view(request.template_id) : analysis::store::kGeneralTemplateId);
  if (!template_prompt) return std::unexpected(std::move(template_prompt.error()));

  auto plan_id = storage::new_id();
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  auto& plan = planned.plan;
  plan.id = std::move(*plan_id);
  plan.owner_id = input->id;
  plan.catalog_version = models::kCatalogVersion;
  plan.source.id = planned.revision.id;
  plan.source.owner_id = input->id;
  plan.source.contract = ArtifactContract::input_bundle;
  // The input's revision number serves as the source's epoch, so the plan records which edit of
  // the input it was made from.
  plan.source.epoch = input->revision;
  plan.language = request.language;
  plan.scope = request.scope;
  plan.template_id = template_prompt->record.id;
  plan.template_version = template_prompt->record.version;
  plan.prompt = template_prompt->prompt;
  plan.created_at_ms = ai::now();

  const inference::Providers providers{engine.providers(), engine.natives()};
  std::set<ArtifactContract> seen;
  // 8.
  for (const auto& output : request.outputs) {
    AIKind kind{};
    if (output.contract == ArtifactContract::plain_translation) {
      kind = AIKind::translation;
    } else if (output.contract == ArtifactContract::summary) {
      kind = AIKind::summary;
    } else {
      return std::unexpected(invalid_input(kInvalidOutputText));
    }
    // Checked by contract, before any model is resolved. As only two contracts are accepted, a
    // plan ends up with at most one translation and one summary.
    if (!seen.insert(output.contract).second) return std::unexpected(invalid_input(kDuplicateOutputText));
    // The selection is first narrowed to this kind of operation and then has its default model
    // filled in, so the two outputs of one request may run on different models.
    auto selection = inference::resolve_default_model(
        engine.providers(), inference::for_operation(output.selection, kind));
    auto target = inference::executor(providers, selection, kind);
    if (!target) return std::unexpected(std::move(target.error()));
    auto route = manual::route(target->model, kind, output.contract, image_documents);
    if (!route) return std::unexpected(EngineError::Analysis{std::move(route.error())});
    // Repeated for each output, because the need for originals depends on the route: a visual job
    // needs the files of its images and PDFs, while a text job can do with stored pages.
    if (auto usable = validate_sources(engine, *attachments, route->visual); !usable) {
      return std::unexpected(usable.error());
    }
    records::ExecutorSpec executor{target->selection, target->model, std::nullopt};
    if (auto declared = models::declared_executor(target->selection, kind)) executor.agent = declared->agent;

    auto job_id = storage::new_id();
    if (!job_id) return std::unexpected(std::move(job_id.error()));
    const auto budget = engine.providers().input_characters(target->selection);
    records::PlannedJob job;
    // The planned job and the stored work share this id, and both name the same revision as their
    // source. That is how the plan and the work find each other later.
    job.id = *job_id;
    job.operation = kind;
    job.input = records::InputBinding{records::InputBinding::Source{plan.source.id}};
    job.output = output.contract;
    job.executor = executor;

    ManualWork work;
    work.job.id = *job_id;
    work.job.owner_id = input->id;
    work.job.title = input->title;
    work.job.kind = kind;
    work.job.state = AnalysisJobState::Queued;
    work.job.input_version = planned.revision.id;
    work.job.inference = target->selection;
    work.job.created_at_ms = plan.created_at_ms;
    work.plan_id = plan.id;
    work.revision_id = planned.revision.id;
    work.executor = executor;
    work.output = output.contract;
    work.visual = route->visual;
    // Every job carries the summary settings: their language names the body's section.
    work.summary = summary::make_snapshot(request.language, template_prompt->prompt, budget,
                                          records::SummaryInputStyle::manual,
                                          target->model.binding);
    if (kind == AIKind::summary) {
      job.summary = work.summary;
    } else {
      // The text policy is made for visual translations as well. The work keeps a copy and the
      // plan's job takes the original, so both hold the same frozen settings.
      auto policy = translation_policy(engine, request, job, plan.source.id, false, budget);
      if (!policy) return std::unexpected(std::move(policy.error()));
      work.translation = *policy;
      job.translation = std::move(*policy);
      // A visual job also needs a policy whose source is an image, for the pages handed to the
      // model directly.
      if (work.visual) {
        auto image = translation_policy(engine, request, job, plan.source.id, true, budget);
        if (!image) return std::unexpected(std::move(image.error()));
        work.image_translation = std::move(*image);
      }
    }
    // The narrowing loses nothing, as the total was already held to the bundle limit.
    work.total_pages = static_cast<std::uint32_t>(total_pages);
    work.stage = std::string(kStageQueued);
    // The outputs, the plan's jobs and the works are appended together, so the same index refers
    // to the same output in all three.
    plan.outputs.push_back({output.contract, job.id, std::string(flow_name(kind, work.visual))});
    plan.jobs.push_back(std::move(job));
    planned.jobs.push_back(std::move(work));
  }
  return planned;
}

// Takes the admission lock and hands back only the plan. Code that already holds the lock calls
// admit_locked instead.
ManualResult<records::ExecutionPlan> admit_analysis(EngineState& engine,
                                                    const records::AnalysisRequest& request) {
  std::lock_guard admission(engine.manual_state().admission());
  auto admitted = admit_locked(engine, request);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return std::move(admitted->plan);
}

// The caller must hold the admission lock: the check for room, the planning and the insert have to
// count as one step against other admissions and against dispatch.
ManualResult<PlannedAnalysis> admit_locked(EngineState& engine,
                                           const records::AnalysisRequest& request) {
  if (auto room = ai::check_admission(engine); !room) return std::unexpected(room.error());
  auto planned = plan_analysis(engine, request);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // The plan, its revision and all its jobs go in through one call. Progress and the change event
  // follow only once it has succeeded, so nobody hears of jobs that were not stored.
  if (auto stored = store::insert_plan(*engine.storage(), planned->plan, planned->revision,
                                       planned->jobs);
      !stored) {
    return std::unexpected(stored.error());
  }
  for (const auto& work : planned->jobs) engine.progress()->start_job(work.job.owner_id, work.job.id);
  changed(engine, request.owner_id);
  return planned;
}

// An unknown id and a failed query both answer false, so a caller cannot tell the two apart.
bool is_manual_job(EngineState& engine, std::string_view job_id) {
  auto found = engine.storage()->with_connection([&](database::Connection& conn) {
    return storage::store_value<bool>(
        conn, "SELECT EXISTS(SELECT 1 FROM analysis_jobs WHERE id=?1 AND work_type='manual')",
        {job_id});
  });
  return found && *found;
}

ManualResult<void> check_retry(EngineState& engine, std::string_view job_id) {
  if (auto open = check_open(engine); !open) return open;
  auto work = store::manual_work(*engine.storage(), job_id);
  if (!work) return std::unexpected(std::move(work.error()));
  // Asks for the slot rather than the stored state: a job that has stored its end may still be
  // winding down, and a second start would overlap with it.
  if (engine.manual_state().is_running(job_id)) {
    return std::unexpected(EngineError::InvalidState{std::string(kRunningRetryText)});
  }
  // A succeeded job passes without a look at its sources, since work_for_retry leaves it as it is
  // and nothing will be read again.
  if (work->job.state == AnalysisJobState::Succeeded) return {};
  auto revision = store::manual_revision(*engine.storage(), work->revision_id);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto attachments = revision_attachments(engine, *revision);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  // The originals may have been discarded since the job was planned, so they are checked again
  // with the job's own visual setting.
  return validate_sources(engine, *attachments, work->visual);
}

// Changes only the copy it returns; the caller has to save it. States outside the list, such as
// Running or Succeeded, come back unchanged.
ManualResult<records::ManualWork> work_for_retry(EngineState& engine, std::string_view job_id) {
  auto work = store::manual_work(*engine.storage(), job_id);
  if (!work) return std::unexpected(std::move(work.error()));
  switch (work->job.state) {
    case AnalysisJobState::WaitingForProvider:
    case AnalysisJobState::AwaitingSetup:
    case AnalysisJobState::Cancelled:
    case AnalysisJobState::Interrupted:
    case AnalysisJobState::Failed:
      work->job.state = AnalysisJobState::Queued;
      work->job.error.reset();
      work->job.waiting_reason.reset();
      work->job.retry_at_ms.reset();
      // Progress starts from nothing: a job that failed after 7 of 10 pages shows 0 of 10 once it
      // is queued again.
      work->completed_pages = 0;
      work->stage = std::string(kStageQueued);
      break;
    default: break;
  }
  return work;
}

ManualResult<records::AIJob> retry_job(EngineState& engine, std::string_view job_id) {
  if (auto checked = check_retry(engine, job_id); !checked) return std::unexpected(checked.error());
  auto work = work_for_retry(engine, job_id);
  if (!work) return std::unexpected(std::move(work.error()));
  // Also true for a job that was Queued before the call. It is saved and announced again, which
  // does no harm to its state.
  if (work->job.state == AnalysisJobState::Queued) {
    if (auto saved = store::save_manual_work(*engine.storage(), *work); !saved) {
      return std::unexpected(saved.error());
    }
    engine.progress()->start_job(work->job.owner_id, work->job.id);
    changed(engine, work->job.owner_id);
  }
  return work->job;
}

// Cancelling a job that has already reached a final state succeeds and changes nothing. An
// Interrupted job is not final here and becomes Cancelled.
ManualResult<void> request_cancel(EngineState& engine, std::string_view job_id) {
  auto work = store::manual_work(*engine.storage(), job_id);
  if (!work) return std::unexpected(std::move(work.error()));
  const auto state = work->job.state;
  if (state == AnalysisJobState::Cancelled || state == AnalysisJobState::Failed ||
      state == AnalysisJobState::Succeeded) {
    return {};
  }
  engine.scheduler()->finish(job_id);
  engine.progress()->cancel(work->job.id);
  // With a running entry to cancel, the job goes to Cancelling and its end comes later. Without
  // one, nobody is left to finish it, so it becomes Cancelled at once.
  work->job.state = engine.manual_state().cancel(job_id) ? AnalysisJobState::Cancelling
                                                         : AnalysisJobState::Cancelled;
  if (work->job.state == AnalysisJobState::Cancelled) {
    work->job.waiting_reason.reset();
    work->job.retry_at_ms.reset();
  }
  if (auto saved = store::save_manual_work(*engine.storage(), *work); !saved) return saved;
  // Comes after the save, so that retention is settled against the job's new state in the store.
  if (auto settled = settle_retention(engine, work->job.owner_id); !settled) return settled;
  changed(engine, work->job.owner_id);
  return {};
}

// One pass over the open jobs: it updates their waiting reasons, offers them to the scheduler and
// takes slots for those admitted, all under the admission lock. If the engine is closed or
// closing, or the jobs cannot be read, it returns before removal_pass as well.
void dispatch(EngineState& engine) {
  // Jobs admitted by this pass start once the lock is released.
  struct Started {
    jobs::JobHandle handle;
    scheduling::SchedulerPermit permit;
    jobs::request::ManualWork request;
  };
  std::vector<Started> started;
  {
    std::lock_guard admission(engine.manual_state().admission());
    if (!check_open(engine) || engine.ai().closing()) return;
    auto& storage = *engine.storage();
    auto works = engine.manual_state().open_works().open_jobs(storage);
    if (!works) return;
    auto running = engine.manual_state().work();
    // Holds owner and kind, so an input can have a summary and a translation running side by side,
    // but not two summaries.
    std::set<std::pair<std::string, AIKind>> busy;
    std::set<std::string_view> seen;
    for (const auto& work : *works) {
      if (!running.contains(work->job.id)) continue;
      busy.emplace(work->job.owner_id, work->job.kind);
      seen.insert(work->job.id);
    }
    // A job that stored its end has not left the table until it settles: its slot stays taken.
    for (const auto& [id, entry] : running) {
      // Imports have no job to look up, and ids in `seen` were counted above. What remains are
      // slots whose job is no longer among the open ones.
      if (entry.import || seen.contains(id)) continue;
      if (auto ended = store::manual_work(storage, id)) {
        busy.emplace(ended->job.owner_id, ended->job.kind);
      }
    }
    const bool capture = capture_busy(engine);
    const auto now_ms = ai::now();
    std::set<std::string, std::less<>> changed_owners;
    // A start only takes what this pass gave out: it frees nothing another pass could start, so
    // its event leaves the work signal alone rather than waking every pump once more per job.
    std::set<std::string, std::less<>> started_owners;
    for (const auto& work : *works) {
      const auto& job = work->job;
      if (running.contains(job.id) || busy.contains({job.owner_id, job.kind}) ||
          engine.manual_state().removal_running(job.owner_id) || !dispatchable(job.state)) {
        continue;
      }
      // Writes only when the reason has to change. During a capture, a job without the capture
      // reason gets it once and later passes skip it; after the capture, any reason left is
      // cleared. Without this test every pass would save every waiting job.
      if (capture ? job.waiting_reason != kCapturePriority : job.waiting_reason.has_value()) {
        records::ManualWork waiting = *work;
        if (capture) {
          waiting.job.waiting_reason = std::string(kCapturePriority);
        } else {
          waiting.job.waiting_reason.reset();
        }
        // A failed save does not stop the pass. The stored reason is still the old one, so a later
        // pass tries again.
        if (store::save_manual_work(storage, waiting)) changed_owners.insert(job.owner_id);
      }
      // A capture holds back every manual job, even one whose own wait is over.
      const bool ready = !capture && inference::wait_condition_met(
                                         engine.providers(), job.inference.provider, job.state,
                                         job.retry_at_ms, job.error, now_ms);
      // This pass starts the job below if it can; a job held back waits for the end of what holds
      // it, which is news of its own.
      engine.scheduler()->submit(
          scheduling::SchedulerRequest{job.id, job.owner_id, work->plan_id, job.inference,
                                       job.created_at_ms, false, ready,
                                       records::SourceClass::manual, job.kind},
          false);
      if (!ready) continue;
      jobs::JobCancellation cancellation;
      auto admitted = engine.jobs()->try_start_analysis_job(job.owner_id, job.id,
                                                            ai::job_kind_of(job.kind), cancellation);
      // The job keeps its stored state and remains with the scheduler, so a later pass can try it
      // again.
      if (!admitted) continue;
      // The job stores itself Running with its first stage, in one commit of its own set-up:
      // until then its slot here keeps every pass from starting it again, and a power cut
      // before that leaves it queued, which the next open settles as interrupted just as it
      // would a running one.
      engine.manual_state().add_work(job.id, ManualWorkEntry{job.owner_id, false, cancellation});
      // Keeps a second job of the same input and kind, further down this same list, from starting
      // in this pass.
      busy.emplace(job.owner_id, job.kind);
      started_owners.insert(job.owner_id);
      started.push_back(Started{
          std::move(admitted->first), std::move(admitted->second),
          jobs::request::ManualWork{job.owner_id, job.id, ai::job_kind_of(job.kind), cancellation}});
    }
    for (const auto& owner : changed_owners) changed(engine, owner);
    for (const auto& owner : started_owners) {
      // An owner in both sets has already been announced by changed() and needs no second event.
      if (!changed_owners.contains(owner)) {
        engine.events().publish_step(events::EventKind::kAnalysis, owner);
      }
    }
  }
  // Runs outside the lock, so a start that needs the admission lock, or takes long, cannot block
  // against this pass.
  for (auto& start : started) {
    (void)engine.jobs()->run_admitted(std::move(start.handle), std::move(start.permit),
                                      std::move(start.request));
  }
  removal_pass(engine);
}

namespace {

// The names in the library's folder of manual inputs (none when it does not exist); nothing when
// it cannot be listed.
std::optional<std::set<std::string, std::less<>>> input_folders(storage::Storage& storage) {
  // The two empty results differ for recover: an empty set lets it skip every input, while no
  // value makes it try each input's folder itself.
  const auto folder = storage.data_dir() / store::kManualFolderName;
  auto there = storage.file_system().exists(folder);
  if (!there) return std::nullopt;
  std::set<std::string, std::less<>> names;
  if (!*there) return names;
  auto listed = storage.file_system().list_dir(folder);
  if (!listed) return std::nullopt;
  for (auto& name : *listed) names.insert(std::move(name));
  return names;
}

}  // namespace

// Brings what an earlier run left behind into a settled state: open jobs first, then attachments,
// then leftover model input files. The first failed save, lookup or removal ends it with an error;
// what was stored by then stays.
ManualResult<void> recover(EngineState& engine) {
  auto& storage = *engine.storage();
  std::lock_guard admission(engine.manual_state().admission());
  // 1.
  auto works = store::open_jobs(storage);
  if (!works) return std::unexpected(works.error());
  // Settled in one transaction: many jobs left open must not take a commit each.
  std::vector<records::ManualWork> settled;
  for (auto& work : *works) {
    auto& job = work.job;
    if (!unsettled(job.state)) continue;
    // A cancellation that was under way is completed as the user asked. Anything else, a job still
    // waiting in the queue included, becomes Interrupted and needs a retry to run.
    if (job.state == AnalysisJobState::Cancelling) {
      job.state = AnalysisJobState::Cancelled;
      job.error.reset();
      work.stage = std::string(kStageCancelled);
    } else {
      job.state = AnalysisJobState::Interrupted;
      job.error = std::string(kInterruptedText);
      work.completed_pages = 0;
      work.stage = std::string(kStageInterrupted);
    }
    job.waiting_reason.reset();
    job.retry_at_ms.reset();
    settled.push_back(std::move(work));
  }
  if (!settled.empty()) {
    if (auto saved = store::save_manual_works(storage, settled); !saved) return saved;
  }
  // 2-3.
  auto inputs = store::list_inputs(storage);
  if (!inputs) return std::unexpected(inputs.error());
  std::set<std::string, std::less<>> input_ids;
  for (const auto& input : *inputs) input_ids.insert(input.id);
  // One read for all of them: a statement per input would cost a library of hundreds of
  // inputs a query each at every open.
  auto all_attachments = store::manual_attachments_of(storage, input_ids);
  if (!all_attachments) return std::unexpected(all_attachments.error());
  // Most inputs never had anything imported and have no folder: the inputs' folder is listed
  // once, and only the folders found there are looked into, rather than one failed open per input
  // (500 inputs cost a millisecond and a half of every open). Where it cannot be listed, each
  // input's folder is tried as it stands.
  auto folders = input_folders(storage);
  for (const auto& input : *inputs) {
    std::vector<records::ManualAttachment> attachments;
    // Takes the list out of the map instead of copying it. An input without attachments has no
    // entry and keeps the empty list.
    if (auto owned = all_attachments->extract(input.id)) attachments = std::move(owned.mapped());
    for (auto& attachment : attachments) {
      // Only a whole import has an original worth asking about. A failed one, and one cut off on
      // its way (which is marked interrupted), stay temporary: asking would offer to keep what a
      // copy stopped part-way left, or a file whose text was never read, and a remembered "keep"
      // would change the default of every capture. Removing its row discards its copy.
      if (attachment.media_retention != MediaRetentionState::temporary || attachment.error) {
        continue;
      }
      // Zero pages means the import was cut off before it finished. Both branches make the
      // attachment fail the test above, so a second recovery after an early error passes over
      // those already saved.
      if (attachment.pages == 0) {
        attachment.error = std::string(kImportInterruptedText);
      } else {
        attachment.media_retention = MediaRetentionState::awaiting_decision;
      }
      if (auto saved = store::save_manual_attachment(storage, attachment); !saved) return saved;
    }
    auto directory = store::manual_directory(storage, input.id);
    if (!directory) return std::unexpected(directory.error());
    if (folders && !folders->contains(directory->filename().native())) continue;
    std::error_code error;
    std::filesystem::directory_iterator entries(*directory, error);
    if (error) continue;  // no folder (nothing was imported), or one that cannot be listed
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
      if (error) break;
      const auto path = entries->path();
      // Only names with the model input prefix are removed; imported originals in the same folder
      // are left alone.
      if (!path.filename().string().starts_with(ai::kModelInputPrefix)) continue;
      std::filesystem::remove(path, error);
      if (error) return std::unexpected(engine::storage_failure(error));
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop as if the
    // folder were done. Only this check tells the two apart.
    if (error) return std::unexpected(engine::storage_failure(error));
  }
  return {};
}

}  // namespace pellix::manual
