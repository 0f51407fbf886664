// Quiescing a capture item before its history goes stops the audio analysis of the recordings
// that belong to it: a real engine on a real library, run handles standing in for running
// analysis jobs so that the test decides when each of them ends.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_service.h"
#include "capture/removal_jobs.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "records/capture_records.h"
#include "records/recording_records.h"
#include "runtime/runtime_test_support.h"
#include "storage/capture_store.h"
#include "storage/recording_store.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using records::CaptureKind;
using Quiesced = std::expected<void, EngineError>;

constexpr std::chrono::milliseconds kStillWaiting{100};

records::CaptureItem capture_of(std::string id, CaptureKind kind,
                             std::optional<std::string> attached = std::nullopt) {
  records::CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.title = "Capture";
  item.media_retention = records::MediaRetentionState::saved;
  item.state = records::ScreenState::ready;
  item.audio_recording_id = std::move(attached);
  item.revision = 1;
  return item;
}

records::RecordingSnapshot saved_recording(std::string id) {
  records::RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Meeting";
  snapshot.started_at_ms = 1'700'000'000'000;
  snapshot.state = records::RecordingState::Ready;
  snapshot.revision = 1;
  return snapshot;
}

class QuiesceRecordings : public ::testing::Test {
 protected:
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }
  void open_engine(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (engine_) engine_->shutdown();
    engine_.reset();
    std::filesystem::remove_all(dir_.path() / "library");
    auto config = engine::testing::config_for(dir_.path() / "library");
    config.shutdown_grace = grace;
    auto opened = engine::Engine::open(config, codec_);
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
  }
  engine::EngineState& state() { return *engine_->state(); }
  AnalysisService& service() { return *service_of(state()); }

  void put(const records::CaptureItem& item) {
    auto stored = capture::store::insert_item(*state().storage(), item);
    ASSERT_TRUE(stored) << stored.error().text();
  }
  void put_recording(const std::string& id) {
    auto stored = storage::upsert_recording(*state().storage(), saved_recording(id));
    ASSERT_TRUE(stored) << stored.error().text();
  }
  // A running analysis job of the recording, as far as stopping it goes.
  std::shared_ptr<RunHandle> running(const std::string& recording_id) {
    auto handle = new_run_handle(recording_id, RunKind::kTranscription);
    EXPECT_TRUE(service().register_run_handle("run-" + recording_id, handle));
    return handle;
  }
  // Whether the handle was asked to stop for good within the test's bound.
  static bool stopped_in_time(const RunHandle& handle) {
    const auto deadline = std::chrono::steady_clock::now() + runtime::testing::kTestTimeout;
    while (handle.state.load() != kRunStopped && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return handle.state.load() == kRunStopped;
  }
  std::future<std::optional<Quiesced>> quiesce(std::string item_id,
                                                runtime::CancellationToken cancel = {}) {
    return std::async(std::launch::async, [this, item_id, cancel] {
      return runtime::testing::run_for(*engine_->runtime(),
                                       capture::quiesce_item(engine_->state(), item_id, cancel));
    });
  }

  database::ScratchDirectory dir_;
  std::shared_ptr<engine::testing::UnusedAudioCodec> codec_ =
      std::make_shared<engine::testing::UnusedAudioCodec>();
  std::optional<engine::Engine> engine_;
};

