#include "engine/engine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "database/scratch_directory.h"
#include "database/sqlite.h"
#include "engine/engine_test_support.h"
#include "jobs/job_registry_test_support.h"
#include "jobs/run_blocking.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/transcription_records.h"
#include "runtime/runtime_test_support.h"
#include "storage/library_lock.h"
#include "storage/recording_recovery.h"

namespace pellix::engine {
namespace {

using testing::config_for;
using testing::UnusedAudioCodec;

class EngineTest : public ::testing::Test {
 protected:
  std::filesystem::path library() const { return dir_.path() / "library"; }
  std::expected<Engine, EngineError> open(EngineHooks hooks = {},
                                          std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    auto config = config_for(library());
    config.shutdown_grace = grace;
    return Engine::open(config, codec_, nullptr, nullptr, std::move(hooks));
  }
  // Arranges rows in a library no engine holds.
  void arrange(std::string_view sql_batch) {
    auto storage = storage::open(library(), records::AppEnvironment::local);
    ASSERT_TRUE(storage.has_value()) << storage.error().text();
    auto done = (*storage)->with_connection(
        [&](database::Connection& conn) { return storage::stored(conn.execute_batch(sql_batch)); });
    ASSERT_TRUE(done.has_value()) << done.error().text();
    storage::close(**storage);
  }
  void put_recording(const records::RecordingSnapshot& snapshot, bool deleted = false) {
    auto storage = storage::open(library(), records::AppEnvironment::local);
    ASSERT_TRUE(storage.has_value());
    auto done = (*storage)->with_connection([&](database::Connection& conn) {
      return storage::stored(conn.execute(
          "INSERT OR REPLACE INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,?3,?4)",
          {snapshot.id, records::write_json(snapshot), snapshot.revision, deleted ? 1 : 0}));
    });
    ASSERT_TRUE(done.has_value()) << done.error().text();
    storage::close(**storage);
  }

  database::ScratchDirectory dir_;
  std::shared_ptr<UnusedAudioCodec> codec_ = std::make_shared<UnusedAudioCodec>();
};

records::RecordingSnapshot snapshot_of(std::string id, std::uint64_t started_at_ms,
                                       records::RecordingState state, std::uint64_t revision = 1) {
  records::RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Meeting";
  snapshot.started_at_ms = started_at_ms;
  snapshot.state = state;
  snapshot.revision = revision;
  return snapshot;
}

TEST_F(EngineTest, EventCapacityIsCheckedBeforeAnyFileIsTouched) {
  struct Case {
    std::uint64_t capacity;
    bool accepted;
  };
  const Case kCases[] = {{0, false}, {8193, false}, {1, true}, {8192, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.capacity);
    std::filesystem::remove_all(library());
    auto config = config_for(library());
    config.event_capacity = c.capacity;
    auto engine = Engine::open(config, codec_);
    EXPECT_EQ(engine.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(engine.error(),
                EngineError(EngineError::InvalidInput{std::string(kInvalidEventCapacityText)}));
      EXPECT_FALSE(std::filesystem::exists(library()));
    } else {
      engine->shutdown();
    }
  }
}

// The open moves its thread off the core it starts on, and gives it back every core it was
// allowed.
TEST_F(EngineTest, TheOpeningThreadKeepsTheCoresItWasAllowed) {
  cpu_set_t process;
  CPU_ZERO(&process);
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &process)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  struct Case {
    const char* name;
    cpu_set_t allowed;
  };
  const Case kCases[] = {{"every core of the process", process}, {"a single core", one}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cpu_set_t after;
    CPU_ZERO(&after);
    bool opened = false;
    std::thread opener([&] {
      if (sched_setaffinity(0, sizeof c.allowed, &c.allowed) != 0) return;
      auto engine = open();
      opened = engine.has_value();
      sched_getaffinity(0, sizeof after, &after);
      if (engine) engine->shutdown();
    });
    opener.join();
    ASSERT_TRUE(opened);
    EXPECT_TRUE(CPU_EQUAL(&after, &c.allowed));
  }
}

TEST_F(EngineTest, ASecondOpenIsRefusedAndTheLibraryReopensAfterShutdownOrDrop) {
  auto first = open();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = open();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), storage::kLibraryInUseText);
  first->shutdown();
  first->shutdown();  // a second call returns at once
  auto third = open();
  ASSERT_TRUE(third.has_value()) << third.error().text();
  { auto dropped = std::move(*third); }  // drop without shutdown releases the library too
  auto fourth = open();
  ASSERT_TRUE(fourth.has_value()) << fourth.error().text();
  fourth->shutdown();
}

