// The UI side of the binding against the real engine: the interface check, the engine object's
// lifecycle, recording methods, events and the failures that cross.

#include "bindings/engine_handle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bindings/callback_interface.h"
#include "bindings/callback_reply.h"
#include "bindings/engine_future.h"
#include "bindings/interface_check.h"
#include "bindings/testing/one_pixel_png.h"
#include "bindings/testing/scripted_audio_codec.h"
#include "test_main/child_program.h"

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

// The declared error of a result, as "<kind index>: <display text>", or "ok".
template <class T>
std::string outcome_of(const ApiResult<T>& result) {
  if (result) return "ok";
  const ApiError* declared = result.error().declared();
  if (declared == nullptr) return "internal: " + result.error().text();
  return std::to_string(static_cast<int>(declared->kind)) + ": " + declared->text();
}

TEST_F(EngineHandleTest, AiProviderAndManualMethodsAnswerWithTheirJsonAndDeclaredErrors) {
  const std::string too_many = [] {
    std::string list = "[";
    for (int i = 0; i < 33; ++i) {
      list += i == 0 ? "" : ",";
      list += R"({"kind":"summary","state":"available","reason":null})";
    }
    return list + "]";
  }();
  struct Case {
    std::string_view name;
    std::function<std::string(EngineHandle&)> call;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"empty capture list", [](EngineHandle& e) { return *e.capture_items(); }, "[]"},
      {"empty capture page",
       [](EngineHandle& e) {
         return *e.capture_item_page(R"({"kinds":["audio"],"limit":50,"cursor":null})");
       },
       R"({"items":[],"next":null})"},
      {"capture page of no items",
       [](EngineHandle& e) {
         return outcome_of(e.capture_item_page(R"({"kinds":["audio"],"limit":0,"cursor":null})"));
       },
       "3: Invalid input: page size must be from 1 to 1000"},
      {"capture page too large",
       [](EngineHandle& e) {
         return outcome_of(
             e.capture_item_page(R"({"kinds":["audio"],"limit":1001,"cursor":null})"));
       },
       "3: Invalid input: page size must be from 1 to 1000"},
      {"capture page of no kinds",
       [](EngineHandle& e) {
         return outcome_of(e.capture_item_page(R"({"kinds":[],"limit":5,"cursor":null})"));
       },
       "3: Invalid input: no capture kinds asked for"},
      {"capture page after an unknown cursor",
       [](EngineHandle& e) {
         return outcome_of(
             e.capture_item_page(R"({"kinds":["screen"],"limit":5,"cursor":"page-2"})"));
       },
       "3: Invalid input: unknown page cursor"},
      {"capture page of an unknown kind",
       [](EngineHandle& e) {
         return outcome_of(e.capture_item_page(R"({"kinds":["movie"],"limit":5,"cursor":null})"))
             .substr(0, 16);
       },
       "3: Invalid input"},
      {"no undecided capture", [](EngineHandle& e) { return *e.undecided_capture_items(); }, "[]"},
      {"no capabilities", [](EngineHandle& e) { return outcome_of(e.set_ai_capabilities("[]")); },
       "ok"},
      {"33 capabilities",
       [&](EngineHandle& e) { return outcome_of(e.set_ai_capabilities(too_many)); },
       "3: Invalid input: Too many capabilities"},
      {"capabilities not JSON",
       [](EngineHandle& e) { return outcome_of(e.set_ai_capabilities("[{")).substr(0, 16); },
       "3: Invalid input"},
      {"cancel of no AI job",
       [](EngineHandle& e) { return outcome_of(e.request_cancel_ai_job("no-such-job")); },
       "2: Not found: no-such-job"},
      {"apple snapshot",
       [](EngineHandle& e) { return e.provider_snapshot("apple")->substr(0, 22); },
       R"({"authentication":null)"},
      {"snapshots start with apple",
       [](EngineHandle& e) { return e.provider_snapshots()->substr(0, 30); },
       R"([{"authentication":null,"id":")"},
      {"targets start with apple",
       [](EngineHandle& e) { return e.inference_targets()->substr(0, 24); },
       R"([{"provider_id":"apple",)"},
      {"unregistered provider",
       [](EngineHandle& e) { return outcome_of(e.configure_provider("nobody", "/bin/true")); },
       "8: AI failed: AI unavailable: provider_not_registered"},
      {"login with an API key provider",
       [](EngineHandle& e) {
         return outcome_of(wait<std::string>(
             [&](auto done) { e.begin_provider_login("opencode-go", std::move(done)); }));
       },
       "8: AI failed: AI unavailable: provider_api_key_required"},
      {"a key too short",
       [](EngineHandle& e) {
         return outcome_of(wait<void>([&](auto done) {
           e.set_provider_api_key(FfiApiKeyProvider::CommandCode, "short", std::move(done));
         }));
       },
       "8: AI failed: provider_invalid_api_key"},
      {"a key without a store",
       [](EngineHandle& e) {
         return outcome_of(
             wait<void>([&](auto done) { e.set_go_api_key("long-enough-key", std::move(done)); }));
       },
       "8: AI failed: provider_credential_store_missing"},
      {"manual kind as a bare word",
       [](EngineHandle& e) {
         return outcome_of(wait<std::string>([&](auto done) {
                  e.import_manual_file("no-input", "a.pdf", "pdf", "/no/a.pdf", std::move(done));
                })).substr(0, 16);
       },
       "3: Invalid input"},
      {"manual update one byte over the limit",
       [](EngineHandle& e) {
         return outcome_of(e.update_manual_input("x", std::string(16'777'217, ' ')));
       },
       "3: Invalid input: Manual request too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*engine_), c.expected);
  }
  engine_->close_current_screen_input("nobody");
  engine_->cancel_manual_imports("nobody");
}

