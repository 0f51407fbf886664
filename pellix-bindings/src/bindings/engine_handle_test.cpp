// The UI side of the binding against the real engine: the interface check, the engine object's
// lifecycle, recording methods, events and the calls that cross the raw interface.

#include "bindings/engine_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bindings/callback_interface.h"
#include "bindings/callback_reply.h"
#include "bindings/engine_future.h"
#include "bindings/interface_check.h"
#include "bindings/testing/engine_handle_fixture.h"
#include "bindings/testing/scripted_audio_codec.h"

namespace pellix::bindings {
namespace {

using testing::EngineHandleTest;
using testing::ScriptedAudioCodec;
using testing::TempDir;
using testing::wait;
TEST(InterfaceCheck, AMatchingBuildPasses) {
  EXPECT_EQ(interface_check(), InterfaceCheck::kOk);
}

TEST(InterfaceCheck, ComparesTheEngineObjectsGroupsAlphabeticallyThenTheCallbacksAndTheConstructorLast) {
  const auto order = checksum_order();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "enginehandle.new");
  // The engine object's methods come first, in groups that are each alphabetical.
  struct Group {
    std::string_view first;
    std::size_t size;
  };
  const Group kGroups[] = {{"enginehandle.analysis", 10},
                           // The recordings, the pump's try_advance_clock and try_push_audio
                           // last among them.
                           {"enginehandle.acquire_media", 17},
                           // The read of the undecided captures follows the list it narrows.
                           {"enginehandle.acquire_capture_media", 9},
                           {"enginehandle.undecided_capture_items", 1},
                           {"enginehandle.change_screen_target", 26},
                           {"enginehandle.begin_provider_login", 14},
                           {"enginehandle.cancel_manual_imports", 9},
                           {"enginehandle.analysis_conditions", 13},
                           {"enginehandle.ai_latency", 4},
                           {"enginesubscription.close", 2}};
  std::size_t at = 0;
  for (const Group& group : kGroups) {
    SCOPED_TRACE(group.first);
    ASSERT_LE(at + group.size, order.size());
    EXPECT_EQ(order[at], group.first);
    EXPECT_TRUE(std::is_sorted(order.begin() + at, order.begin() + at + group.size));
    at += group.size;
  }
  // The video codec's methods are compared before the audio codec's, each in its table's order.
  const auto video = std::find(order.begin(), order.end(), "foreignvideocodec.start_stream");
  const auto audio = std::find(order.begin(), order.end(), "foreignaudiocodec.start_stream");
  EXPECT_LT(video, audio);
  // The recognizer's and the translator's come after the subscription's and before the video
  // codec's; the generation progress object's just before the audio codec's.
  const auto position = [&](std::string_view name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_EQ(position("foreigntextrecognizer.recognize"), position("enginesubscription.next") + 1);
  EXPECT_EQ(position("foreigntranslator.translate"), position("foreigntextrecognizer.cancel") + 1);
  EXPECT_EQ(position("foreignvideocodec.start_stream"), position("foreigntranslator.cancel") + 1);
  EXPECT_EQ(position("foreignmanualdocumentprovider.inspect"),
            position("foreignvideocodec.assemble") + 1);
  // The model image provider's, the summarizer's and the transcriber's follow the document
  // provider's, then the key stores'.
  EXPECT_EQ(position("foreignmodelimageprovider.retain_frame"),
            position("foreignmanualdocumentprovider.cancel") + 1);
  EXPECT_EQ(position("foreignsummarizer.generate"), position("foreignmodelimageprovider.cancel") + 1);
  EXPECT_EQ(position("foreigntranscriber.start"), position("foreignsummarizer.cancel") + 1);
  EXPECT_EQ(position("foreignapikeycredentialstore.read"),
            position("foreigntranscriber.cancel") + 1);
  EXPECT_EQ(position("foreigngocredentialstore.read"),
            position("foreignapikeycredentialstore.remove") + 1);
  EXPECT_EQ(position("ffigenerationprogress.ready"),
            position("foreigngocredentialstore.remove") + 1);
  EXPECT_EQ(position("foreignaudiocodec.start_stream"), position("ffigenerationprogress.translation") + 1);
  EXPECT_EQ(std::find(order.begin(), order.end(), "foreignaudiocodec.assemble") + 2, order.end());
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

// Checksum functions of a made-up engine that count their calls.
std::atomic<int> checksum_calls{0};
std::uint16_t first_checksum() { return ++checksum_calls, 7; }
std::uint16_t last_checksum() { return ++checksum_calls, 9; }

TEST(InterfaceCheck, AMismatchedUiSideIsRefusedAtTheFirstDifferenceWithItsText) {
  struct Case {
    std::uint32_t engine_version;
    std::uint16_t last_expected;
    InterfaceCheck check;
    int checksums_called;
    std::string_view text;
  };
  const Case kCases[] = {
      {30, 9, InterfaceCheck::kOk, 2, ""},
      // The versions differ: not one checksum is asked for.
      {31, 9, InterfaceCheck::kContractVersionMismatch, 0, kContractVersionMismatchText},
      // Only the last differs: every earlier one was compared before it.
      {30, 8, InterfaceCheck::kChecksumMismatch, 2, kChecksumMismatchText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.engine_version);
    checksum_calls = 0;
    const ExpectedChecksum table[] = {{"first", &first_checksum, 7},
                                      {"last", &last_checksum, c.last_expected}};
    const InterfaceCheck check = compare_interface(c.engine_version, 30, table);
    EXPECT_EQ(check, c.check);
    EXPECT_EQ(checksum_calls.load(), c.checksums_called);
    EXPECT_EQ(interface_check_text(check), c.text);
  }
}

TEST(EngineHandleOpen, AnUnusableDirectoryFailsWithADeclaredErrorAndNoHandle) {
  auto codec = std::make_shared<ScriptedAudioCodec>();
  auto opened = EngineHandle::create(FfiEngineConfig{"/proc/self/nope/library", FfiAppEnvironment::Local},
                                     codec);
  ASSERT_FALSE(opened);
  ASSERT_NE(opened.error().declared(), nullptr) << opened.error().text();
  EXPECT_EQ(opened.error().declared()->kind, ApiError::Kind::Storage);
}

// A transcriber and summarizer that are never asked anything here.
struct IdleTranscriber final : ForeignTranscriber {
  void start(FfiTranscriptionRequest, R<void> reply) override { reply.ok(); }
  void append(FfiRecognitionAudio, R<void> reply) override { reply.ok(); }
  void poll(std::string, R<FfiRecognitionUpdate> reply) override { reply.ok({{}, 0, true}); }
  void finish_input(std::string, R<void> reply) override { reply.ok(); }
  void cancel(std::string, R<void> reply) override { reply.ok(); }
};
struct IdleSummarizer final : ForeignSummarizer {
  void generate(FfiSummaryRequest, R<std::string> reply) override { reply.ok(""); }
  void generate_with_progress(FfiSummaryRequest, std::shared_ptr<FfiGenerationProgress>,
                              R<std::string> reply) override {
    reply.ok("");
  }
  void cancel(std::string, R<void> reply) override { reply.ok(); }
};

// The engine keeps the transcriber and summarizer it opens with until it is gone, and lets go of
// them at once when it does not open.
TEST(EngineHandleOpen, TheTranscriberAndSummarizerAreHeldExactlyAsLongAsTheEngine) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string directory;
    bool opens;
  };
  const Case kCases[] = {{"an unusable directory", "/proc/self/nope/library", false},
                         {"a library that opens", (dir.path() / "library").string(), true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto transcriber = std::make_shared<IdleTranscriber>();
    auto summarizer = std::make_shared<IdleSummarizer>();
    auto opened =
        EngineHandle::create(FfiEngineConfig{c.directory, FfiAppEnvironment::Dev},
                             std::make_shared<ScriptedAudioCodec>(), transcriber, summarizer);
    ASSERT_EQ(opened.has_value(), c.opens);
    EXPECT_EQ(transcriber.use_count(), c.opens ? 2 : 1);
    EXPECT_EQ(summarizer.use_count(), c.opens ? 2 : 1);
    if (!c.opens) continue;
    ASSERT_TRUE(wait<void>([&](auto done) { (*opened)->shutdown(std::move(done)); }));
    opened->reset();
    // The shutdown's worker may still hold the engine for a moment after answering.
    const auto released = [&] {
      return transcriber.use_count() == 1 && summarizer.use_count() == 1;
    };
    for (int i = 0; i < 1000 && !released(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released());
  }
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
  // The push that does not wait for room takes the next chunk the same way.
  ++chunk.sequence;
  chunk.start_time_ns += 10'000'000;
  pushed = engine_->try_push_audio(chunk);
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_TRUE(*pushed);
  // So does the tick that does not wait, and it refuses a jump as the waiting one does.
  auto ticked = engine_->try_advance_clock(created->id, 20'000'000);
  ASSERT_TRUE(ticked) << ticked.error().text();
  auto jumped = engine_->try_advance_clock(created->id, 3'600'000'000'000);
  ASSERT_FALSE(jumped);
  EXPECT_EQ(jumped.error().declared()->kind, ApiError::Kind::InvalidInput);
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
  // One recording read as the engine keeps it: the source set above came with it.
  auto read = engine_->recording(created->id);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, all[0]);
  const auto mic = std::find_if(read->sources.begin(), read->sources.end(),
                                [](const FfiSourceState& s) { return s.device_name == "Mic"; });
  ASSERT_NE(mic, read->sources.end());
  EXPECT_EQ(mic->epoch, 7u);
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

// Callers that start calls while holding a lock of theirs, and receivers that take that lock
// (and the bindings' own, through their table of continuations) on the engine's threads: the
// bindings free each future inside its own last continuation, with none of their locks held, so
// no free ever waits for a continuation stuck behind the lock. A hang fails the run by the
// watchdog rather than holding it up.
TEST_F(EngineHandleTest, AnswersTakingTheCallersLockNeverHoldUpAFreeOfTheirFutures) {
  constexpr int kCallers = 4;
  constexpr int kRounds = 150;
  constexpr int kExpected = kCallers * kRounds * 2;
  // Recursive: an answer may arrive inside the call, on the caller's thread, under the lock.
  std::recursive_mutex ui_lock;
  std::mutex count_mutex;
  std::condition_variable counted;
  int answered = 0;  // guarded by count_mutex
  int failed = 0;    // guarded by count_mutex
  const auto receive = [&](ApiResult<void> result) {
    {
      std::lock_guard lock(ui_lock);
      (void)waiting_continuations();
    }
    // Notified under the lock: the last answer's notify must end before the test, seeing the
    // count complete, destroys the condition variable.
    std::lock_guard lock(count_mutex);
    ++answered;
    if (!result) ++failed;
    counted.notify_all();
  };
  std::atomic<bool> watched{true};
  std::thread watchdog([&] {
    std::unique_lock lock(count_mutex);
    if (!counted.wait_for(lock, std::chrono::seconds(120), [&] { return answered == kExpected; })) {
      std::fprintf(stderr, "answers stuck at %d of %d: a free waits for a continuation\n", answered,
                   kExpected);
      std::_Exit(1);
    }
    watched = false;
  });
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::lock_guard lock(ui_lock);
        engine_->recover_pending(receive);
        engine_->recover_captures(receive);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  watchdog.join();
  EXPECT_FALSE(watched);
  std::lock_guard lock(count_mutex);
  EXPECT_EQ(answered, kExpected);
  EXPECT_EQ(failed, 0);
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
