#include "manual/manual_worker.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "ai/ai_queue.h"
#include "ai/summary_loop.h"
#include "ai/visual_job.h"
#include "ai/visual_worker.h"
#include "analysis/analysis_service.h"
#include "core/inference/inference_selection.h"
#include "core/manual/source_part.h"
#include "core/summary/summary_flow.h"
#include "core/translation/output.h"
#include "core/translation/prompt.h"
#include "core/translation/translation_flow.h"
#include "inference/generation_dispatch.h"
#include "inference/inference_target.h"
#include "jobs/run_blocking.h"
#include "jobs/wait_change.h"
#include "manual/manual_analysis.h"
#include "manual/manual_import.h"
#include "manual/manual_state.h"
#include "storage/manual_store.h"
#include "storage/space_reserve.h"
#include "translation/legacy_translation.h"

namespace pellix::manual {
namespace {

using engine::EngineError;
using engine::EngineState;
using records::AIKind;
using records::AnalysisJobState;
using records::ManualAttachment;
using records::ManualWork;
using Done = ManualResult<void>;

EngineError ai_failure(core::AnalysisError error) { return EngineError::Analysis{std::move(error)}; }
EngineError failed(std::string message) {
  return ai_failure(core::AnalysisError::failed(std::move(message)));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string request_key() { return ai::uid().value_or(std::string("request")); }

// The section of the input's body text, labelled in the summary's language.
std::string body_section(const ManualWork& work, std::string_view text) {
  const bool japanese = work.summary.language == records::RecognitionLanguage::Japanese;
  return source_part(japanese ? "入力" : "Input", false, 0, text);
}

// The liveness test of the running job, under the admission lock. The job reads its frozen
// revision, never the input itself: the input's row is asked whether it is live, and its body,
// as long as the input's text, is not read.
Done live(EngineState& engine, const ManualWork& work, const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(ai_failure(core::AnalysisError::cancelled()));
  return store::input_alive(*engine.storage(), work.job.owner_id);
}

// Forwards a provider's progress to its attempt while the job is still wanted.
class DispatchProgress : public progress::GenerationProgressSink {
 public:
  DispatchProgress(std::weak_ptr<EngineState> engine, ManualWork work,
                   runtime::CancellationToken token, std::shared_ptr<ai::AttemptProgress> inner)
      : engine_(std::move(engine)), work_(std::move(work)), token_(std::move(token)),
        inner_(std::move(inner)) {}
  std::optional<std::string> session_id() const override { return inner_->session_id(); }
  bool will_send() const override {
    auto engine = engine_.lock();
    if (!engine) return false;
    std::lock_guard admission(engine->manual_state().admission());
    return live(*engine, work_, token_).has_value();
  }
  void update(progress::ProgressUpdate update) override { inner_->update(std::move(update)); }

 private:
  std::weak_ptr<EngineState> engine_;
  ManualWork work_;
  runtime::CancellationToken token_;
  std::shared_ptr<ai::AttemptProgress> inner_;
};

// What one running job works with.
struct Job {
  std::shared_ptr<EngineState> engine;
  ManualWork& work;
  runtime::CancellationToken token;
  const inference::Providers registered{engine->providers(), engine->natives()};
  // The last slot taken, for the kind it was taken for.
  std::optional<std::pair<scheduling::SchedulerPermit, int>> slot;
  // The work as this run last stored it: a checkpoint with nothing new to store (the summary
  // flow's own, right after the job's) costs no commit and its sync.
  std::optional<ManualWork> stored;
  // The engine's change signal as it stood before the last look that found the job live. Deleting
  // the input cancels the token under the lock a look takes, and any other change moves the
  // signal: with neither since, a look would find what the last one found, and steps that follow
  // one another (a slot, the summary flow's checks) cost one trip to the blocking pool, not one
  // each.
  std::optional<std::uint64_t> live_at;

  template <class F>
  auto blocking(F step) {
    return jobs::run_blocking(*engine, std::move(step));
  }
  std::uint64_t signal_version() const { return engine->jobs()->work_signal().version(); }
  asio::awaitable<Done> check() {
    const std::uint64_t version = signal_version();
    if (!token.is_cancelled() && live_at == version) co_return Done{};
    auto checking = blocking([this] { return worker::check(*engine, work, token); });
    auto checked = co_await std::move(checking);
    if (checked) live_at = version;
    co_return checked;
  }
  asio::awaitable<Done> checkpoint() {
    // The next step checks the job before it goes on, as after every checkpoint.
    if (stored && *stored == work) co_return Done{};
    const std::uint64_t version = signal_version();
    auto saving = blocking([this] { return worker::checkpoint(*engine, work, token); });
    auto saved = co_await std::move(saving);
    if (saved) {
      stored = work;
      live_at = version;
    }
    co_return saved;
  }
};

// One attempt of the progress hub around one provider call.
class Attempt {
 public:
  Attempt(Job& job, AIKind kind)
      : open_(job.engine->progress(),
              progress::AttemptRequest{job.work.job.owner_id, job.work.job.id,
                                       job.work.job.input_version.value_or(std::string()),
                                       {},
                                       records::SummaryScope::current,
                                       false,
                                       kind},
              job.token),
        sink_(std::make_shared<DispatchProgress>(job.engine, job.work, job.token,
                                                 open_.progress())) {}
  ~Attempt() { close(false); }
  inference::ProgressSinkPtr sink() const { return sink_; }
  void close(bool succeeded) { open_.close(succeeded); }

 private:
  ai::HubAttempt open_;
  std::shared_ptr<DispatchProgress> sink_;
};

bool recording_busy(EngineState& engine) {
  auto* service = analysis::service_of(engine);
  return service != nullptr && service->capture_active();
}

// Kinds of slot: 1 page recognition, 2 translation, 3 summary.
constexpr int kRecognitionSlot = 1;
constexpr int kTranslationSlot = 2;
constexpr int kSummarySlot = 3;

// How often an answer that met a full disk is offered to the library again.
constexpr auto kManualAnswerRoomPoll = std::chrono::milliseconds(500);

int slot_of(AIKind kind) { return kind == AIKind::summary ? kSummarySlot : kTranslationSlot; }

asio::awaitable<Done> wait_for_model_slot(Job& job, int kind) {
  auto& engine = *job.engine;
  if (job.slot && job.slot->second == kind && !recording_busy(engine)) co_return Done{};
  job.slot.reset();
  for (;;) {
    const jobs::WorkSignal signal = engine.jobs()->work_signal();
    const std::uint64_t seen = signal.version();
    if (auto current = co_await job.check(); !current) co_return current;
    if (recording_busy(engine)) {
      // Manual work always yields to a recording.
      auto waiting = jobs::wait_change_or_deadline(engine.executor(), signal, seen, std::nullopt,
                                                   &job.token);
      co_await std::move(waiting);
      continue;
    }
    const auto selection = kind == kRecognitionSlot ? inference::default_for(AIKind::recognition)
                                                    : job.work.job.inference;
    const auto ai_kind = kind == kRecognitionSlot ? AIKind::recognition : job.work.job.kind;
    // The job's own run holds its slot already; joining it adds a hold for this call.
    auto acquiring = engine.scheduler()->acquire(
        scheduling::SchedulerRequest{job.work.job.id, job.work.job.owner_id, job.work.plan_id,
                                     selection, job.work.job.created_at_ms, false, true,
                                     records::SourceClass::manual, ai_kind},
        job.token, true);
    auto permit = co_await std::move(acquiring);
    if (!permit) {
      engine.scheduler()->finish(job.work.job.id);
      co_return std::unexpected(ai_failure(core::AnalysisError::cancelled()));
    }
    job.slot.emplace(std::move(*permit), kind);
    co_return Done{};
  }
}

// ---- generation steps ---------------------------------------------------------------------------

asio::awaitable<ManualResult<std::string>> translate_text(Job& job,
                                                          const records::TextDocument& document) {
  auto& work = job.work;
  // A source whose translation cannot fit a result fails as one that outgrew it would, but
  // before any model is asked, so no part of it is paid for.
  if (!translation::output::source_may_fit(translation::document_text(document))) {
    co_return std::unexpected(failed(std::string(translation::output::kOutputTooLarge)));
  }
  if (auto slot = co_await wait_for_model_slot(job, kTranslationSlot); !slot) {
    co_return std::unexpected(slot.error());
  }
  if (!work.translation) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kSnapshotMissingText)});
  }
  std::optional<records::TranslationInputPlan> saved;
  if (auto found = work.translation_inputs.find(document.id); found != work.translation_inputs.end()) {
    saved = found->second;
  }
  auto flow = translation::TranslationFlow::document(*work.translation, document, std::move(saved));
  if (!flow) co_return std::unexpected(engine::use_case_failure(flow.error()));
  for (;;) {
    if (auto current = co_await job.check(); !current) co_return std::unexpected(current.error());
    auto step = flow->next_step();
    if (!step) co_return std::unexpected(engine::use_case_failure(step.error()));
    if (auto* checkpoint = std::get_if<translation::TranslationStep::Checkpoint>(&step->value)) {
      work.translation_inputs.insert_or_assign(document.id, checkpoint->plan);
      if (auto saved_work = co_await job.checkpoint(); !saved_work) {
        co_return std::unexpected(saved_work.error());
      }
      if (auto confirmed = flow->input_saved(checkpoint->revision); !confirmed) {
        co_return std::unexpected(engine::use_case_failure(confirmed.error()));
      }
      continue;
    }
    if (auto* completed = std::get_if<translation::TranslationStep::Completed>(&step->value)) {
      const auto& output = completed->translation;
      if (output.text) co_return *output.text;
      std::vector<std::string> lines;
      for (const auto& block : output.blocks) lines.push_back(block.text);
      co_return joined(lines, "\n");
    }
    if (auto* native = std::get_if<translation::TranslationStep::Native>(&step->value)) {
      Attempt attempt(job, AIKind::translation);
      translation::legacy::BlocksRequest request{native->request.blocks,
                                                 work.translation->language,
                                                 native->request.resolved_languages,
                                                 {},
                                                 native->sources};
      auto translating = translation::legacy::translate_blocks(
          job.registered, std::move(request), work.job.inference, job.token, attempt.sink(),
          [](const inference::GenerationOutput&) {});
      auto blocks = co_await std::move(translating);
      attempt.close(blocks.has_value());
      if (!blocks) co_return std::unexpected(std::move(blocks.error()));
      if (auto accepted = flow->accept_native(std::move(*blocks)); !accepted) {
        co_return std::unexpected(engine::use_case_failure(accepted.error()));
      }
      continue;
    }
    const auto prompt = std::get<translation::TranslationStep::Prompt>(std::move(step->value));
    Attempt attempt(job, AIKind::translation);
    auto generating = inference::generate_text(
        job.engine->providers(),
        inference::GenerationRequest{request_key(), work.job.inference, prompt.instructions,
                                     prompt.input, prompt.schema},
        attempt.sink(), job.token);
    auto output = co_await std::move(generating);
    attempt.close(output.has_value());
    if (!output) {
      if (!output.error().is(core::AnalysisError::Kind::ContextLimit)) {
        co_return std::unexpected(ai_failure(std::move(output.error())));
      }
      if (auto split = flow->context_limit(prompt.id); !split) {
        co_return std::unexpected(engine::use_case_failure(split.error()));
      }
      continue;
    }
    if (auto accepted = flow->accept_text(prompt.id, std::move(output->text)); !accepted) {
      co_return std::unexpected(engine::use_case_failure(accepted.error()));
    }
  }
}