TEST_F(EngineHandleTest, TranslationStylesAndManualInputsRoundTripAsJson) {
  auto saved = engine_->save_translation_style(std::nullopt, "Mine", "Be brief");
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string marker = R"("name":"Mine")";
  EXPECT_NE(saved->find(marker), std::string::npos) << *saved;
  const std::size_t id_at = saved->find(R"("id":")") + 6;
  const std::string style_id = saved->substr(id_at, saved->find('"', id_at) - id_at);
  EXPECT_NE(engine_->translation_styles()->find(marker), std::string::npos);
  ASSERT_TRUE(engine_->delete_translation_style(style_id));
  EXPECT_EQ(engine_->translation_styles()->find(marker), std::string::npos);

  auto input = engine_->create_manual_input();
  ASSERT_TRUE(input) << input.error().text();
  const std::size_t input_at = input->find(R"("id":")") + 6;
  const std::string input_id = input->substr(input_at, input->find('"', input_at) - input_at);
  EXPECT_NE(engine_->manual_inputs()->find(input_id), std::string::npos);
  auto snapshot = engine_->manual_snapshot(input_id);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_NE(snapshot->find(input_id), std::string::npos);
  ASSERT_TRUE(wait<void>([&](auto done) { engine_->delete_manual_input(input_id, std::move(done)); }));
  EXPECT_EQ(outcome_of(engine_->manual_snapshot(input_id)), "2: Not found: " + input_id);
}

// The text of a JSON string member, found by its key, in a text the engine wrote compactly.
std::string member_of(const std::string& json, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  return json.substr(from, json.find('"', from) - from);
}

// The text an engine method answered with, or its failure as outcome_of gives it.
std::string answer_of(const ApiResult<std::string>& result) {
  return result ? *result : outcome_of(result);
}

std::string analysis_request_for(std::string_view owner) {
  return R"({"translation":{"options":{"style_id":"standard","wording":"natural",)"
         R"("english_variant":"unspecified"},"context":{"hint":"","additional_instruction":""}},)"
         R"("owner_id":")" +
         std::string(owner) +
         R"(","source":"input_bundle","outputs":[{"contract":"summary","selection":)"
         R"({"provider":"apple","model":null,"effort":null,"speed":"standard"}}],)"
         R"("scope":"current","language":"English","template_id":"general","frame":null,)"
         R"("live":false,"force":[]})";
}

TEST_F(EngineHandleTest, AnalysisRequestsAreBoundedAndReadWholeBeforeTheEngineSeesThem) {
  const std::string request = analysis_request_for("no-such-input");
  auto created = engine_->create_manual_input();
  ASSERT_TRUE(created) << created.error().text();
  const std::string owner = member_of(*created, "id");
  const std::string exactly_limit = request + std::string(1'048'576 - request.size(), ' ');
  struct Case {
    std::string_view name;
    std::function<std::string(EngineHandle&)> call;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"one byte over the limit",
       [&](EngineHandle& e) { return outcome_of(e.submit_analysis(exactly_limit + " ")); },
       "3: Invalid input: Analysis request too large"},
      {"exactly the limit is read and reaches the engine",
       [&](EngineHandle& e) { return outcome_of(e.preview_analysis(exactly_limit)); },
       "2: Not found: no-such-input"},
      {"trailing white space",
       [&](EngineHandle& e) { return outcome_of(e.preview_analysis(request + " \n\t\r")); },
       "2: Not found: no-such-input"},
      {"a second value",
       [&](EngineHandle& e) { return outcome_of(e.submit_analysis(request + "{}")).substr(0, 16); },
       "3: Invalid input"},
      {"a contract as a bare word",
       [](EngineHandle& e) {
         return outcome_of(e.cancel_plan_output("no-plan", "summary")).substr(0, 16);
       },
       "3: Invalid input"},
      {"a contract of no plan",
       [](EngineHandle& e) { return outcome_of(e.retry_plan_output("no-plan", "\"summary\"")); },
       "2: Not found: no-plan"},
      {"a frame over the limit",
       [](EngineHandle& e) {
         return outcome_of(e.submit_screen_frame(std::string(1'048'577, ' ')));
       },
       "3: Invalid input: Analysis request too large"},
      {"an action over the limit",
       [](EngineHandle& e) {
         return outcome_of(e.execute_analysis_action(std::string(1'048'577, ' ')));
       },
       "3: Invalid input: Analysis request too large"},
      {"no plan", [](EngineHandle& e) { return outcome_of(e.analysis_plan_snapshot("no-plan")); },
       "2: Not found: no-plan"},
      {"an owner without plans has none latest",
       [&](EngineHandle& e) { return answer_of(e.latest_analysis_plan(owner)); }, "null"},
      {"an owner without plans lists none",
       [&](EngineHandle& e) { return answer_of(e.analysis_plans(owner)); }, "[]"},
      {"an artifact nobody made",
       [&](EngineHandle& e) { return answer_of(e.analysis_conditions(owner, "x")); }, "null"},
      {"the catalogue lists the on-device models",
       [](EngineHandle& e) { return answer_of(e.model_catalog()).substr(0, 8); }, R"([{"id":")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*engine_), c.expected);
  }
  auto trailing = engine_->submit_analysis(request + "x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find("trailing characters"), std::string::npos)
      << trailing.error().text();
  EXPECT_NE(trailing.error().text().find("column"), std::string::npos) << trailing.error().text();
}

