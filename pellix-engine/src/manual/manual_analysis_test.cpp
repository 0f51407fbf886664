// Manual analyses through the engine: admission and its refusals, the AI worker starting the
// stored jobs, the manual worker reading the revision's body and pages and storing the result,
// cancels, retries, deletion mid-run and the settling at open. A real library and runtime;
// scripted fakes for the model provider and the UI layer's document provider.

#include "manual/manual_analysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ai/ai_test_support.h"
#include "capture/capture_service.h"
#include "core/translation/output.h"
#include "manual/fake_document_provider_test_support.h"
#include "manual/manual_state.h"
#include "manual/manual_worker.h"
#include "storage/full_disk_test_support.h"
#include "storage/manual_store.h"

namespace pellix::manual {
namespace {

using ai::testing::eventually;
using ai::testing::kFakeSelection;
using records::AnalysisJobState;
using records::ArtifactContract;
using records::ManualFileKind;
using records::MediaRetentionState;

std::string error_of(const auto& result) {
  return result ? std::string("<success>") : result.error().text();
}

// A translation echoes its input marked; a summary names its input's size.
inference::GenerationResult answer(const inference::GenerationRequest& request) {
  if (request.system_text.find("ummar") != std::string::npos) {
    return inference::GenerationOutput{"- summary of " + std::to_string(request.user_text.size()) +
                                           " characters",
                                       records::GenerationUsage{20, 7}, "fake-runtime-1"};
  }
  return inference::GenerationOutput{"EN: " + request.user_text, records::GenerationUsage{10, 5},
                                     "fake-runtime-1"};
}

records::TextDocument document_of(std::string text) {
  return records::TextDocument{"", {records::TextBlock{"line-0", std::move(text), {}, 1.0,
                                                       std::nullopt, std::nullopt}}};
}

class ManualAnalysisTest : public ai::testing::AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    provider_->otherwise(answer);
    documents_->set_page_answer([this](const records::ManualPageRequest& request) {
      // The import's own reading of the pages without text finds nothing here, so that these
      // tests follow the analysis reading them.
      if (importing_) return FakeDocument::PageAnswer(std::nullopt);
      if (request.output_path) {
        const auto png = capture::testing::png_bytes();
        std::ofstream(*request.output_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      }
      // As the platform's reader: a page's text only when recognition is asked for.
      if (!request.recognize) return FakeDocument::PageAnswer(std::nullopt);
      return FakeDocument::PageAnswer(document_of("recognized page " + std::to_string(request.page)));
    });
    install();
  }
  using FakeDocument = testing::FakeDocumentProvider;
  void install() {
    ASSERT_TRUE(engine_->install_manual_document_provider(documents_));
  }

  // A new input with a body and, when `pages` is given, one PDF whose pages hold these texts
  // ("" for a page without stored text).
  std::string input_with(const std::string& body, const std::vector<std::string>& pages = {}) {
    auto input = engine_->create_manual_input();
    EXPECT_TRUE(input) << error_of(input);
    if (!input) return {};
    if (!pages.empty()) {
      documents_->set_pages(pages);
      const auto path = (dir_.path() / ("file-" + input->id + ".pdf")).string();
      std::ofstream(path, std::ios::binary) << "%PDF-1.7 fake";
      importing_ = true;
      auto attachment = engine_->import_manual_file(input->id, "notes.pdf", ManualFileKind::pdf, path);
      importing_ = false;
      EXPECT_TRUE(attachment) << error_of(attachment);
    }
    auto current = store::manual_input(library(), input->id);
    EXPECT_TRUE(current);
    records::ManualInputUpdate update;
    update.revision = current->revision;
    update.title = "Kickoff";
    if (!body.empty()) update.blocks.push_back(records::TextBlock{"b1", body, {}, 1.0, std::nullopt, std::nullopt});
    update.attachments = current->attachments;
    auto updated = engine_->update_manual_input(input->id, update);
    EXPECT_TRUE(updated) << error_of(updated);
    return input->id;
  }

  records::AnalysisRequest request_for(const std::string& input,
                                       std::vector<ArtifactContract> outputs) {
    records::AnalysisRequest request;
    request.owner_id = input;
    request.source = ArtifactContract::input_bundle;
    request.language = records::RecognitionLanguage::English;
    request.template_id = "general";
    for (auto contract : outputs) request.outputs.push_back({contract, kFakeSelection});
    return request;
  }

  ManualResult<records::ExecutionPlan> admit(const records::AnalysisRequest& request) {
    return admit_analysis(state(), request);
  }

  std::optional<records::ManualWork> work(const std::string& job_id) {
    auto found = store::manual_work(library(), job_id);
    if (!found) return std::nullopt;
    return *found;
  }
  bool reaches(const std::string& job_id, AnalysisJobState wanted) {
    return eventually([&] {
      auto found = work(job_id);
      return found && found->job.state == wanted;
    });
  }
  std::size_t stored_jobs() {
    auto jobs = store::active_jobs(library());
    return jobs ? jobs->size() : 0;
  }