asio::awaitable<ManualResult<std::string>> read_page_image(Job& job,
                                                           const std::filesystem::path& image) {
  auto& work = job.work;
  if (auto slot = co_await wait_for_model_slot(job, slot_of(work.job.kind)); !slot) {
    co_return std::unexpected(slot.error());
  }
  if (auto current = co_await job.check(); !current) co_return std::unexpected(current.error());
  std::string system = std::string(kPageReadInstruction);
  std::string user;
  if (work.image_translation) {
    auto direct = translation::direct_request(*work.image_translation);
    if (!direct) co_return std::unexpected(engine::use_case_failure(direct.error()));
    system = std::move(direct->first);
    user = std::move(direct->second);
  }
  Attempt attempt(job, work.job.kind);
  inference::ImageGenerationRequest request{
      {request_key(), work.job.inference, std::move(system), std::move(user), std::nullopt}, image};
  auto generating = inference::generate_from_image(job.engine->providers(), std::move(request),
                                                   attempt.sink(), job.token);
  auto output = co_await std::move(generating);
  attempt.close(output.has_value());
  if (!output) co_return std::unexpected(ai_failure(std::move(output.error())));
  if (!has_visible_text(output->text) || output->text.size() > ai::kMaxOutputBytes) {
    co_return std::unexpected(failed(std::string(ai::kInvalidGenerationOutput)));
  }
  co_return std::move(output->text);
}

