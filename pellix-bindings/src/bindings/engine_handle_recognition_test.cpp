// Screenshots read by the UI side's recognizer and translator through the callback tables, and
// the recognitions an engine ends when it is let go.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/callback_interface.h"
#include "bindings/callback_reply.h"
#include "bindings/engine_handle.h"
#include "bindings/testing/engine_handle_fixture.h"

namespace pellix::bindings {
namespace {

using testing::EngineHandleTest;
using testing::kScreenSettings;
using testing::outcome_of;
using testing::take_screenshot;
using testing::wait;
// The frame of a screenshot's saved image.
std::string saved_frame(const std::string& id) {
  return R"({"item_id":")" + id + R"(","epoch":1,"sequence":1,"time_ns":0,"handle":"saved-media"})";
}

// A UI-side recognizer that reads one line of text in every frame it is shown.
class OneLineRecognizer final : public ForeignTextRecognizer {
 public:
  void recognize(std::string request_json, R<std::string> reply) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request_json));
    }
    reply.ok(std::string(
        R"([{"id":"b1","text":"Quarterly budget","rect":{"x":1,"y":2,"width":30,"height":4},)"
        R"("confidence":0.9}])"));
  }
  void cancel(std::string, R<void> reply) override { reply.ok(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class SilentTranslator final : public ForeignTranslator {
 public:
  void translate(std::string, R<std::string> reply) override {
    reply.fail({wire::FfiAnalysisError::Kind::Unavailable, "no languages"});
  }
  void translate_with_progress(std::string, std::shared_ptr<FfiGenerationProgress>,
                               R<std::string> reply) override {
    reply.fail({wire::FfiAnalysisError::Kind::Unavailable, "no languages"});
  }
  void cancel(std::string, R<void> reply) override { reply.ok(); }
};

TEST_F(EngineHandleTest, AScreenshotIsReadByTheUiSidesRecognizerThroughTheCallbackTable) {
  const auto screenshot = [&] { return take_screenshot(*engine_); };
  auto recognizer = std::make_shared<OneLineRecognizer>();
  auto& recognizers = handle_map_of<ForeignTextRecognizer>();
  const std::size_t mapped_before = recognizers.size();
  ASSERT_TRUE(engine_->install_visual_providers(recognizer, std::make_shared<SilentTranslator>(),
                                                nullptr));
  EXPECT_EQ(recognizers.size(), mapped_before + 1);
  // A second installation replaces the first: the engine gives the old handles back.
  ASSERT_TRUE(engine_->install_visual_providers(recognizer, nullptr, nullptr));
  EXPECT_EQ(recognizers.size(), mapped_before + 1);

  const std::string id = screenshot();
  ASSERT_FALSE(id.empty());
  auto job = engine_->submit_visual_job(R"({"owner_id":")" + id +
                                        R"(","kind":"recognition","scope":"current","frame":)" +
                                        saved_frame(id) + R"(,"live":false})");
  ASSERT_TRUE(job) << job.error().text();
  std::string snapshot;
  for (int i = 0; i < 600; ++i) {
    auto read = engine_->screen_snapshot(id);
    ASSERT_TRUE(read) << read.error().text();
    snapshot = *read;
    if (snapshot.find("Quarterly budget") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(snapshot.find("Quarterly budget"), std::string::npos) << snapshot;
  const auto requests = recognizer->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().rfind(R"({"request_id":")", 0), 0U) << requests.front();
  EXPECT_NE(requests.front().find(id), std::string::npos);
  // Installing nothing maps nothing new, and the engine gives back the recognizer it held.
  const std::size_t translators = handle_map_of<ForeignTranslator>().size();
  ASSERT_TRUE(engine_->install_visual_providers(nullptr, nullptr, nullptr));
  EXPECT_EQ(handle_map_of<ForeignTranslator>().size(), translators);
  for (int i = 0; i < 200 && recognizers.size() != mapped_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(recognizers.size(), mapped_before);
}

// A recognizer that holds every recognition until the engine cancels it, as one still reading a
// large picture does.
class HoldingRecognizer final : public ForeignTextRecognizer {
 public:
  void recognize(std::string, R<std::string> reply) override {
    {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(reply));
    }
    changed_.notify_all();
  }
  void cancel(std::string, R<void> reply) override {
    std::vector<R<std::string>> held;
    {
      std::lock_guard lock(mutex_);
      held = std::move(held_);
      ++cancels_;
    }
    for (auto& call : held) call.fail({wire::FfiAnalysisError::Kind::Cancelled, "cancelled"});
    reply.ok();
  }
  // False when no recognition came within a minute: the job ended before it asked.
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return !held_.empty(); });
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  int cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<R<std::string>> held_;
  int cancels_ = 0;
};

