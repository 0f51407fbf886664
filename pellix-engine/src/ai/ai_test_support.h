#pragma once

// An engine on a fresh library with one fake provider registered ("opencode-go", model
// "fake-model") and fakes of the UI layer's recognizer, translator, summarizer and image
// provider, for the tests of the AI work queue. A screenshot is taken through the engine itself.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_runtime.h"
#include "capture/capture_test_support.h"
#include "core/capture/screen_rules.h"
#include "core/inference/inference_selection.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/native_test_support.h"
#include "inference/provider_test_support.h"
#include "records/codec.h"
#include "storage/capture_store.h"
#include "storage/kill_test_support.h"
#include "storage/store_test_support.h"
#include "storage/visual_store.h"

namespace pellix::ai::testing {

using inference::testing::FakeProvider;
using records::AnalysisJobState;
using records::VisualWork;

inline const records::InferenceSelection kFakeSelection{"opencode-go", "fake-model", std::nullopt,
                                                        records::InferenceSpeed::standard};

inline records::TextBlock block(std::string id, std::string text) {
  records::TextBlock made;
  made.id = std::move(id);
  made.text = std::move(text);
  made.rect = {0.1, 0.1, 0.5, 0.1};
  made.confidence = 0.9;
  return made;
}

// Polls `condition` until it holds or 20 s pass.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return FakeProvider::eventually(std::move(condition), timeout);
}

