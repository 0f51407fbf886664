// The capture jobs end to end: a real library in a scratch directory, a real engine, the fake
// video codec standing in for the UI layer's.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "capture/capture_service.h"
#include "capture/screen_save.h"
#include "capture/video_codec_test_support.h"
#include "core/capture/screen_rules.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "recording/recordings.h"
#include "records/codec.h"
#include "records/screen_result_records.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/media_retention.h"
#include "storage/queries.h"
#include "storage/recording_store.h"
#include "storage/screen_media.h"
#include "storage/visual_store.h"

namespace pellix::capture {
namespace {

namespace fs = std::filesystem;
using engine::Engine;
using engine::EngineError;
using records::CaptureItem;
using records::CaptureKind;
using records::MediaRetentionState;
using records::ScreenState;

constexpr std::uint64_t kTwoSecondsNs = 2'000'000'000;

CaptureItem item_of(std::string id, CaptureKind kind, ScreenState state,
                    MediaRetentionState media = MediaRetentionState::temporary,
                    records::SaveBehavior save = records::SaveBehavior::save) {
  CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.title = "Capture";
  item.save_behavior = save;
  item.retention = records::RetentionState::saved;
  item.media_retention = media;
  item.state = state;
  item.settings = default_screen_settings();
  item.epoch = 1;
  item.revision = 1;
  return item;
}

records::RecordingSnapshot meeting_recording(std::string id, records::RecordingState state,
                                        std::uint64_t frames = 0) {
  records::RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Meeting";
  snapshot.started_at_ms = 1'700'000'000'000;
  snapshot.state = state;
  snapshot.duration_frames = frames;
  snapshot.revision = 1;
  return snapshot;
}

void execute(storage::Storage& storage, std::string_view sql, database::Params params) {
  auto done = storage.with_connection([&](database::Connection& conn) {
    return storage::store_execute(conn, sql, std::move(params));
  });
  ASSERT_TRUE(done) << done.error().text();
}

void put_item(storage::Storage& storage, const CaptureItem& item, bool deleted = false) {
  execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,?3)",
          {item.id, records::write_json(item), deleted ? 1 : 0});
  fs::create_directories(storage.data_dir() / "captures" / item.id);
}

void put_recording(storage::Storage& storage, const records::RecordingSnapshot& snapshot,
                   bool deleted = false) {
  execute(storage, "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,?3,?4)",
          {snapshot.id, records::write_json(snapshot), snapshot.revision, deleted ? 1 : 0});
  fs::create_directories(storage.data_dir() / "recordings" / snapshot.id);
}

void append(storage::Storage& storage, const std::string& id, std::uint64_t sequence,
            std::uint64_t end_ns) {
  auto done = store::append_video_fragment(
      storage, id, store::VideoFragment{sequence, sequence == 0, end_ns, "fragment"});
  ASSERT_TRUE(done) << done.error().text();
}

class CaptureJobsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }
  fs::path library() const { return dir_.path() / "library"; }

  // Arranges the library while no engine holds it.
  template <class F>
  void arrange(F&& fn) {
    auto opened = storage::open(library(), records::AppEnvironment::local);
    ASSERT_TRUE(opened) << opened.error().text();
    fn(**opened);
    storage::close(**opened);
  }
  void open_engine(std::chrono::milliseconds shutdown_grace = std::chrono::seconds(10)) {
    auto config = engine::testing::config_for(library());
    config.shutdown_grace = shutdown_grace;
    auto opened = Engine::open(config, audio_codec_);
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    codec_->default_length = kTwoSecondsNs;
    state().capture().set_video_codec(codec_);
  }
  // A fresh library and codec for the next case of a table, with no engine open on it.
  void start_over() {
    if (engine_) engine_->shutdown();
    engine_.reset();
    fs::remove_all(library());
    codec_ = std::make_shared<testing::FakeVideoCodec>();
  }
  engine::EngineState& state() { return *engine_->state(); }
  storage::Storage& storage() { return *state().storage(); }
  fs::path folder(const std::string& id) { return library() / "captures" / id; }

  // The recovery at open left a capture it found "capturing" for recovery; a live capture is
  // "capturing" again.
  void make_live(const std::string& id) {
    auto live = store::update_item(storage(), id, [](CaptureItem& it) {
      it.state = ScreenState::capturing;
      it.error.reset();
    });
    ASSERT_TRUE(live) << live.error().text();
  }
  CaptureItem item(const std::string& id) {
    auto found = store::item(storage(), id);
    EXPECT_TRUE(found) << found.error().text();
    return found.value_or(CaptureItem{});
  }
  template <class T>
  T value(std::string_view sql, database::Params params = {}) {
    auto read = storage().with_connection([&](database::Connection& conn) {
      return storage::store_value<T>(conn, sql, std::move(params));
    });
    EXPECT_TRUE(read) << read.error().text();
    return read.value_or(T{});
  }
  jobs::JobResult run(jobs::JobRequest request) {
    return state().jobs()->submit_blocking(std::move(request));
  }
  // Waits, waking on the work signal, until `done` holds; false after ten seconds.
  template <class P>
  bool eventually(P done) {
    const auto signal = storage().work_signal();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto seen = signal.version();
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      signal.wait_newer(seen, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
  }

  database::ScratchDirectory dir_;
  std::shared_ptr<engine::testing::UnusedAudioCodec> audio_codec_ =
      std::make_shared<engine::testing::UnusedAudioCodec>();
  std::shared_ptr<testing::FakeVideoCodec> codec_ = std::make_shared<testing::FakeVideoCodec>();
  std::optional<Engine> engine_;
};

// ---- recovery at open ---------------------------------------------------------------------------