TEST_F(EngineHandleTest, AManualInputsAnalysisIsPreviewedSubmittedListedAndCancelledByOutput) {
  auto created = engine_->create_manual_input();
  ASSERT_TRUE(created) << created.error().text();
  const std::string input = member_of(*created, "id");
  const std::size_t revision_at = created->find("\"revision\":") + 11;
  const std::string revision =
      created->substr(revision_at, created->find(',', revision_at) - revision_at);
  auto updated = engine_->update_manual_input(
      input, R"({"revision":)" + revision +
                 R"(,"title":"Kickoff","blocks":[{"id":"b1","text":"Hello there","rect":)"
                 R"({"x":0,"y":0,"width":0,"height":0},"confidence":1.0,"language":null}],)"
                 R"("attachments":[],"draft_context":{"hint":"","additional_instruction":""}})");
  ASSERT_TRUE(updated) << updated.error().text();
  const std::string request = analysis_request_for(input);

  auto preview = engine_->preview_analysis(request);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(member_of(*preview, "owner_id"), input);
  EXPECT_EQ(answer_of(engine_->latest_analysis_plan(input)), "null");

  auto submitted = engine_->submit_analysis(request);
  ASSERT_TRUE(submitted) << submitted.error().text();
  const std::string plan = member_of(*submitted, "id");
  ASSERT_FALSE(plan.empty()) << *submitted;
  EXPECT_EQ(member_of(answer_of(engine_->latest_analysis_plan(input)), "id"), plan);
  EXPECT_EQ(member_of(answer_of(engine_->analysis_plans(input)), "id"), plan);
  EXPECT_EQ(member_of(answer_of(engine_->analysis_plan_snapshot(plan)), "id"), plan);

  EXPECT_EQ(outcome_of(engine_->cancel_plan_output(plan, "\"plain_translation\"")),
            "3: Invalid input: Unknown plan output");
  const std::string stale =
      R"({"reference":{"owner_id":")" + input + R"(","plan_id":")" + plan +
      R"(","contract":"summary","job_id":"no-job","token":"old"},"action":"cancel"})";
  EXPECT_EQ(outcome_of(engine_->execute_analysis_action(stale)),
            "4: Invalid state: analysis_action_stale");
  EXPECT_EQ(outcome_of(engine_->cancel_plan_output(plan, "\"summary\"")), "ok");
}

TEST_F(EngineHandleTest, AnalysisSettingsAndSummaryTemplatesTravelAsBindingRecords) {
  auto defaults = engine_->analysis_defaults();
  ASSERT_TRUE(defaults) << defaults.error().text();
  FfiAnalysisSettings changed = *defaults;
  changed.include_source_text = !changed.include_source_text;
  changed.language = changed.language == wire::FfiRecognitionLanguage::English
                         ? wire::FfiRecognitionLanguage::Japanese
                         : wire::FfiRecognitionLanguage::English;
  ASSERT_TRUE(engine_->set_analysis_settings(std::nullopt, changed));
  EXPECT_EQ(*engine_->analysis_defaults(), changed);

  auto created = engine_->create_recording("Analysed");
  ASSERT_TRUE(created) << created.error().text();
  auto snapshot = engine_->analysis(created->id);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->recording_id, created->id);
  EXPECT_EQ(snapshot->executions, "[]");
  EXPECT_EQ(snapshot->progress.substr(0, 12), "{\"revision\":");
  EXPECT_FALSE(snapshot->transcription);
  EXPECT_FALSE(snapshot->summary_job);
  EXPECT_FALSE(snapshot->summary_stale);
  EXPECT_EQ(outcome_of(engine_->analysis("no-such-recording")), "2: Not found: no-such-recording");
  EXPECT_EQ(outcome_of(engine_->transcript_page("no-such-run", 0, 10)).substr(0, 2), "2:");

  auto builtins = engine_->templates();
  ASSERT_TRUE(builtins) << builtins.error().text();
  ASSERT_GE(builtins->size(), 3U);
  EXPECT_EQ((*builtins)[0].id, "general");
  EXPECT_TRUE((*builtins)[0].is_builtin);
  auto saved = engine_->save_template(std::nullopt, "Standup", "List the blockers");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(saved->is_builtin);
  EXPECT_EQ(saved->body, "List the blockers");
  EXPECT_EQ(engine_->templates()->size(), builtins->size() + 1);
  ASSERT_TRUE(engine_->delete_template(saved->id));
  EXPECT_EQ(engine_->templates()->size(), builtins->size());
  auto builtin_delete = engine_->delete_template("general");
  EXPECT_FALSE(builtin_delete);
}

constexpr std::string_view kScreenSettings =
    R"({"include_source_text":true,"target_language":"English","translate":false,)"
    R"("summarize":false,"summary_scope":"current","template_id":"general"})";

