#pragma once

// An engine over a scratch library with the fake codec, for the encoding tests: recordings are
// put in place the way the live operations leave them (stored, cached, with an active input),
// journal blocks are written with the real store, and prune_work jobs are counted, not run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/scratch_directory.h"
#include "encoding/codec_watchdog.h"
#include "encoding/fake_audio_codec_test_support.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "recording/recordings.h"
#include "records/codec.h"
#include "runtime/runtime_test_support.h"
#include "storage/encoding_store.h"
#include "storage/pcm_journal_store.h"
#include "storage/queries.h"
#include "storage/recording_store.h"

namespace pellix::encoding::testing {

inline constexpr std::string_view kRecordingId = "6f1c1c0e-5a2b-4c3d-8e4f-000000000001";

// Short enough that a test never waits long, long enough that a loaded sanitizer run does not
// time out a call that answers at once.
inline CodecDeadlines test_deadlines() {
  return CodecDeadlines{std::chrono::milliseconds(400), std::chrono::milliseconds(800),
                        std::chrono::milliseconds(200)};
}

inline journal::PcmBlock pcm_block(std::uint64_t start, std::uint64_t frames) {
  journal::PcmBlock block;
  block.start_frame = start;
  block.microphone.assign(frames, 0.25f);
  block.system.assign(frames * 2, -0.5f);
  return block;
}

class EncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::EngineHooks hooks;
    auto weak = weak_;
    auto prunes = prunes_;
    hooks.job_runner = [weak, prunes](jobs::JobRequest request, jobs::JobContext context) {
      return run_job(std::move(request), weak, prunes, std::move(context));
    };
    hooks.file_system = file_system_;
    auto opened = engine::Engine::open(engine::testing::config_for(dir_.path() / "library"), codec_,
                                       nullptr, nullptr, std::move(hooks));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    engine_.emplace(std::move(*opened));
    *weak_ = engine_->state();
  }
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }

  engine::EngineState& state() { return *engine_->state(); }
  storage::Storage& store() { return *state().storage(); }
  std::filesystem::path library_dir() const { return dir_.path() / "library"; }
  int prune_count() const { return prunes_->load(); }

  // A recording as the live operations leave it, with `input` among the active inputs.
  std::shared_ptr<recording::RecordingInput> add_recording(
      std::uint64_t duration, std::vector<records::AudioSource> sources, bool closed_input,
      records::RecordingState state_now = records::RecordingState::Finalizing) {
    records::RecordingSnapshot snapshot;
    snapshot.id = std::string(kRecordingId);
    snapshot.title = "Meeting";
    snapshot.state = state_now;
    snapshot.duration_frames = duration;
    snapshot.used_sources = std::move(sources);
    // Above whatever an earlier case of the same test stored, so the new state replaces it.
    revision_ += 100;
    snapshot.revision = revision_;
    auto stored = storage::upsert_recording(store(), snapshot);
    EXPECT_TRUE(stored.has_value()) << stored.error().text();
    engine::cache_snapshot(state(), snapshot);
    auto started = recording::RecordingInput::start(closed_input);
    state().with_table([&](engine::EngineTable& table) {
      table.active_inputs[std::string(kRecordingId)] = started.input;
    });
    receivers_.push_back(std::make_shared<recording::InputReceiver>(std::move(started.receiver)));
    return started.input;
  }

  void journal(std::uint64_t start, std::uint64_t frames) {
    auto appended = storage::append_journal(store(), kRecordingId, pcm_block(start, frames));
    ASSERT_TRUE(appended.has_value()) << appended.error().text();
  }

  // A finished run from `start` whose three streams hold `frames` frames each.
  records::EncodingRun stored_run(std::uint64_t start, std::uint64_t frames) {
    auto run = storage::create_run(store(), kRecordingId, start);
    EXPECT_TRUE(run.has_value());
    for (const auto kind : {records::TrackKind::Microphone, records::TrackKind::SystemAudio,
                            records::TrackKind::Mix}) {
      auto bytes = FakeAudioCodec::record(0);
      EXPECT_TRUE(storage::append_fragments(store(), *run, kind,
                                            {0, true, 0, std::string(bytes.begin(), bytes.end())})
                      .has_value());
      bytes = FakeAudioCodec::record(frames);
      EXPECT_TRUE(
          storage::append_fragments(store(), *run, kind,
                                    {1, false, frames, std::string(bytes.begin(), bytes.end())})
              .has_value());
    }
    run->input_end_frame = start + frames;
    EXPECT_TRUE(storage::save_run(store(), *run).has_value());
    return *run;
  }

  records::RecordingSnapshot stored_snapshot() {
    auto snapshot = store().with_connection([&](database::Connection& conn) {
      return storage::query_record<records::RecordingSnapshot>(
          conn, "SELECT snapshot FROM recordings WHERE id=?1", {kRecordingId});
    });
    EXPECT_TRUE(snapshot.has_value());
    return snapshot.value_or(records::RecordingSnapshot{});
  }

  bool is_active_input() {
    return state().with_table([](engine::EngineTable& table) {
      return table.active_inputs.contains(std::string(kRecordingId));
    });
  }

  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    return runtime::testing::run_for(*engine_->runtime(), std::move(task));
  }

  ScopedCodecDeadlines deadlines_{test_deadlines()};
  database::ScratchDirectory dir_;
  // What the library's media go through; the real file system when none is set before SetUp.
  std::shared_ptr<media::FileSystem> file_system_;
  std::shared_ptr<FakeAudioCodec> codec_ = std::make_shared<FakeAudioCodec>();
  std::optional<engine::Engine> engine_;
  std::vector<std::shared_ptr<recording::InputReceiver>> receivers_;
  std::uint64_t revision_ = 0;

 private:
  static asio::awaitable<jobs::JobResult> run_job(
      jobs::JobRequest request, std::shared_ptr<std::weak_ptr<engine::EngineState>> weak,
      std::shared_ptr<std::atomic<int>> prunes, jobs::JobContext context) {
    if (std::holds_alternative<jobs::request::PruneVideoWork>(request)) {
      prunes->fetch_add(1);
      co_return jobs::JobOutput{};
    }
    auto job = engine::job_runner(std::move(request), *weak, std::move(context));
    co_return co_await std::move(job);
  }

  std::shared_ptr<std::weak_ptr<engine::EngineState>> weak_ =
      std::make_shared<std::weak_ptr<engine::EngineState>>();
  std::shared_ptr<std::atomic<int>> prunes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace pellix::encoding::testing