// An engine let go without its shutdown ends what it started before the handle's release
// returns: the recognition it waits for is cancelled and the recognizer given back, so none of
// it runs on while the program ends.
TEST_F(EngineHandleTest, AnEngineLetGoWithoutItsShutdownEndsTheRecognitionItWaitsFor) {
  auto recognizer = std::make_shared<HoldingRecognizer>();
  auto& recognizers = handle_map_of<ForeignTextRecognizer>();
  const std::size_t mapped_before = recognizers.size();
  ASSERT_TRUE(engine_->install_visual_providers(recognizer, nullptr, nullptr));
  const std::string id = take_screenshot(*engine_);
  ASSERT_FALSE(id.empty());
  auto job = engine_->submit_visual_job(R"({"owner_id":")" + id +
                                        R"(","kind":"recognition","scope":"current","frame":)" +
                                        saved_frame(id) + R"(,"live":false})");
  ASSERT_TRUE(job) << job.error().text();
  ASSERT_TRUE(recognizer->wait_until_holding());
  ASSERT_EQ(recognizer->held(), 1u);
  engine_.reset();
  EXPECT_GE(recognizer->cancels(), 1);
  EXPECT_EQ(recognizer->held(), 0u);
  EXPECT_EQ(recognizers.size(), mapped_before);
}

// A recognizer that finds no live frame, as the application's does once its frame store let go
// of the input's frames.
class NoLiveFrames final : public ForeignTextRecognizer {
 public:
  void recognize(std::string, R<std::string> reply) override {
    reply.fail({wire::FfiAnalysisError::Kind::Failed, "source_input_unavailable"});
  }
  void cancel(std::string, R<void> reply) override { reply.ok(); }
};

TEST_F(EngineHandleTest, ARetryOfAJobWhoseLiveFrameIsGoneWithoutASavedImageAsksForANewCapture) {
  ASSERT_TRUE(engine_->install_visual_providers(std::make_shared<NoLiveFrames>(), nullptr, nullptr));
  // A screenshot whose image never arrived: no input feeds its frames and nothing is saved.
  const std::string start =
      R"({"target":{"kind":"display","display_id":0,"window_id":null,)"
      R"("rect":{"x":0,"y":0,"width":1,"height":1},"title":"Screen"},"snapshot":true,)"
      R"("audio":"none","width":1,"height":1,"settings":)" +
      std::string(kScreenSettings) + "}";
  auto item = wait<std::string>([&](auto done) { engine_->start_screen(start, std::move(done)); });
  ASSERT_TRUE(item) << item.error().text();
  const std::string id = item->substr(item->find(R"("id":")") + 6, 36);
  auto job = engine_->submit_visual_job(
      R"({"owner_id":")" + id + R"(","kind":"recognition","scope":"current","frame":{"item_id":")" +
      id + R"(","epoch":1,"sequence":1,"time_ns":0,"handle":"frame-7"},"live":false})");
  ASSERT_TRUE(job) << job.error().text();
  const std::size_t id_at = job->find(R"("id":")") + 6;
  const std::string job_id = job->substr(id_at, job->find('"', id_at) - id_at);
  const std::string failed = R"("id":")" + job_id + R"(",)";
  bool settled = false;
  for (int i = 0; i < 1200 && !settled; ++i) {
    auto overview = engine_->ai_overview();
    ASSERT_TRUE(overview) << overview.error().text();
    const auto at = overview->find(failed);
    settled = at != std::string::npos &&
              overview->substr(at, overview->find('}', at) - at).find(R"("state":"Failed")") !=
                  std::string::npos;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(settled) << *job;
  // Refused at once, and again: the job is not queued to fail later for another reason.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(outcome_of(engine_->retry_visual_job(job_id)),
              "4: Invalid state: Capture again to recognize this source");
  }
  auto overview = engine_->ai_overview();
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->find(R"("state":"Queued")"), std::string::npos) << *overview;
}

TEST_F(EngineHandleTest, TheCurrentScreenIsReadFrameFirstAndWithoutAContextAsWithAnEmptyOne) {
  const std::string id = take_screenshot(*engine_);
  ASSERT_FALSE(id.empty());
  const std::string frame = saved_frame(id);
  const std::string settings(kScreenSettings);
  const auto analyze = [&](const std::string& f, const std::string& s) {
    return outcome_of(engine_->analyze_current_screen(f, s));
  };
  // A frame that does not read decides, whatever the settings; settings that do not read fail
  // with their own description.
  const std::string bad_frame = analyze("[1]", settings);
  EXPECT_EQ(bad_frame.rfind("3: Invalid input", 0), 0U) << bad_frame;
  EXPECT_EQ(analyze("[1]", "{"), bad_frame);
  const std::string bad_settings = analyze(frame, "{");
  EXPECT_EQ(bad_settings.rfind("3: Invalid input", 0), 0U) << bad_settings;
  EXPECT_NE(bad_settings, bad_frame);
  // A saved image is no longer the current screen, with or without an empty context.
  EXPECT_EQ(analyze(frame, settings), "3: Invalid input: Screen capture is no longer active");
  EXPECT_EQ(outcome_of(engine_->analyze_current_screen_with_context(
                frame, settings, R"({"hint":"","additional_instruction":""})")),
            analyze(frame, settings));
  // Asked about at quit until it is decided.
  EXPECT_NE(engine_->undecided_capture_items()->find(id), std::string::npos);
  // The decision for the media alone keeps the item; a second one answers the same.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(outcome_of(engine_->resolve_media_retention(id, true, false)), "ok");
  }
  EXPECT_NE(engine_->capture_items()->find(id), std::string::npos);
  EXPECT_EQ(*engine_->undecided_capture_items(), "[]");
  EXPECT_EQ(outcome_of(engine_->resolve_media_retention("not/an id", true, false)).substr(0, 2),
            "3:");
}
}  // namespace
}  // namespace pellix::bindings