// A finished screenshot of one pixel; its id.
std::string take_screenshot(EngineHandle& engine) {
  const std::string start =
      R"({"target":{"kind":"display","display_id":0,"window_id":null,)"
      R"("rect":{"x":0,"y":0,"width":1,"height":1},"title":"Screen"},"snapshot":true,)"
      R"("audio":"none","width":1,"height":1,"settings":)" +
      std::string(kScreenSettings) + "}";
  auto item = wait<std::string>([&](auto done) { engine.start_screen(start, std::move(done)); });
  EXPECT_TRUE(item) << item.error().text();
  if (!item) return {};
  const std::string id = item->substr(item->find(R"("id":")") + 6, 36);
  EXPECT_TRUE(engine.store_screen_image(id, testing::kOnePixelPng));
  EXPECT_TRUE(wait<std::string>(
      [&](auto done) { engine.finish_screen(id, 0, std::nullopt, std::move(done)); }));
  return id;
}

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

// --- The capture list's pages and the undecided captures, tried from outside --------------------

// Every value of `key` in a JSON text, in order (string values only; a page's rows name their
// items by "id", and no other key of a row ends in `"id"`).
std::vector<std::string> string_values(const std::string& json, std::string_view key) {
  std::vector<std::string> values;
  const std::string tag = "\"" + std::string(key) + "\":\"";
  for (std::size_t at = json.find(tag); at != std::string::npos; at = json.find(tag, at)) {
    at += tag.size();
    values.push_back(json.substr(at, json.find('"', at) - at));
  }
  return values;
}

std::string page_request(std::string_view kinds, std::uint64_t limit,
                         const std::optional<std::string>& cursor) {
  return R"({"kinds":)" + std::string(kinds) + R"(,"limit":)" + std::to_string(limit) +
         R"(,"cursor":)" + (cursor ? "\"" + *cursor + "\"" : std::string("null")) + "}";
}

// The listing walked page by page through the wrapper; `between(page)` runs after each page.
// `failure` holds the outcome of the first page refused.
struct PageWalk {
  std::vector<std::string> ids;
  int pages = 0;
  std::string failure;
};
PageWalk walk_pages(EngineHandle& engine, std::string_view kinds, std::uint64_t limit,
                    const std::function<void(int)>& between = {}) {
  PageWalk walk;
  std::optional<std::string> cursor;
  do {
    auto page = engine.capture_item_page(page_request(kinds, limit, cursor));
    if (!page) {
      walk.failure = outcome_of(page);
      return walk;
    }
    ++walk.pages;
    const std::vector<std::string> ids = string_values(*page, "id");
    if (ids.size() > limit) walk.failure = "a page longer than its limit";
    walk.ids.insert(walk.ids.end(), ids.begin(), ids.end());
    const std::vector<std::string> next = string_values(*page, "next");
    cursor = next.empty() ? std::nullopt : std::optional<std::string>(next.front());
    if (between) between(walk.pages);
  } while (cursor && walk.pages < 10'000);
  return walk;
}

bool has_repeats(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

std::vector<std::string> without(std::vector<std::string> ids,
                                 const std::vector<std::string>& gone) {
  std::erase_if(ids, [&](const std::string& id) {
    return std::find(gone.begin(), gone.end(), id) != gone.end();
  });
  return ids;
}

// Screenshots and capture recordings, newest first as the listing hands them out.
struct MadeCaptures {
  std::vector<std::string> shots;
  std::vector<std::string> audio;
  std::vector<std::string> all;
};
MadeCaptures make_captures(EngineHandle& engine, int shots, int recordings) {
  MadeCaptures made;
  for (int i = 0; i < std::max(shots, recordings); ++i) {
    if (i < shots) {
      made.shots.insert(made.shots.begin(), take_screenshot(engine));
      made.all.insert(made.all.begin(), made.shots.front());
    }
    if (i < recordings) {
      auto recording = engine.create_capture_recording("Call " + std::to_string(i), std::nullopt);
      EXPECT_TRUE(recording) << recording.error().text();
      if (!recording) continue;
      // One recording runs at a time: each ends before the next starts.
      EXPECT_TRUE(wait<FfiRecordingSnapshot>(
          [&](auto done) { engine.finish_input(recording->id, 0, std::move(done)); }));
      made.audio.insert(made.audio.begin(), recording->id);
      made.all.insert(made.all.begin(), recording->id);
    }
  }
  return made;
}

TEST_F(EngineHandleTest, CapturePagesAnswerAlikeTwiceAndWalkEachItemOnceWhileItemsComeAndGo) {
  const MadeCaptures made = make_captures(*engine_, 7, 4);
  ASSERT_EQ(made.all.size(), 11u);
  struct Case {
    std::string_view kinds;
    const std::vector<std::string>* expected;
  };
  const Case kCases[] = {{R"(["snapshot"])", &made.shots},
                         {R"(["audio"])", &made.audio},
                         {R"(["audio","screen","snapshot"])", &made.all},
                         {R"(["snapshot","audio","snapshot","audio"])", &made.all}};
  for (const Case& c : kCases) {
    for (const std::uint64_t limit : {1u, 2u, 3u, 11u, 1000u}) {
      SCOPED_TRACE(std::string(c.kinds) + " by " + std::to_string(limit));
      const std::string request = page_request(c.kinds, limit, std::nullopt);
      EXPECT_EQ(outcome_of(engine_->capture_item_page(request)), "ok");
      EXPECT_EQ(*engine_->capture_item_page(request), *engine_->capture_item_page(request));
      const PageWalk walk = walk_pages(*engine_, c.kinds, limit);
      EXPECT_EQ(walk.failure, "");
      EXPECT_EQ(walk.ids, *c.expected);
    }
  }
  EXPECT_EQ(*engine_->undecided_capture_items(), *engine_->undecided_capture_items());

  // Between the pages: a new capture (newer than the cursor: it belongs to a later listing), one
  // listed item and one not yet listed discarded. The walk hands out every other item once.
  std::vector<std::string> discarded;
  const PageWalk walk = walk_pages(*engine_, R"(["audio","snapshot"])", 2, [&](int page) {
    if (page != 1) return;
    EXPECT_FALSE(take_screenshot(*engine_).empty());
    for (const std::string& id : {made.all[0], made.all[5]}) {
      EXPECT_TRUE(wait<void>([&](auto done) { engine_->discard_capture(id, std::move(done)); }));
      discarded.push_back(id);
    }
  });
  EXPECT_EQ(walk.failure, "");
  EXPECT_FALSE(has_repeats(walk.ids));
  EXPECT_EQ(without(walk.ids, {made.all[0]}), without(made.all, discarded));
  // A listing begun afterwards has the new screenshot first, and none of the discarded.
  const PageWalk after = walk_pages(*engine_, R"(["audio","snapshot"])", 3);
  ASSERT_EQ(after.ids.size(), made.all.size() - 1);
  EXPECT_EQ(std::vector<std::string>(after.ids.begin() + 1, after.ids.end()),
            without(made.all, discarded));
}

// Cursors, limits and kinds at their edges: a stale cursor (its item discarded) goes on below
// it, one from another library is a row number like any other (here the row of the stale one),
// one past the end is an empty last page; a forged one, a limit out of range and kinds that name
// nothing are refused.
TEST_F(EngineHandleTest, CapturePagesAtTheEdgesOfCursorsLimitsAndKindsAnswerOrRefuseCleanly) {
  const MadeCaptures made = make_captures(*engine_, 3, 2);
  ASSERT_EQ(made.all.size(), 5u);
  auto first = engine_->capture_item_page(page_request(R"(["audio","snapshot"])", 2, std::nullopt));
  ASSERT_TRUE(first);
  const std::string cursor = string_values(*first, "next").at(0);
  // The row the cursor names is gone: the next page still starts below it.
  ASSERT_TRUE(
      wait<void>([&](auto done) { engine_->discard_capture(made.all[1], std::move(done)); }));
  std::string other_cursor;
  {
    TempDir other_dir;
    auto other = EngineHandle::create(
        FfiEngineConfig{other_dir.path().string(), FfiAppEnvironment::Dev}, codec_);
    ASSERT_TRUE(other);
    const MadeCaptures elsewhere = make_captures(**other, 0, 4);
    auto page = (*other)->capture_item_page(page_request(R"(["audio"])", 1, std::nullopt));
    ASSERT_TRUE(page);
    other_cursor = string_values(*page, "next").at(0);
    ASSERT_TRUE(wait<void>([&](auto done) { (*other)->shutdown(std::move(done)); }));
  }
  const std::string tail = R"(,"cursor":null})";
  // As many kinds as a request may carry, nearly all of them one kind.
  std::string many_kinds = "[";
  for (int i = 0; i < 900'000; ++i) many_kinds += R"("audio",)";
  many_kinds += R"("snapshot"])";
  struct Case {
    const char* name;
    std::string request;
    std::string outcome;  // "ok: " and the ids, or the refusal's start
  };
  const std::string rest = made.all[2] + " " + made.all[3] + " " + made.all[4];
  const Case kCases[] = {
      {"a stale cursor", page_request(R"(["audio","snapshot"])", 10, cursor), "ok: " + rest},
      {"another library's cursor", page_request(R"(["audio","snapshot"])", 10, other_cursor),
       "ok: " + rest},
      {"a cursor past the end", page_request(R"(["audio","snapshot"])", 10, "1"), "ok: "},
      {"the largest cursor", page_request(R"(["audio"])", 10, "9223372036854775807"),
       "ok: " + made.audio[1]},
      {"a cursor past the largest row", page_request(R"(["audio"])", 10, "9223372036854775808"),
       "3: Invalid input: unknown page cursor"},
      {"a signed cursor", page_request(R"(["audio"])", 10, "+3"),
       "3: Invalid input: unknown page cursor"},
      {"a cursor with an exponent", page_request(R"(["audio"])", 10, "1e3"),
       "3: Invalid input: unknown page cursor"},
      {"a cursor with a NUL", R"({"kinds":["audio"],"limit":10,"cursor":"3\u0000"})",
       "3: Invalid input: unknown page cursor"},
      {"a numeric cursor", R"({"kinds":["audio"],"limit":10,"cursor":3})", "3: Invalid input"},
      {"one row", page_request(R"(["snapshot"])", 1, std::nullopt), "ok: " + made.shots[0]},
      {"a limit of 0", page_request(R"(["audio"])", 0, std::nullopt),
       "3: Invalid input: page size must be from 1 to 1000"},
      {"the largest limit", page_request(R"(["audio"])", UINT64_MAX, std::nullopt),
       "3: Invalid input: page size must be from 1 to 1000"},
      {"a negative limit", R"({"kinds":["audio"],"limit":-1)" + tail, "3: Invalid input"},
      {"a fractional limit", R"({"kinds":["audio"],"limit":1.5)" + tail, "3: Invalid input"},
      {"a limit past 64 bits", R"({"kinds":["audio"],"limit":18446744073709551616)" + tail,
       "3: Invalid input"},
      {"nearly a million kinds", page_request(many_kinds, 10, std::nullopt),
       "ok: " + made.all[0] + " " + rest},
      {"no kinds", page_request("[]", 5, std::nullopt),
       "3: Invalid input: no capture kinds asked for"},
      {"an unknown kind", page_request(R"(["audio","movie"])", 5, std::nullopt),
       "3: Invalid input"},
      {"a kind by number", page_request("[0]", 5, std::nullopt), "3: Invalid input"},
      {"kinds as null", page_request("null", 5, std::nullopt), "3: Invalid input"},
      {"no limit", R"({"kinds":["audio"],"cursor":null})", "3: Invalid input"},
      {"not an object", R"(["audio"])", "3: Invalid input"},
      {"a truncated request", R"({"kinds":["audio"],"limit":5,"cur)", "3: Invalid input"},
      {"an empty request", "", "3: Invalid input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto page = engine_->capture_item_page(c.request);
    std::string outcome = outcome_of(page);
    if (page) {
      outcome = "ok: ";
      const std::vector<std::string> ids = string_values(*page, "id");
      for (std::size_t i = 0; i < ids.size(); ++i) outcome += (i ? " " : "") + ids[i];
    }
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    if (c.outcome.starts_with("ok")) {
      EXPECT_EQ(outcome, c.outcome);
    }
  }
}

// Readers as fast as they can go on four threads while a fifth adds and discards captures, and
// a shutdown while their calls are in flight: every answer is a well-formed page or list (no
// walk hands an item out twice) until the engine answers Closed, and Closed from then on.
TEST_F(EngineHandleTest, CaptureReadsFromManyThreadsWhileTheListChangesEndInClosedAtAShutdown) {
  make_captures(*engine_, 6, 6);
  std::atomic<bool> stop_writer{false};
  std::atomic<int> walks{0};
  std::atomic<long> calls{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string why) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(why));
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      const std::uint64_t limit = 1 + static_cast<std::uint64_t>(r) * 2;
      for (;;) {
        const PageWalk walk = walk_pages(*engine_, R"(["audio","snapshot"])", limit);
        calls += walk.pages + 1;
        auto undecided = engine_->undecided_capture_items();
        if (walk.failure.empty() && undecided) {
          if (has_repeats(walk.ids)) fail("an item twice in one walk");
          if (undecided->empty() || undecided->front() != '[') fail("undecided: " + *undecided);
          ++walks;
          continue;
        }
        // The first refusal ends this reader: it must be the engine closing, and stay so.
        const std::string closed = "1: Engine is closed";
        const std::string why = walk.failure.empty() ? outcome_of(undecided) : walk.failure;
        if (why != closed) fail("refused with " + why);
        if (outcome_of(engine_->undecided_capture_items()) != closed ||
            outcome_of(engine_->capture_item_page(
                page_request(R"(["audio"])", 1, std::nullopt))) != closed) {
          fail("answered after Closed");
        }
        return;
      }
    });
  }
  std::thread writer([&] {
    while (!stop_writer) {
      auto made = engine_->create_capture_recording("Busy", std::nullopt);
      if (!made) return;
      wait<FfiRecordingSnapshot>(
          [&](auto done) { engine_->finish_input(made->id, 0, std::move(done)); });
      wait<void>([&](auto done) { engine_->discard_capture(made->id, std::move(done)); });
    }
  });
  const auto started = std::chrono::steady_clock::now();
  while (walks < 200 && std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(walks.load(), 200);
  ASSERT_TRUE(wait<void>([&](auto done) { engine_->shutdown(std::move(done)); }));
  stop_writer = true;
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures, std::vector<std::string>());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("capture reads: %ld calls in %.2f s\n", calls.load(), seconds);
}

// The library's rows as another program left them: odd and equal times, damaged rows, a deleted
// one, a child and an item whose image is gone. Each readable item is listed once, whatever the
// page size, in the order the rows were written; the damaged ones are left out.
TEST(CapturePagesOverRowsWrittenByHand, ListEachReadableItemOnceAndLeaveTheDamagedOut) {
  TempDir dir;
  const FfiEngineConfig config{dir.path().string(), FfiAppEnvironment::Dev};
  auto codec = std::make_shared<ScriptedAudioCodec>();
  std::string body;
  std::string shot;
  {
    auto engine = EngineHandle::create(config, codec);
    ASSERT_TRUE(engine);
    shot = take_screenshot(**engine);
    auto item = (*engine)->capture_item(shot);
    ASSERT_TRUE(item) << item.error().text();
    body = *item;
    ASSERT_TRUE(wait<void>([&](auto done) { (*engine)->shutdown(std::move(done)); }));
  }
  ASSERT_NE(body.find(R"("created_at_ms":)"), std::string::npos) << body;
  const auto edited = [&](const std::string& id, const std::string& time) {
    std::string text = std::regex_replace(body, std::regex(R"("created_at_ms":[0-9]+)"),
                                          R"("created_at_ms":)" + time);
    return std::regex_replace(text, std::regex("\"id\":\"" + shot + "\""), "\"id\":\"" + id + "\"");
  };
  struct Row {
    std::string id;
    std::string body;
    int deleted = 0;
    bool listed = true;
  };
  std::string child = edited("child", "5");
  child = std::regex_replace(child, std::regex(R"("parent_id":null)"),
                             "\"parent_id\":\"" + shot + "\"");
  std::string gone_image = edited("image-gone", "1700000000000");
  gone_image = std::regex_replace(gone_image, std::regex(R"("image_path":"[^"]*")"),
                                  R"("image_path":"/nonexistent/image.png")");
  const std::vector<Row> rows = {
      {"at-zero", edited("at-zero", "0")},
      {"in-2100", edited("in-2100", "4102444800000")},
      {"at-the-largest", edited("at-the-largest", "18446744073709551615")},
      {"same-1", edited("same-1", "1700000000000")},
      {"same-2", edited("same-2", "1700000000000")},
      {"not-json", "{\"id\":\"not-json\",", 0, false},
      {"empty-object", "{}", 0, false},
      {"someone-else", edited("another-id", "1"), 0, false},
      {"before-1970", edited("before-1970", "-5"), 0, false},
      {"same-3", edited("same-3", "1700000000000")},
      {"deleted", edited("deleted", "1"), 1, false},
      {"child", child, 0, false},
      {"same-4", edited("same-4", "1700000000000")},
      {"image-gone", gone_image},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "recordings.sqlite3").c_str(), &db), SQLITE_OK);
  for (const Row& row : rows) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,?3)",
                                 -1, &insert, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_text(insert, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, row.body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, row.deleted);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    if (row.listed) expected.insert(expected.begin(), row.id);
  }
  expected.push_back(shot);

  auto engine = EngineHandle::create(config, codec);
  ASSERT_TRUE(engine) << engine.error().text();
  for (const std::uint64_t limit : {1u, 2u, 3u, 4u, 1000u}) {
    SCOPED_TRACE(limit);
    const PageWalk walk = walk_pages(**engine, R"(["snapshot"])", limit);
    EXPECT_EQ(walk.failure, "");
    EXPECT_EQ(walk.ids, expected);
  }
  auto undecided = (*engine)->undecided_capture_items();
  ASSERT_TRUE(undecided) << undecided.error().text();
  EXPECT_EQ(*undecided, *(*engine)->undecided_capture_items());
  ASSERT_TRUE(wait<void>([&](auto done) { (*engine)->shutdown(std::move(done)); }));
}

