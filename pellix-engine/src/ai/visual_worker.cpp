/*
 * Runs one queued screen-image job from first check to published result: it recognizes text in a
 * frame, translates or summarizes stored documents, or asks a model about an image directly.
 * run_visual_job picks one route from the job's kind, input, policy and output contract, and that
 * route works through a shared Job holding the engine, the work and its cancellation token. Around
 * each model call the routes follow one order: begin the generation, wait for the provider while
 * an Attempt carries its progress, then check the job again before its answer is published. Usage
 * gathers in the work record, and some routes commit it between calls. Library reads and stores go
 * through the blocking pool, so the coroutines themselves do not wait on them.
 */
#include "ai/visual_worker.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

#include "ai/generation_checks.h"
#include "ai/summary_loop.h"
#include "capture/capture_service.h"
#include "core/capture/screen_rules.h"
#include "core/summary/summary_flow.h"
#include "core/summary/summary_policy.h"
#include "core/translation/legacy_translation_flow.h"
#include "core/translation/output.h"
#include "core/translation/prompt.h"
#include "core/translation/translation_flow.h"
#include "inference/generation_dispatch.h"
#include "inference/inference_target.h"
#include "inference/native_providers.h"
#include "inference/provider_failure.h"
#include "inference/provider_registry.h"
#include "jobs/job_functions.h"
#include "jobs/run_blocking.h"
#include "storage/capture_store.h"
#include "storage/visual_store.h"
#include "translation/legacy_translation.h"
#include "translation/translation_progress.h"

namespace pellix::ai {
namespace {

using engine::EngineError;
using records::AIKind;
using records::ArtifactContract;
using records::VisualWork;
using Done = std::expected<void, EngineError>;

constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

EngineError ai_failure(core::AnalysisError error) { return EngineError::Analysis{std::move(error)}; }
EngineError failed(std::string_view code) {
  return ai_failure(core::AnalysisError::failed(std::string(code)));
}

// What one running job works with.
struct Job {
  // Shared ownership keeps the engine alive for as long as the job's coroutine frame exists,
  // including while it is suspended on a provider.
  std::shared_ptr<engine::EngineState> engine;
  // Only a reference: the caller owns the record and must keep it alive and in place until
  // run_visual_job finishes. Usage, the translation plan and the runtime version are written
  // straight into it.
  VisualWork& work;
  std::shared_ptr<RunControl> control;

  // Held for the whole run: the dispatch coroutines keep a reference to it across their waits.
  const inference::Providers registered{engine->providers(), engine->natives()};

  const runtime::CancellationToken& token() const { return control->token; }
  const inference::Providers& providers() const { return registered; }

  // The synchronous checks and stores run on the blocking pool: they may wait for the admission
  // lock or the library.
  template <class F>
  asio::awaitable<Done> blocking(F step) {
    auto ran = jobs::run_blocking(*engine, std::move(step));
    co_return co_await std::move(ran);
  }
  asio::awaitable<Done> check_now() {
    // The closure holds the Job by pointer while it runs on another thread. That works because the
    // Job sits in the frame of run_visual_job, which stays suspended until the step has returned;
    // do not start one of these steps without awaiting it.
    auto checked = blocking([this] { return check(*engine, work, token()); });
    co_return co_await std::move(checked);
  }
  asio::awaitable<Done> begin() {
    // Goes right before a provider call. Every route returns here on an error, so a job refused at
    // this point never reaches the model.
    auto checked = blocking([this] { return begin_generation(*engine, work, token()); });
    co_return co_await std::move(checked);
  }
  asio::awaitable<Done> commit() {
    // Stores the work as it now stands, so whatever should survive a later failure, such as usage
    // or a translation plan, has to be written into the work before this call.
    auto committed = blocking([this] { return commit_work(*engine, work, token()); });
    co_return co_await std::move(committed);
  }
  asio::awaitable<Done> publish(translation::ValidatedTranslation output) {
    auto published = blocking([this, output = std::move(output)] {
      return publish_translation(*engine, work, output);
    });
    co_return co_await std::move(published);
  }
  asio::awaitable<Done> publish(std::string summary) {
    // The closure must be mutable because it moves the text out of its own capture. It can
    // therefore run only once with a meaningful value.
    auto published = blocking([this, summary = std::move(summary)]() mutable {
      return publish_screen_summary(*engine, work, std::move(summary));
    });
    co_return co_await std::move(published);
  }
};

// One open attempt of the progress hub.
class Attempt {
 public:
  // A missing input version is reported to the hub as an empty string. The block ids name the
  // blocks that can receive their own preview; routes producing one running text pass an empty
  // list.
  Attempt(Job& job, AIKind kind, std::vector<std::string> block_ids, bool live)
      : open_(job.engine->progress(),
              progress::AttemptRequest{job.work.job.owner_id, job.work.job.id,
                                       job.work.job.input_version.value_or(std::string()),
                                       std::move(block_ids), job.work.request.scope, live, kind},
              job.token()),
        dispatch_(dispatch_progress(*job.engine, open_.progress(), job.token())) {}
  // Covers every early return: a route that leaves on an error without closing the attempt itself
  // reports it here as not succeeded. A route that succeeds has to call close(true) before this
  // runs.
  ~Attempt() { close(false); }