// A manual summary needs no mark before a pass and keeps no usage.
class TextSummarySteps : public ai::SummarySteps {
 public:
  explicit TextSummarySteps(Job& job) : job_(job) {}
  asio::awaitable<Done> check() override { return job_.check(); }
  asio::awaitable<Done> checkpoint() override { return job_.checkpoint(); }
  asio::awaitable<std::expected<inference::GenerationResult, EngineError>> generate(
      const summary::SummaryPrompt& prompt) override {
    Attempt attempt(job_, AIKind::summary);
    inference::SummaryGeneration generation{
        inference::GenerationRequest{request_key(), job_.work.job.inference, prompt.instructions,
                                     prompt.input, std::nullopt},
        job_.work.summary.binding};
    auto generating = inference::generate_summary(job_.registered, std::move(generation),
                                                  attempt.sink(), job_.token);
    auto output = co_await std::move(generating);
    attempt.close(output.has_value());
    co_return output;
  }

 private:
  Job& job_;
};

asio::awaitable<ManualResult<std::string>> summarize(Job& job, std::string source) {
  if (auto slot = co_await wait_for_model_slot(job, kSummarySlot); !slot) {
    co_return std::unexpected(slot.error());
  }
  auto flow = summary::SummaryFlow::text(job.work.summary, std::move(source));
  if (!flow) co_return std::unexpected(engine::use_case_failure(flow.error()));
  TextSummarySteps steps(job);
  auto driving = ai::drive_summary(*flow, steps, kSummarySourceMismatchText);
  co_return co_await std::move(driving);
}