TEST_F(CaptureJobsTest, OpenPurgesDeletedCapturesWithTheirRecordingsAndTidiesTheRest) {
  arrange([](storage::Storage& storage) {
    // A deleted screen capture with its audio recording and a child capture of its own.
    auto screen = item_of("screen", CaptureKind::screen, ScreenState::ready);
    screen.audio_recording_id = "audio";
    put_item(storage, screen, /*deleted=*/true);
    auto audio = item_of("audio", CaptureKind::audio, ScreenState::ready);
    audio.parent_id = "screen";
    put_item(storage, audio);
    put_recording(storage, meeting_recording("audio", records::RecordingState::Ready));
    // Its encoding work was still there: the run ended between the deletion and the purge.
    fs::create_directories(storage.data_dir() / "recordings" / "audio" / "work");
    auto child = item_of("child", CaptureKind::audio, ScreenState::ready);
    child.parent_id = "screen";
    put_item(storage, child);
    put_recording(storage, meeting_recording("child", records::RecordingState::Ready));
    // Tombstones: nothing left to purge, or a folder that outlived the purge.
    execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES('gone','{}',1)", {});
    execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES('left','{}',1)", {});
    fs::create_directories(storage.data_dir() / "captures" / "left");
    // Recordings from before capture items.
    put_recording(storage, meeting_recording("old-ready", records::RecordingState::Ready, 96'000));
    put_recording(storage, meeting_recording("old-failed", records::RecordingState::Failed));
    put_recording(storage, meeting_recording("old-live", records::RecordingState::Recording));
    // Captures cut off by the end of the last run.
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
    put_item(storage, item_of("cut-final", CaptureKind::snapshot, ScreenState::finalizing));
    put_item(storage, item_of("voice", CaptureKind::audio, ScreenState::capturing));
    auto erred = item_of("erred", CaptureKind::screen, ScreenState::ready,
                         MediaRetentionState::discard_pending);
    erred.media_error = "Storage failed: disk full";
    erred.parent_id = "cut";  // keeps the background task away from it
    put_item(storage, erred);
  });
  // Model inputs are prepared for visual jobs, and named after them.
  arrange([](storage::Storage& storage) {
    records::VisualWork work;
    work.job.id = "1";
    work.job.owner_id = "cut";
    work.job.state = records::AnalysisJobState::Failed;
    execute(storage,
            "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('1','cut','visual',?1)",
            {records::write_json(work)});
  });
  const fs::path cut_dir = library() / "captures" / "cut";
  for (const char* name : {"model-input-1.png", "model-input-a.png", "model-input-1.jpg", "frame.png"}) {
    std::ofstream(cut_dir / name) << "x";
  }
  fs::create_directories(cut_dir / "model-input-x.png");

  open_engine();

  for (const char* id : {"screen", "audio", "child", "gone", "left"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(value<std::string>("SELECT body||deleted FROM capture_items WHERE id=?1", {id}), "{}1");
    EXPECT_FALSE(fs::exists(folder(id)));
  }
  for (const char* id : {"audio", "child"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(value<std::string>("SELECT snapshot||deleted FROM recordings WHERE id=?1", {id}), "{}1");
    EXPECT_FALSE(engine_->recording(id));
    EXPECT_FALSE(fs::exists(library() / "recordings" / id));
  }
  struct Made {
    const char* id;
    ScreenState state;
    std::uint64_t duration_ns;
  };
  for (const Made& made : {Made{"old-ready", ScreenState::ready, kTwoSecondsNs},
                           Made{"old-failed", ScreenState::failed, 0},
                           Made{"old-live", ScreenState::needs_recovery, 0}}) {
    SCOPED_TRACE(made.id);
    const auto audio = item(made.id);
    EXPECT_EQ(audio.kind, CaptureKind::audio);
    EXPECT_EQ(audio.state, made.state);
    EXPECT_EQ(audio.duration_ns, made.duration_ns);
    EXPECT_EQ(audio.media_retention, MediaRetentionState::saved);
    EXPECT_EQ(audio.created_at_ms, 1'700'000'000'000u);
  }
  for (const char* id : {"cut", "cut-final"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(item(id).state, ScreenState::needs_recovery);
    EXPECT_EQ(item(id).error, std::optional<std::string>("Capture was interrupted"));
  }
  EXPECT_EQ(item("voice").state, ScreenState::capturing);
  EXPECT_FALSE(item("erred").media_error);
  EXPECT_FALSE(fs::exists(cut_dir / "model-input-1.png"));
  EXPECT_FALSE(fs::exists(cut_dir / "model-input-a.png"));
  EXPECT_TRUE(fs::exists(cut_dir / "model-input-1.jpg"));
  EXPECT_TRUE(fs::exists(cut_dir / "frame.png"));
  EXPECT_TRUE(fs::is_directory(cut_dir / "model-input-x.png"));
}

// A deleted capture whose body cannot be read names neither the recordings nor the children to
// purge with it: it stays as it is and is reported, and the recovery goes on with the rest.
TEST_F(CaptureJobsTest, ADeletedCaptureThatCannotBeReadIsLeftAloneAndTheRestRecovers) {
  arrange([](storage::Storage& storage) {
    execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES('bad','{not json',1)", {});
    execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES('a/b','{}',1)", {});
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
  });
  fs::create_directories(folder("bad"));
  open_engine();
  EXPECT_EQ(item("cut").state, ScreenState::needs_recovery);
  EXPECT_EQ(value<std::string>("SELECT body||deleted FROM capture_items WHERE id='bad'"),
            "{not json1");
  EXPECT_TRUE(fs::exists(folder("bad")));
  std::vector<std::string> damaged;
  for (const auto& row : engine_->damaged_rows()) damaged.push_back(row.table + "/" + row.id);
  EXPECT_EQ(damaged, (std::vector<std::string>{"capture_items/a/b", "capture_items/bad"}));
}

TEST_F(CaptureJobsTest, OpenSettlesVisualJobsLeftOpen) {
  using records::AnalysisJobState;
  struct Case {
    const char* id;
    AnalysisJobState state;
    const char* provider;
    bool live;
    AnalysisJobState settled;
    std::optional<std::string> error;
  };
  const Case kCases[] = {
      {"remote", AnalysisJobState::Running, "codex", false, AnalysisJobState::Failed,
       "provider_outcome_unknown"},
      {"device", AnalysisJobState::Running, "apple", false, AnalysisJobState::Interrupted, {}},
      {"live", AnalysisJobState::WaitingForProvider, "apple", true, AnalysisJobState::Interrupted,
       "manual_screen_analysis_required"},
      {"waiting", AnalysisJobState::WaitingForProvider, "codex", false,
       AnalysisJobState::WaitingForProvider, {}},
      {"setup", AnalysisJobState::AwaitingSetup, "codex", false, AnalysisJobState::AwaitingSetup, {}},
      {"cancelling", AnalysisJobState::Cancelling, "codex", false, AnalysisJobState::Cancelled, {}},
      {"queued", AnalysisJobState::Queued, "codex", false, AnalysisJobState::Interrupted, {}},
      {"done", AnalysisJobState::Succeeded, "codex", true, AnalysisJobState::Succeeded, {}},
  };
  arrange([&](storage::Storage& storage) {
    put_item(storage, item_of("shot", CaptureKind::snapshot, ScreenState::ready,
                              MediaRetentionState::saved));
    for (const Case& c : kCases) {
      records::VisualWork work;
      work.job.id = c.id;
      work.job.owner_id = "shot";
      work.job.state = c.state;
      work.job.inference.provider = c.provider;
      work.job.live = c.live;
      work.plan_id = "plan";  // planned already: the AI work's own recovery leaves it alone
      execute(storage,
              "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES(?1,'shot','visual',?2)",
              {c.id, records::write_json(work)});
    }
  });
  open_engine();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    auto work = store::visual_job(storage(), c.id);
    ASSERT_TRUE(work) << work.error().text();
    EXPECT_EQ(work->job.state, c.settled);
    EXPECT_EQ(work->job.error, c.error);
  }
}

// ---- finish and save ----------------------------------------------------------------------------

TEST_F(CaptureJobsTest, FinishingARunningCaptureAssemblesItsVideoAndAppliesTheSaveDecision) {
  struct Case {
    records::SaveBehavior behavior;
    MediaRetentionState media;
    bool video;
  };
  for (const Case& c : {Case{records::SaveBehavior::save, MediaRetentionState::saved, true},
                        Case{records::SaveBehavior::ask, MediaRetentionState::awaiting_decision, true},
                        Case{records::SaveBehavior::discard, MediaRetentionState::discard_pending, false}}) {
    SCOPED_TRACE(records::write_json(c.behavior));
    start_over();
    arrange([&](storage::Storage& storage) {
      put_item(storage, item_of("run", CaptureKind::screen, ScreenState::capturing,
                                MediaRetentionState::temporary, c.behavior));
      append(storage, "run", 0, 0);
    });
    open_engine();
    make_live("run");
    {
      // The start job's handle stays in the running table while the capture runs.
      auto start = state().jobs()->register_job("run", jobs::JobKind::kScreenCapture, {});
      ASSERT_TRUE(start) << start.error().text();
      state().capture().with_tables([&](CaptureService::Tables& t) {
        t.active_captures.insert("run");
        t.running_captures.emplace("run", *start);
      });
    }

    auto finished = engine_->finish_screen("run", kTwoSecondsNs);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(finished->state, ScreenState::ready);
    EXPECT_EQ(finished->duration_ns, kTwoSecondsNs);
    EXPECT_EQ(finished->media_retention, c.media);
    EXPECT_FALSE(finished->recovered);
    EXPECT_FALSE(state().jobs()->has_job("run", jobs::JobKind::kScreenCapture));
    if (!c.video) {
      // Nothing was recorded, so the codec was never asked.
      EXPECT_FALSE(finished->video_path);
      EXPECT_TRUE(codec_->assemblies().empty());
      continue;
    }
    ASSERT_TRUE(finished->video_path);
    EXPECT_EQ(fs::path(*finished->video_path), folder("run") / "video.mp4");
    std::ifstream video(*finished->video_path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(video), {}), "assembled video");
    // The fragments went with the published video, the stream's last one included.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM video_fragments"), 0);
    EXPECT_FALSE(fs::exists(folder("run") / "video-prefix.mp4"));
    ASSERT_EQ(codec_->assemblies().size(), 1u);
    EXPECT_EQ(codec_->assemblies()[0].duration_ns, kTwoSecondsNs);
    EXPECT_FALSE(state().capture().with_tables(
        [](CaptureService::Tables& t) { return t.active_captures.contains("run"); }));
  }
}

// A finish or save that comes again, once the capture is saved or has failed, finds its stream
// closed and (when saved) its fragments pruned: it answers the item as it is and touches nothing.
TEST_F(CaptureJobsTest, ASecondFinishOrSaveAnswersTheSettledCaptureUnchanged) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("run", CaptureKind::screen, ScreenState::capturing));
    append(storage, "run", 0, 0);
    auto failed = item_of("failed", CaptureKind::screen, ScreenState::failed);
    failed.error = "AI failed: no encoder session";
    put_item(storage, failed);
  });
  open_engine();
  make_live("run");
  state().capture().with_tables([](CaptureService::Tables& t) { t.active_captures.insert("run"); });
  auto saved = engine_->finish_screen("run", kTwoSecondsNs);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->state, ScreenState::ready) << saved->error.value_or("");
  const CaptureItem failed = item("failed");

  struct Case {
    const char* name;
    std::function<std::expected<CaptureItem, EngineError>()> call;
    CaptureItem expected;
  };
  const Case kCases[] = {
      {"finish again", [&] { return engine_->finish_screen("run", 3 * kTwoSecondsNs); }, *saved},
      {"save again", [&] { return engine_->retry_screen_save("run"); }, *saved},
      {"finish a failed capture",
       [&] { return engine_->finish_screen("failed", kTwoSecondsNs, "stopped"); }, failed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto again = c.call();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(records::write_json(*again), records::write_json(c.expected));
    EXPECT_EQ(records::write_json(item(c.expected.id)), records::write_json(c.expected));
  }
  EXPECT_EQ(codec_->assemblies().size(), 1u);
  EXPECT_TRUE(fs::exists(folder("run") / "video.mp4"));
}