  // What the provider reports into.
  inference::ProgressSinkPtr sink() const { return dispatch_; }
  void close(bool succeeded) { open_.close(succeeded); }
  void preview(progress::ProgressUpdate update) { open_.progress()->update(std::move(update)); }

 private:
  // Must stay declared before dispatch_, because members are initialized in declaration order and
  // dispatch_ is built from open_.progress().
  HubAttempt open_;
  std::shared_ptr<DispatchProgress> dispatch_;
};

std::string fresh_id() { return uid().value_or(std::string("request")); }

asio::awaitable<std::expected<std::vector<records::ScreenDocument>, EngineError>> load_documents(
    Job& job) {
  std::vector<std::string> ids = job.work.documents;
  auto loaded = jobs::run_blocking(*job.engine, [&]() -> storage::StoreResult<std::vector<records::ScreenDocument>> {
    std::vector<records::ScreenDocument> documents;
    // Documents keep the order of the ids in the work. The first one that cannot be read ends the
    // load with its error, so a caller never gets a partial list.
    for (const auto& id : ids) {
      auto document = capture::store::screen_document(*job.engine->storage(), id);
      if (!document) return std::unexpected(std::move(document.error()));
      documents.push_back(std::move(*document));
    }
    return documents;
  });
  co_return co_await std::move(loaded);
}

// ---- summary ------------------------------------------------------------------------------------

// A screen summary marks its job generating before each pass, checks it again after the pass
// and commits the usage of every answer.
class ScreenSummarySteps : public SummarySteps {
 public:
  ScreenSummarySteps(Job& job, records::RuntimeBindingId binding)
      : job_(job), binding_(binding) {}
  asio::awaitable<Done> check() override { return job_.check_now(); }
  asio::awaitable<Done> checkpoint() override { return job_.commit(); }
  // There are two levels of error here. The outer one means the job itself may not go on, because
  // begin or the later check refused it; a provider's failure travels inside the returned
  // GenerationResult, so the loop driving the summary gets to see it.
  asio::awaitable<std::expected<inference::GenerationResult, EngineError>> generate(
      const summary::SummaryPrompt& prompt) override {
    if (auto started = co_await job_.begin(); !started) {
      co_return std::unexpected(std::move(started.error()));
    }
    // Only the final pass is opened as live. For example, when a long input takes three passes and
    // the third is the final one, the first two attempts are opened with live set to false.
    Attempt attempt(job_, AIKind::summary, {}, prompt.final_pass);
    inference::SummaryGeneration generation{
        inference::GenerationRequest{fresh_id(), job_.work.job.inference, prompt.instructions,
                                     prompt.input, std::nullopt},
        binding_};
    auto generating = inference::generate_summary(job_.providers(), std::move(generation),
                                                  attempt.sink(), job_.token());
    auto output = co_await std::move(generating);
    attempt.close(output.has_value());
    // The check follows the wait and comes before the answer is handed on, so an answer that
    // arrives after the job has become invalid is dropped, even when the provider succeeded.
    if (auto current = co_await job_.check_now(); !current) {
      co_return std::unexpected(std::move(current.error()));
    }
    co_return output;
  }
  asio::awaitable<Done> answered(const inference::GenerationOutput& output) override {
    // Usage is added in memory first and then committed, so tokens spent on an early pass stay
    // counted if a later pass fails.
    add_usage(job_.work, output);
    co_return co_await job_.commit();
  }