TEST_F(EngineTest, AFailedOpenReleasesTheLibrary) {
  // The work of a saved recording cannot be cleared: its folder's parent is a file.
  put_recording(snapshot_of("44444444-4444-4444-8444-444444444444", 1000,
                            records::RecordingState::Ready));
  arrange("INSERT INTO journal(recording_id,start,end,path) "
          "VALUES('44444444-4444-4444-8444-444444444444',0,1,'x')");
  std::ofstream(library() / "recordings") << "not a folder";
  auto failed = open();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<EngineError::Storage>()) << failed.error().text();
  // The lock of the failed attempt is gone: the library can be repaired and opened.
  std::filesystem::remove(library() / "recordings");
  auto engine = open();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  engine->shutdown();
}

// Rows a hand or an older build wrote with bytes no reader accepts cost the user those rows
// only: the library opens, they are left out of the lists and reported by table and id, and
// every other recording is there, recovered as usual.
TEST_F(EngineTest, DamagedRowsAreLeftOutAndReportedWhileTheRestOpens) {
  const std::string good = "11111111-1111-4111-8111-111111111111";
  const std::string cut = "22222222-2222-4222-8222-222222222222";
  const std::string bad_title = "33333333-3333-4333-8333-333333333333";
  put_recording(snapshot_of(good, 1000, records::RecordingState::Ready));
  put_recording(snapshot_of(cut, 2000, records::RecordingState::Recording, 4));
  put_recording(snapshot_of(bad_title, 3000, records::RecordingState::Recording));
  arrange("UPDATE recordings SET snapshot=CAST(replace(snapshot,'Meeting','Meet' || "
          "CAST(x'c0' AS TEXT)) AS TEXT) WHERE id='" + bad_title + "';"
          // A live capture item with an integer where its id belongs, a deleted one that is not
          // JSON, a deleted recording whose id can name no folder, and a visual job that is not
          // JSON either.
          "INSERT INTO capture_items(id,body,deleted) VALUES('number','{\"id\":5}',0);"
          "INSERT INTO capture_items(id,body,deleted) VALUES('broken','{not json',1);"
          "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('../up','{}',1,1);"
          "INSERT INTO analysis_jobs(id,owner_id,work_type,body) "
          "VALUES('job','number','visual','[');");
  auto engine = open();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  auto list = engine->recordings();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, cut);
  EXPECT_EQ(list[0].state, records::RecordingState::NeedsRecovery);
  EXPECT_EQ(list[1].id, good);
  std::vector<std::pair<std::string, std::string>> damaged;
  for (const auto& row : engine->damaged_rows()) damaged.emplace_back(row.table, row.id);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"analysis_jobs", "job"},
      {"capture_items", "broken"},
      {"capture_items", "number"},
      {"recordings", "../up"},
      {"recordings", bad_title},
  };
  EXPECT_EQ(damaged, expected);
  engine->shutdown();
}