TEST_F(CaptureJobsTest, FinishingWithoutACodecFailsTheCaptureAndStillEndsItsStartJob) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("run", CaptureKind::screen, ScreenState::capturing));
    append(storage, "run", 0, 0);
  });
  open_engine();
  make_live("run");
  state().capture().set_video_codec(nullptr);
  {
    auto start = state().jobs()->register_job("run", jobs::JobKind::kScreenCapture, {});
    ASSERT_TRUE(start) << start.error().text();
    state().capture().with_tables(
        [&](CaptureService::Tables& t) { t.running_captures.emplace("run", *start); });
  }
  auto finished = engine_->finish_screen("run", kTwoSecondsNs, "display went away");
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->state, ScreenState::failed);
  EXPECT_EQ(finished->error, std::optional<std::string>("AI unavailable: Video encoder unavailable"));
  EXPECT_EQ(finished->media_retention, MediaRetentionState::awaiting_decision);
  EXPECT_FALSE(state().jobs()->has_job("run", jobs::JobKind::kScreenCapture));
  // What was stored stays for a later save.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM video_fragments"), 1);
}

TEST_F(CaptureJobsTest, AnInterruptedCaptureIsRecoveredFromItsStoredFragments) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
    append(storage, "cut", 0, 0);
    append(storage, "cut", 1, kTwoSecondsNs);
  });
  open_engine();
  EXPECT_EQ(item("cut").state, ScreenState::needs_recovery);

  auto saved = engine_->retry_screen_save("cut");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, ScreenState::ready);
  EXPECT_TRUE(saved->recovered);
  EXPECT_FALSE(saved->error);
  EXPECT_EQ(saved->duration_ns, kTwoSecondsNs);
  EXPECT_TRUE(fs::exists(folder("cut") / "video.mp4"));
  EXPECT_EQ(saved->media_retention, MediaRetentionState::saved);
  // Saved again: already done, nothing assembled a second time.
  auto again = engine_->retry_screen_save("cut");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->revision, saved->revision);
  EXPECT_EQ(codec_->assemblies().size(), 1u);
}

