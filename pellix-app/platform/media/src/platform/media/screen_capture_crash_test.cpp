// A screen capture killed with SIGKILL at a random moment must come back at the next open as a
// playable video that holds every fragment committed before the kill. The capture runs in a
// child process (the real codec, the real library) that reports each committed fragment on a
// pipe; the parent kills it once a random number of fragments is in, after a random pause, then
// reopens the library and recovers the item.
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

#include "capture/capture_store.h"
#include "capture/screen_save.h"
#include "platform/media/native_video_codec.h"
#include "platform/media/video_codec_adapter.h"
#include "platform/media/video_test_support.h"
#include "storage/store_test_support.h"

extern char** environ;

namespace pellix::platform::media {
namespace {

namespace fs = std::filesystem;
using video_testing::await_answer;

constexpr int kIterations = 5;
constexpr std::uint32_t kWidth = 864;  // wide enough for the counter's 16 blocks
constexpr std::uint32_t kHeight = 480;
constexpr int kReportTimeoutMs = 120'000;

std::uint64_t fault_seed() {
  if (const char* given = std::getenv("PELLIX_FAULT_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

struct Committed {
  std::uint64_t sequence = 0;
  std::uint64_t end_ns = 0;
};

// Runs the capture child for `item_id` until it has reported `media_fragments` committed media
// fragments, waits `pause`, kills it with SIGKILL and returns everything it reported. Fewer
// reports than asked mean the child failed or stalled.
std::vector<Committed> capture_and_kill(const fs::path& library, const std::string& item_id,
                                        int media_fragments, std::chrono::milliseconds pause) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  const std::string width = std::to_string(kWidth);
  const std::string height = std::to_string(kHeight);
  std::string program = PELLIX_SCREEN_CAPTURE_CHILD;
  std::string library_text = library.string();
  std::string id = item_id;
  char* argv[] = {program.data(), library_text.data(), id.data(),
                  const_cast<char*>(width.c_str()), const_cast<char*>(height.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << program;
    return {};
  }

  std::vector<Committed> reports;
  int media = 0;
  const auto read_one = [&](int timeout_ms) {
    pollfd poll_fd{fds[0], POLLIN, 0};
    if (::poll(&poll_fd, 1, timeout_ms) <= 0) return false;
    std::uint64_t record[2];
    if (::read(fds[0], record, sizeof record) != sizeof record) return false;
    reports.push_back({record[0], record[1]});
    if (record[0] > 0) ++media;
    return true;
  };
  while (media < media_fragments && read_one(kReportTimeoutMs)) {
  }
  const bool reached = media >= media_fragments;
  // Kills at a random moment of the capture: mid-encode, mid-write, mid-commit.
  std::this_thread::sleep_for(pause);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What the child reported before it died was committed too.
  while (read_one(0)) {
  }
  ::close(fds[0]);
  if (!reached) {
    ADD_FAILURE() << "the capture child stalled or failed";
    return {};
  }
  return reports;
}

class ScreenCaptureCrashTest : public ::testing::Test {
 protected:
  fs::path library() const { return dir_.path() / "library"; }

  // Reopens the library and saves the interrupted capture as the next run of the application
  // would: the item is marked as needing recovery and assembled from its committed fragments.
  std::optional<records::CaptureItem> recover(const std::string& item_id) {
    auto opened = storage::open(library(), records::AppEnvironment::local);
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return std::nullopt;
    storage_ = *opened;
    auto marked = capture::store::update_item(*storage_, item_id, [](records::CaptureItem& item) {
      item.state = records::ScreenState::needs_recovery;
    });
    EXPECT_TRUE(marked) << marked.error().text();
    VideoCodecAdapter adapter(codec_);
    auto saved = capture::save_screen_capture(*storage_, adapter, item_id, std::nullopt);
    EXPECT_TRUE(saved) << saved.error().text();
    if (!saved) return std::nullopt;
    return *saved;
  }
  std::uint64_t stored_fragments(const std::string& item_id) {
    auto count = storage::testing::with_db(*storage_, [&](database::Connection& conn) {
      return conn.query_value<std::uint64_t>(
          "SELECT count(*) FROM video_fragments WHERE item_id=?1", {item_id});
    });
    EXPECT_TRUE(count);
    return count ? *count : 0;
  }
  void close_library() {
    if (storage_) storage::close(*storage_);
    storage_.reset();
  }

  video_testing::TempDir dir_;
  std::shared_ptr<NativeVideoCodec> codec_ = std::make_shared<NativeVideoCodec>();
  std::shared_ptr<storage::Storage> storage_;
};

TEST_F(ScreenCaptureCrashTest, KilledCaptureRecoversAsPlayableVideoWithEveryCommittedFragment) {
  const std::uint64_t seed = fault_seed();
  std::cout << "[ seed     ] PELLIX_FAULT_SEED=" << seed << "\n";
  std::mt19937_64 random(seed);

  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const std::string id = "screen-" + std::to_string(iteration);
    const int media_fragments = std::uniform_int_distribution<int>(1, 3)(random);
    const std::chrono::milliseconds pause(std::uniform_int_distribution<int>(0, 400)(random));
    SCOPED_TRACE("PELLIX_FAULT_SEED=" + std::to_string(seed) + " iteration " +
                 std::to_string(iteration) + " after " + std::to_string(media_fragments) +
                 " fragments and " + std::to_string(pause.count()) + " ms");

    const auto committed = capture_and_kill(library(), id, media_fragments, pause);
    ASSERT_FALSE(committed.empty());
    for (std::size_t i = 0; i < committed.size(); ++i) ASSERT_EQ(committed[i].sequence, i);
    const std::uint64_t committed_end = committed.back().end_ns;

    const auto item = recover(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->state, records::ScreenState::ready) << item->error.value_or("");
    EXPECT_TRUE(item->recovered);
    EXPECT_GE(stored_fragments(id), committed.size());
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
    ASSERT_TRUE(length) << length.error().text();
    EXPECT_GE(*length, committed_end);

    // Every slot up to the end shows the frame the child submitted for it.
    const auto pictures = video_testing::decode_pictures(video);
    ASSERT_GE(pictures.size() * kVideoSlotNs, committed_end);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      ASSERT_EQ(std::lround(pictures[i].seconds * 30), static_cast<long>(i));
      ASSERT_EQ(pictures[i].counter(), i);
    }
    close_library();
  }
}

}  // namespace
}  // namespace pellix::platform::media