// A transcription run whose body a lost sector cut off costs its own recording's analysis only:
// the library opens, the run is reported as damaged, the other recordings' runs settle as after
// any stop, and the dispatch pass still serves the recordings after it.
TEST_F(EngineTest, ATornRunBodyIsReportedWhileTheOtherRunsRecover) {
  const std::string torn = "11111111-1111-4111-8111-111111111111";
  const std::string other = "22222222-2222-4222-8222-222222222222";
  const std::string fresh = "33333333-3333-4333-8333-333333333333";
  put_recording(snapshot_of(torn, 1000, records::RecordingState::Recording));
  put_recording(snapshot_of(other, 2000, records::RecordingState::Recording));
  put_recording(snapshot_of(fresh, 3000, records::RecordingState::Ready));
  const auto run_of = [](std::string id, std::string recording) {
    records::TranscriptionRun run;
    run.id = std::move(id);
    run.recording_id = std::move(recording);
    run.timing = records::TranscriptionTiming::AfterSave;
    run.state = records::AnalysisJobState::Running;
    run.sources = {records::TranscriptionSource{records::AudioSource::Microphone,
                                                records::AnalysisJobState::Running, "request", 0,
                                                false, {}}};
    return records::write_json(run);
  };
  arrange("INSERT INTO transcription_runs(id,recording_id,body) VALUES('torn-run','" + torn +
          "','" + run_of("torn-run", torn).substr(0, 40) + "'),('other-run','" + other + "','" +
          run_of("other-run", other) + "')");
  auto engine = open();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  std::vector<std::pair<std::string, std::string>> damaged;
  for (const auto& row : engine->damaged_rows()) damaged.emplace_back(row.table, row.id);
  EXPECT_EQ(damaged, (std::vector<std::pair<std::string, std::string>>{
                         {"transcription_runs", "torn-run"}}));
  auto recovered = engine->analysis(other);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  ASSERT_TRUE(recovered->stored.transcription.has_value());
  EXPECT_EQ(recovered->stored.transcription->id, "other-run");
  EXPECT_EQ(recovered->stored.transcription->state, records::AnalysisJobState::Interrupted);
  EXPECT_TRUE(recovered->stored.transcription->sources[0].request_id != "request");
  auto unreadable = engine->analysis(torn);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is<EngineError::Storage>()) << unreadable.error().text();
  // Transcription after saving: the pass gives the saved recording its run although the
  // damaged recording comes first.
  auto settings = engine->analysis_defaults();
  ASSERT_TRUE(settings.has_value());
  settings->transcription_timing = records::TranscriptionTiming::AfterSave;
  ASSERT_TRUE(engine->set_analysis_settings(fresh, *settings));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    auto analysis = engine->analysis(fresh);
    served = analysis && analysis->stored.transcription.has_value();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(served);
  engine->shutdown();
}