TEST_F(CaptureJobsTest, AnInterruptedScreenshotIsSettledByItsImageAndNeverRecoveredAsAVideo) {
  // The run stopped before the image was stored, after it was stored, or between the image's
  // rename into place and the item's update.
  struct Case {
    const char* id;
    bool file;
    bool on_item;
  };
  const Case kCases[] = {{"lost", false, false}, {"stored", true, true}, {"renamed", true, false}};
  arrange([&](storage::Storage& storage) {
    for (const Case& c : kCases) {
      auto shot = item_of(c.id, CaptureKind::snapshot, ScreenState::capturing);
      const fs::path image = storage.data_dir() / "captures" / c.id / store::kImageName;
      if (c.on_item) shot.image_path = store::path_text(image);
      put_item(storage, shot);
      if (c.file) std::ofstream(image, std::ios::binary) << "picture";
    }
  });
  open_engine();
  ASSERT_TRUE(engine_->recover_captures());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    const CaptureItem shot = item(c.id);
    EXPECT_TRUE(shot.recovered);
    if (c.file) {
      EXPECT_EQ(shot.state, ScreenState::ready);
      EXPECT_FALSE(shot.error);
      EXPECT_EQ(shot.image_path, store::path_text(folder(c.id) / store::kImageName));
      EXPECT_EQ(shot.media_retention, MediaRetentionState::saved);
    } else {
      EXPECT_EQ(shot.state, ScreenState::failed);
      EXPECT_EQ(shot.error, std::string(edits::kScreenshotNotSavedText));
      EXPECT_FALSE(shot.image_path);
    }
  }
  // The user's retry of the failed one says the same, and no video is ever assembled.
  auto retried = engine_->retry_screen_save("lost");
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->state, ScreenState::failed);
  EXPECT_EQ(retried->error, std::string(edits::kScreenshotNotSavedText));
  EXPECT_TRUE(codec_->assemblies().empty());
}

TEST_F(CaptureJobsTest, TheAttachedRecordingsTrackGoesIntoTheVideoOnlyOnceItIsReady) {
  struct Case {
    const char* name;
    std::optional<records::RecordingState> cached;  // none: the engine does not know it
    ScreenState state;
    std::optional<std::string> error;
    bool with_audio;
  };
  const Case kCases[] = {
      // Passed over by the save, then missing for the assembly.
      {"unknown", std::nullopt, ScreenState::failed, "Not found: voice", false},
      {"ready", records::RecordingState::Ready, ScreenState::ready, std::nullopt, true},
      {"finalizing", records::RecordingState::Finalizing, ScreenState::failed,
       "Invalid state: Associated audio must finish or be recovered before saving the video", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_over();
    arrange([](storage::Storage& storage) {
      auto cut = item_of("cut", CaptureKind::screen, ScreenState::capturing);
      cut.audio_recording_id = "voice";
      put_item(storage, cut);
      append(storage, "cut", 0, 0);
      append(storage, "cut", 1, kTwoSecondsNs);
    });
    open_engine();
    const std::string track = (library() / "recordings" / "voice" / "mix.m4a").string();
    if (c.cached) {
      auto recording = meeting_recording("voice", *c.cached);
      recording.used_sources = {records::AudioSource::Microphone, records::AudioSource::SystemAudio};
      recording.tracks = {records::SavedTrack{records::TrackKind::Mix, track, 1, 1}};
      engine::cache_snapshot(state(), recording);
    }
    auto saved = engine_->retry_screen_save("cut");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->state, c.state);
    EXPECT_EQ(saved->error, c.error);
    EXPECT_TRUE(saved->recovered);
    const auto assemblies = codec_->assemblies();
    if (c.with_audio) {
      ASSERT_EQ(assemblies.size(), 1u);
      EXPECT_EQ(assemblies[0].audio_path, std::optional<std::string>(track));
    } else {
      EXPECT_TRUE(assemblies.empty());
    }
    // The track was leased only for the assembly.
    const std::string keys[] = {"voice"};
    EXPECT_FALSE(state().media()->any_leased(keys));
  }
}

TEST_F(CaptureJobsTest, AFailingOrHungCodecFailsTheSaveAndLosesNoFragment) {
  using Assembly = testing::FakeVideoCodec::Assembly;
  struct Case {
    Assembly assembly;
    std::string error;
  };
  for (const Case& c : {Case{Assembly::fails, "AI failed: encoder crashed"},
                        Case{Assembly::hangs, "AI failed: Video codec did not answer in time"}}) {
    SCOPED_TRACE(c.error);
    start_over();
    arrange([](storage::Storage& storage) {
      put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
      append(storage, "cut", 0, 0);
      append(storage, "cut", 1, kTwoSecondsNs);
    });
    codec_->assembly = c.assembly;
    open_engine();
    state().capture().set_codec_watchdog({std::chrono::seconds(10), std::chrono::milliseconds(50)});

    auto saved = engine_->retry_screen_save("cut");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->state, ScreenState::failed);
    EXPECT_EQ(saved->error, std::optional<std::string>(c.error));
    EXPECT_FALSE(saved->video_path);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM video_fragments"), 2);
    EXPECT_TRUE(fs::exists(store::video_fragment_path(folder("cut"), 1)));
    EXPECT_FALSE(fs::exists(folder("cut") / "assembled.partial.mp4"));
    EXPECT_FALSE(fs::exists(folder("cut") / "video.mp4"));

    // The same save with a codec that works.
    codec_->assembly = Assembly::writes;
    auto retried = engine_->retry_screen_save("cut");
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(retried->state, ScreenState::ready);
    EXPECT_FALSE(retried->error);
  }
}

TEST_F(CaptureJobsTest, SavingAGoingOrOpenCaptureIsRefusedAndChangesNothing) {
  struct Case {
    const char* id;
    ScreenState state;
    MediaRetentionState media;
    std::string error;
  };
  const Case kCases[] = {
      {"removing", ScreenState::failed, MediaRetentionState::removing, "Capture media was discarded"},
      {"open", ScreenState::capturing, MediaRetentionState::temporary, "Capture input is still open"},
  };
  arrange([&](storage::Storage& storage) {
    for (const Case& c : kCases) {
      auto item = item_of(c.id, CaptureKind::screen, c.state, c.media);
      item.parent_id = "other";  // keeps the background task away from it
      put_item(storage, item);
    }
  });
  open_engine();
  ASSERT_TRUE(store::update_item(storage(), "open", [](CaptureItem& it) { it.state = ScreenState::capturing; }));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    const auto before = item(c.id);
    auto saved = engine_->retry_screen_save(c.id);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), EngineError(EngineError::InvalidState{c.error}));
    EXPECT_EQ(item(c.id), before);
  }
  EXPECT_TRUE(codec_->assemblies().empty());
}

// ---- removal and purge --------------------------------------------------------------------------