class AiEngineTest : public ::testing::Test {
 protected:
  // A kill test's child program opens the library itself, as the parent left it.
  void SetUp() override {
    if (!storage::testing::in_kill_child()) open();
  }
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }

  void open(std::chrono::milliseconds grace = std::chrono::milliseconds(10'000)) {
    auto config = engine::testing::config_for(dir_.path() / "library");
    config.shutdown_grace = grace;
    engine::EngineHooks hooks;
    hooks.providers = [provider = provider_](asio::any_io_executor,
                                             std::shared_ptr<scheduling::Scheduler>,
                                             asio::thread_pool&) {
      return std::vector<inference::ProviderEntry>{FakeProvider::entry(provider)};
    };
    hooks.file_system = file_system_;
    auto opened = engine::Engine::open(std::move(config),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(),
                                       nullptr, summarizer_, std::move(hooks));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    engine_.emplace(std::move(*opened));
    ASSERT_TRUE(engine_->install_visual_providers(recognizer_, translator_, nullptr));
    ASSERT_TRUE(engine_->install_model_image_provider(images_));
  }
  void reopen() {
    engine_->shutdown();
    engine_.reset();
    open();
  }

  engine::EngineState& state() { return *engine_->state(); }
  storage::Storage& library() { return *state().storage(); }

  // A stored screenshot whose settings translate and summarize with the fake provider.
  std::string screenshot(bool translate = true, bool summarize = true) {
    auto item = engine_->start_screen(capture::testing::screen_start(true));
    EXPECT_TRUE(item) << (item ? "" : item.error().text());
    if (!item) return {};
    EXPECT_TRUE(engine_->store_screen_image(item->id, capture::testing::png_bytes()));
    auto settings = capture::default_screen_settings();
    settings.translate = translate;
    settings.summarize = summarize;
    settings.translation_inference = kFakeSelection;
    settings.summary_inference = kFakeSelection;
    settings.template_id = "general";
    settings.target_language = records::RecognitionLanguage::English;
    EXPECT_TRUE(engine_->update_screen_settings(item->id, settings));
    return item->id;
  }

  // A recognition of the item's saved image as a job submitted before plans existed, stored in
  // `state` (Interrupted: retryable, so retry_visual_job plans and queues it).
  VisualWork recognition(const std::string& item_id, std::string job_id,
                         AnalysisJobState state = AnalysisJobState::Interrupted) {
    auto item = capture::store::item(library(), item_id);
    EXPECT_TRUE(item);
    VisualWork work;
    work.job.id = std::move(job_id);
    work.job.owner_id = item_id;
    work.job.title = item ? item->title : "";
    work.job.kind = records::AIKind::recognition;
    work.job.state = state;
    work.job.inference = inference::default_for(records::AIKind::recognition);
    work.job.created_at_ms = 1'700'000'000'000;
    work.request = records::VisualJobRequest{
        item_id, records::AIKind::recognition, records::SummaryScope::current,
        records::ScreenFrame{item_id, item ? item->epoch : 0, 1, 0, std::string(kSavedMediaHandle)},
        false};
    work.language = records::RecognitionLanguage::English;
    work.template_id = "general";
    work.prompt = "Summarize the screen.";
    work.epoch = item ? item->epoch : 0;
    return work;
  }
  void store(const VisualWork& work) {
    auto saved = capture::store::save_visual_job(library(), work.job.id, work.job.owner_id, work);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  std::optional<VisualWork> job(const std::string& id) {
    auto found = capture::store::visual_job(library(), id);
    if (!found) return std::nullopt;
    return std::move(*found);
  }
  std::optional<AnalysisJobState> state_of(const std::string& id) {
    auto found = job(id);
    if (!found) return std::nullopt;
    return found->job.state;
  }
  bool reaches(const std::string& id, AnalysisJobState wanted,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return eventually([&] { return state_of(id) == wanted; }, timeout);
  }
  // Every job of the item, by kind.
  std::vector<VisualWork> jobs_of(const std::string& item_id) {
    auto stored = storage::testing::with_db(library(), [&](database::Connection& conn) {
      return conn.query_each(
          "SELECT body FROM visual_jobs WHERE item_id=?1 ORDER BY rowid", {item_id},
          [&](const database::Row& row) -> database::DbResult<void> {
            auto text = row.get<std::string>(0);
            if (!text) return std::unexpected(text.error());
            if (auto work = records::read_json<VisualWork>(*text)) found_.push_back(*work);
            return {};
          });
    });
    EXPECT_TRUE(stored);
    return std::exchange(found_, {});
  }
  std::vector<records::ScreenResult> results_of(const std::string& item_id) {
    auto stored = capture::store::recent_screen_results(library(), item_id);
    EXPECT_TRUE(stored);
    return stored.value_or(std::vector<records::ScreenResult>{});
  }

  // For the kill tests: the parent's engine goes before any child starts, so the child opens the
  // library alone, and the random source is seeded with a printed seed to replay a failing run.
  void prepare_kill_runs() {
    if (engine_) {
      engine_->shutdown();
      engine_.reset();
    }
    const auto seed = std::random_device{}();
    random_.seed(seed);
    std::cout << "[ seed     ] " << seed << "\n";
  }
  // Runs the child program `program` of this binary (storage::testing::run_kill_child) over this
  // fixture's library with `arguments`, and kills it once it has reported 1 to `max_reports`
  // values (drawn at random) and a random pause of up to 60 ms has passed; the values it
  // reported.
  std::vector<std::uint64_t> run_and_kill_at_random(int max_reports, const std::string& program,
                                                    const std::vector<std::string>& arguments) {
    const int reports = std::uniform_int_distribution<int>(1, max_reports)(random_);
    const auto pause =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random_));
    return storage::testing::run_and_kill_child(program, dir_.path(), arguments, reports, pause);
  }
  // The ids of the visual work waiting in the reopened engine's queue.
  std::set<std::string> pending_ids() {
    return state().ai().with_queue([](std::deque<VisualWork>& queue) {
      std::set<std::string> ids;
      for (const auto& work : queue) ids.insert(work.job.id);
      return ids;
    });
  }
  // A job of a library reopened after a kill: finished, failed with its text, left for a retry,
  // or active only where the reopened engine itself holds it; never left cancelling.
  void expect_accounted_for(const std::string& id, AnalysisJobState stored,
                            const std::optional<std::string>& error,
                            const std::set<std::string>& pending) {
    switch (stored) {
      case AnalysisJobState::Failed:
        EXPECT_FALSE(error.value_or("").empty()) << id << " failed without its text";
        break;
      case AnalysisJobState::Queued:
      case AnalysisJobState::Running:
      case AnalysisJobState::WaitingForProvider:
      case AnalysisJobState::AwaitingSetup:
        EXPECT_TRUE(pending.contains(id) || state().ai().is_running(id) || state_of(id) != stored)
            << id << " is left active by nobody";
        break;
      case AnalysisJobState::Cancelling: ADD_FAILURE() << id << " is left cancelling"; break;
      default: break;
    }
  }
  // Each document and result of the item was stored once, with its job's success: a job run
  // twice, or stored without settling, would leave more of them than finished jobs.
  void expect_stored_once(const std::string& item_id, const std::set<std::string>& succeeded) {
    std::size_t recognized = 0;
    for (const auto& id : succeeded) {
      const auto found = job(id);
      recognized += found && found->job.kind == records::AIKind::recognition;
    }
    EXPECT_EQ(count_rows("screen_documents", item_id), recognized);
    EXPECT_EQ(count_rows("screen_results", item_id), succeeded.size() - recognized);
  }
  std::size_t count_rows(const std::string& table, const std::string& item_id) {
    auto counted = storage::testing::with_db(library(), [&](database::Connection& conn) {
      return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table + " WHERE item_id=?1",
                                            {item_id});
    });
    EXPECT_TRUE(counted);
    return static_cast<std::size_t>(counted.value_or(0));
  }

  database::ScratchDirectory dir_ = storage::testing::kill_test_scratch();
  std::shared_ptr<FakeProvider> provider_ = [] {
    auto fake = std::make_shared<FakeProvider>("opencode-go");
    // Its models are whatever it lists, as an agent's are: "fake-model" is in no built-in catalogue.
    fake->set_declares_catalogue(false);
    return fake;
  }();
  std::shared_ptr<inference::testing::FakeRecognizer> recognizer_ =
      std::make_shared<inference::testing::FakeRecognizer>();
  std::shared_ptr<inference::testing::FakeTranslator> translator_ =
      std::make_shared<inference::testing::FakeTranslator>();
  std::shared_ptr<inference::testing::FakeSummarizer> summarizer_ =
      std::make_shared<inference::testing::FakeSummarizer>();
  std::shared_ptr<inference::testing::FakeImageProvider> images_ =
      std::make_shared<inference::testing::FakeImageProvider>();
  // The library's media go through this one when set (a test's disk that fills up).
  std::shared_ptr<media::FileSystem> file_system_;
  std::optional<engine::Engine> engine_;
  std::mt19937 random_;

 private:
  std::vector<VisualWork> found_;
};

}  // namespace pellix::ai::testing
