// A screen capture killed with SIGKILL at a random moment must come back after the next open as
// a playable video that holds every fragment committed before the kill. The capture runs through
// the engine in a child process (the real codec, the real library) that reports each committed
// fragment on a pipe; the parent kills it once a random number of fragments is in, after a
// random pause, then opens the engine on the library and recovers the capture.
//
// The kill moments derive from one seed, printed, and taken from PELLIX_FAULT_SEED when set.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/native_video_codec.h"
#include "platform/media/video_test_support.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/store_test_support.h"

extern char** environ;

namespace pellix::platform::media {
namespace {

namespace fs = std::filesystem;
using engine::Engine;
using video_testing::await_answer;

constexpr int kCaptureIterations = 5;
constexpr std::uint32_t kWidth = 864;  // wide enough for the counter's 16 blocks
constexpr std::uint32_t kHeight = 480;
constexpr int kReportTimeoutMs = 120'000;

std::uint64_t capture_fault_seed() {
  if (const char* given = std::getenv("PELLIX_FAULT_SEED"))
    return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

struct Committed {
  std::uint64_t sequence = 0;
  std::uint64_t end_ns = 0;
};

// The child's marks: it starts finishing the capture, and it has finished it.
constexpr std::uint64_t kFinishingMark = UINT64_MAX;
constexpr std::uint64_t kFinishedMark = UINT64_MAX - 1;

struct Capture {
  std::string item_id;
  std::vector<Committed> committed;
};

// When the child is killed: `pause` after it has committed `media_fragments` media fragments
// or, with `while_finishing`, after it has started to finish the capture once that many were in.
struct KillPoint {
  int media_fragments = 1;
  std::chrono::milliseconds pause{0};
  bool while_finishing = false;
};

// Runs the capture child, kills it with SIGKILL at the kill point and returns its item and the
// fragments it reported committed. No item means the child failed or stalled.
Capture capture_and_kill(const fs::path& library, const KillPoint& kill) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::string program = PELLIX_SCREEN_CAPTURE_CHILD;
  std::string library_text = library.string();
  std::string width = std::to_string(kWidth);
  std::string height = std::to_string(kHeight);
  std::string finish_after = std::to_string(kill.media_fragments);
  char finish_mode[] = "finish-after";
  char* argv[] = {program.data(),
                  library_text.data(),
                  width.data(),
                  height.data(),
                  kill.while_finishing ? finish_mode : nullptr,
                  finish_after.data(),
                  nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << program;
    return {};
  }

  const auto read_exactly = [&](void* data, std::size_t size, int timeout_ms) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
      pollfd poll_fd{fds[0], POLLIN, 0};
      if (::poll(&poll_fd, 1, timeout_ms) <= 0) return false;
      const ssize_t got = ::read(fds[0], at, size);
      if (got <= 0) return false;
      at += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  };
  Capture capture;
  std::uint64_t id_size = 0;
  if (read_exactly(&id_size, sizeof id_size, kReportTimeoutMs) && id_size <= 64) {
    capture.item_id.resize(id_size);
    if (!read_exactly(capture.item_id.data(), id_size, kReportTimeoutMs)) capture.item_id.clear();
  }
  int media = 0;
  bool finishing = false;
  const auto read_one = [&](int timeout_ms) {
    std::uint64_t record[2];
    if (!read_exactly(record, sizeof record, timeout_ms)) return false;
    if (record[0] == kFinishingMark) {
      finishing = true;
    } else if (record[0] != kFinishedMark) {
      capture.committed.push_back({record[0], record[1]});
      if (record[0] > 0) ++media;
    }
    return true;
  };
  const auto reached = [&] {
    return kill.while_finishing ? finishing : media >= kill.media_fragments;
  };
  while (!capture.item_id.empty() && !reached() && read_one(kReportTimeoutMs)) {
  }
  const bool killed_where_asked = reached();
  // Kills at a random moment: mid-encode, mid-checkpoint, mid-commit, mid-assembly.
  std::this_thread::sleep_for(kill.pause);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What the child reported before it died was committed too.
  while (read_one(0)) {
  }
  ::close(fds[0]);
  if (!killed_where_asked) {
    ADD_FAILURE() << "the capture child stalled or failed";
    return {};
  }
  return capture;
}

class ScreenCaptureCrashTest : public ::testing::Test {
 protected:
  fs::path library() const { return dir_.path() / "library"; }