TEST_F(CaptureJobsTest, RemovalLeavesLeasedMediaAndTakesItOnceReleased) {
  arrange([](storage::Storage& storage) {
    auto item = item_of("shot", CaptureKind::screen, ScreenState::ready, MediaRetentionState::saved);
    put_item(storage, item);
  });
  open_engine();
  const fs::path video = folder("shot") / "video.mp4";
  std::ofstream(video) << "video";
  ASSERT_TRUE(store::update_item(storage(), "shot", [&](CaptureItem& it) {
    it.video_path = video.string();
  }));
  const auto lease = state().media()->acquire_lease("shot", video);
  ASSERT_TRUE(store::decide_media_retention(storage(), "shot", /*save=*/false, /*remember=*/false));
  // The gate keeps it "discard_pending" while the lease lives; a forced "removing" meets the
  // job's own check.
  ASSERT_TRUE(store::update_item(storage(), "shot", [](CaptureItem& it) {
    it.media_retention = MediaRetentionState::removing;
  }));
  auto kept = run(jobs::request::RemoveCaptureMedia{"shot"});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(fs::exists(video));
  EXPECT_EQ(item("shot").media_retention, MediaRetentionState::removing);

  // The release touches the item; the background task starts the removal that now goes ahead.
  state().media()->release_lease(lease.id);
  EXPECT_TRUE(eventually([&] { return item("shot").media_retention == MediaRetentionState::discarded; }));
  EXPECT_FALSE(fs::exists(folder("shot")));
  EXPECT_FALSE(item("shot").video_path);
  // A removal of media that is already gone does nothing.
  auto again = run(jobs::request::RemoveCaptureMedia{"shot"});
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(CaptureJobsTest, RemovingAHistoryFirstCancelsEveryCodecRequestOfTheItem) {
  for (const bool cancel_fails : {false, true}) {
    SCOPED_TRACE(cancel_fails);
    start_over();
    open_engine();
    codec_->cancel_fails = cancel_fails;
    ASSERT_TRUE(store::insert_item(storage(), item_of("screen", CaptureKind::screen, ScreenState::capturing)));
    fs::create_directories(folder("screen"));
    ASSERT_TRUE(state().capture().begin_work("screen", "screen:video:7"));
    ASSERT_TRUE(store::delete_item(storage(), "screen"));

    auto purged = run(jobs::request::RemoveCaptureHistory{"screen"});
    if (cancel_fails) {
      // The first refused cancel stops the removal: the media may still be written.
      ASSERT_FALSE(purged);
      EXPECT_TRUE(purged.error().is<EngineError::Analysis>()) << purged.error().text();
      EXPECT_EQ(codec_->cancelled(), std::vector<std::string>{"screen"});
      EXPECT_TRUE(fs::exists(folder("screen")));
      continue;
    }
    ASSERT_TRUE(purged) << purged.error().text();
    EXPECT_EQ(codec_->cancelled(), (std::vector<std::string>{"screen", "screen:video:7"}));
    EXPECT_FALSE(fs::exists(folder("screen")));
  }
}

TEST_F(CaptureJobsTest, APurgeTakesTheAttachedRecordingAndItsItemBeforeTheCaptureItself) {
  for (const bool recording_deleted : {false, true}) {
    SCOPED_TRACE(recording_deleted);
    start_over();
    open_engine();
    auto screen = item_of("screen", CaptureKind::screen, ScreenState::capturing);
    ASSERT_TRUE(store::insert_item(storage(), screen));
    auto audio = item_of("voice", CaptureKind::audio, ScreenState::capturing);
    audio.parent_id = "screen";
    ASSERT_TRUE(store::insert_audio_capture(
        storage(), meeting_recording("voice", records::RecordingState::Ready), audio));
    ASSERT_TRUE(store::delete_item(storage(), "screen"));
    if (recording_deleted) {
      ASSERT_TRUE(storage::mark_recording_deleted(storage(), "voice"));
    }

    auto purged = run(jobs::request::RemoveCaptureHistory{"screen"});
    if (!recording_deleted) {
      // The recording goes first: a recording that may not go keeps the capture whole.
      ASSERT_FALSE(purged);
      EXPECT_TRUE(purged.error().is<EngineError::InvalidState>()) << purged.error().text();
      EXPECT_NE(value<std::string>("SELECT body FROM capture_items WHERE id='screen'"), "{}");
      EXPECT_TRUE(fs::exists(folder("screen")));
      continue;
    }
    ASSERT_TRUE(purged) << purged.error().text();
    EXPECT_EQ(value<std::string>("SELECT snapshot||deleted FROM recordings WHERE id='voice'"), "{}1");
    for (const char* id : {"voice", "screen"}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(value<std::string>("SELECT body||deleted FROM capture_items WHERE id=?1", {id}), "{}1");
      EXPECT_FALSE(fs::exists(folder(id)));
    }
    EXPECT_FALSE(fs::exists(library() / "recordings" / "voice"));
  }
}

TEST_F(CaptureJobsTest, PruningARecordingsWorkRemovesItsRunsFragmentsJournalAndFolder) {
  open_engine();
  for (const char* id : {"rec", "keep"}) {
    ASSERT_TRUE(storage::upsert_recording(storage(), meeting_recording(id, records::RecordingState::Ready)));
    execute(storage(), "INSERT INTO runs(id,recording_id,start,snapshot) VALUES(?1||'-run',?1,0,'{}')", {id});
    execute(storage(),
            "INSERT INTO fragments(run_id,kind,sequence,offset,length,checksum) "
            "VALUES(?1||'-run','mix',0,0,1,0)",
            {id});
    execute(storage(), "INSERT INTO journal(recording_id,start,end,path) VALUES(?1,0,48000,'x')", {id});
    std::ofstream(library() / "recordings" / id / "work" / "pcm-0.bin") << "pcm";
  }
  auto pruned = run(jobs::request::PruneVideoWork{"rec", false});
  ASSERT_TRUE(pruned) << pruned.error().text();
  for (const char* table : {"runs", "journal"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(value<std::string>(std::string("SELECT group_concat(recording_id) FROM ") + table), "keep");
  }
  EXPECT_EQ(value<std::string>("SELECT group_concat(run_id) FROM fragments"), "keep-run");
  EXPECT_FALSE(fs::exists(library() / "recordings" / "rec" / "work"));
  EXPECT_TRUE(fs::exists(library() / "recordings" / "keep" / "work" / "pcm-0.bin"));
}

TEST_F(CaptureJobsTest, DiscardingOrDecidingToDiscardPurgesTheCaptureWithItsRecording) {
  for (const bool through_decision : {false, true}) {
    SCOPED_TRACE(through_decision);
    start_over();
    open_engine();
    ASSERT_TRUE(store::insert_item(storage(), item_of("screen", CaptureKind::screen, ScreenState::capturing)));
    auto audio = item_of("voice", CaptureKind::audio, ScreenState::ready);
    audio.parent_id = "screen";
    ASSERT_TRUE(store::insert_audio_capture(
        storage(), meeting_recording("voice", records::RecordingState::Ready), audio));
    engine::cache_snapshot(state(), meeting_recording("voice", records::RecordingState::Ready));
    ASSERT_TRUE(store::update_item(storage(), "screen", [](CaptureItem& it) { it.state = ScreenState::ready; }));
    auto events = engine_->subscribe();

    auto removed = through_decision ? engine_->resolve_retention("screen", false, false)
                                    : engine_->discard_capture("screen");
    ASSERT_TRUE(removed) << removed.error().text();
    for (const char* id : {"screen", "voice"}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(value<std::string>("SELECT body||deleted FROM capture_items WHERE id=?1", {id}), "{}1");
      EXPECT_FALSE(fs::exists(folder(id)));
    }
    EXPECT_EQ(value<std::string>("SELECT snapshot||deleted FROM recordings WHERE id='voice'"), "{}1");
    EXPECT_FALSE(engine_->recording("voice"));
    EXPECT_TRUE(state().capture().is_removed("screen"));
    // The deletion names the capture, so a listener reads that one capture again, not the library.
    bool deleted_screen = false;
    while (auto event = events.next_for(std::chrono::milliseconds(0)).event) {
      if (event->kind == events::EventKind::kDeleted && event->recording_id == "screen") {
        deleted_screen = true;
      }
    }
    EXPECT_TRUE(deleted_screen);
  }
  // A keep leaves the capture in the library.
  ASSERT_TRUE(store::insert_item(storage(), item_of("kept", CaptureKind::snapshot, ScreenState::ready)));
  ASSERT_TRUE(engine_->resolve_retention("kept", true, false));
  EXPECT_EQ(item("kept").media_retention, MediaRetentionState::saved);

  // Discarding what is gone already changes nothing; an id the library never held is not found,
  // as with every other call.
  auto again = engine_->discard_capture("screen");
  EXPECT_TRUE(again) << again.error().text();
  const std::string unknown = "7b3f0c1e-0000-4000-8000-000000000000";
  for (auto refused : {engine_->discard_capture(unknown),
                       engine_->resolve_retention(unknown, false, false)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError(EngineError::NotFound{unknown}));
  }
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM capture_items WHERE id=?1", {unknown}), 0);
}

TEST_F(CaptureJobsTest, RecoveringCapturesSavesTheInterruptedAndSettlesTheRest) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::capturing));
    append(storage, "cut", 0, 0);
    append(storage, "cut", 1, kTwoSecondsNs);
    auto given_up = item_of("given-up", CaptureKind::screen, ScreenState::needs_recovery,
                            MediaRetentionState::discard_pending);
    given_up.parent_id = std::nullopt;
    given_up.media_error = "keeps the background task away";
    put_item(storage, given_up);
    put_item(storage, item_of("done", CaptureKind::snapshot, ScreenState::ready));
    auto child = item_of("child", CaptureKind::screen, ScreenState::needs_recovery);
    child.parent_id = "done";
    put_item(storage, child);
  });
  open_engine();
  // The open cleared the error of an item waiting for removal; put it back so the background
  // task leaves the item to this test.
  ASSERT_TRUE(store::update_item(storage(), "given-up", [](CaptureItem& it) { it.media_error = "held"; }));

  ASSERT_TRUE(engine_->recover_captures());
  EXPECT_EQ(item("cut").state, ScreenState::ready);
  EXPECT_TRUE(item("cut").recovered);
  EXPECT_EQ(item("given-up").state, ScreenState::failed);
  EXPECT_EQ(item("done").media_retention, MediaRetentionState::saved);
  EXPECT_EQ(item("child").state, ScreenState::needs_recovery);
  EXPECT_EQ(codec_->assemblies().size(), 1u);
}