// The leftover work of a saved recording goes: at once when rows describe it, soon after the
// open when only its folder is left (a crash in the middle of clearing it); never when its media
// is being removed, which the removal then takes.
TEST_F(EngineTest, SavedRecordingsLoseTheirLeftoverWork) {
  namespace fs = std::filesystem;
  const std::string with_rows = "11111111-1111-4111-8111-111111111111";
  const std::string folder_only = "22222222-2222-4222-8222-222222222222";
  const std::string going = "33333333-3333-4333-8333-333333333333";
  for (const auto& id : {with_rows, folder_only, going}) {
    put_recording(snapshot_of(id, 1000, records::RecordingState::Ready));
    fs::create_directories(library() / "recordings" / id / "work");
    std::ofstream(library() / "recordings" / id / "work" / "pcm-0.bin") << "pcm";
  }
  records::CaptureItem item;
  item.id = going;
  item.media_retention = records::MediaRetentionState::discarded;
  arrange("INSERT INTO journal(recording_id,start,end,path) VALUES('" + with_rows +
          "',0,1,'x'); INSERT INTO capture_items(id,body) VALUES('" + going + "','" +
          records::write_json(item) + "')");
  auto engine = open();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  EXPECT_FALSE(fs::exists(library() / "recordings" / with_rows / "work"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(library() / "recordings" / folder_only / "work") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(library() / "recordings" / folder_only / "work"));
  engine->shutdown();
  EXPECT_TRUE(fs::exists(library() / "recordings" / going / "work" / "pcm-0.bin"));
  EXPECT_EQ(engine->recordings().size(), 3u);
}

// A library from before capture items: its first open gives every recording its audio item and
// loses no row; every later open, until shutdown, writes nothing at all (another connection
// would see a new data version) and makes no folder.
TEST_F(EngineTest, TheFirstOpenOfAnOldLibraryKeepsEveryRowAndLaterOpensWriteNothing) {
  namespace fs = std::filesystem;
  constexpr int kRecordings = 60;
  std::string rows = "BEGIN;";
  for (int i = 0; i < kRecordings; ++i) {
    auto snapshot = snapshot_of("rec-" + std::to_string(i), 1000 + static_cast<std::uint64_t>(i),
                                i % 3 == 0 ? records::RecordingState::Failed
                                           : records::RecordingState::Ready);
    snapshot.duration_frames = 48'000 * static_cast<std::uint64_t>(i);
    rows += "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('" + snapshot.id + "','" +
            records::write_json(snapshot) + "',1,0);";
  }
  arrange(rows + "COMMIT;");
  auto tree = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(library())) {
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };

  auto first = open();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->recordings().size(), static_cast<std::size_t>(kRecordings));
  first->shutdown();
  auto outside = database::Connection::open((library() / "recordings.sqlite3").string(),
                                            SQLITE_OPEN_READONLY);
  ASSERT_TRUE(outside.has_value());
  auto items = outside->query_map(
      "SELECT json_extract(body,'$.state')||' '||json_extract(body,'$.duration_ns') FROM "
      "capture_items WHERE deleted=0 AND json_extract(body,'$.kind')='audio' ORDER BY "
      "CAST(substr(id,5) AS INTEGER)",
      {}, [](const database::Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), static_cast<std::size_t>(kRecordings));
  for (int i = 0; i < kRecordings; ++i) {
    EXPECT_EQ((*items)[static_cast<std::size_t>(i)],
              std::string(i % 3 == 0 ? "failed " : "ready ") +
                  std::to_string(static_cast<std::uint64_t>(i) * 1'000'000'000u));
  }
  EXPECT_EQ(outside->query_value<std::int64_t>("SELECT count(*) FROM recordings WHERE deleted=0"),
            kRecordings);
  // The media of such recordings stays in their own folders: no folder per item.
  EXPECT_FALSE(fs::exists(library() / "captures" / "rec-1"));

  const auto settled = tree();
  auto version = outside->query_value<std::int64_t>("PRAGMA data_version");
  ASSERT_TRUE(version.has_value());
  for (int round = 0; round < 2; ++round) {
    auto later = open();
    ASSERT_TRUE(later.has_value()) << later.error().text();
    EXPECT_EQ(later->recordings().size(), static_cast<std::size_t>(kRecordings));
    later->shutdown();
    EXPECT_EQ(outside->query_value<std::int64_t>("PRAGMA data_version"), *version) << round;
    EXPECT_EQ(tree(), settled) << round;
  }
}

// Only a recording that no item row names gets its audio item at open: an item of any kind,
// a deleted or damaged one, or one whose id was stored as a blob keeps a second from being
// added; recordings that are deleted or cannot be read get none. Items of no recording sort
// before, between and after them, and the recordings without one come first and last too.
TEST_F(EngineTest, OpenGivesAnItemOnlyToTheRecordingsNoItemRowNames) {
  const char* const live[] = {"with-item",    "without-a", "with-deleted", "with-damaged",
                              "with-blob",    "without-b", "a-without",    "with",
                              "zz-without"};
  std::string rows = "BEGIN;";
  for (const char* id : live) {
    rows += "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('" + std::string(id) +
            "','" + records::write_json(snapshot_of(id, 1000, records::RecordingState::Ready)) +
            "',1,0);";
  }
  rows +=
      "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('unreadable','{not json',1,0);"
      "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('deleted','{}',1,1);"
      "INSERT INTO capture_items(id,body,deleted) VALUES('with-item','{\"kind\":\"screenshot\"}',"
      "1);"
      "INSERT INTO capture_items(id,body,deleted) VALUES('with-deleted','{}',1);"
      "INSERT INTO capture_items(id,body,deleted) VALUES('with-damaged','{not json',1);"
      "INSERT INTO capture_items(id,body,deleted) VALUES(CAST('with-blob' AS BLOB),'{}',1);"
      "INSERT INTO capture_items(id,body,deleted) VALUES('0-of-none','{}',0);"
      "INSERT INTO capture_items(id,body,deleted) VALUES('b-of-none','{}',0);"
      "INSERT INTO capture_items(id,body,deleted) VALUES('with-','{}',0);"
      "INSERT INTO capture_items(id,body,deleted) VALUES('x-of-none','{}',0);"
      "INSERT INTO capture_items(id,body,deleted) VALUES('zzz-of-none','{}',0);"
      "COMMIT;";
  arrange(rows);
  auto engine = open();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  engine->shutdown();
  auto outside = database::Connection::open((library() / "recordings.sqlite3").string(),
                                            SQLITE_OPEN_READONLY);
  ASSERT_TRUE(outside.has_value());
  auto items = outside->query_map(
      "SELECT CAST(id AS TEXT)||' '||typeof(id)||' '||deleted||' '||"
      "CASE WHEN json_valid(body) THEN COALESCE(json_extract(body,'$.kind'),'-') ELSE '?' END "
      "FROM capture_items ORDER BY rowid",
      {}, [](const database::Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(items.has_value());
  const std::vector<std::string> expected = {
      "with-item text 1 screenshot", "with-deleted text 1 -",   "with-damaged text 1 ?",
      "with-blob blob 1 -",          "0-of-none text 0 -",      "b-of-none text 0 -",
      "with- text 0 -",              "x-of-none text 0 -",      "zzz-of-none text 0 -",
      "a-without text 0 audio",      "with text 0 audio",       "without-a text 0 audio",
      "without-b text 0 audio",      "zz-without text 0 audio",
  };
  EXPECT_EQ(*items, expected);
}

TEST_F(EngineTest, OpenPurgesDeletedRecordingsAndCachesRecoveredOnes) {
  put_recording(snapshot_of("11111111-1111-4111-8111-111111111111", 1000,
                            records::RecordingState::Recording, 4));
  put_recording(snapshot_of("22222222-2222-4222-8222-222222222222", 2000,
                            records::RecordingState::Ready, 2),
                /*deleted=*/true);
  auto engine = open();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  auto list = engine->recordings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, records::RecordingState::NeedsRecovery);
  EXPECT_EQ(list[0].error, std::optional<std::string>(storage::kRecoveringText));
  EXPECT_EQ(list[0].revision, 5u);
  EXPECT_FALSE(engine->recording("22222222-2222-4222-8222-222222222222").has_value());
  engine->shutdown();
}

TEST_F(EngineTest, RecordingListOrderAndCacheRule) {
  auto engine = open();
  ASSERT_TRUE(engine.has_value());
  engine->cache_snapshot(snapshot_of("a", 5, records::RecordingState::Ready));
  engine->cache_snapshot(snapshot_of("ab", 5, records::RecordingState::Ready));
  engine->cache_snapshot(snapshot_of("b", 9, records::RecordingState::Ready));
  std::vector<std::string> ids;
  for (const auto& r : engine->recordings()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "ab", "a"}));

  struct Case {
    std::uint64_t revision;
    const char* title;
    const char* cached_title;
  };
  const Case kCases[] = {{0, "older", "Meeting"}, {1, "equal", "equal"}, {3, "newer", "newer"}};
  for (const auto& c : kCases) {
    auto update = snapshot_of("a", 5, records::RecordingState::Ready, c.revision);
    update.title = c.title;
    engine->cache_snapshot(update);
    EXPECT_EQ(engine->recording("a")->title, c.cached_title);
    auto reset = snapshot_of("a", 5, records::RecordingState::Ready, 1);
    engine->state()->with_table([&](EngineTable& t) { t.snapshots.insert_or_assign("a", reset); });
  }
  engine->state()->with_table([](EngineTable& t) { t.deleted_ids.insert("gone"); });
  engine->cache_snapshot(snapshot_of("gone", 1, records::RecordingState::Ready));
  EXPECT_EQ(engine->recording("gone").error().message(), "gone");

  // Cached only, no stored row: the store's own refusal.
  auto unstored = engine->acquire_media("a", records::TrackKind::Mix);
  ASSERT_FALSE(unstored.has_value());
  EXPECT_FALSE(unstored.error().is<EngineError::Closed>());
  engine->shutdown();
  EXPECT_TRUE(engine->acquire_media("a", records::TrackKind::Mix).error().is<EngineError::Closed>());
  EXPECT_EQ(engine->recordings().size(), 3u);  // reads of the cache work after shutdown
}