 private:
  Job& job_;
  records::RuntimeBindingId binding_;
};

asio::awaitable<Done> run_summary(Job& job) {
  auto& work = job.work;
  auto documents = co_await load_documents(job);
  if (!documents) co_return std::unexpected(std::move(documents.error()));
  records::SummarySnapshot policy;
  // A policy stored with the work is used as it stands, including its binding. Without one, a
  // policy is built from the model that would run the job now, which is why the executor is looked
  // up only in that case.
  if (work.summary) {
    policy = *work.summary;
  } else {
    auto target = inference::executor(job.providers(), work.job.inference, AIKind::summary);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // The budget is the model's own input size: an on-device model takes far less than a
    // remote one.
    const auto budget = job.engine->providers().input_characters(target->selection);
    policy = summary::make_snapshot(work.language, work.prompt, budget,
                                    records::SummaryInputStyle::screen, target->model.binding);
  }
  auto flow = summary::SummaryFlow::screen(policy, *documents);
  if (!flow) co_return std::unexpected(engine::use_case_failure(flow.error()));
  // The steps take the binding from the policy and not from a fresh lookup, so each pass of this
  // summary runs against the same binding.
  ScreenSummarySteps steps(job, policy.binding);
  auto driving = drive_summary(*flow, steps, kSummarySourceMismatch);
  auto summary = co_await std::move(driving);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  co_return co_await job.publish(std::move(*summary));
}

// ---- translations -------------------------------------------------------------------------------

asio::awaitable<std::expected<records::ScreenDocument, EngineError>> first_document(
    Job& job, std::string_view when_empty) {
  // The caller supplies the message because planned and block translations describe a missing
  // document differently from plain translation. Without this test, front() on an empty list would
  // be undefined behaviour.
  if (job.work.documents.empty()) {
    co_return std::unexpected(EngineError::InvalidState{std::string(when_empty)});
  }
  const std::string id = job.work.documents.front();
  auto loaded = jobs::run_blocking(*job.engine, [&] {
    return capture::store::screen_document(*job.engine->storage(), id);
  });
  co_return co_await std::move(loaded);
}

std::vector<std::string> block_ids(const records::ScreenDocument& document) {
  std::vector<std::string> ids;
  for (const auto& block : document.blocks) ids.push_back(block.id);
  return ids;
}

translation::legacy::OutputSeen usage_of(Job& job) {
  // The returned callback keeps a reference to the job, so it may be used only while the job is
  // running. It changes the work in memory only; storing the total is left to a later commit or
  // publish.
  return [&job](const inference::GenerationOutput& output) { add_usage(job.work, output); };
}

asio::awaitable<Done> run_planned_translation(Job& job) {
  auto& work = job.work;
  auto document = co_await first_document(job, jobs::kSourceTextDiscardedText);
  if (!document) co_return std::unexpected(std::move(document.error()));
  const auto policy = *work.translation;
  // The flow gets the translation input already held by the work, which is what a checkpoint below
  // stores. A work without a source passes an empty source id.
  auto flow = translation::TranslationFlow::create(policy, document->id, work.source ? work.source->id : "",
                                                   document->blocks, work.translation_input);
  if (!flow) co_return std::unexpected(engine::use_case_failure(flow.error()));
  const bool aligned = policy.output == ArtifactContract::aligned_translation;
  // Aligned output previews block by block and so registers the document's block ids. Other output
  // is previewed as one text and registers none.
  Attempt attempt(job, AIKind::translation, aligned ? block_ids(*document) : std::vector<std::string>{},
                  true);
  // Sends the flow's current view of the translation. Items with a block id update that block, and
  // items without one update the running text, so the same function serves both output forms.
  const auto publish_preview = [&] {
    for (const auto& item : flow->preview()) {
      if (item.block_id) {
        attempt.preview({progress::ProgressUpdate::Translation{*item.block_id, item.text}});
      } else {
        attempt.preview({progress::ProgressUpdate::Text{item.text}});
      }
    }
  };
  // Each turn checks the job and asks the flow for one step: save the plan, finish, translate
  // blocks through the translator, or send a prompt to a text model. The flow decides the order
  // and this loop only carries the steps out, reporting each result back before it asks for the
  // next.
  for (;;) {
    if (auto current = co_await job.check_now(); !current) co_return current;
    auto step = flow->next_step();
    if (!step) co_return std::unexpected(engine::use_case_failure(step.error()));
    if (auto* checkpoint = std::get_if<translation::TranslationStep::Checkpoint>(&step->value)) {
      // The plan is stored before the flow is told that this revision is saved. Swapping the two
      // would let the flow go on from a plan the library might not hold if the commit fails.
      work.translation_input = checkpoint->plan;
      if (auto committed = co_await job.commit(); !committed) co_return committed;
      if (auto saved = flow->input_saved(checkpoint->revision); !saved) {
        co_return std::unexpected(engine::use_case_failure(saved.error()));
      }
      continue;
    }
    if (auto* completed = std::get_if<translation::TranslationStep::Completed>(&step->value)) {
      // The attempt is closed before publishing, and the job is checked once more in between, so a
      // job cancelled after its last answer does not publish a translation.
      attempt.close(true);
      if (auto current = co_await job.check_now(); !current) co_return current;
      co_return co_await job.publish(std::move(completed->translation));
    }
    if (auto* native = std::get_if<translation::TranslationStep::Native>(&step->value)) {
      if (auto started = co_await job.begin(); !started) co_return started;
      // The translator names the pieces of the plan; the preview shows the document's blocks.
      translation::legacy::BlocksRequest request{
          native->request.blocks, policy.language, native->request.resolved_languages, {},
          native->sources};
      auto translating = translation::legacy::translate_blocks(
          job.providers(), std::move(request), work.job.inference, job.token(), attempt.sink(),
          usage_of(job));
      auto blocks = co_await std::move(translating);
      if (!blocks) co_return std::unexpected(std::move(blocks.error()));
      // The flow may still refuse the translator's blocks, for which the route ends with the
      // flow's error. Once they are accepted, the next turn asks the flow what follows.
      if (auto accepted = flow->accept_native(std::move(*blocks)); !accepted) {
        co_return std::unexpected(engine::use_case_failure(accepted.error()));
      }
      continue;
    }
    // Prompt is the one kind left after the branches above. std::get throws for another kind, so a
    // new step kind needs its own branch before this line.
    const auto prompt = std::get<translation::TranslationStep::Prompt>(std::move(step->value));
    if (auto started = co_await job.begin(); !started) co_return started;
    // The same object is held twice: sink has the general type the provider call takes, while the
    // typed pointer is kept because close() is called on the concrete class after the answer. Just
    // one of the two typed pointers is set.
    inference::ProgressSinkPtr sink;
    std::shared_ptr<translation::progress::AlignedProgress> blocks_sink;
    std::shared_ptr<translation::progress::PrefixProgress> text_sink;
    if (aligned) {
      blocks_sink = std::make_shared<translation::progress::AlignedProgress>(prompt.sources, attempt.sink());
      sink = blocks_sink;
    } else {
      text_sink = std::make_shared<translation::progress::PrefixProgress>(flow->prefix(), attempt.sink());
      sink = text_sink;
    }
    auto generating = inference::generate_text(
        job.engine->providers(),
        inference::GenerationRequest{fresh_id(), work.job.inference, prompt.instructions,
                                     prompt.input, prompt.schema},
        sink, job.token());
    auto output = co_await std::move(generating);
    // Both sinks are closed before the result is looked at, on success and on failure alike, so
    // the streamed part of this prompt has ended before the flow's own preview is published.
    if (blocks_sink) blocks_sink->close();
    if (text_sink) text_sink->close();
    // The job check comes before the provider's error is read. When the job was cancelled during
    // the call, the caller gets the reason from the check and not whatever error the interrupted
    // provider returned.
    if (auto current = co_await job.check_now(); !current) co_return current;
    if (!output) {
      // An input too large for the model does not end the job. The flow is told which prompt was
      // too large and, if it can adapt, the loop goes round for its next step; other provider
      // errors are final.
      if (!output.error().is(core::AnalysisError::Kind::ContextLimit)) {
        co_return std::unexpected(ai_failure(std::move(output.error())));
      }
      if (auto split = flow->context_limit(prompt.id); !split) {
        co_return std::unexpected(engine::use_case_failure(split.error()));
      }
      if (!aligned) publish_preview();
      continue;
    }
    // The verdict is kept and acted on only after usage has been added and committed, so tokens
    // spent on an answer the flow rejects are still counted. The text has been moved out by then,
    // but add_usage reads only the usage and the runtime version.
    auto accepted = flow->accept_text(prompt.id, std::move(output->text));
    add_usage(work, *output);
    if (auto committed = co_await job.commit(); !committed) co_return committed;
    if (!accepted) co_return std::unexpected(engine::use_case_failure(accepted.error()));
    publish_preview();
  }
}

asio::awaitable<Done> run_document_translation(Job& job) {
  auto& work = job.work;
  auto document = co_await first_document(job, jobs::kSourceTextDiscardedText);
  if (!document) co_return std::unexpected(std::move(document.error()));
  Attempt attempt(job, AIKind::translation, block_ids(*document), true);
  std::vector<records::TranslatedBlock> blocks;
  // A document without blocks needs no model: begin and the provider call are skipped, and an
  // aligned translation of nothing goes through the same validation and publishing as any other.
  if (!document->blocks.empty()) {
    if (auto started = co_await job.begin(); !started) co_return started;
    translation::legacy::BlocksRequest request{document->blocks, work.language, {}, {}, {}};
    auto translating = translation::legacy::translate_blocks(job.providers(), std::move(request),
                                                             work.job.inference, job.token(),
                                                             attempt.sink(), usage_of(job));
    auto translated = co_await std::move(translating);
    attempt.close(translated.has_value());
    if (!translated) co_return std::unexpected(std::move(translated.error()));
    blocks = std::move(*translated);
  }
  attempt.close(true);
  if (auto current = co_await job.check_now(); !current) co_return current;
  // The translated blocks are validated against the document's own blocks before publishing, so a
  // result that does not pair up is returned as an error and not stored.
  auto output = translation::ValidatedTranslation::aligned(std::move(blocks), document->blocks);
  if (!output) co_return std::unexpected(engine::use_case_failure(output.error()));
  co_return co_await job.publish(std::move(*output));
}

asio::awaitable<Done> run_plain_translation(Job& job) {
  auto& work = job.work;
  auto document = co_await first_document(job, kNoRecognizedInputText);
  if (!document) co_return std::unexpected(std::move(document.error()));
  if (document->blocks.empty()) {
    co_return std::unexpected(failed(translation::legacy::kNothingToTranslate));
  }
  auto target = inference::executor(job.providers(), work.job.inference, AIKind::translation);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The binding decides two things: whether a part goes through the block translator or through a
  // text model, and whether the attempt is opened as live, which it is only for the text model.
  const bool on_device = target->model.binding == records::RuntimeBindingId::translation;
  Attempt attempt(job, AIKind::translation, {}, !on_device);
  // Parts fit the model's own input size.
  const auto budget = job.engine->providers().input_characters(target->selection);
  auto parts = translation::legacy::plain_batches(document->blocks, budget);
  if (!parts) co_return std::unexpected(engine::use_case_failure(parts.error()));
  std::vector<std::string> translated;
  // Joins the finished parts only. With three parts, while the second is being translated this
  // gives the first part's text, and that becomes the prefix in front of the streamed text.
  const auto so_far = [&] { return translation::join_lines(translated); };
  for (auto& part : *parts) {
    if (auto current = co_await job.check_now(); !current) co_return current;
    auto sink = std::make_shared<translation::progress::PrefixProgress>(so_far(), attempt.sink());
    if (auto started = co_await job.begin(); !started) co_return started;
    std::expected<std::string, EngineError> text;
    // Both branches end in the same expected text, so the closing, error handling and commit below
    // are shared. The translator takes a list of blocks, so the part is wrapped as a list of one
    // and the texts that come back are joined into lines.
    if (on_device) {
      translation::legacy::BlocksRequest request{{part}, work.language, {}, {}, {}};
      auto translating = translation::legacy::translate_blocks(
          job.providers(), std::move(request), work.job.inference, job.token(), sink, usage_of(job));
      auto blocks = co_await std::move(translating);
      if (blocks) {
        std::vector<std::string> texts;
        for (auto& block : *blocks) texts.push_back(std::move(block.text));
        text = translation::join_lines(texts);
      } else {
        text = std::unexpected(std::move(blocks.error()));
      }
    } else {
      auto translating = translation::legacy::translate_text(
          job.engine->providers(), part.text, work.language, target->selection, job.token(), sink,
          usage_of(job));
      text = co_await std::move(translating);
    }
    sink->close();
    if (!text) co_return std::unexpected(std::move(text.error()));
    // Finished parts live only in this local list. The commit below saves the work with its usage,
    // not the text, so a run that stops halfway starts again from the first part.
    translated.push_back(std::move(*text));
    if (auto committed = co_await job.commit(); !committed) co_return committed;
    attempt.preview({progress::ProgressUpdate::Text{so_far()}});
  }
  std::string whole = so_far();
  // The limit counts bytes of the joined text, not characters, and a text of exactly the limit
  // passes. It is applied to the whole because several parts can each be small enough and still
  // exceed it together.
  if (whole.size() > kMaxOutputBytes) co_return std::unexpected(failed(translation::output::kOutputTooLarge));
  auto output = translation::ValidatedTranslation::plain(std::move(whole));
  if (!output) co_return std::unexpected(engine::use_case_failure(output.error()));
  attempt.close(true);
  co_return co_await job.publish(std::move(*output));
}

// ---- recognition --------------------------------------------------------------------------------

bool finite_evidence(const std::optional<records::LanguageEvidence>& evidence) {
  // Evidence is optional, so a block without it is valid. When present, both candidate lists must
  // be finite, since NaN or infinity in either would end up in the stored document.
  if (!evidence) return true;
  const auto finite = [](const records::LanguageCandidate& c) { return std::isfinite(c.confidence); };
  return std::all_of(evidence->candidates.begin(), evidence->candidates.end(), finite) &&
         std::all_of(evidence->document_candidates.begin(), evidence->document_candidates.end(),
                     finite);
}

bool valid_blocks(const std::vector<records::TextBlock>& blocks) {
  // A count of exactly kMaxRecognizedBlocks is still accepted. The cheap count test comes first,
  // so an oversized result is refused without walking its blocks.
  if (blocks.size() > kMaxRecognizedBlocks || jobs::has_invalid_block(blocks)) return false;
  // A non-finite number would be stored as null and make the document unreadable.
  return std::all_of(blocks.begin(), blocks.end(), [](const records::TextBlock& block) {
    return finite_evidence(block.language_evidence);
  });
}

// A read lease on the item's saved media (its image, else its video), released with the guard.
std::expected<media::MediaLeaseGuard, EngineError> lease_saved_media(engine::EngineState& engine,
                                                                     const records::CaptureItem& item) {
  auto lease = capture::load_capture_media(engine, item.id, !item.image_path.has_value());
  if (!lease) return std::unexpected(std::move(lease.error()));
  return media::MediaLeaseGuard(std::move(*lease), engine.media());
}

asio::awaitable<Done> run_recognition(Job& job) {
  using Blocks = std::vector<records::TextBlock>;
  auto& work = job.work;
  // The recognizer and the frame are both required before a lease is taken or a call is started,
  // so a job lacking either ends without anything to release.
  auto installed = jobs::require_text_recognizer(job.engine->natives().recognizer());
  if (!installed) co_return std::unexpected(ai_failure(std::move(installed.error())));
  auto recognizer = std::move(*installed);
  auto required = jobs::require_frame(work.request.frame);
  if (!required) co_return std::unexpected(std::move(required.error()));
  const auto frame = std::move(*required);
  std::optional<media::MediaLeaseGuard> lease;
  std::optional<std::string> media_path;
  // A frame may stand for the item's saved media and not for a live capture handle. In that case
  // the file is leased and its path is passed to the recognizer; otherwise media_path stays empty
  // and the recognizer gets the frame alone.
  if (frame.handle == kSavedMediaHandle) {
    auto leased = jobs::run_blocking(*job.engine, [&]() -> std::expected<media::MediaLeaseGuard, EngineError> {
      auto item = capture::store::item(*job.engine->storage(), work.job.owner_id);
      if (!item) return std::unexpected(std::move(item.error()));
      return lease_saved_media(*job.engine, *item);
    });
    auto guard = co_await std::move(leased);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    media_path = guard->lease().path;
    lease.emplace(std::move(*guard));
  }
  const std::string id = work.job.id;
  auto call = inference::start_foreign<Blocks>([&](engine::AnalysisCompletion<Blocks> done) {
    recognizer->recognize(records::OcrRequest{id, frame, media_path}, std::move(done));
  });
  // The recognizer answers through a callback, so its completion is raced against the job's token.
  // The cancel closure holds its own copies of the recognizer and the id, and that id is the one
  // recognize was given, which is how the recognizer knows what to stop.
  auto raced = inference::race_cancellation(
      call, job.token(), inference::foreign_cancel([recognizer, id](engine::AnalysisCompletion<void> done) {
        recognizer->cancel(id, std::move(done));
      }));
  auto blocks = co_await std::move(raced);
  // The recognizer has answered, so the file is no longer needed. Releasing the lease here, and
  // not at the end of the function, avoids holding it through the checks and the store that
  // follow.
  lease.reset();
  if (auto current = co_await job.check_now(); !current) co_return current;
  if (!blocks) co_return std::unexpected(ai_failure(std::move(blocks.error())));
  if (!valid_blocks(*blocks)) {
    co_return std::unexpected(EngineError::InvalidInput{std::string(kInvalidRecognizedText)});
  }
  // The document gets a fresh id of its own, while item, epoch, sequence and time are copied from
  // the frame so the text stays tied to the moment it was read from.
  records::ScreenDocument document{fresh_id(), frame.item_id, frame.epoch, frame.sequence,
                                   frame.time_ns, std::move(*blocks)};
  auto published =
      job.blocking([&] { return publish_document(*job.engine, work, document, job.token()); });
  co_return co_await std::move(published);
}

// ---- image requests -----------------------------------------------------------------------------

struct ImagePrompt {
  std::string system;
  std::string user;
};

// Picks the prompt by kind first and then by whether a frozen policy exists. Translations fill
// both the system and the user part; summaries put everything in the instructions and leave the
// user part empty.
std::expected<ImagePrompt, EngineError> image_prompt(const VisualWork& work) {
  if (work.job.kind == AIKind::translation) {
    if (work.translation) {
      auto direct = translation::direct_request(*work.translation);
      if (!direct) return std::unexpected(engine::use_case_failure(direct.error()));
      return ImagePrompt{std::move(direct->first), std::move(direct->second)};
    }
    return ImagePrompt{translation::prompt::image_translation_instructions(work.language),
                       std::string(translation::kImageTask)};
  }
  if (work.summary) {
    auto instructions = summary::direct_instructions(*work.summary);
    if (!instructions) {
      return std::unexpected(EngineError::InvalidState{std::string(summary::kSummaryPolicyUnavailable)});
    }
    return ImagePrompt{std::move(*instructions), {}};
  }
  return ImagePrompt{summary::instructions(work.language, true, work.prompt), {}};
}

// Checks the model input, asks the model about it and publishes its answer.
asio::awaitable<Done> generate_from_input(Job& job, const std::filesystem::path& input,
                                          const inference::ImageLimits& limits) {
  auto& work = job.work;
  auto& engine = *job.engine;
  if (auto current = co_await job.check_now(); !current) co_return current;
  // The file is checked before the attempt is opened and before begin, so an unusable image ends
  // the job without a model call. The closure refers to the caller's path, which stays valid
  // because the caller awaits this coroutine.
  auto checking = jobs::run_blocking(engine, [&] { return check_model_input(input, limits.max_raw_bytes); });
  if (auto checked = co_await std::move(checking); !checked) co_return checked;
  auto prompt = image_prompt(work);
  if (!prompt) co_return std::unexpected(std::move(prompt.error()));
  Attempt attempt(job, work.job.kind, {}, true);
  if (auto started = co_await job.begin(); !started) co_return started;
  inference::ImageGenerationRequest request{
      {fresh_id(), work.job.inference, std::move(prompt->system), std::move(prompt->user),
       std::nullopt},
      input};
  auto generating = inference::generate_from_image(engine.providers(), std::move(request),
                                                   attempt.sink(), job.token());
  auto output = co_await std::move(generating);
  attempt.close(output.has_value());
  if (auto current = co_await job.check_now(); !current) co_return current;
  if (!output) co_return std::unexpected(ai_failure(std::move(output.error())));
  // An answer made up only of spaces, tabs and line breaks counts as no answer. For example, "\n
  // \n" has no other character, so the search returns npos and the job fails.
  const auto first = output->text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || output->text.size() > kMaxOutputBytes) {
    co_return std::unexpected(failed(kInvalidGenerationOutput));
  }
  add_usage(work, *output);
  // The same image request serves both kinds, and they part only here: a summary and a translation
  // are validated and published by different functions.
  if (work.job.kind == AIKind::summary) {
    auto text = summary::validated_summary(std::move(output->text));
    if (!text) co_return std::unexpected(ai_failure(std::move(text.error())));
    co_return co_await job.publish(std::move(*text));
  }
  auto translated = translation::ValidatedTranslation::plain(std::move(output->text));
  if (!translated) co_return std::unexpected(engine::use_case_failure(translated.error()));
  co_return co_await job.publish(std::move(*translated));
}

// Has the UI layer's image provider write the frame as a PNG within the model's limits.
asio::awaitable<Done> prepare_image(Job& job, const records::CaptureItem& item,
                                    const records::ScreenFrame& frame,
                                    const std::optional<media::MediaLeaseGuard>& saved,
                                    const std::filesystem::path& output,
                                    const inference::ImageLimits& limits) {
  auto provider = job.engine->ai().image_provider();
  if (!provider) {
    co_return std::unexpected(ai_failure(inference::unavailable(kImagePreparationUnavailable)));
  }
  // The request carries the job's id, and the same id is used to cancel the preparation. The saved
  // path is set only when the caller holds a lease on it, and the lease outlives this call.
  records::ModelImageRequest request{job.work.job.id,
                                     frame,
                                     saved ? std::optional(saved->lease().path) : std::nullopt,
                                     capture::store::path_text(output),
                                     limits.max_raw_bytes,
                                     limits.max_dimension};
  (void)item;
  const std::string id = job.work.job.id;
  auto call = inference::start_foreign<void>([&](engine::AnalysisCompletion<void> done) {
    provider->prepare(std::move(request), std::move(done));
  });
  auto raced = inference::race_cancellation(
      call, job.token(),
      inference::foreign_cancel([provider, id](engine::AnalysisCompletion<void> done) {
        provider->cancel(id, std::move(done));
      }));
  auto made = co_await std::move(raced);
  if (auto current = co_await job.check_now(); !current) co_return current;
  if (!made) co_return std::unexpected(ai_failure(std::move(made.error())));
  co_return Done{};
}

asio::awaitable<Done> run_image_request(Job& job) {
  auto& work = job.work;
  if (!work.source) co_return std::unexpected(EngineError::InvalidState{std::string(kMissingSourceText)});
  if (!work.source->frame) co_return std::unexpected(failed("source_input_unavailable"));
  const auto frame = *work.source->frame;
  auto& engine = *job.engine;
  auto loading = jobs::run_blocking(engine, [&] { return capture::store::item(*engine.storage(), work.job.owner_id); });
  auto item = co_await std::move(loading);
  if (!item) co_return std::unexpected(std::move(item.error()));
  const auto limits = inference::image_limits(engine.providers(), work.job.inference);

  std::optional<media::MediaLeaseGuard> saved;
  // A lease is needed when the item has its own image or when the frame refers to saved media. It
  // is held until this function returns, so the file stays leased through preparation and the
  // model call.
  if (item->image_path || frame.handle == kSavedMediaHandle) {
    auto leasing = jobs::run_blocking(engine, [&] { return lease_saved_media(engine, *item); });
    auto leased = co_await std::move(leasing);
    if (!leased) co_return std::unexpected(std::move(leased.error()));
    saved.emplace(std::move(*leased));
  }
  // An item that already has an image sends that file as it is. Nothing is prepared or removed on
  // this path, which matters because the file belongs to the item and not to this job.
  if (item->image_path) {
    const std::filesystem::path input = saved->lease().path;
    auto generated = generate_from_input(job, input, limits);
    co_return co_await std::move(generated);
  }
  auto dir = capture::store::media_dir(*engine.storage(), item->id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // The job's id is part of the name, so two jobs working on the same item write to different
  // files and neither removes the other's input.
  const auto prepared = *dir / (std::string(kModelInputPrefix) + work.job.id + ".png");
  // Tested before anything is written into the item's directory: with the engine closed or the
  // item's media on its way out, the job ends as cancelled and leaves no new file behind.
  if (engine.is_closed() || capture::store::media_is_going(item->media_retention)) {
    co_return std::unexpected(ai_failure(core::AnalysisError::cancelled()));
  }
  std::optional<media::MediaLeaseGuard> prepared_lease;
  // Taken on the path before the file exists, so it is already leased while the provider writes it
  // and stays so while the model reads it.
  prepared_lease.emplace(engine.media()->acquire_lease(item->id, prepared), engine.media());
  auto preparing = prepare_image(job, *item, frame, saved, prepared, limits);
  Done result = co_await std::move(preparing);
  // A failed preparation skips the model call but still falls through to the removal below. Do not
  // return early between here and that step, or the prepared file would stay in the item's
  // directory.
  if (result) {
    auto generated = generate_from_input(job, prepared, limits);
    result = co_await std::move(generated);
  }
  // The prepared image goes whatever happened; one already gone counts as removed.
  auto removing = jobs::run_blocking(engine, [prepared] {
    std::error_code ignored;
    std::filesystem::remove(prepared, ignored);
  });
  (void)co_await std::move(removing);
  co_return result;
}

}  // namespace

std::expected<void, EngineError> check_model_input(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::error_code error;
  // The size is read without opening the file, so one that is too large is refused before any of
  // it is read. A size equal to max_bytes passes.
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(engine::storage_failure(error));
  if (size > max_bytes) return std::unexpected(EngineError::InvalidInput{std::string(kImageTooLargeText)});
  std::ifstream file(path, std::ios::binary);
  unsigned char head[8] = {};
  // A file shorter than the eight bytes of the signature fails the read and gets the same error as
  // one whose first bytes differ.
  if (!file.read(reinterpret_cast<char*>(head), sizeof head) ||
      !std::equal(std::begin(head), std::end(head), std::begin(kPngSignature))) {
    return std::unexpected(EngineError::InvalidInput{std::string(kInvalidPngText)});
  }
  return {};
}

void add_usage(VisualWork& work, const inference::GenerationOutput& output) {
  const auto add = [](std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& more) {
    // A count the provider did not report leaves the total as it was. A total nobody has reported
    // stays empty, which keeps "unknown" apart from a real zero.
    if (!more) return;
    if (!total) {
      total = more;
    } else {
      // The room left is compared before adding, because unsigned addition would wrap round. A
      // total of 100 and 20 more gives 120; a total 5 below the maximum and 10 more stops at the
      // maximum, since 10 exceeds the 5 left.
      total = *more > std::numeric_limits<std::uint64_t>::max() - *total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : *total + *more;
    }
  };
  if (output.usage) {
    add(work.usage.input_tokens, output.usage->input_tokens);
    add(work.usage.output_tokens, output.usage->output_tokens);
  }
  // The version describes the latest answer only. When that answer names none, an earlier value is
  // cleared so the work does not show a version its last answer did not report.
  if (output.runtime_version && !output.runtime_version->empty()) {
    work.runtime_version = output.runtime_version;
  } else {
    work.runtime_version.reset();
  }
}

asio::awaitable<Done> run_visual_job(std::shared_ptr<engine::EngineState> engine, VisualWork& work,
                                     std::shared_ptr<RunControl> control) {
  Job job{std::move(engine), work, std::move(control)};
  if (auto current = co_await job.check_now(); !current) co_return current;
  const auto kind = work.job.kind;
  // True only when the input is bound to the source itself and that source is an image. A job
  // reading the recognized text of the same image is bound differently and takes a document route.
  const bool image_source = work.input &&
                            std::holds_alternative<records::InputBinding::Source>(work.input->value) &&
                            work.source && work.source->contract == ArtifactContract::image;
  // Has to come before the test for a translation policy. A translation that reads the image
  // directly can carry a policy too, and run_planned_translation would look for a recognized
  // document.
  if ((kind == AIKind::translation || kind == AIKind::summary) && image_source) {
    co_return co_await run_image_request(job);
  }
  if (kind == AIKind::translation && work.translation) {
    co_return co_await run_planned_translation(job);
  }
  // Without a policy, the output contract separates block-aligned translation from plain text.
  // Transcription is not an image job, so it is refused here as invalid input.
  if (work.output != ArtifactContract::plain_translation) {
    switch (kind) {
      case AIKind::transcription:
        co_return std::unexpected(EngineError::InvalidInput{std::string(kInvalidVisualJobText)});
      case AIKind::recognition: co_return co_await run_recognition(job);
      case AIKind::translation: co_return co_await run_document_translation(job);
      case AIKind::summary: co_return co_await run_summary(job);
    }
  }
  co_return co_await run_plain_translation(job);
}

}  // namespace pellix::ai