TEST_F(CaptureJobsTest, RecoveringAgainLeavesSettledCapturesUnwrittenAndUnannounced) {
  open_engine();
  ASSERT_TRUE(
      store::insert_item(storage(), item_of("shot", CaptureKind::snapshot, ScreenState::ready)));
  ASSERT_TRUE(store::insert_audio_capture(
      storage(), meeting_recording("voice", records::RecordingState::Ready, 48'000),
      item_of("voice", CaptureKind::audio, ScreenState::ready)));
  engine::cache_snapshot(state(), meeting_recording("voice", records::RecordingState::Ready, 48'000));
  ASSERT_TRUE(engine_->recover_captures());
  std::map<std::string, std::uint64_t> revisions;
  for (const char* id : {"shot", "voice"}) {
    EXPECT_EQ(item(id).media_retention, MediaRetentionState::saved) << id;
    revisions[id] = item(id).revision;
  }

  // Every start visits every item: one already settled must cost no write and no event.
  auto events = engine_->subscribe();
  ASSERT_TRUE(engine_->recover_captures());
  for (const auto& [id, revision] : revisions) EXPECT_EQ(item(id).revision, revision) << id;
  EXPECT_NE(events.next_for(std::chrono::milliseconds(0)).status,
            events::EventSubscription::WaitStatus::kEvent);
}

TEST_F(CaptureJobsTest, RecoverySettlesEveryItemOutOfStepAndLeavesTheRestUnwritten) {
  using records::RecordingState;
  using records::RetentionState;
  struct Case {
    const char* id;
    CaptureKind kind;
    ScreenState state;
    MediaRetentionState media;
    RecordingState recording;  // audio items only
    std::optional<std::string> recording_error;
    void (*edit)(CaptureItem&);
    bool settles;  // false: left as stored
  };
  const auto same = [](CaptureItem&) {};
  const Case kCases[] = {
      {"in-step", CaptureKind::audio, ScreenState::ready, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, same, false},
      {"stale-state", CaptureKind::audio, ScreenState::failed, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, same, true},
      {"stale-length", CaptureKind::audio, ScreenState::ready, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, [](CaptureItem& it) { it.duration_ns = 7; }, true},
      {"stale-error", CaptureKind::audio, ScreenState::failed, MediaRetentionState::saved,
       RecordingState::Failed, "device lost", same, true},
      {"undecided", CaptureKind::audio, ScreenState::ready, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt,
       [](CaptureItem& it) { it.retention = RetentionState::temporary; }, true},
      {"temporary", CaptureKind::audio, ScreenState::ready, MediaRetentionState::temporary,
       RecordingState::Ready, std::nullopt, same, true},
      {"still-recording", CaptureKind::audio, ScreenState::capturing,
       MediaRetentionState::temporary, RecordingState::Recording, std::nullopt, same, false},
      {"removing", CaptureKind::audio, ScreenState::failed, MediaRetentionState::removing,
       RecordingState::Ready, std::nullopt, same, false},
      {"shot-saved", CaptureKind::snapshot, ScreenState::ready, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, same, false},
      {"part", CaptureKind::audio, ScreenState::failed, MediaRetentionState::saved,
       RecordingState::Ready, std::nullopt, [](CaptureItem& it) { it.parent_id = "shot-saved"; },
       false},
      {"shot-temporary", CaptureKind::snapshot, ScreenState::ready, MediaRetentionState::temporary,
       RecordingState::Ready, std::nullopt, same, true},
      {"shot-failed", CaptureKind::snapshot, ScreenState::failed, MediaRetentionState::temporary,
       RecordingState::Ready, std::nullopt, same, false},
  };
  open_engine();
  for (const Case& c : kCases) {
    auto it = item_of(c.id, c.kind, c.state, c.media);
    it.duration_ns = 1'000'000'000;
    c.edit(it);
    if (c.kind == CaptureKind::audio) {
      auto recording = meeting_recording(c.id, c.recording, 48'000);
      recording.error = c.recording_error;
      // An attached part is stored as its screen capture stored it.
      auto inserted = it.parent_id ? store::insert_item(storage(), it)
                                   : store::insert_audio_capture(storage(), recording, it);
      ASSERT_TRUE(inserted) << c.id << ": " << inserted.error().text();
      engine::cache_snapshot(state(), recording);
    } else {
      ASSERT_TRUE(store::insert_item(storage(), it)) << c.id;
    }
  }
  ASSERT_TRUE(engine_->recover_captures());
  for (const Case& c : kCases) {
    const CaptureItem after = item(c.id);
    EXPECT_EQ(after.revision != 1, c.settles) << c.id;
    if (!c.settles) continue;
    EXPECT_EQ(after.retention, RetentionState::saved) << c.id;
    EXPECT_NE(after.media_retention, MediaRetentionState::temporary) << c.id;
    if (c.kind != CaptureKind::audio) continue;
    EXPECT_EQ(after.state,
              c.recording == RecordingState::Ready ? ScreenState::ready : ScreenState::failed)
        << c.id;
    EXPECT_EQ(after.duration_ns, 1'000'000'000u) << c.id;
    EXPECT_EQ(after.error, c.recording_error) << c.id;
  }
}

TEST_F(CaptureJobsTest, AFinishCancelledWhileTheItemIsLockedChangesNothing) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("held", CaptureKind::screen, ScreenState::failed));
  });
  open_engine();
  const auto before = item("held");
  auto lock = state().capture().item_lock("held");
  auto guard = lock->try_lock();
  ASSERT_TRUE(guard);
  auto reply = state().jobs()->submit(jobs::request::AssembleVideo{"held", kTwoSecondsNs, {}});
  ASSERT_TRUE(reply) << reply.error().text();
  state().jobs()->cancel_owner("held");
  auto result = reply->blocking_recv();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), EngineError(EngineError::Closed{}));
  guard.reset();
  EXPECT_EQ(item("held"), before);
}