  // Opens the engine on the library as the next run of the application would, checks that the
  // capture is marked interrupted with its `committed` fragments all there (unless `may_be_ready`
  // and its finish completed before the kill), and lets the engine recover what the killed run
  // left unfinished.
  std::optional<records::CaptureItem> recover(const std::string& item_id, std::size_t committed,
                                              bool may_be_ready) {
    auto opened =
        Engine::open(engine::testing::config_for(library()), testing::engine_audio_codec());
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return std::nullopt;
    engine_.emplace(std::move(*opened));
    const auto interrupted = item(item_id);
    EXPECT_TRUE(interrupted);
    if (!interrupted) return std::nullopt;
    if (!(may_be_ready && interrupted->state == records::ScreenState::ready)) {
      EXPECT_EQ(interrupted->state, records::ScreenState::needs_recovery);
      EXPECT_EQ(interrupted->error, std::optional<std::string>(capture::edits::kInterruptedText));
      EXPECT_GE(stored_fragments(item_id), committed);
    }
    EXPECT_TRUE(
        engine_->install_visual_providers(std::make_shared<testing::VideoCodecAdapter>(codec_)));
    auto recovered = engine_->recover_captures();
    EXPECT_TRUE(recovered) << recovered.error().text();
    return item(item_id);
  }
  std::optional<records::CaptureItem> item(const std::string& item_id) {
    auto read = capture::store::item(*engine_->state()->storage(), item_id);
    EXPECT_TRUE(read) << read.error().text();
    return read ? std::optional(*read) : std::nullopt;
  }
  std::uint64_t stored_fragments(const std::string& item_id) {
    auto count =
        storage::testing::with_db(*engine_->state()->storage(), [&](database::Connection& conn) {
          return conn.query_value<std::uint64_t>(
              "SELECT count(*) FROM video_fragments WHERE item_id=?1", {item_id});
        });
    EXPECT_TRUE(count);
    return count ? *count : 0;
  }
  void close_engine() {
    if (engine_) engine_->shutdown();
    engine_.reset();
  }
  void TearDown() override { close_engine(); }

  // Kills a capture child at random points, `while_finishing` or not, and checks after each kill
  // that the next open recovers its capture as a playable video covering every fragment the
  // child had committed, frame for frame, and that no half-assembled video is left behind.
  void kill_and_recover(bool while_finishing) {
    const std::uint64_t seed = capture_fault_seed();
    std::cout << "[ seed     ] PELLIX_FAULT_SEED=" << seed << "\n";
    std::mt19937_64 random(seed);

    for (int iteration = 0; iteration < kCaptureIterations; ++iteration) {
      KillPoint kill;
      kill.media_fragments = std::uniform_int_distribution<int>(1, 3)(random);
      kill.pause = std::chrono::milliseconds(
          std::uniform_int_distribution<int>(0, while_finishing ? 150 : 400)(random));
      kill.while_finishing = while_finishing;
      SCOPED_TRACE("PELLIX_FAULT_SEED=" + std::to_string(seed) + " iteration " +
                   std::to_string(iteration) + " after " + std::to_string(kill.media_fragments) +
                   " fragments and " + std::to_string(kill.pause.count()) + " ms");

      const auto [id, committed] = capture_and_kill(library(), kill);
      ASSERT_FALSE(committed.empty());
      for (std::size_t i = 0; i < committed.size(); ++i) ASSERT_EQ(committed[i].sequence, i);
      const std::uint64_t committed_end = committed.back().end_ns;

      const auto item = recover(id, committed.size(), while_finishing);
      ASSERT_TRUE(item);
      EXPECT_EQ(item->state, records::ScreenState::ready) << item->error.value_or("");
      EXPECT_EQ(item->error, std::nullopt);
      if (!while_finishing) {
        EXPECT_TRUE(item->recovered);
      }
      EXPECT_GE(item->duration_ns, committed_end);
      ASSERT_TRUE(item->video_path);
      const fs::path video = *item->video_path;

      const auto streams = video_testing::probe_streams(video);
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].codec, AV_CODEC_ID_H264);
      EXPECT_EQ(streams[0].width, static_cast<int>(kWidth));
      EXPECT_EQ(streams[0].height, static_cast<int>(kHeight));
      const auto length = await_answer<std::uint64_t>(
          [&](auto done) { codec_->inspect(video.string(), std::move(done)); });
      ASSERT_TRUE(length) << length.error().message;
      EXPECT_GE(*length, committed_end);

      // Every slot up to the end shows the frame the child submitted for it.
      const auto pictures = video_testing::decode_pictures(video);
      ASSERT_GE(pictures.size() * kVideoSlotNs, committed_end);
      for (std::size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(std::lround(pictures[i].seconds * 30), static_cast<long>(i));
        ASSERT_EQ(pictures[i].counter(), i);
      }
      EXPECT_FALSE(fs::exists(video.parent_path() / "assembled.partial.mp4"));
      // Nor the codec's private copy of a write the kill cut short.
      for (const auto& entry : fs::directory_iterator(video.parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".assembled.partial.mp4."))
            << entry.path();
      }
      close_engine();
    }
  }

  video_testing::TempDir dir_;
  std::shared_ptr<NativeVideoCodec> codec_ = std::make_shared<NativeVideoCodec>();
  std::optional<Engine> engine_;
};
TEST_F(ScreenCaptureCrashTest, KilledCaptureRecoversAsPlayableVideoWithEveryCommittedFragment) {
  kill_and_recover(false);
}

TEST_F(ScreenCaptureCrashTest, CaptureKilledWhileFinishingRecoversAsPlayableVideo) {
  kill_and_recover(true);
}

}  // namespace
}  // namespace pellix::platform::media