  std::shared_ptr<FakeDocument> documents_ = std::make_shared<FakeDocument>();
  std::atomic<bool> importing_{false};
};

TEST_F(ManualAnalysisTest, RefusedRequestsStoreNothing) {
  const auto input = input_with("Hello there");
  const auto empty = input_with("");
  struct Case {
    const char* name;
    std::function<void(records::AnalysisRequest&)> change;
    std::string code;
  };
  const Case kCases[] = {
      {"cumulative scope", [](auto& r) { r.scope = records::SummaryScope::cumulative; },
       "invalid_manual_analysis"},
      {"live", [](auto& r) { r.live = true; }, "invalid_manual_analysis"},
      {"no output", [](auto& r) { r.outputs.clear(); }, "invalid_manual_analysis"},
      {"three outputs", [](auto& r) { r.outputs.resize(3, r.outputs.front()); },
       "invalid_manual_analysis"},
      {"duplicate", [](auto& r) { r.outputs.push_back(r.outputs.front()); },
       "duplicate_manual_output"},
      {"recognition output", [](auto& r) { r.outputs.front().contract = ArtifactContract::ocr_document; },
       "invalid_manual_output"},
      {"empty input", [&](auto& r) { r.owner_id = empty; }, "empty_manual_input"},
  };
  for (const auto& c : kCases) {
    auto request = request_for(input, {ArtifactContract::summary});
    c.change(request);
    auto admitted = admit(request);
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_NE(admitted.error().text().find(c.code), std::string::npos)
        << c.name << ": " << admitted.error().text();
  }
  auto missing = admit(request_for("no-such-input", {ArtifactContract::summary}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<engine::EngineError::NotFound>());
  EXPECT_EQ(stored_jobs(), 0u);
}

TEST_F(ManualAnalysisTest, TranslationAndSummaryOfABodyAndAPdfAreStored) {
  struct Case {
    bool images;  // the model reads page images: every PDF page goes to it as a picture
    const char* flow;
  };
  const Case kCases[] = {{false, "text"}, {true, "visual"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flow);
    provider_->set_accepts_images(c.images);
    const auto input = input_with("Hello there", {"page one text", ""});
    const auto before = documents_->page_requests().size();
    auto admitted = admit(request_for(input, {ArtifactContract::plain_translation,
                                              ArtifactContract::summary}));
    ASSERT_TRUE(admitted) << error_of(admitted);
    ASSERT_EQ(admitted->jobs.size(), 2u);
    ASSERT_EQ(admitted->outputs.size(), 2u);
    EXPECT_EQ(admitted->outputs[0].flow, std::string("manual.translation.") + c.flow + ".v1");
    EXPECT_EQ(admitted->outputs[1].flow, std::string("manual.summary.") + c.flow + ".v1");
    for (const auto& job : admitted->jobs) {
      ASSERT_TRUE(reaches(job.id, AnalysisJobState::Succeeded)) << work(job.id)->job.error.value_or("");
    }
    auto snapshot = engine_->manual_snapshot(input);
    ASSERT_TRUE(snapshot) << error_of(snapshot);
    ASSERT_EQ(snapshot->results.size(), 2u);
    for (const auto& result : snapshot->results) {
      if (result.kind == records::AIKind::translation) {
        EXPECT_NE(result.text.find("## Input\n\nEN: "), std::string::npos) << result.text;
        EXPECT_NE(result.text.find("## notes.pdf \u00B7 1\n\n"), std::string::npos) << result.text;
        EXPECT_NE(result.text.find("## notes.pdf \u00B7 2\n\n"), std::string::npos) << result.text;
      } else {
        EXPECT_EQ(result.text.rfind("- summary of ", 0), 0u) << result.text;
      }
    }
    for (const auto& job : snapshot->jobs) {
      EXPECT_EQ(job.completed_pages, 2u);
      EXPECT_EQ(job.total_pages, 2u);
      EXPECT_EQ(job.stage, job.job.kind == records::AIKind::summary ? "summarizing" : "reading");
    }
    // A page stored by the import is not asked for again in a text job; a visual job reads every
    // page as a picture, recognizing only the one without text.
    auto requests = documents_->page_requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(requests.empty());
    bool recognized = false;
    for (const auto& request : requests) {
      EXPECT_EQ(request.output_path.has_value(), c.images);
      if (!c.images) {
        EXPECT_EQ(request.page, 2u);
      }
      if (request.page == 1) {
        EXPECT_FALSE(request.recognize);
      }
      recognized = recognized || (request.page == 2 && request.recognize);
    }
    EXPECT_TRUE(recognized);
    EXPECT_EQ(snapshot->pages.size(), 2u);
    EXPECT_EQ(snapshot->revisions.size(), 1u);
    // No page image is left behind.
    auto directory = store::manual_directory(library(), input);
    ASSERT_TRUE(directory);
    for (const auto& entry : std::filesystem::directory_iterator(*directory)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("model-input-")) << entry.path();
    }
  }
}

TEST_F(ManualAnalysisTest, APageWithoutAnAnswerFailsTheJobNamingThePage) {
  const auto input = input_with("", {""});
  documents_->set_page_answer(
      [](const records::ManualPageRequest&) { return FakeDocument::PageAnswer(std::nullopt); });
  auto admitted = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  const auto id = admitted->jobs[0].id;
  ASSERT_TRUE(reaches(id, AnalysisJobState::Failed));
  EXPECT_EQ(work(id)->job.error,
            "AI failed: notes.pdf \u00B7 1: AI failed: manual_text_extraction_failed");
}

TEST_F(ManualAnalysisTest, CancellingAQueuedJobIsImmediateAndARunningOneGoesThroughCancelling) {
  provider_->hold_generations(true);
  const auto input = input_with("Hello there");
  auto first = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(first) << error_of(first);
  const auto running = first->jobs[0].id;
  ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
  // A second summary of the same input waits for the first.
  auto second = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(second) << error_of(second);
  const auto queued = second->jobs[0].id;
  EXPECT_EQ(work(queued)->job.state, AnalysisJobState::Queued);

  ASSERT_TRUE(engine_->request_cancel_ai_job(queued));
  EXPECT_EQ(work(queued)->job.state, AnalysisJobState::Cancelled);
  ASSERT_TRUE(engine_->request_cancel_ai_job(running));
  const auto state = work(running)->job.state;
  EXPECT_TRUE(state == AnalysisJobState::Cancelling || state == AnalysisJobState::Cancelled);
  ASSERT_TRUE(reaches(running, AnalysisJobState::Cancelled));
  // A retry puts it back in the queue, and it runs to its end.
  provider_->hold_generations(false);
  provider_->release_all();
  auto retried = engine_->retry_ai_job(running);
  ASSERT_TRUE(retried) << error_of(retried);
  EXPECT_EQ(retried->state, AnalysisJobState::Queued);
  ASSERT_TRUE(reaches(running, AnalysisJobState::Succeeded));
}

// A touch of an owner on the work signal runs every dispatch pump and the capture task's look at
// that owner once more. A job's way from the queue to its provider call (its start, its set-up
// commit) changes nothing another job waits for, so it touches nothing: a long queue would
// otherwise pay a pass of every pump per job.
TEST_F(ManualAnalysisTest, AJobsWayFromTheQueueToItsProviderTouchesNoOwner) {
  provider_->hold_generations(true);
  const auto input = input_with("Hello there");
  const auto signal = state().jobs()->work_signal();
  const std::uint64_t before = signal.touches();
  const std::uint64_t news_before = signal.news();
  auto admitted = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
  EXPECT_EQ(work(admitted->jobs[0].id)->job.state, AnalysisJobState::Running);
  // The admission's own touch alone.
  const std::uint64_t admitted_touches = before + 1;
  EXPECT_EQ(signal.touches(), admitted_touches);
  // And no other news: each would cost every dispatch pump a pass that finds nothing to start.
  EXPECT_EQ(signal.news(), news_before + 1);
  // Its end frees its place for the owner's next job: that is a touch.
  provider_->release_all();
  ASSERT_TRUE(reaches(admitted->jobs[0].id, AnalysisJobState::Succeeded));
  EXPECT_TRUE(eventually([&] { return signal.touches() > admitted_touches; }));
}

// Every wake-up with news costs a pass of every dispatch pump. A job's end frees its place
// once: its result, its settlement, its scheduler slot and its registry record going are one
// piece of news, not one each.
TEST_F(ManualAnalysisTest, AJobsEndBringsTheWorkSignalOnePieceOfNews) {
  provider_->hold_generations(true);
  const auto input = input_with("Hello there");
  auto admitted = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
  const auto signal = state().jobs()->work_signal();
  const std::uint64_t before = signal.news();
  provider_->release_all();
  ASSERT_TRUE(reaches(admitted->jobs[0].id, AnalysisJobState::Succeeded));
  ASSERT_TRUE(eventually([&] {
    return signal.news() > before && !state().jobs()->has_job(input, jobs::JobKind::kSummary);
  }));
  // What the end wakes follows within the same turn of the runtime; a little longer shows any
  // second piece of news.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(signal.news(), before + 1);
}

TEST_F(ManualAnalysisTest, DeletingTheInputMidRunEndsItsJobAndRetiresItsProgress) {
  provider_->hold_generations(true);
  const auto input = input_with("Hello there");
  auto admitted = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
  ASSERT_TRUE(engine_->delete_manual_input(input));
  EXPECT_FALSE(state().manual_state().has_work());
  EXPECT_TRUE(state().progress()->snapshot(input).previews.empty());
  EXPECT_FALSE(state().progress()->job_state(admitted->jobs[0].id));
  EXPECT_FALSE(work(admitted->jobs[0].id));
}

TEST_F(ManualAnalysisTest, ASecondDeleteDuringTheFirstReturnsOnlyOnceTheRunningJobHasEnded) {
  // A cancel does not end the held generation: the job runs on until the test releases it.
  provider_->hold_generations(true, false);
  const auto input = input_with("Hello there");
  auto admitted = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
  auto first = std::async(std::launch::async, [&] { return engine_->delete_manual_input(input); });
  ASSERT_TRUE(eventually([&] { return store::manual_deleted(library(), input).value_or(false); }));
  auto second = std::async(std::launch::async, [&] { return engine_->delete_manual_input(input); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(state().manual_state().has_work());
  provider_->release_all();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(state().manual_state().has_work());
  EXPECT_TRUE(engine_->delete_manual_input(input));
}

TEST_F(ManualAnalysisTest, AShutdownWhileADeleteWaitsEndsItAndTheNextOpenPurgesTheInput) {
  engine_->shutdown();
  engine_.reset();
  open(std::chrono::milliseconds(300));
  install();
  provider_->hold_generations(true, false);
  const auto input = input_with("Hello there", {"page one text"});
  auto admitted = admit(request_for(input, {ArtifactContract::plain_translation}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  const auto job = admitted->jobs[0].id;
  ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
  auto deleting =
      std::async(std::launch::async, [&] { return engine_->delete_manual_input(input); });
  ASSERT_TRUE(eventually([&] { return store::manual_deleted(library(), input).value_or(false); }));
  engine_->shutdown();
  // The delete ends with the engine, whose shutdown gives the stuck job its grace and drops it.
  auto deleted = deleting.get();
  EXPECT_TRUE(deleted || deleted.error() == engine::EngineError(engine::EngineError::Closed{}))
      << error_of(deleted);
  EXPECT_FALSE(work(job) && (work(job)->job.state == AnalysisJobState::Running ||
                             work(job)->job.state == AnalysisJobState::Queued));
  provider_->release_all();
  provider_->hold_generations(false);
  engine_.reset();
  open();
  install();
  EXPECT_TRUE(engine_->delete_manual_input(input));
  ASSERT_TRUE(eventually([&] { return store::deleted_input_ids(library())->empty(); }));
  EXPECT_FALSE(work(job));
  EXPECT_FALSE(std::filesystem::exists(*store::manual_directory(library(), input)));
  EXPECT_TRUE(engine_->delete_manual_input(input));
}

TEST_F(ManualAnalysisTest, CallsRacingTheShutdownAnswerClosedOrFinishAndLeaveNothingUnsettled) {
  provider_->hold_generations(true);
  const auto input = input_with("Hello there", {"page one text"});
  auto first = engine_->submit_analysis(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(first) << error_of(first);
  ASSERT_FALSE(first->jobs.empty());
  const auto job = first->jobs[0].id;
  const auto plan_id = first->id;
  const auto pdf = (dir_.path() / "more.pdf").string();
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.7 fake";
  const std::function<bool()> kCalls[] = {
      [&] { return engine_->submit_analysis(request_for(input, {ArtifactContract::plain_translation})).has_value(); },
      [&] { return engine_->retry_ai_job(job).has_value(); },
      [&] { return engine_->request_cancel_ai_job(job).has_value(); },
      [&] { return engine_->cancel_plan_output(plan_id, ArtifactContract::summary).has_value(); },
      [&] { return engine_->retry_plan_output(plan_id, ArtifactContract::summary).has_value(); },
      [&] { return engine_->import_manual_file(input, "more.pdf", ManualFileKind::pdf, pdf).has_value(); },
      [&] { return engine_->create_manual_input().has_value(); },
      [&] { return engine_->manual_snapshot(input).has_value(); },
      [&] { return engine_->save_translation_style(std::nullopt, "Plain", "Keep it plain.").has_value(); },
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (const auto& call : kCalls) {
    callers.emplace_back([&] {
      while (!stop.load()) (void)call();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine_->shutdown();
  stop = true;
  for (auto& caller : callers) caller.join();
  for (const auto& call : kCalls) EXPECT_FALSE(call());
  provider_->hold_generations(false);
  provider_->release_all();
  engine_.reset();
  auto conn = database::Connection::open(
      (dir_.path() / "library" / std::string(storage::kDatabaseFileName)).string(),
      SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn) << conn.error().message;
  auto left = conn->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM analysis_jobs WHERE json_extract(body,'$.job.state') IN "
      "('Running','Cancelling') OR json_extract(body,'$.state') IN ('Running','Cancelling')", {});
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(*left, 0) << conn->query_value<std::string>(
                             "SELECT group_concat(id || ': ' || substr(body, 1, 300), char(10)) "
                             "FROM analysis_jobs", {}).value_or("");
  open();
  install();
  EXPECT_TRUE(engine_->manual_snapshot(input));
}

TEST_F(ManualAnalysisTest, OpeningAfterACrashSettlesJobsAndImportsAndRemovesModelImages) {
  const auto input = input_with("Hello there", {"page one text"});
  provider_->hold_generations(true);
  auto admitted = admit(request_for(input, {ArtifactContract::plain_translation,
                                            ArtifactContract::summary}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  ASSERT_TRUE(eventually([&] { return provider_->held() >= 1; }));
  // As a kill leaves them: one job Running, one Cancelling, an import cut off before its pages
  // and a page image of a visual job.
  auto running = *work(admitted->jobs[0].id);
  running.job.state = AnalysisJobState::Running;
  auto cancelling = *work(admitted->jobs[1].id);
  cancelling.job.state = AnalysisJobState::Cancelling;
  records::ManualAttachment cut{"cut-import", input, "cut.pdf", ManualFileKind::pdf, 0, "", 0,
                                records::SaveBehavior::ask, MediaRetentionState::temporary,
                                std::nullopt};
  // An import that failed before the kill keeps its reason.
  records::ManualAttachment failed{"failed-import", input, "damaged.pdf", ManualFileKind::pdf, 0,
                                   "", 0, records::SaveBehavior::ask,
                                   MediaRetentionState::temporary,
                                   std::string("The file's page tree is damaged.")};
  auto directory = store::manual_directory(library(), input);
  ASSERT_TRUE(directory);
  const auto image = *directory / "model-input-x.png";
  engine_->shutdown();
  engine_.reset();
  {
    auto opened = storage::open(dir_.path() / "library", engine::testing::config_for(dir_.path() / "library").environment);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(store::save_manual_work(**opened, running));
    ASSERT_TRUE(store::save_manual_work(**opened, cancelling));
    ASSERT_TRUE(store::save_manual_attachment(**opened, cut));
    ASSERT_TRUE(store::save_manual_attachment(**opened, failed));
    storage::close(**opened);
  }
  std::ofstream(image) << "png";
  provider_->hold_generations(false);
  open();
  install();

  auto interrupted = work(running.job.id);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->job.state, AnalysisJobState::Interrupted);
  EXPECT_EQ(interrupted->job.error, "manual_request_interrupted");
  EXPECT_EQ(interrupted->stage, "interrupted");
  EXPECT_EQ(work(cancelling.job.id)->job.state, AnalysisJobState::Cancelled);
  EXPECT_EQ(work(cancelling.job.id)->stage, "cancelled");
  auto import = store::manual_attachment(library(), "cut-import");
  ASSERT_TRUE(import);
  // Neither asks whether its original is kept: there is no whole original to keep.
  EXPECT_EQ(import->media_retention, MediaRetentionState::temporary);
  EXPECT_EQ(import->error, "manual_import_interrupted");
  auto failed_import = store::manual_attachment(library(), "failed-import");
  ASSERT_TRUE(failed_import);
  EXPECT_EQ(failed_import->media_retention, MediaRetentionState::temporary);
  EXPECT_EQ(failed_import->error, "The file's page tree is damaged.");
  EXPECT_FALSE(std::filesystem::exists(image));

  // Interrupted jobs wait for the user; a retry runs one again.
  auto retried = engine_->retry_ai_job(running.job.id);
  ASSERT_TRUE(retried) << error_of(retried);
  EXPECT_EQ(retried->state, AnalysisJobState::Queued);
  ASSERT_TRUE(reaches(running.job.id, AnalysisJobState::Succeeded));
}

// Every live input's imports settle at open whether it has none, one or several, each as its
// own state says; a damaged attachment of a deleted input is never read, so it cannot keep the
// library from opening.
TEST_F(ManualAnalysisTest, OpeningSettlesTheImportsOfInputsWithNoneOneOrManyAttachments) {
  const auto none = input_with("zero");
  const auto one = input_with("one");
  const auto many = input_with("many");
  const auto gone = input_with("gone");
  ASSERT_TRUE(engine_->delete_manual_input(gone));
  using Retention = MediaRetentionState;
  struct Case {
    std::string id;
    std::string owner;
    std::uint32_t pages;
    Retention stored;
    std::optional<std::string> error;
    Retention settled;
    std::optional<std::string> settled_error;
  };
  const std::vector<Case> cases = {
      {"one-done", one, 3, Retention::temporary, std::nullopt, Retention::awaiting_decision,
       std::nullopt},
      {"many-cut", many, 0, Retention::temporary, std::nullopt, Retention::temporary,
       "manual_import_interrupted"},
      {"many-saved", many, 0, Retention::saved, std::nullopt, Retention::saved, std::nullopt},
      {"many-failed", many, 0, Retention::temporary, "unreadable", Retention::temporary,
       "unreadable"},
      {"one-failed-late", one, 2, Retention::temporary, "invalid_manual_text", Retention::temporary,
       "invalid_manual_text"},
      {"many-done", many, 2, Retention::temporary, std::nullopt, Retention::awaiting_decision,
       std::nullopt},
  };
  auto directory = store::manual_directory(library(), none);
  ASSERT_TRUE(directory);
  std::filesystem::create_directories(*directory);
  const auto image = *directory / "model-input-y.png";
  engine_->shutdown();
  engine_.reset();
  {
    auto opened = storage::open(dir_.path() / "library",
                                engine::testing::config_for(dir_.path() / "library").environment);
    ASSERT_TRUE(opened) << opened.error().text();
    for (const auto& c : cases) {
      records::ManualAttachment attachment{c.id, c.owner, c.id + ".pdf", ManualFileKind::pdf,
                                           0, "", c.pages, records::SaveBehavior::ask, c.stored,
                                           c.error};
      ASSERT_TRUE(store::save_manual_attachment(**opened, attachment)) << c.id;
    }
    ASSERT_TRUE((*opened)->with_connection([&](database::Connection& conn) {
      return storage::store_execute(
          conn, "INSERT INTO manual_attachments(id,owner_id,body) VALUES('torn',?1,'{not json')",
          {gone});
    }));
    storage::close(**opened);
  }
  std::ofstream(image) << "png";
  open();
  install();

  for (const auto& c : cases) {
    auto settled = store::manual_attachment(library(), c.id);
    ASSERT_TRUE(settled) << c.id << ": " << settled.error().text();
    EXPECT_EQ(settled->media_retention, c.settled) << c.id;
    EXPECT_EQ(settled->error, c.settled_error) << c.id;
  }
  EXPECT_FALSE(std::filesystem::exists(image));
}

// The open finds the inputs' folders by listing the folder that holds them: a model image left in
// any input's folder goes, whichever input it is, and the input's own files stay. Where that
// folder cannot be listed (here it is reached through a link, which the listing does not follow),
// each input's folder is still looked into.
TEST_F(ManualAnalysisTest, OpeningRemovesModelImagesFromEveryInputFolderListedOrNot) {
  // Every other input has a folder, holding a model image and a file of its own.
  std::vector<std::filesystem::path> directories;
  for (int i = 0; i < 6; ++i) {
    const auto input = input_with("input " + std::to_string(i));
    auto directory = store::manual_directory(library(), input);
    ASSERT_TRUE(directory);
    if (i % 2 == 0) directories.push_back(*directory);
  }
  const auto folder = dir_.path() / "library" / store::kManualFolderName;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "listed");
    engine_->shutdown();
    engine_.reset();
    if (linked && !std::filesystem::is_symlink(folder)) {
      const auto moved = dir_.path() / "manual-elsewhere";
      std::filesystem::rename(folder, moved);
      std::filesystem::create_directory_symlink(moved, folder);
    }
    std::vector<std::filesystem::path> images, kept;
    for (const auto& directory : directories) {
      std::filesystem::create_directories(directory);
      images.push_back(directory / "model-input-left.png");
      kept.push_back(directory / "kept.pdf");
      std::ofstream(images.back()) << "png";
      std::ofstream(kept.back()) << "pdf";
    }
    open();
    install();
    for (const auto& image : images) EXPECT_FALSE(std::filesystem::exists(image)) << image;
    for (const auto& file : kept) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
}

}  // namespace
}  // namespace pellix::manual

namespace pellix::manual {
namespace {

TEST_F(ManualAnalysisTest, TheQueueLimitAndThePageLimitRefuseBeforeAnythingIsStored) {
  provider_->hold_generations(true);
  const auto input = input_with("Hello there");
  auto first = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(first) << error_of(first);
  ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
  // The running job occupies nothing; each queued one does, up to 20.
  for (int i = 0; i < 20; ++i) {
    auto queued = admit(request_for(input, {ArtifactContract::summary}));
    ASSERT_TRUE(queued) << i << ": " << error_of(queued);
  }
  const auto stored = stored_jobs();
  auto refused = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AI queue is full (20 requests)");
  EXPECT_EQ(stored_jobs(), stored);

  // 500 pages in all attachments are planned; one more is refused.
  const auto big = input_with("", std::vector<std::string>(500, "text"));
  auto planned = plan_analysis(state(), request_for(big, {ArtifactContract::summary}));
  ASSERT_TRUE(planned) << error_of(planned);
  EXPECT_EQ(planned->jobs[0].total_pages, 500u);
  documents_->set_pages({"one more"});
  const auto path = (dir_.path() / "extra.pdf").string();
  std::ofstream(path) << "%PDF";
  ASSERT_TRUE(engine_->import_manual_file(big, "extra.pdf", ManualFileKind::pdf, path));
  auto current = store::manual_input(library(), big);
  ASSERT_TRUE(current);
  records::ManualInputUpdate update;
  update.revision = current->revision;
  update.attachments = current->attachments;
  ASSERT_TRUE(engine_->update_manual_input(big, update));
  auto over = plan_analysis(state(), request_for(big, {ArtifactContract::summary}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "manual_bundle_page_limit");
}

TEST_F(ManualAnalysisTest, APageImageAnswerMustHoldTextAndFitTheOutputLimit) {
  provider_->set_accepts_images(true);
  struct Case {
    const char* name;
    std::string answer;
    bool succeeds;
  };
  const Case kCases[] = {
      {"whitespace", " \n\t ", false},
      {"128001 bytes", std::string(128'001, 'x'), false},
      {"128000 bytes", std::string(128'000, 'x'), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    provider_->otherwise([&](const inference::GenerationRequest& request) {
      if (request.system_text.starts_with("Read this page")) {
        return inference::GenerationResult(inference::GenerationOutput{c.answer, std::nullopt, std::nullopt});
      }
      return answer(request);
    });
    const auto input = input_with("", {"text"});
    auto admitted = admit(request_for(input, {ArtifactContract::summary}));
    ASSERT_TRUE(admitted) << error_of(admitted);
    const auto id = admitted->jobs[0].id;
    ASSERT_TRUE(reaches(id, c.succeeds ? AnalysisJobState::Succeeded : AnalysisJobState::Failed));
    if (!c.succeeds) {
      EXPECT_EQ(work(id)->job.error, "AI failed: notes.pdf \u00B7 1: AI failed: invalid_generation_output");
    }
  }
}

// A body whose translation could not fit a result fails as a translation that outgrew it, and
// before any model is asked when it holds more visible characters than any translation of them
// could fit; at that most, the parts are still asked for. Characters are counted, not bytes, and
// white space is left out.
TEST_F(ManualAnalysisTest, ABodyTooLongForItsTranslationToFitAsksNoModel) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  provider_->otherwise([calls](const inference::GenerationRequest& request) {
    ++*calls;
    return answer(request);
  });
  const auto body_of = [](std::uint64_t visible) {
    std::string body;
    for (std::uint64_t i = 0; i < visible; ++i) body += i % 40 == 39 ? "\u3042\n" : "\u3042 ";
    return body;
  };
  struct Case {
    std::uint64_t visible;
    bool asked;
  };
  const Case kCases[] = {{translation::output::kMostSourceCharacters, true},
                         {translation::output::kMostSourceCharacters + 1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.visible);
    calls->store(0);
    const auto input = input_with(body_of(c.visible));
    auto admitted = admit(request_for(input, {ArtifactContract::plain_translation}));
    ASSERT_TRUE(admitted) << error_of(admitted);
    const auto id = admitted->jobs[0].id;
    ASSERT_TRUE(reaches(id, AnalysisJobState::Failed));
    EXPECT_EQ(work(id)->job.error, "AI failed: translation_output_too_large");
    EXPECT_EQ(calls->load() > 0, c.asked) << calls->load();
  }
}

TEST_F(ManualAnalysisTest, ASummaryOfTheBodyAloneIsMadeFromItsLabelledSection) {
  struct Case {
    records::RecognitionLanguage language;
    const char* source;  // what the model is given
  };
  const Case kCases[] = {
      {records::RecognitionLanguage::English, "## Input\n\nHello there"},
      {records::RecognitionLanguage::Japanese, "## 入力\n\nHello there"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    struct Sources {
      std::mutex mutex;
      std::vector<std::string> texts;  // guarded by mutex
    };
    auto sources = std::make_shared<Sources>();
    provider_->otherwise([sources](const inference::GenerationRequest& request) {
      std::lock_guard lock(sources->mutex);
      sources->texts.push_back(request.user_text);
      return answer(request);
    });
    auto request = request_for(input_with("Hello there"), {ArtifactContract::summary});
    request.language = c.language;
    auto admitted = admit(request);
    ASSERT_TRUE(admitted) << error_of(admitted);
    const auto id = admitted->jobs[0].id;
    ASSERT_TRUE(reaches(id, AnalysisJobState::Succeeded)) << work(id)->job.error.value_or("");
    EXPECT_EQ(work(id)->stage, "summarizing");
    EXPECT_EQ(work(id)->completed_pages, 0u);
    std::lock_guard lock(sources->mutex);
    ASSERT_EQ(sources->texts.size(), 1u);
    EXPECT_NE(sources->texts.front().find(c.source), std::string::npos) << sources->texts.front();
  }
}

TEST_F(ManualAnalysisTest, AJapaneseRequestLabelsTheBodyAndARetriedTranslationKeepsItsInputPlan) {
  provider_->otherwise([calls = std::make_shared<std::atomic<int>>(0)](
                           const inference::GenerationRequest& request) {
    // The first translation fails after its input plan was saved.
    if ((*calls)++ == 0) return inference::GenerationResult(std::unexpected(core::AnalysisError::failed("boom")));
    return answer(request);
  });
  const auto input = input_with("Hello there");
  auto request = request_for(input, {ArtifactContract::plain_translation});
  request.language = records::RecognitionLanguage::Japanese;
  auto admitted = admit(request);
  ASSERT_TRUE(admitted) << error_of(admitted);
  const auto id = admitted->jobs[0].id;
  ASSERT_TRUE(reaches(id, AnalysisJobState::Failed));
  const auto saved = work(id)->translation_inputs;
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(engine_->retry_ai_job(id));
  ASSERT_TRUE(reaches(id, AnalysisJobState::Succeeded)) << work(id)->job.error.value_or("");
  EXPECT_EQ(work(id)->translation_inputs, saved);
  auto snapshot = engine_->manual_snapshot(input);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->results.size(), 1u);
  EXPECT_EQ(snapshot->results[0].text.rfind("## 入力\n\n", 0), 0u) << snapshot->results[0].text;
}

}  // namespace
}  // namespace pellix::manual

namespace pellix::manual {
namespace {

TEST_F(ManualAnalysisTest, AQueuedJobWaitsWithCapturePriorityWhileACaptureRuns) {
  // A screen capture counts as running while its job is in the capture tables.
  auto handle = state().jobs()->register_job("capture-item", jobs::JobKind::kScreenCapture, {});
  ASSERT_TRUE(handle) << handle.error().text();
  state().capture().with_tables([&](capture::CaptureService::Tables& tables) {
    tables.running_captures.emplace("capture-item", *handle);
  });
  const auto input = input_with("Hello there");
  auto admitted = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  const auto id = admitted->jobs[0].id;
  ASSERT_TRUE(eventually([&] { return work(id)->job.waiting_reason == "capture_priority"; }));
  EXPECT_EQ(work(id)->job.state, AnalysisJobState::Queued);
  EXPECT_EQ(provider_->generations(), 0u);
  EXPECT_FALSE(state().scheduler()->is_running(id));

  // The first pass after the capture ends clears the reason and runs the job.
  state().capture().with_tables(
      [&](capture::CaptureService::Tables& tables) { tables.running_captures.clear(); });
  handle = std::unexpected(engine::EngineError::Closed{});
  changed(state(), input);
  ASSERT_TRUE(reaches(id, AnalysisJobState::Succeeded));
  EXPECT_FALSE(work(id)->job.waiting_reason);
}

TEST_F(ManualAnalysisTest, TheEndOfACaptureJobAloneStartsTheWorkThatYieldedToIt) {
  auto handle = state().jobs()->register_job("capture-item", jobs::JobKind::kScreenCapture, {});
  ASSERT_TRUE(handle) << handle.error().text();
  state().capture().with_tables([&](capture::CaptureService::Tables& tables) {
    tables.running_captures.emplace("capture-item", *handle);
  });
  const auto input = input_with("Hello there");
  auto admitted = admit(request_for(input, {ArtifactContract::summary}));
  ASSERT_TRUE(admitted) << error_of(admitted);
  const auto id = admitted->jobs[0].id;
  ASSERT_TRUE(eventually([&] { return work(id)->job.waiting_reason == "capture_priority"; }));
  // Other jobs come and go meanwhile, bringing nothing new to the waiting work.
  for (int i = 0; i < 3; ++i) {
    auto other = state().jobs()->register_job("other-item", jobs::JobKind::kScreenCheckpoint, {});
    ASSERT_TRUE(other);
  }
  EXPECT_EQ(work(id)->job.state, AnalysisJobState::Queued);

  // The capture leaves the running table and its job settles: nothing else happens.
  handle = std::unexpected(engine::EngineError::Closed{});
  state().capture().drop_running_capture("capture-item");
  EXPECT_TRUE(reaches(id, AnalysisJobState::Succeeded));
}

// A library whose disk fills up while the provider writes its answer: its media and its SQLite
// files draw on one room, which the test empties once the request is out.
class ManualAnalysisOnAFullDisk : public ManualAnalysisTest {
 protected:
  ManualAnalysisOnAFullDisk() {
    const std::filesystem::path library = dir_.path() / "library";
    std::filesystem::create_directories(library);
    file_system_ = std::make_shared<storage::testing::RoomLimitedFileSystem>(library, room_);
  }
  // The engine goes before the room-limited SQLite its connection was opened through.
  void TearDown() override {
    ManualAnalysisTest::TearDown();
    engine_.reset();
  }

  std::shared_ptr<storage::testing::DiskRoom> room_ =
      std::make_shared<storage::testing::DiskRoom>(std::int64_t{1} << 30);
  storage::testing::RoomLimitedSqlite sqlite_{room_};
};

// The provider's whole summary arrives on a full disk. It is never dropped, nor asked for again:
// the library's reserve gives the room to store it at once, and where no reserve is left the job
// waits with the answer until the disk has room, then stores it.
TEST_F(ManualAnalysisOnAFullDisk, AnAnswerThatArrivesOnAFullDiskIsStoredWithoutAskingAgain) {
  std::size_t asked = 0;
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "the library's reserve holds it" : "stored once there is room");
    room_->set(std::int64_t{1} << 30);
    library().space_reserve().keep();
    ASSERT_TRUE(library().space_reserve().held());
    provider_->hold_generations(true);
    const auto input = input_with(reserve ? "Ship on Friday" : "Ship on Monday");
    auto admitted = admit(request_for(input, {ArtifactContract::summary}));
    ASSERT_TRUE(admitted) << error_of(admitted);
    ASSERT_EQ(admitted->jobs.size(), 1u);
    const std::string job = admitted->jobs[0].id;
    ASSERT_TRUE(eventually([&] { return provider_->held() == 1; }));
    ++asked;
    // Another program fills the disk while the provider writes; the log's room is copied out
    // first, so that the next commit needs room the disk does not have.
    auto copied = library().with_connection([](database::Connection& conn) {
      return storage::stored(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    });
    ASSERT_TRUE(copied) << copied.error().text();
    if (!reserve) {
      ASSERT_TRUE(library().space_reserve().release());
    }
    room_->set(0);
    provider_->release_all();
    if (!reserve) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto waiting = work(job);
      ASSERT_TRUE(waiting);
      EXPECT_EQ(waiting->job.state, AnalysisJobState::Running) << waiting->job.error.value_or("");
      room_->set(std::int64_t{1} << 30);
    }
    ASSERT_TRUE(reaches(job, AnalysisJobState::Succeeded)) << work(job)->job.error.value_or("");
    auto snapshot = engine_->manual_snapshot(input);
    ASSERT_TRUE(snapshot) << error_of(snapshot);
    ASSERT_EQ(snapshot->results.size(), 1u);
    EXPECT_EQ(snapshot->results[0].text.rfind("- summary of ", 0), 0u) << snapshot->results[0].text;
    EXPECT_EQ(provider_->generations(), asked) << "the provider was asked again";
  }
}

}  // namespace
}  // namespace pellix::manual