// A finish or a save that a shutdown cuts short (the capture service closes while the codec
// works, or the job is cancelled when the shutdown stops waiting for it) leaves the capture as a
// kill would: needing recovery, with every fragment stored, and the next open saves it.
TEST_F(CaptureJobsTest, AFinishOrSaveCutShortByShutdownLeavesTheCaptureForTheNextOpen) {
  struct Case {
    const char* name;
    bool finishing;  // else saving again
    std::uint64_t fragments_kept;
  };
  const Case kCases[] = {
      {"finish whose codec answers after the shutdown began", true, 2},
      {"save whose assembly outlasts the shutdown's patience", false, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_over();
    arrange([&](storage::Storage& storage) {
      put_item(storage, item_of("cap", CaptureKind::screen, ScreenState::capturing));
      append(storage, "cap", 0, 0);
      if (!c.finishing) append(storage, "cap", 1, kTwoSecondsNs);
    });
    open_engine(std::chrono::milliseconds(300));
    if (c.finishing) {
      make_live("cap");
      state().capture().with_tables([](CaptureService::Tables& t) { t.active_captures.insert("cap"); });
      codec_->hold_finish = true;
    } else {
      codec_->assembly = testing::FakeVideoCodec::Assembly::hangs;
    }
    auto saving = std::async(std::launch::async, [&] {
      return c.finishing ? engine_->finish_screen("cap", kTwoSecondsNs)
                         : engine_->retry_screen_save("cap");
    });
    const auto poll = [](auto done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return done();
    };
    ASSERT_TRUE(poll([&] {
      return c.finishing ? codec_->finish_held() : !codec_->assemblies().empty();
    }));
    auto stopping = std::async(std::launch::async, [&] { engine_->shutdown(); });
    if (c.finishing) {
      ASSERT_TRUE(poll([&] { return state().capture().is_closed(); }));
      ASSERT_TRUE(codec_->release_finish());
    }
    stopping.get();
    (void)saving.get();

    const auto keep = engine_->state();
    engine_.reset();
    arrange([&](storage::Storage& storage) {
      auto stored = store::item(storage, "cap");
      ASSERT_TRUE(stored) << stored.error().text();
      EXPECT_EQ(stored->state, ScreenState::needs_recovery) << stored->error.value_or("");
      auto fragments = storage.with_connection([](database::Connection& conn) {
        return storage::store_value<std::int64_t>(
            conn, "SELECT count(*) FROM video_fragments WHERE item_id='cap'", {});
      });
      ASSERT_TRUE(fragments);
      EXPECT_EQ(*fragments, static_cast<std::int64_t>(c.fragments_kept));
    });

    codec_ = std::make_shared<testing::FakeVideoCodec>();
    open_engine();
    ASSERT_TRUE(engine_->recover_captures());
    EXPECT_EQ(item("cap").state, ScreenState::ready) << item("cap").error.value_or("");
    EXPECT_TRUE(fs::exists(folder("cap") / "video.mp4"));
  }
}

// ---- background task and shutdown ---------------------------------------------------------------

TEST_F(CaptureJobsTest, TheBackgroundTaskRemovesMediaLeftPendingAndEndsAtShutdown) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("left", CaptureKind::snapshot, ScreenState::ready,
                              MediaRetentionState::discard_pending));
    auto child = item_of("child", CaptureKind::audio, ScreenState::ready,
                         MediaRetentionState::discard_pending);
    child.parent_id = "parent";
    put_item(storage, child);
  });
  std::ofstream(library() / "captures" / "left" / "image.png") << "png";
  open_engine();
  EXPECT_TRUE(eventually([&] { return item("left").media_retention == MediaRetentionState::discarded; }));
  EXPECT_FALSE(fs::exists(folder("left")));
  // Items that belong to a parent capture follow the parent, never the task.
  EXPECT_EQ(item("child").media_retention, MediaRetentionState::discard_pending);
  EXPECT_TRUE(fs::exists(folder("child")));

  engine_->shutdown();
  EXPECT_TRUE(state().capture().task_ended.borrow());
}