// ---- pages --------------------------------------------------------------------------------------

// Reads one page through the document provider, raced against the job's cancellation; the
// provider releases the request with a cancel once the read has ended in any way.
asio::awaitable<ManualResult<std::optional<records::TextDocument>>> read_page(
    Job& job, const ManualAttachment& attachment, std::uint32_t number, bool recognize,
    const std::optional<std::filesystem::path>& image) {
  auto& engine = *job.engine;
  using Lease = std::optional<media::MediaLeaseGuard>;
  auto leasing = job.blocking([&]() -> ManualResult<std::pair<Lease, std::filesystem::path>> {
    std::lock_guard admission(engine.manual_state().admission());
    if (auto current = live(engine, job.work, job.token); !current) {
      return std::unexpected(current.error());
    }
    auto stored = store::manual_attachment(*engine.storage(), attachment.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto usable = require_original(engine, *stored); !usable) {
      return std::unexpected(usable.error());
    }
    auto path = store::manual_path(*engine.storage(), *stored);
    if (!path) return std::unexpected(std::move(path.error()));
    Lease lease;
    lease.emplace(engine.media()->acquire_lease(stored->owner_id, *path), engine.media());
    return std::pair{std::move(lease), std::move(*path)};
  });
  auto leased = co_await std::move(leasing);
  if (!leased) co_return std::unexpected(std::move(leased.error()));
  const auto limits = inference::image_limits(engine.providers(), job.work.job.inference);
  records::ManualPageRequest request{request_key(),
                                     leased->second.string(),
                                     attachment.kind,
                                     number,
                                     recognize,
                                     image ? std::optional(image->string()) : std::nullopt,
                                     limits.max_raw_bytes,
                                     limits.max_dimension};
  const int kind = image ? slot_of(job.work.job.kind) : kRecognitionSlot;
  if (auto slot = co_await wait_for_model_slot(job, kind); !slot) co_return std::unexpected(slot.error());
  auto installed = provider(engine);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto documents = std::move(*installed);
  const std::string id = request.request_id;
  auto call = inference::start_foreign<std::optional<records::TextDocument>>(
      [&](engine::AnalysisCompletion<std::optional<records::TextDocument>> done) {
        documents->read_page(request, std::move(done));
      });
  auto racing = inference::race_cancellation(
      call, job.token,
      inference::foreign_cancel([documents, id](engine::AnalysisCompletion<void> done) {
        documents->cancel(id, std::move(done));
      }));
  auto answer = co_await std::move(racing);
  leased->first.reset();
  if (!answer) co_return std::unexpected(ai_failure(std::move(answer.error())));
  co_return std::move(*answer);
}

