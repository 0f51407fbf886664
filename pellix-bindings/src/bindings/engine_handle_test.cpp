// The UI side of the binding against the real engine: the interface check, the engine object's
// lifecycle, recording methods, events and the failures that cross.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "bindings/callback_interface.h"
#include "bindings/callback_reply.h"
#include "bindings/engine_future.h"
#include "bindings/engine_handle.h"
#include "bindings/interface_check.h"
#include "bindings/testing/scripted_audio_codec.h"

namespace pellix::bindings {
namespace {

using testing::ScriptedAudioCodec;

template <class T>
ApiResult<T> wait(std::function<void(ApiDone<T>)> start) {
  std::promise<ApiResult<T>> promise;
  auto future = promise.get_future();
  start([&promise](ApiResult<T> result) { promise.set_value(std::move(result)); });
  return future.get();
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/pellix-bindings-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class EngineHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = EngineHandle::create(FfiEngineConfig{dir_.path().string(), FfiAppEnvironment::Dev},
                                       codec_);
    ASSERT_TRUE(opened) << opened.error().text();
    engine_ = std::move(*opened);
  }
  void TearDown() override {
    if (engine_) {
      ASSERT_TRUE(wait<void>([&](auto done) { engine_->shutdown(std::move(done)); }));
      engine_.reset();
    }
  }

  TempDir dir_;
  std::shared_ptr<ScriptedAudioCodec> codec_ = std::make_shared<ScriptedAudioCodec>();
  std::unique_ptr<EngineHandle> engine_;
};

TEST(InterfaceCheck, AMatchingBuildPasses) {
  EXPECT_EQ(interface_check(), InterfaceCheck::kOk);
}

TEST(InterfaceCheck, ABuildWithOneChecksumChangedRefusesToStartWithTheCheckText) {
  FILE* child = popen(PELLIX_SKEWED_START " 2>&1", "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) out += buffer;
  const int status = pclose(child);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(out, std::string(kChecksumMismatchText) + "\n");
}

TEST(EngineHandleOpen, AnUnusableDirectoryFailsWithADeclaredErrorAndNoHandle) {
  auto codec = std::make_shared<ScriptedAudioCodec>();
  auto opened = EngineHandle::create(FfiEngineConfig{"/proc/self/nope/library", FfiAppEnvironment::Local},
                                     codec);
  ASSERT_FALSE(opened);
  ASSERT_NE(opened.error().declared(), nullptr) << opened.error().text();
  EXPECT_EQ(opened.error().declared()->kind, ApiError::Kind::Storage);
}

TEST_F(EngineHandleTest, RecordingMethodsAnswerWithTheirRecordsAndErrors) {
  struct Case {
    const char* title;
    ApiError::Kind kind;
    std::string_view message;
  };
  const Case kRefused[] = {{"   ", ApiError::Kind::InvalidInput, "Recording title is empty"}};
  for (const Case& c : kRefused) {
    auto refused = engine_->create_recording(c.title);
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().declared(), nullptr);
    EXPECT_EQ(refused.error().declared()->kind, c.kind);
    EXPECT_EQ(refused.error().declared()->message, c.message);
  }
  auto created = engine_->create_recording("Talk");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->title, "Talk");
  EXPECT_EQ(created->state, FfiRecordingState::Recording);

  auto missing = engine_->recording("no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().declared()->kind, ApiError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), "Not found: no-such-id");

  // A chunk for a source that was never set is refused, not dropped.
  FfiAudioChunk chunk{created->id, FfiAudioSource::Microphone, 7, 0, 0, 48000, 1,
                      wire::Bytes(4 * 480, 0)};
  auto pushed = engine_->push_audio(chunk);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().declared()->kind, ApiError::Kind::InvalidState);
  ASSERT_TRUE(engine_->set_source(created->id,
                                  FfiSourceState{FfiAudioSource::Microphone, true, true, 7, "d", "Mic"},
                                  0));
  pushed = engine_->push_audio(chunk);
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_TRUE(*pushed);
  auto again = engine_->push_audio(chunk);  // same sequence: a discontinuity
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().declared()->kind, ApiError::Kind::InputInterrupted);
  EXPECT_EQ(again.error().declared()->message, "Audio discontinuity");

  auto finished = wait<FfiRecordingSnapshot>(
      [&](auto done) { engine_->finish_input(created->id, 10'000'000, std::move(done)); });
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->id, created->id);
  const auto all = engine_->recordings();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, created->id);
  auto lease = engine_->acquire_media(created->id, FfiTrackKind::Mix);
  ASSERT_FALSE(lease);
  engine_->release_media("never-issued");
}

std::optional<FfiEngineEvent> next_event(EngineSubscription& subscription) {
  std::promise<std::optional<FfiEngineEvent>> got;
  subscription.next([&](std::optional<FfiEngineEvent> e) { got.set_value(std::move(e)); });
  return got.get_future().get();
}