TEST_F(CaptureJobsTest, AGateFailureIsKeptOnTheItemAndNotRetriedByLaterPasses) {
  arrange([](storage::Storage& storage) {
    // Its attached audio item is missing, so the move to "removing" fails.
    auto orphan = item_of("orphan", CaptureKind::screen, ScreenState::ready,
                          MediaRetentionState::discard_pending);
    orphan.audio_recording_id = "ghost";
    put_item(storage, orphan);
  });
  open_engine();
  ASSERT_TRUE(eventually([&] { return item("orphan").media_error.has_value(); }));
  const auto failed = item("orphan");
  EXPECT_EQ(failed.media_error, std::optional<std::string>("Not found: ghost"));
  EXPECT_EQ(failed.media_retention, MediaRetentionState::discard_pending);
  EXPECT_TRUE(fs::exists(folder("orphan")));

  // A later touch of it, then one of a removable item: once that one is gone the pass that saw
  // both has run, and the failed item was left alone.
  ASSERT_TRUE(store::insert_item(storage(), item_of("next", CaptureKind::snapshot, ScreenState::ready)));
  jobs::WorkSignal(storage().work_signal()).touch("orphan");
  ASSERT_TRUE(store::decide_media_retention(storage(), "next", /*save=*/false, /*remember=*/false));
  EXPECT_TRUE(eventually([&] { return item("next").media_retention == MediaRetentionState::discarded; }));
  EXPECT_EQ(item("orphan").revision, failed.revision);
}

TEST_F(CaptureJobsTest, AnOwnerPassedOverIsLookedAtAgainOnceItsMediaAreDiscarded) {
  open_engine();
  ASSERT_TRUE(store::insert_item(storage(), item_of("kept", CaptureKind::snapshot, ScreenState::ready)));
  fs::create_directories(folder("kept"));
  std::ofstream(folder("kept") / "image.png") << "png";
  // Touched while its media stay, as every job of it that settles does, more than once: each
  // pass leaves it, and none may keep it from the pass after its media are discarded.
  for (int i = 0; i < 3; ++i) {
    jobs::WorkSignal(storage().work_signal()).touch("kept");
    jobs::WorkSignal(storage().work_signal()).touch("nobody");
  }
  // Once another item's removal went through, the pass that saw those touches has run.
  ASSERT_TRUE(store::insert_item(storage(), item_of("next", CaptureKind::snapshot, ScreenState::ready)));
  ASSERT_TRUE(store::decide_media_retention(storage(), "next", /*save=*/false, /*remember=*/false));
  ASSERT_TRUE(eventually([&] { return item("next").media_retention == MediaRetentionState::discarded; }));
  ASSERT_EQ(item("kept").media_retention, MediaRetentionState::temporary);

  ASSERT_TRUE(store::decide_media_retention(storage(), "kept", /*save=*/false, /*remember=*/false));
  EXPECT_TRUE(eventually([&] { return item("kept").media_retention == MediaRetentionState::discarded; }));
  EXPECT_FALSE(fs::exists(folder("kept")));
}

TEST_F(CaptureJobsTest, ARemovalWaitingForACaptureJobGoesAheadWhenOnlyTheJobsEndSaysSo) {
  open_engine();
  ASSERT_TRUE(store::insert_item(storage(), item_of("busy", CaptureKind::snapshot, ScreenState::ready)));
  fs::create_directories(folder("busy"));
  std::ofstream(folder("busy") / "image.png") << "png";
  // A capture job of the item still works on it: the removal waits for its end.
  auto registered = state().jobs()->register_job("busy", jobs::JobKind::kScreenCapture, jobs::JobCancellation{});
  ASSERT_TRUE(registered);
  std::optional<jobs::JobHandle> job(std::move(*registered));
  ASSERT_TRUE(state().capture().begin_work("busy", "busy:capture"));
  ASSERT_TRUE(store::decide_media_retention(storage(), "busy", /*save=*/false, /*remember=*/false));
  ASSERT_TRUE(eventually([&] { return item("busy").media_retention == MediaRetentionState::removing; }));
  // The move to "removing" is announced, which touches the item again. Once another item's
  // removal went through, the pass that saw that touch has run too.
  ASSERT_TRUE(store::insert_item(storage(), item_of("next", CaptureKind::snapshot, ScreenState::ready)));
  ASSERT_TRUE(store::decide_media_retention(storage(), "next", /*save=*/false, /*remember=*/false));
  ASSERT_TRUE(eventually([&] { return item("next").media_retention == MediaRetentionState::discarded; }));
  ASSERT_EQ(item("busy").media_retention, MediaRetentionState::removing);
  ASSERT_TRUE(fs::exists(folder("busy")));
  // That removal's own end wakes the task once more; let it pass first, so that the wake below
  // can only come from the capture job's end.
  ASSERT_TRUE(eventually([&] { return !state().jobs()->has_job("next", jobs::JobKind::kRemoveMedia); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The work ends without a word; the job's end, the registry's own bookkeeping, is all that
  // tells the background task to look again.
  state().capture().end_work("busy", "busy:capture");
  job.reset();
  EXPECT_TRUE(eventually([&] { return item("busy").media_retention == MediaRetentionState::discarded; }));
  EXPECT_FALSE(fs::exists(folder("busy")));
}

TEST_F(CaptureJobsTest, ShutdownStoresACaptureStillRunningAsNeedingRecovery) {
  open_engine();
  ASSERT_TRUE(store::insert_item(storage(), item_of("run", CaptureKind::screen, ScreenState::capturing)));
  {
    auto start = state().jobs()->register_job("run", jobs::JobKind::kScreenCapture, {});
    ASSERT_TRUE(start) << start.error().text();
    state().capture().with_tables([&](CaptureService::Tables& t) {
      t.active_captures.insert("run");
      t.running_captures.emplace("run", *start);
    });
  }
  engine_->shutdown();
  EXPECT_TRUE(state().capture().with_tables([](CaptureService::Tables& t) {
    return t.shutdown_stopped.contains("run") && t.active_captures.empty() &&
           t.running_captures.empty();
  }));
  // Read as stored, before any open could recover it.
  arrange([](storage::Storage& storage) {
    auto stored = store::item(storage, "run");
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->state, ScreenState::needs_recovery);
  });
}

TEST_F(CaptureJobsTest, WorkAfterShutdownIsRefusedWithClosed) {
  arrange([](storage::Storage& storage) {
    put_item(storage, item_of("cut", CaptureKind::screen, ScreenState::failed));
  });
  open_engine();
  engine_->shutdown();
  const EngineError closed = EngineError::Closed{};
  EXPECT_EQ(engine_->finish_screen("cut", kTwoSecondsNs).error(), closed);
  EXPECT_EQ(engine_->retry_screen_save("cut").error(), closed);
  EXPECT_EQ(engine_->discard_capture("cut").error(), closed);
  EXPECT_EQ(engine_->recover_captures().error(), closed);
  EXPECT_EQ(state().capture().begin_work("cut", "cut").error(), closed);
  EXPECT_EQ(state().jobs()->submit(jobs::request::RemoveCaptureMedia{"cut"}).error(), closed);
}

}  // namespace
}  // namespace pellix::capture