// The text of a page read through the provider: stored when no page was, then read by the
// model from its image (a visual page) or translated (a translation job).
asio::awaitable<ManualResult<std::string>> provider_page_text(
    Job& job, const ManualAttachment& attachment, std::uint32_t number,
    const std::optional<records::ManualPage>& stored,
    const std::optional<std::filesystem::path>& image) {
  auto& engine = *job.engine;
  auto& work = job.work;
  auto reading = read_page(job, attachment, number, !stored, image);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A page read again only for its picture comes back without text: the stored page serves.
  if (!*read && !stored) co_return std::unexpected(failed(std::string(kTextExtractionFailedText)));
  records::TextDocument document = *read ? std::move(**read) : stored->document;
  if (auto valid = validate_text(document.blocks); !valid) co_return std::unexpected(valid.error());
  if (!stored) {
    auto saving = job.blocking([&]() -> ManualResult<records::ManualPage> {
      std::lock_guard admission(engine.manual_state().admission());
      if (auto current = live(engine, work, job.token); !current) {
        return std::unexpected(current.error());
      }
      return store::save_manual_page(*engine.storage(), attachment, number, document);
    });
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    document = std::move(saved->document);
  }
  if (image) {
    const auto limits = inference::image_limits(engine.providers(), work.job.inference);
    auto checking = job.blocking([&] { return ai::check_model_input(*image, limits.max_raw_bytes); });
    if (auto checked = co_await std::move(checking); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    co_return co_await read_page_image(job, *image);
  }
  const std::string text = translation::document_text(document);
  if (work.job.kind == AIKind::translation && has_visible_text(text)) {
    co_return co_await translate_text(job, document);
  }
  co_return text;
}

asio::awaitable<ManualResult<std::string>> page_text(Job& job, const ManualAttachment& attachment,
                                                     std::uint32_t number) {
  auto& engine = *job.engine;
  auto& work = job.work;
  auto loading = job.blocking([&]() -> ManualResult<std::optional<records::ManualPage>> {
    std::lock_guard admission(engine.manual_state().admission());
    if (auto current = live(engine, work, job.token); !current) return std::unexpected(current.error());
    return store::manual_page(*engine.storage(), attachment.id, number);
  });
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const bool visual = work.visual && (attachment.kind == records::ManualFileKind::image ||
                                      attachment.kind == records::ManualFileKind::pdf);
  if (!visual && *stored) {
    const std::string text = translation::document_text((*stored)->document);
    if (work.job.kind == AIKind::translation && has_visible_text(text)) {
      co_return co_await translate_text(job, (*stored)->document);
    }
    co_return text;
  }
  std::optional<std::filesystem::path> image;
  if (visual) {
    auto directory = store::manual_directory(*engine.storage(), work.job.owner_id);
    if (!directory) co_return std::unexpected(std::move(directory.error()));
    image = *directory / (std::string(ai::kModelInputPrefix) + work.job.id + ".png");
  }
  auto reading = provider_page_text(job, attachment, number, *stored, image);
  auto text = co_await std::move(reading);
  if (image) {
    // The page image goes whatever happened; one already gone counts as removed.
    auto removing = job.blocking([path = *image] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    });
    (void)co_await std::move(removing);
  }
  co_return text;
}