TEST_F(EngineHandleTest, EventsArriveInRevisionOrderUntilTheSubscriptionIsClosed) {
  auto subscription = engine_->subscribe();
  auto created = engine_->create_recording("Events");
  ASSERT_TRUE(created);
  std::uint64_t last_revision = 0;
  std::optional<FfiEngineEvent> recording_event;
  for (int i = 0; i < 20 && !recording_event; ++i) {
    auto event = next_event(*subscription);
    ASSERT_TRUE(event);
    EXPECT_GT(event->revision, last_revision);
    EXPECT_EQ(event->requires_resync, event->kind == "resync");
    last_revision = event->revision;
    if (event->kind == "recording") recording_event = event;
  }
  ASSERT_TRUE(recording_event);
  subscription->close();
  EXPECT_FALSE(next_event(*subscription));
  EXPECT_FALSE(next_event(*subscription));
}

TEST_F(EngineHandleTest, ProgressDocumentsOfAnOwnerWithoutJobsAreEmpty) {
  auto latency = engine_->ai_latency();
  ASSERT_TRUE(latency) << latency.error().text();
  EXPECT_EQ(*latency, "[]");
  auto progress = engine_->ai_progress("owner \"quoted\"");
  ASSERT_TRUE(progress) << progress.error().text();
  EXPECT_EQ(progress->substr(0, 12), "{\"revision\":");
  EXPECT_NE(progress->find("\"previews\":[]"), std::string::npos);
  // Reports about nothing the hub knows change nothing and never fail.
  engine_->ai_preview_displayed("o", "j", "a");
  engine_->ai_result_displayed("o", "j");
  EXPECT_EQ(*engine_->ai_latency(), "[]");
}

TEST_F(EngineHandleTest, AfterShutdownEveryMethodAnswersClosed) {
  ASSERT_TRUE(wait<void>([&](auto done) { engine_->shutdown(std::move(done)); }));
  auto refused = engine_->create_recording("Late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().declared()->kind, ApiError::Kind::Closed);
  EXPECT_EQ(refused.error().text(), "Engine is closed");
  EXPECT_TRUE(engine_->recordings().empty());
  // A second shutdown is answered too.
  EXPECT_TRUE(wait<void>([&](auto done) { engine_->shutdown(std::move(done)); }));
}

TEST(EngineHandleRaw, AnArgumentThatDoesNotConvertNamesTheArgumentAndAStaleHandleIsRefused) {
  ASSERT_EQ(interface_check(), InterfaceCheck::kOk);
  TempDir dir;
  EngineCallStatus status{0, {0, 0, nullptr}};
  const std::optional<wire::CallbackHandle> none;
  const std::uint64_t self = engine_fn_constructor_enginehandle_new(
      lower(FfiEngineConfig{dir.path().string(), FfiAppEnvironment::Dev}),
      lower_callback<ForeignAudioCodec>(std::make_shared<ScriptedAudioCodec>()), lower(none),
      lower(none), &status);
  ASSERT_EQ(status.code, 0);
  auto engine = std::make_unique<EngineHandle>(self);
  auto created = engine->create_recording("Args");
  ASSERT_TRUE(created);

  struct Case {
    const char* name;
    wire::Bytes bytes;
    std::string_view text;
  };
  const Case kCases[] = {
      {"index 4", {0, 0, 0, 4}, "Failed to convert arg 'kind':\nInvalid FfiTrackKind enum value: 4"},
      {"index 0", {0, 0, 0, 0}, "Failed to convert arg 'kind':\nInvalid FfiTrackKind enum value: 0"},
      {"one byte over", {0, 0, 0, 3, 0},
       "Failed to convert arg 'kind':\nThe buffer still has data after lifting its containing "
       "value (1 bytes left over)"},
      {"one byte short", {0, 0, 3},
       "Failed to convert arg 'kind':\nReading the requested value would read past the end of "
       "the buffer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineCallStatus call{0, {0, 0, nullptr}};
    const std::uint64_t clone = engine_fn_clone_enginehandle(self, &call);
    ASSERT_EQ(call.code, 0);
    const EngineBuffer result = engine_fn_method_enginehandle_acquire_media(
        clone, lower_string(created->id), lower_bytes(c.bytes), &call);
    EXPECT_EQ(result.data, nullptr);
    ASSERT_EQ(call.code, 2);
    EXPECT_EQ(lift_string(call.error_buf), c.text);
  }
  // A handle that was never issued, or one of another kind, is refused, never dereferenced.
  const std::uint64_t kStale[] = {0, 2, self + (1ull << 32), self | 1};
  for (const std::uint64_t stale : kStale) {
    EngineCallStatus call{0, {0, 0, nullptr}};
    engine_fn_method_enginehandle_recordings(stale, &call);
    ASSERT_EQ(call.code, 2) << stale;
    EXPECT_EQ(lift_string(call.error_buf).substr(0, 28), "Failed to convert arg 'self'");
  }
  ASSERT_TRUE(wait<void>([&](auto done) { engine->shutdown(std::move(done)); }));
}

}  // namespace
}  // namespace pellix::bindings