TEST_F(EngineTest, MediaLeaseNamesTheMissingTrack) {
  auto stored = snapshot_of("33333333-3333-4333-8333-333333333333", 1,
                            records::RecordingState::Ready);
  stored.tracks.push_back(records::SavedTrack{records::TrackKind::Microphone, "/x/mic.m4a", 1, 1});
  put_recording(stored);
  auto engine = open();
  ASSERT_TRUE(engine.has_value());
  auto mix = engine->acquire_media(stored.id, records::TrackKind::Mix);
  ASSERT_FALSE(mix.has_value());
  EXPECT_EQ(mix.error(), EngineError(EngineError::NotFound{"mix"}));
  auto mic = engine->acquire_media(stored.id, records::TrackKind::Microphone);
  ASSERT_TRUE(mic.has_value()) << mic.error().text();
  EXPECT_EQ(mic->path, "/x/mic.m4a");
  engine->release_media(mic->id);
  engine->release_media("not-a-lease");
  engine->shutdown();
}

// A library copied to another folder (or moved, or put back from a copy) keeps the paths its
// tracks were written at; a lease hands out the open library's own file, never the original's.
TEST_F(EngineTest, AMovedLibraryLeasesItsOwnTracks) {
  const std::string id = "44444444-4444-4444-8444-444444444444";
  auto stored = snapshot_of(id, 1, records::RecordingState::Ready);
  const std::filesystem::path original = dir_.path() / "original" / "Pellix Dev";
  stored.tracks.push_back(records::SavedTrack{
      records::TrackKind::Mix, (original / "recordings" / id / "mix.m4a").string(), 1, 1});
  put_recording(stored);
  auto engine = open();
  ASSERT_TRUE(engine.has_value());
  auto mix = engine->acquire_media(id, records::TrackKind::Mix);
  ASSERT_TRUE(mix.has_value()) << mix.error().text();
  EXPECT_EQ(std::filesystem::path(mix->path), library() / "recordings" / id / "mix.m4a");
  engine->release_media(mix->id);
  engine->shutdown();
}