bool cancelled(const EngineError& error) {
  const auto* ai = error.get_if<EngineError::Analysis>();
  return ai != nullptr && ai->error.is(core::AnalysisError::Kind::Cancelled);
}

// Like every AI job's, except that a job stopped by the engine's shutdown is Interrupted.
AnalysisJobState settled_state(const Done& result, bool closing) {
  const auto state = ai::result_state(result);
  return closing && state == AnalysisJobState::Cancelled ? AnalysisJobState::Interrupted : state;
}

// Stores the job's end unless its own publish stored a success already.
void settle(EngineState& engine, ManualWork work, const Done& result) {
  std::lock_guard admission(engine.manual_state().admission());
  auto stored = store::manual_work(*engine.storage(), work.job.id);
  if (!stored) return;  // the input is gone, and its rows with it
  if (stored->job.state == AnalysisJobState::Succeeded) {
    engine.progress()->finish_job(work.job.id, true);
  } else {
    // A cancel request stored Cancelling: the job ends Cancelled whatever the run reported.
    const bool asked = stored->job.state == AnalysisJobState::Cancelling;
    work.job.state = asked ? AnalysisJobState::Cancelled
                           : settled_state(result, engine.ai().closing() || engine.is_closed());
    work.job.retry_at_ms.reset();
    work.job.error.reset();
    work.job.waiting_reason.reset();
    if (work.job.state == AnalysisJobState::Interrupted) {
      work.job.error = std::string(kInterruptedText);
      work.completed_pages = 0;
      work.stage = std::string(kStageInterrupted);
    } else if (!result) {
      work.job.error = result.error().text();
      if (const auto* ai = result.error().get_if<EngineError::Analysis>();
          ai != nullptr && work.job.state == AnalysisJobState::WaitingForProvider) {
        work.job.retry_at_ms = ai->error.retry_at_ms();
      }
    } else if (work.job.state == AnalysisJobState::Cancelled) {
      work.job.error = core::AnalysisError::cancelled().text();
    }
    engine.progress()->finish_job(work.job.id, false);
    (void)storage::with_room(engine.storage()->space_reserve(),
                             [&] { return store::save_manual_work(*engine.storage(), work); });
  }
  engine.manual_state().remove_work(work.job.id);
  (void)settle_retention(engine, work.job.owner_id);
}

}  // namespace

