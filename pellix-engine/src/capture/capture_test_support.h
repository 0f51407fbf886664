/*
 * Test support that lets a capture test decide how the codec answers while the rest of the engine
 * runs for real. A test queues fragment batches and picks a start outcome on the codec; the
 * fixture opens an engine on a scratch directory and installs that codec, and the capture code
 * then calls it as it would any other. Requests are recorded under a mutex, so a test can read
 * them back while jobs run. The helpers build fragments, start requests and PNG bytes for those
 * tests.
 */
#pragma once

// An engine opened on a fresh library, with a video codec whose stream start and fragments are
// scripted per test, for the tests of the capture jobs and operations.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_service.h"
#include "capture/video_codec_test_support.h"
#include "core/capture/screen_rules.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "storage/capture_store.h"
#include "storage/store_test_support.h"

namespace pellix::capture::testing {

class ScriptedVideoCodec : public FakeVideoCodec {
 public:
  // With `hangs` the completion is stored and not called, so the caller gets out only through its
  // own timeout or cancellation.
  enum class Start { answers, fails, hangs };
  // Set before the codec is used.
  Start start = Start::answers;

  // Each batch answers one `take_fragments` call, in the order queued.
  void script(std::vector<media::VideoFragment> batch) {
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
  }
  // Called with each assembly request as it arrives; set before the codec is used.
  std::function<void(const media::VideoAssembly&)> on_assemble;

  std::vector<media::VideoConfiguration> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  // The start is recorded whatever the outcome. Completions are called after the lock is released,
  // because `mutex_` is not recursive and a completion may lead back into the codec.
  void start_stream(media::VideoConfiguration config, media::VideoCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      started_.push_back(config);
      if (start == Start::hangs) {
        hung_.push_back(std::move(done));
        return;
      }
    }
    if (start == Start::fails) {
      done(std::unexpected(core::AnalysisError::failed("no encoder session")));
    } else {
      done({});
    }
  }
  void assemble(media::VideoAssembly request, media::VideoCompletion<void> done) override {
    if (on_assemble) on_assemble(request);
    FakeVideoCodec::assemble(std::move(request), std::move(done));
  }
  // An empty queue is a successful answer with no fragments, not an error, so a test scripts only
  // the checkpoints that should deliver something.
  void take_fragments(std::string,
                      media::VideoCompletion<std::vector<media::VideoFragment>> done) override {
    std::vector<media::VideoFragment> batch;
    {
      std::lock_guard lock(mutex_);
      if (!batches_.empty()) {
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
    }
    done(std::move(batch));
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<media::VideoFragment>> batches_;
  std::vector<media::VideoConfiguration> started_;
  std::vector<media::VideoCompletion<void>> hung_;
};

// The first byte is sequence * 31 + 7 modulo 256: 7 for sequence 0, 38 for sequence 1. As 31 is
// odd, it repeats only after 256 sequences.
inline media::VideoFragment fragment(std::uint64_t sequence, std::uint64_t end_ns,
                                     std::size_t size = 16) {
  media::VideoFragment made{sequence, sequence == 0, end_ns, {}};
  // Bytes that differ per fragment; a one-byte pattern keeps oversized ones cheap to make.
  made.bytes.assign(size, static_cast<std::uint8_t>(sequence * 31 + 7));
  // Adds a ramp to at most the first 64 bytes, so sequence 0 begins 7, 8, 9; the rest keep the
  // plain fill.
  for (std::size_t i = 0; i < size && i < 64; ++i) made.bytes[i] += static_cast<std::uint8_t>(i);
  return made;
}

// `width` and `height` set the encoded size only; the target rectangle stays 1280 by 720, so a
// test can make the two differ.
inline records::ScreenStart screen_start(bool snapshot, std::uint32_t width = 1280,
                                         std::uint32_t height = 720,
                                         std::string title = "Display 1") {
  records::ScreenStart start;
  start.target.kind = records::ScreenTargetKind::display;
  start.target.display_id = 1;
  start.target.rect = {0, 0, 1280, 720};
  start.target.title = std::move(title);
  start.snapshot = snapshot;
  start.width = width;
  start.height = height;
  start.settings = default_screen_settings();
  return start;
}

// A whole PNG file, as a screenshot source sends it.
inline std::vector<std::uint8_t> png_bytes(std::uint8_t shade = 128) {
  const std::string png = storage::testing::png_file(4, 3, shade);
  return {png.begin(), png.end()};
}

class CaptureEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::EngineHooks hooks;
    hooks.file_system = file_system_;
    auto opened = engine::Engine::open(engine::testing::config_for(library_dir()),
                                       std::make_shared<engine::testing::UnusedAudioCodec>(),
                                       nullptr, nullptr, std::move(hooks));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    engine_.emplace(std::move(*opened));
    // Short bounds let a test with a hanging codec end after about two seconds.
    state().capture().set_codec_watchdog(
        CodecWatchdog{std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)});
    ASSERT_TRUE(engine_->install_visual_providers(codec_).has_value());
  }
  // GoogleTest runs this even when an assertion in SetUp failed, and then `engine_` may still be
  // empty.
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }

  engine::EngineState& state() { return *engine_->state(); }
  storage::Storage& library() { return *state().storage(); }
  std::filesystem::path library_dir() const { return dir_.path() / "library"; }
  // A failed read marks the test as failed but still returns a default item, so the test body goes
  // on.
  records::CaptureItem item(const std::string& id) {
    auto found = store::item(library(), id);
    EXPECT_TRUE(found.has_value()) << found.error().text();
    return found.value_or(records::CaptureItem{});
  }
  std::size_t item_count() {
    auto all = store::items(library());
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }

  // Declared first and so destroyed last: the directory outlives the engine that has its library
  // open in it.
  database::ScratchDirectory dir_;
  // What the library's media go through; the real file system when none is set before SetUp.
  std::shared_ptr<media::FileSystem> file_system_;
  std::shared_ptr<ScriptedVideoCodec> codec_ = std::make_shared<ScriptedVideoCodec>();
  std::optional<engine::Engine> engine_;
};

}  // namespace pellix::capture::testing