// A process killed in the middle of its capture reads leaves the library as it was: the next
// start opens it and lists the same pages.
TEST(CaptureReadsKilled, AProcessKilledMidReadLeavesALibraryTheNextStartListsAlike) {
  TempDir dir;
  const FfiEngineConfig config{dir.path().string(), FfiAppEnvironment::Dev};
  auto codec = std::make_shared<ScriptedAudioCodec>();
  std::vector<std::string> listed;
  {
    auto engine = EngineHandle::create(config, codec);
    ASSERT_TRUE(engine);
    listed = make_captures(**engine, 3, 3).all;
    ASSERT_TRUE(wait<void>([&](auto done) { (*engine)->shutdown(std::move(done)); }));
  }
  for (const int pause_ms : {0, 3, 20}) {
    SCOPED_TRACE(pause_ms);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // A fresh process rather than a fork: its engine starts threads.
    const pid_t pid = pellix::testing::start_child_program("capture_reads_kill_child",
                                                           {dir.path().string()}, fds[1]);
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    char ready = 0;
    EXPECT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    auto engine = EngineHandle::create(config, codec);
    ASSERT_TRUE(engine) << engine.error().text();
    EXPECT_EQ(walk_pages(**engine, R"(["audio","snapshot"])", 2).ids, listed);
    ASSERT_TRUE(wait<void>([&](auto done) { (*engine)->shutdown(std::move(done)); }));
  }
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

// --- Manual document provider --------------------------------------------------------------------

std::string id_in(const std::string& json) {
  const std::size_t at = json.find(R"("id":")") + 6;
  return json.substr(at, json.find('"', at) - at);
}

// The UI side's document provider: answers each inspection with `answer` (an answer starting
// "refused: " is the reader's refusal of the file in the words after it), or keeps it while
// `hold` is set until a cancel answers it Cancelled; records every call.
class ScriptedDocuments final : public ForeignManualDocumentProvider {
 public:
  static constexpr std::string_view kRefusal = "refused: ";
  explicit ScriptedDocuments(std::string answer = "") : answer_(std::move(answer)) {}
  void set_hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  void inspect(std::string request_json, R<std::string> reply) override {
    std::unique_lock lock(mutex_);
    calls_.push_back("inspect " + request_json);
    changed_.notify_all();
    if (hold_) {
      held_.push_back(std::move(reply));
      return;
    }
    const std::string answer = answer_;
    lock.unlock();
    if (answer.starts_with("unavailable")) {
      reply.fail({wire::FfiAnalysisError::Kind::Unavailable, "no reader"});
    } else if (answer.starts_with(kRefusal)) {
      reply.fail({wire::FfiAnalysisError::Kind::Failed, answer.substr(kRefusal.size())});
    } else {
      reply.ok(answer);
    }
  }
  void read_page(std::string request_json, R<std::string> reply) override {
    record("read_page " + request_json);
    reply.ok(std::string(R"({"id":"p","blocks":[]})"));
  }
  void cancel(std::string request_id, R<void> reply) override {
    std::vector<R<std::string>> held;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("cancel " + request_id);
      held.swap(held_);
    }
    for (auto& r : held) r.fail({wire::FfiAnalysisError::Kind::Cancelled, ""});
    reply.ok();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return calls_.size() >= count; });
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string answer_;
  bool hold_ = false;
  std::vector<R<std::string>> held_;
  std::vector<std::string> calls_;
};