TEST_F(EngineTest, WorkersAreNamedAndBlockingStepsReportTheirFailure) {
  auto engine = open();
  ASSERT_TRUE(engine.has_value());
  std::promise<std::string> name;
  ASSERT_TRUE(engine->spawn_tracked([](std::promise<std::string>* out) -> asio::awaitable<void> {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    out->set_value(buffer);
    co_return;
  }(&name)));
  auto future = name.get_future();
  ASSERT_TRUE(runtime::testing::ready_within(future));
  EXPECT_EQ(future.get(), runtime::kWorkerThreadName);

  auto state = engine->state();
  auto outcome = runtime::testing::run_for(
      *engine->runtime(), [](EngineState* state) -> asio::awaitable<std::string> {
        auto ok = co_await jobs::run_blocking(*state, [] { return 7; });
        auto own = co_await jobs::run_blocking(
            *state, []() -> std::expected<int, EngineError> {
              return std::unexpected(EngineError::NotFound{"x"});
            });
        auto thrown = co_await jobs::run_blocking(*state, []() -> int {
          throw std::runtime_error("boom");
        });
        co_return std::to_string(*ok) + "|" + own.error().text() + "|" + thrown.error().text();
      }(state.get()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "7|Not found: x|Storage failed: Media worker failed: boom");
  engine->shutdown();
}

// Shutdown with jobs running, jobs waiting for admission and a tracked task: everything settles,
// every reply answers, and the library can be opened again.
TEST_F(EngineTest, ShutdownSettlesRunningAndWaitingWork) {
  jobs::testing::GatedBodies bodies;
  auto engine = open(EngineHooks{bodies.runner()}, std::chrono::milliseconds(300));
  ASSERT_TRUE(engine.has_value());
  auto& registry = *engine->state()->jobs();
  std::vector<jobs::JobReply> replies;
  for (int i = 0; i < 6; ++i) {
    auto reply = registry.submit(jobs::request::SaveImage{"item" + std::to_string(i), {}});
    ASSERT_TRUE(reply.has_value());
    replies.push_back(std::move(*reply));
  }
  // One body is released while shutdown runs; the rest are cancelled after the grace period.
  auto released = std::async(std::launch::async, [&] { bodies.release("item0"); });
  std::atomic<bool> task_ended{false};
  engine->spawn_tracked([](std::atomic<bool>* ended) -> asio::awaitable<void> {
    ended->store(true);
    co_return;
  }(&task_ended));
  engine->shutdown();
  released.get();
  EXPECT_TRUE(task_ended.load());
  for (auto& reply : replies) {
    // Answered, or closed because the job was still waiting when the runtime went.
    (void)reply.blocking_recv();
  }
  EXPECT_EQ(registry.job_count(), 0u);
  EXPECT_TRUE(registry.submit(jobs::request::SaveImage{"late", {}}).error().is<EngineError::Closed>());
  EXPECT_FALSE(engine->spawn_tracked([]() -> asio::awaitable<void> { co_return; }()));
  auto again = open();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  again->shutdown();
}

// A job body that ignores cancellation cannot hold shutdown for ever.
TEST_F(EngineTest, ShutdownDoesNotHangOnAJobThatNeverEnds) {
  auto never = [](jobs::JobRequest, jobs::JobContext) -> asio::awaitable<jobs::JobResult> {
    auto waker = runtime::Waker::create();
    co_await waker->wait();
    co_return jobs::JobOutput{};
  };
  auto engine = open(EngineHooks{never}, std::chrono::milliseconds(50));
  ASSERT_TRUE(engine.has_value());
  auto reply = engine->state()->jobs()->submit(jobs::request::RemoveCaptureMedia{"stuck"});
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(jobs::testing::eventually(*engine->state()->jobs(), [&] {
    auto rows = engine->state()->jobs()->snapshot();
    return !rows.empty() && rows[0].admitted;
  }));
  engine->shutdown();
  EXPECT_FALSE(reply->blocking_recv().has_value());
  EXPECT_EQ(engine->runtime(), nullptr);
}

TEST_F(EngineTest, TheDefaultRunnerSettlesManualWorkOfAMissingJobAsNotFound) {
  auto engine = open();
  ASSERT_TRUE(engine.has_value());
  // Every request type has a body now; the manual one reads its job from the library. A kind
  // outside the analysis group keeps it out of the scheduler's admission.
  jobs::request::ManualWork work;
  work.manual_input_id = "r";
  work.ai_job_id = "job";
  work.kind = jobs::JobKind::kRemoveMedia;
  auto settled = work.cancellation.settled.subscribe();
  auto result = engine->state()->jobs()->submit_blocking(std::move(work));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<EngineError::NotFound>()) << result.error().text();
  EXPECT_EQ(result.error().message(), "job");
  EXPECT_TRUE(settled.borrow());
  engine->shutdown();
}