// An audio capture's own recording carries the item's id; a screen capture names its attached
// one. Each is stopped for good and waited for; a recording of no such item, or of an item that
// is not there, is left running.
TEST_F(QuiesceRecordings, StopsAndWaitsForTheAnalysisOfTheItemsRecordingsOnly) {
  struct Case {
    const char* name;
    std::optional<records::CaptureItem> item;
    std::string quiesced;
    std::vector<std::string> stopped;
  };
  const Case kCases[] = {
      {"audio item", capture_of("voice", CaptureKind::audio), "voice", {"voice"}},
      {"screen with attached recording", capture_of("screen", CaptureKind::screen, "att"), "screen",
       {"att"}},
      {"audio item with attached recording", capture_of("voice", CaptureKind::audio, "att"), "voice",
       {"voice", "att"}},
      {"missing item", std::nullopt, "voice", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_engine();
    for (const char* id : {"voice", "att", "other"}) put_recording(id);
    if (c.item) put(*c.item);
    std::map<std::string, std::shared_ptr<RunHandle>> handles;
    for (const char* id : {"voice", "att", "other"}) handles[id] = running(id);

    auto first = quiesce(c.quiesced);
    // The recordings are stopped one after the other, each job waited for until it has ended.
    for (const auto& id : c.stopped) {
      ASSERT_TRUE(stopped_in_time(*handles[id])) << id;
      EXPECT_TRUE(handles[id]->cancellation.token.is_cancelled()) << id;
      ASSERT_EQ(first.wait_for(kStillWaiting), std::future_status::timeout) << id;
      handles[id]->cancellation.settled.send(true);
    }
    auto quiesced = first.get();
    ASSERT_TRUE(quiesced.has_value()) << "quiescing never ended";
    EXPECT_TRUE(quiesced->has_value()) << quiesced->error().text();
    for (const auto& [id, handle] : handles) {
      const bool stopped = std::find(c.stopped.begin(), c.stopped.end(), id) != c.stopped.end();
      EXPECT_EQ(handle->state.load(), stopped ? kRunStopped : kRunActive) << id;
    }
    // A second call finds the same jobs already stopped and ended and changes nothing.
    auto again = quiesce(c.quiesced).get();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value()) << again->error().text();
    EXPECT_FALSE(handles["other"]->cancellation.token.is_cancelled());
  }
}

// A player holding the recording's track keeps the removal waiting; a shutdown meanwhile ends
// it with Closed within the grace instead of leaving it waiting for the lease.
TEST_F(QuiesceRecordings, AShutdownEndsARemovalWaitingForALeasedRecording) {
  open_engine(std::chrono::milliseconds(200));
  put_recording("voice");
  put(capture_of("voice", CaptureKind::audio));
  const auto track = dir_.path() / "track.m4a";
  std::ofstream(track) << "audio";
  const auto lease = state().media()->acquire_lease("voice", track);
  auto handle = running("voice");
  ASSERT_TRUE(capture::store::delete_item(*state().storage(), "voice"));
  auto removal = std::async(std::launch::async, [this] {
    return state().jobs()->submit_blocking(jobs::request::RemoveCaptureHistory{"voice"});
  });
  // The removal has reached the recording's analysis: it stopped the job, which now ends.
  ASSERT_TRUE(stopped_in_time(*handle));
  handle->cancellation.settled.send(true);
  ASSERT_EQ(removal.wait_for(kStillWaiting), std::future_status::timeout) << "the lease holds it";
  engine_->shutdown();
  ASSERT_TRUE(runtime::testing::ready_within(removal));
  auto removed = removal.get();
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().is<EngineError::Closed>()) << removed.error().text();
  state().media()->release_lease(lease.id);
}

// The attached recording's track is leased, the item's own media are not: the wait is the
// recording's, and the job's cancel ends it with Closed, never with a success that would let its
// media be removed while still read.
TEST_F(QuiesceRecordings, ACancelEndsTheWaitForALeasedAttachedRecordingWithClosed) {
  open_engine();
  put_recording("att");
  put(capture_of("screen", CaptureKind::screen, "att"));
  const auto track = dir_.path() / "track.m4a";
  std::ofstream(track) << "audio";
  const auto lease = state().media()->acquire_lease("att", track);
  runtime::CancellationToken cancel;
  auto quiescing = quiesce("screen", cancel);
  ASSERT_EQ(quiescing.wait_for(kStillWaiting), std::future_status::timeout) << "the lease holds it";
  cancel.cancel();
  auto quiesced = quiescing.get();
  ASSERT_TRUE(quiesced.has_value()) << "quiescing never ended";
  ASSERT_FALSE(quiesced->has_value());
  EXPECT_TRUE(quiesced->error().is<EngineError::Closed>()) << quiesced->error().text();
  // Once the player lets go, the same item quiesces.
  state().media()->release_lease(lease.id);
  auto again = quiesce("screen").get();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value()) << again->error().text();
}

}  // namespace
}  // namespace pellix::analysis