constexpr std::string_view kThreePages =
    R"({"pages":[{"id":"p1","blocks":[{"id":"b","text":"One","rect":{"x":0,"y":0,"width":0,)"
    R"("height":0},"confidence":1.0}]},null,{"id":"p3","blocks":[]}]})";

// Ends once the engine gave the provider's last handle back.
bool released(const std::weak_ptr<ScriptedDocuments>& provider) {
  for (int i = 0; i < 500 && !provider.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return provider.expired();
}

class ManualDocumentsTest : public EngineHandleTest {
 protected:
  void SetUp() override {
    EngineHandleTest::SetUp();
    auto input = engine_->create_manual_input();
    ASSERT_TRUE(input) << input.error().text();
    input_ = id_in(*input);
  }
  std::string file(const std::string& name) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << "%PDF-1.4 whatever the provider reads";
    return path.string();
  }
  ApiResult<std::string> import(const std::string& name) {
    return wait<std::string>([&](auto done) {
      engine_->import_manual_file(input_, name, "\"pdf\"", file(name), std::move(done));
    });
  }
  std::string input_;
};

TEST_F(ManualDocumentsTest, AnInstalledProviderReadsTheImportsPagesAndASecondOneReplacesIt) {
  auto first = std::make_shared<ScriptedDocuments>(std::string(kThreePages));
  const std::weak_ptr<ScriptedDocuments> first_alive = first;
  ASSERT_TRUE(engine_->install_manual_document_provider(first));
  auto attachment = import("doc.pdf");
  ASSERT_TRUE(attachment) << attachment.error().text();
  EXPECT_NE(attachment->find(R"("pages":3)"), std::string::npos) << *attachment;
  // Asked with the request's JSON, then released with a cancel of its request id; the page the
  // inspection left without text is then read with recognition and released the same way.
  const auto calls = first->calls();
  ASSERT_EQ(calls.size(), 4U);
  const std::string request_id = id_in(attachment.value());
  EXPECT_EQ(calls[0].rfind(R"(inspect {"request_id":")" + request_id + R"(","path":")", 0), 0U)
      << calls[0];
  EXPECT_NE(calls[0].find(R"("kind":"pdf"})"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[1], "cancel " + request_id);
  EXPECT_EQ(calls[2].rfind(R"(read_page {"request_id":")" + request_id + R"(:2",)", 0), 0U)
      << calls[2];
  EXPECT_NE(calls[2].find(R"("page":2,"recognize":true)"), std::string::npos) << calls[2];
  EXPECT_EQ(calls[3], "cancel " + request_id + ":2");
  // Every page is stored: the two the inspection read, and the one it could not, as recognized.
  auto snapshot = engine_->manual_snapshot(input_);
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->find(R"("text":"One")"), std::string::npos) << *snapshot;
  EXPECT_NE(snapshot->find(R"("number":3)"), std::string::npos) << *snapshot;
  EXPECT_NE(snapshot->find(R"("number":2)"), std::string::npos) << *snapshot;

  // A page read by handle goes through the table to the UI side's object and back unchanged.
  const std::string page_request = R"({"request_id":"r","path":"/x.pdf","kind":"pdf","page":2,)"
                                   R"("recognize":true,"output_path":null,"maximum_bytes":9,)"
                                   R"("max_dimension":null})";
  std::promise<std::expected<std::string, CallFailure<wire::FfiAnalysisError>>> page;
  call_async<std::string, wire::FfiAnalysisError>(
      [&] {
        return engine_fn_method_foreignmanualdocumentprovider_read_page(
            lower_callback<ForeignManualDocumentProvider>(first), lower_string(page_request));
      },
      [&](auto result) { page.set_value(std::move(result)); });
  auto read = page.get_future().get();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, R"({"id":"p","blocks":[]})");
  EXPECT_EQ(first->calls().back(), "read_page " + page_request);

  // A second installation replaces the first, which the engine lets go of.
  auto second = std::make_shared<ScriptedDocuments>(R"({"pages":[null]})");
  ASSERT_TRUE(engine_->install_manual_document_provider(second));
  first.reset();
  EXPECT_TRUE(released(first_alive));
  ASSERT_TRUE(import("next.pdf"));
  EXPECT_EQ(second->calls().size(), 4U);
}