TEST_F(EngineTest, EmptyJobActivityDocument) {
  auto engine = open();
  ASSERT_TRUE(engine.has_value());
  auto document = engine->job_activity();
  ASSERT_TRUE(document.has_value()) << document.error().text();
  EXPECT_EQ(*document,
            "{\"running\":0,\"queued\":0,\"groups\":["
            "{\"group\":\"capture\",\"running\":0,\"queued\":0,\"capacity\":null,\"used\":0,\"jobs\":[]},"
            "{\"group\":\"analysis\",\"running\":0,\"queued\":0,\"capacity\":null,\"used\":0,\"jobs\":[]},"
            "{\"group\":\"media_processing\",\"running\":0,\"queued\":0,\"capacity\":2,\"used\":0,\"jobs\":[]},"
            "{\"group\":\"media_cleanup\",\"running\":0,\"queued\":0,\"capacity\":2,\"used\":0,\"jobs\":[]}],"
            "\"source_resources\":" +
                records::write_json(engine->state()->scheduler()->snapshot()) +
                ",\"media_io_used\":0,\"media_io_capacity\":2}");
  engine->shutdown();
}

// The job activity names the owner of a job the registry holds, though no analysis job of that
// owner is open: a recording under way shows its title.
TEST_F(EngineTest, TheJobActivityNamesTheOwnerOfARegisteredJob) {
  auto engine = open();
  ASSERT_TRUE(engine.has_value());
  auto recording = engine->create_recording("Standup");
  ASSERT_TRUE(recording.has_value()) << recording.error().text();
  auto document = engine->job_activity();
  ASSERT_TRUE(document.has_value()) << document.error().text();
  EXPECT_NE(document->find("\"title\":\"Standup\""), std::string::npos) << *document;
  engine->shutdown();
}

}  // namespace
}  // namespace pellix::engine
