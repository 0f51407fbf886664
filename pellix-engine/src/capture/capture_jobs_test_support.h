/*
 * Writes capture items and recordings straight into a library's tables, with a folder for each,
 * then drives jobs against them through a real engine. The free functions take whichever storage
 * is open: the one arrange() lends or the engine's own. The order is arrange(), then
 * open_engine(), and only then the helpers that read items, run jobs or wait, since those reach
 * the library through the open engine. The fake video codec is shared with the capture service, so
 * a test can still script it after opening.
 */
#pragma once

// The capture jobs' tests' fixture: a library arranged row by row while no engine holds it (items,
// recordings and fragments as an earlier run left them), then opened by an engine with a scripted
// video codec.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_service.h"
#include "capture/video_codec_test_support.h"
#include "core/capture/screen_rules.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "recording/recordings.h"
#include "records/codec.h"
#include "storage/capture_store.h"
#include "storage/media_retention.h"
#include "storage/queries.h"
#include "storage/recording_store.h"
#include "storage/screen_media.h"

namespace pellix::capture::testing {

namespace fs = std::filesystem;
using engine::Engine;
using engine::EngineError;
using records::CaptureItem;
using records::CaptureKind;
using records::MediaRetentionState;
using records::ScreenState;

inline constexpr std::uint64_t kTwoSecondsNs = 2'000'000'000;

inline CaptureItem item_of(std::string id, CaptureKind kind, ScreenState state,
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

// The listing counts 48'000 frames a second, so `frames` of 96'000 shows there as the
// 2'000'000'000 ns of kTwoSecondsNs.
inline records::RecordingSnapshot meeting_recording(std::string id, records::RecordingState state,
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

// Returns void because ASSERT_TRUE does a bare return. A failed statement ends this function
// alone: put_item() still goes on to make the folder.
inline void execute(storage::Storage& storage, std::string_view sql, database::Params params) {
  auto done = storage.with_connection([&](database::Connection& conn) {
    return storage::store_execute(conn, sql, std::move(params));
  });
  ASSERT_TRUE(done) << done.error().text();
}

// A deleted item keeps its body and folder like a live one; only the column differs.
inline void put_item(storage::Storage& storage, const CaptureItem& item, bool deleted = false) {
  execute(storage, "INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,?3)",
          {item.id, records::write_json(item), deleted ? 1 : 0});
  fs::create_directories(storage.data_dir() / "captures" / item.id);
}

inline void put_recording(storage::Storage& storage, const records::RecordingSnapshot& snapshot,
                          bool deleted = false) {
  execute(storage, "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,?3,?4)",
          {snapshot.id, records::write_json(snapshot), snapshot.revision, deleted ? 1 : 0});
  fs::create_directories(storage.data_dir() / "recordings" / snapshot.id);
}

inline void append(storage::Storage& storage, const std::string& id, std::uint64_t sequence,
                   std::uint64_t end_ns) {
  // Sequence 0 alone sets the flag: sequences 0, 1, 2 give true, false, false.
  auto done = store::append_video_fragment(
      storage, id, store::VideoFragment{sequence, sequence == 0, end_ns, "fragment"});
  ASSERT_TRUE(done) << done.error().text();
}

class CaptureJobsTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, when the engine may never have opened.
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
    // Set at every open, so a test wanting another default length sets it after open_engine(), not
    // before.
    codec_->default_length = kTwoSecondsNs;
    state().capture().set_video_codec(codec_);
  }
  // A fresh library and codec for the next case of a table, with no engine open on it.
  void start_over() {
    // The engine is shut down and destroyed before its library is deleted beneath it. The new
    // codec drops whatever the last case scripted.
    if (engine_) engine_->shutdown();
    engine_.reset();
    fs::remove_all(library());
    codec_ = std::make_shared<testing::FakeVideoCodec>();
  }
  // Needs engine_ set: a failed first open_engine() returns to the test with it still empty.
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
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read marks the
    // test failed and yields a default item.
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
      // The version is read before done() looks. A change landing between that look and the wait
      // is then newer than `seen` and ends the wait at once; read afterwards, it would be missed.
      const auto seen = signal.version();
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      // Checked after done(), so the condition gets a last look even when the wait ran to the
      // deadline.
      if (now >= deadline) return false;
      signal.wait_newer(seen, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
  }

  // Members are destroyed in reverse order: the engine first, then the codecs, and this directory
  // last, once nothing here uses its files.
  database::ScratchDirectory dir_;
  std::shared_ptr<engine::testing::UnusedAudioCodec> audio_codec_ =
      std::make_shared<engine::testing::UnusedAudioCodec>();
  std::shared_ptr<testing::FakeVideoCodec> codec_ = std::make_shared<testing::FakeVideoCodec>();
  std::optional<Engine> engine_;
};
}  // namespace pellix::capture::testing