TEST_F(ManualDocumentsTest, AnInstallWhileAnImportRunsIsRefusedAndKeepsTheProviderItHad) {
  auto first = std::make_shared<ScriptedDocuments>(R"({"pages":[null]})");
  first->set_hold(true);
  ASSERT_TRUE(engine_->install_manual_document_provider(first));
  std::promise<ApiResult<std::string>> held_import;
  engine_->import_manual_file(input_, "held.pdf", "\"pdf\"", file("held.pdf"),
                              [&](auto result) { held_import.set_value(std::move(result)); });
  ASSERT_TRUE(first->wait_for_calls(1));

  auto second = std::make_shared<ScriptedDocuments>();
  const std::weak_ptr<ScriptedDocuments> second_alive = second;
  auto refused = engine_->install_manual_document_provider(std::move(second));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().declared(), nullptr);
  EXPECT_EQ(refused.error().declared()->kind, ApiError::Kind::InvalidState);
  EXPECT_EQ(refused.error().declared()->message, "Manual work is active");
  EXPECT_TRUE(released(second_alive));

  // Stopping the import reaches the provider as a cancel of the held inspection.
  engine_->cancel_manual_imports(input_);
  auto cancelled = held_import.get_future().get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(outcome_of(cancelled), "8: AI failed: AI cancelled");
  const auto calls = first->calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls[1].rfind("cancel ", 0), 0U) << calls[1];

  // The first provider is still the one that reads.
  first->set_hold(false);
  ASSERT_TRUE(import("after.pdf"));
  // Its one page has no text layer: inspected, then read with recognition, each released.
  EXPECT_EQ(first->calls().size(), calls.size() + 4);
}