namespace worker {

ManualResult<void> check(EngineState& engine, const ManualWork& work,
                         const runtime::CancellationToken& token) {
  std::lock_guard admission(engine.manual_state().admission());
  return live(engine, work, token);
}

ManualResult<void> checkpoint(EngineState& engine, const ManualWork& work,
                              const runtime::CancellationToken& token) {
  {
    std::lock_guard admission(engine.manual_state().admission());
    if (auto current = live(engine, work, token); !current) return current;
    if (auto saved = store::save_manual_progress(*engine.storage(), work); !saved) return saved;
  }
  // The job keeps its slot and its state: no dispatch pass has anything new to look at.
  engine.events().publish_step(events::EventKind::kAnalysis, work.job.owner_id);
  return {};
}

asio::awaitable<ManualResult<std::string>> run_analysis(std::shared_ptr<EngineState> shared,
                                                        ManualWork& work,
                                                        runtime::CancellationToken token) {
  Job job{shared,       work,         std::move(token), {shared->providers(), shared->natives()},
          std::nullopt, std::nullopt, std::nullopt};
  auto& engine = *shared;
  // The load, the set-up and the first checkpoint follow one another with nothing to wait for
  // in between: one trip to the blocking pool. A summary of the body alone has nothing to wait for
  // up to its summarizing stage either: its section is made and that stage saved on the same trip.
  struct Setup {
    records::ManualRevision revision;
    std::vector<ManualAttachment> attachments;
    std::vector<std::string> sections;
    bool summarizing = false;
  };
  const std::uint64_t version = job.signal_version();
  auto setting_up = job.blocking([&]() -> ManualResult<Setup> {
    auto loaded = store::manual_work(*engine.storage(), work.job.id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    work = std::move(*loaded);
    // Stored with the first checkpoint below, which finds the job still wanted first: a cancel
    // since the dispatch cancelled the token under the lock that look takes.
    work.job.state = AnalysisJobState::Running;
    work.job.waiting_reason.reset();
    work.job.error.reset();
    Setup setup;
    {
      // 1.
      std::lock_guard admission(engine.manual_state().admission());
      if (auto current = live(engine, work, job.token); !current) {
        return std::unexpected(current.error());
      }
      auto revision = store::manual_revision(*engine.storage(), work.revision_id);
      if (!revision) return std::unexpected(std::move(revision.error()));
      setup.revision = std::move(*revision);
      auto attachments = revision_attachments(engine, setup.revision);
      if (!attachments) return std::unexpected(std::move(attachments.error()));
      if (auto usable = validate_sources(engine, *attachments, work.visual); !usable) {
        return std::unexpected(usable.error());
      }
      setup.attachments = std::move(*attachments);
    }
    // 2. A summary of the body alone has nothing to read: with text to summarize, its first
    // stored stage is summarizing, not a reading stage that the same trip would replace with
    // another commit. Either is progress the next open settles alike.
    const bool body_alone = work.job.kind == AIKind::summary && setup.attachments.empty();
    if (body_alone) {
      // 3. to 6., up to the summary loop.
      const std::string body = translation::document_text(setup.revision.input.text);
      if (has_visible_text(body)) setup.sections.push_back(body_section(work, body));
    }
    setup.summarizing = body_alone && !setup.sections.empty();
    work.completed_pages = 0;
    work.stage = std::string(setup.summarizing ? kStageSummarizing : kStageReading);
    if (auto saved = checkpoint(engine, work, job.token); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    if (body_alone && !setup.summarizing) {
      return std::unexpected(failed(std::string(kNoReadableContentText)));
    }
    return setup;
  });
  auto setup = co_await std::move(setting_up);
  if (!setup) co_return std::unexpected(std::move(setup.error()));
  job.stored = work;
  job.live_at = version;
  auto& sections = setup->sections;
  if (!setup->summarizing) {
    // 3.
    const std::string body = translation::document_text(setup->revision.input.text);
    if (has_visible_text(body)) {
      std::string text = body;
      if (work.job.kind == AIKind::translation) {
        auto translated = co_await translate_text(job, setup->revision.input.text);
        if (!translated) co_return std::unexpected(std::move(translated.error()));
        text = std::move(*translated);
      }
      sections.push_back(body_section(work, text));
    }
    // 4.
    for (const auto& attachment : setup->attachments) {
      for (std::uint32_t number = 1; number <= attachment.pages; ++number) {
        if (auto current = co_await job.check(); !current) {
          co_return std::unexpected(current.error());
        }
        auto reading = page_text(job, attachment, number);
        auto text = co_await std::move(reading);
        if (!text) {
          if (cancelled(text.error()) || text.error().is<EngineError::NotFound>()) {
            co_return std::unexpected(std::move(text.error()));
          }
          co_return std::unexpected(failed(attachment.name + " \u00B7 " + std::to_string(number) +
                                           ": " + text.error().text()));
        }
        if (has_visible_text(*text)) {
          sections.push_back(source_part(attachment.name, true, number, *text));
        }
        work.completed_pages += 1;
        if (auto saved = co_await job.checkpoint(); !saved) {
          co_return std::unexpected(saved.error());
        }
      }
    }
    // 5.
    if (sections.empty()) co_return std::unexpected(failed(std::string(kNoReadableContentText)));
  }
  // 6.
  std::string output = joined(sections, "\n\n");
  if (work.job.kind == AIKind::summary) {
    if (!setup->summarizing) {
      work.stage = std::string(kStageSummarizing);
      if (auto saved = co_await job.checkpoint(); !saved) co_return std::unexpected(saved.error());
    }
    auto summarizing = summarize(job, std::move(output));
    auto summary = co_await std::move(summarizing);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    output = std::move(*summary);
  }
  job.slot.reset();
  co_return output;
}

ManualResult<void> publish(EngineState& engine, ManualWork& work, std::string_view output,
                           const runtime::CancellationToken& token) {
  // 7.
  std::lock_guard admission(engine.manual_state().admission());
  if (auto current = live(engine, work, token); !current) return current;
  return store::publish_manual(*engine.storage(), work, output);
}

}  // namespace worker

asio::awaitable<jobs::JobResult> manual_work_job(std::shared_ptr<EngineState> engine,
                                                 jobs::request::ManualWork request,
                                                 jobs::JobContext context) {
  context.handle.registry()->set_job_state(context.handle, jobs::JobPhase::kRunning);
  const runtime::CancellationToken token = request.cancellation.token;
  const std::string job_id = request.ai_job_id;
  engine->progress()->mark_slot(job_id);
  // Loaded by the run; as the request names it until then.
  ManualWork work;
  work.job.id = job_id;
  work.job.owner_id = request.manual_input_id;
  auto running = worker::run_analysis(engine, work, token);
  auto output = co_await std::move(running);
  // The result is stored and the job settled in one trip to the blocking pool. The answer was
  // paid for, and asking again costs the user another request: a disk found full gives up the
  // library's reserve for it, and where none is left the answer waits here and is stored as soon
  // as the disk has room, until the run is stopped. A publish fails whole, so it can be tried
  // again as it is.
  Done result;
  asio::steady_timer room_wait(co_await asio::this_coro::executor);
  for (bool waits = true; waits;) {
    auto settling = jobs::run_blocking(*engine, [&] {
      result = output ? storage::with_room(
                            engine->storage()->space_reserve(),
                            [&] { return worker::publish(*engine, work, *output, token); })
                      : Done(std::unexpected(std::move(output.error())));
      waits = output && !result && engine::is_disk_full(result.error()) && !token.is_cancelled();
      if (!waits) settle(*engine, work, result);
    });
    (void)co_await std::move(settling);
    if (waits) {
      room_wait.expires_after(kManualAnswerRoomPoll);
      std::error_code ignored;
      co_await room_wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  engine->manual_state().remove_work(job_id);
  request.cancellation.settled.send(true);
  // The job's record leaves the registry as this run returns, and that touches the owner: the
  // event alone, so that the job's end wakes the dispatch pumps once.
  engine->events().publish_step(events::EventKind::kAnalysis, request.manual_input_id);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return jobs::JobOutput{};
}

}  // namespace pellix::manual