TEST_F(ManualDocumentsTest, AnAnswerTooLargeOrNotJsonFailsTheImportWithTheBindingsError) {
  std::string too_large(kThreePages);
  too_large.append(8'388'609 - too_large.size(), ' ');
  struct Case {
    const char* name;
    std::string answer;
    std::string outcome;  // its start
  };
  const Case kCases[] = {
      {"one byte over the limit", too_large, "8: AI failed: Native response too large"},
      {"not JSON", R"({"pages":[)", "8: AI failed: "},
      {"no pages", R"({"pages":[]})", "3: Invalid input: invalid_manual_page_count"},
      {"the provider's error", "unavailable", "8: AI failed: AI unavailable: no reader"},
      // The reader's refusal is the file's fault, not failed AI work.
      {"the reader refuses the file", "refused: The PDF is locked with a password.",
       "3: Invalid input: The PDF is locked with a password."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(engine_->install_manual_document_provider(
        std::make_shared<ScriptedDocuments>(c.answer)));
    const std::string outcome = outcome_of(import("bad.pdf"));
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0U) << outcome;
  }
}

// The reader AProcessKilledMidReadLeavesALibraryTheNextStartListsAlike kills: opens the library
// whose folder it is given and reads its captures' pages over and over, saying once on the report
// descriptor that it reads.
int capture_reads_kill_child(int argc, char** argv) {
  if (argc < 2) return 2;
  const FfiEngineConfig config{argv[1], FfiAppEnvironment::Dev};
  auto engine = EngineHandle::create(config, std::make_shared<ScriptedAudioCodec>());
  if (!engine) return 2;
  for (bool told = false;; told = true) {
    walk_pages(**engine, R"(["audio","snapshot"])", 1);
    (void)(*engine)->undecided_capture_items();
    if (!told && ::write(pellix::testing::kChildReportFd, "r", 1) != 1) return 3;
  }
}

}  // namespace
}  // namespace pellix::bindings

namespace pellix::child_programs::capture_reads_kill_child {
int run(int argc, char** argv) { return bindings::capture_reads_kill_child(argc, argv); }
}  // namespace pellix::child_programs::capture_reads_kill_child
PELLIX_CHILD_PROGRAM(capture_reads_kill_child)
