// A recording process killed with SIGKILL at random moments, reopened, recovered: every second
// it had reported journaled comes back in its tracks, and nothing else in the library moves.
// PELLIX_FAULT_SEED replays a run; the seed is printed with every failure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/recording_road_test_support.h"
#include "recording/recording_ops.h"

extern char** environ;

namespace pellix::platform::media {
namespace {

using records::RecordingState;

constexpr int kIterations = 6;
constexpr auto kReportLimit = std::chrono::seconds(60);

// The child's report lines, read through a pipe with a deadline.
class Child {
 public:
  // `mode` is the number of seconds to record, or "recover".
  Child(const std::filesystem::path& library, const std::string& mode) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string library_arg = library.string();
    std::vector<char*> argv = {const_cast<char*>(PELLIX_CRASH_CHILD),
                               const_cast<char*>(library_arg.c_str()),
                               const_cast<char*>(mode.c_str()), nullptr};
    if (posix_spawn(&pid_, PELLIX_CRASH_CHILD, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    kill_now();
    if (fd_ >= 0) close(fd_);
  }
  bool running() const { return pid_ > 0; }

  // Reads what the child reports until `until` holds or `deadline` passes; false on end of
  // output or at the deadline.
  template <class Until>
  bool read(Until&& until, std::chrono::steady_clock::time_point deadline) {
    while (!until()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return until();
      take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return true;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Whatever the child wrote before it died is still in the pipe.
    read([] { return false; }, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  std::string id;
  std::uint64_t journaled = 0;
  bool ready = false;
  std::string failure;

 private:
  void take(std::string_view bytes) {
    pending_.append(bytes);
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.starts_with("id ")) id = line.substr(3);
      if (line.starts_with("journaled ")) journaled = std::stoull(line.substr(10));
      if (line == "ready" || line == "recovered") ready = true;
      if (line.starts_with("failed ")) failure = line.substr(7);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

std::uint64_t fault_seed() {
  if (const char* text = std::getenv("PELLIX_FAULT_SEED")) return std::stoull(text);
  return std::random_device{}();
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What must not change of a recording once it is saved: its snapshot and its files, by name.
struct Settled {
  records::RecordingSnapshot snapshot;
  std::map<std::string, std::string> files;
};

Settled settled_state(const records::RecordingSnapshot& snapshot,
                      const std::filesystem::path& dir) {
  Settled settled{snapshot, {}};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      settled.files[entry.path().filename().string()] = file_bytes(entry.path());
    }
  }
  return settled;
}

class RecordingCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pellix-crash-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::expected<engine::Engine, engine::EngineError> open() {
    return engine::Engine::open(engine::testing::config_for(dir_), testing::engine_audio_codec());
  }

  std::filesystem::path dir_;
};

TEST_F(RecordingCrash, KilledRecorderLosesNoJournaledSecondAndTouchesNothingElse) {
  const std::uint64_t seed = fault_seed();
  SCOPED_TRACE("PELLIX_FAULT_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);

  // A recording saved before any crash: it must come through every one unchanged.
  std::map<std::string, Settled> saved;
  {
    Child child(dir_, "2");
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(child.read([&] { return child.ready || !child.failure.empty(); },
                           std::chrono::steady_clock::now() + kReportLimit))
        << child.failure;
    ASSERT_TRUE(child.ready) << child.failure;
    child.kill_now();
    auto engine = open();
    ASSERT_TRUE(engine) << engine.error().text();
    auto snapshot = engine->recording(child.id);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->state, RecordingState::Ready);
    saved[child.id] = settled_state(*snapshot, dir_ / "recordings" / child.id);
    engine->shutdown();
  }

  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const std::uint64_t seconds = std::uniform_int_distribution<std::uint64_t>(2, 8)(random);
    // From the first journaled block to a little past a typical save, so that kills land in
    // the ingest, the live encoding, the finish and the assembly alike.
    const auto kill_after = std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, 60 * static_cast<int>(seconds) + 300)(random));
    // Opening the library and saving a few seconds takes about two seconds here. Drawn every
    // time, so that a seed replays the same moments whichever way a kill went.
    const auto recovery_kill =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(random));
    SCOPED_TRACE("iteration " + std::to_string(iteration) + ": " + std::to_string(seconds) +
                 " s, killed " + std::to_string(kill_after.count()) + " ms after the first block");

    Child child(dir_, std::to_string(seconds));
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(child.read([&] { return child.journaled > 0 || !child.failure.empty(); },
                           std::chrono::steady_clock::now() + kReportLimit));
    ASSERT_EQ(child.failure, "");
    child.read([&] { return !child.failure.empty(); },
               std::chrono::steady_clock::now() + kill_after);
    child.kill_now();
    ASSERT_EQ(child.failure, "");

    // Every other time a second process starts the recovery and is killed in it too.
    if (iteration % 2 == 1 && !child.ready) {
      Child recovering(dir_, "recover");
      ASSERT_TRUE(recovering.running());
      SCOPED_TRACE("recovery killed after " + std::to_string(recovery_kill.count()) + " ms");
      recovering.read([&] { return recovering.ready || !recovering.failure.empty(); },
                      std::chrono::steady_clock::now() + recovery_kill);
      recovering.kill_now();
      ASSERT_EQ(recovering.failure, "");
      child.ready = recovering.ready;
    }

    auto engine = open();
    ASSERT_TRUE(engine) << engine.error().text();
    auto found = engine->recording(child.id);
    ASSERT_TRUE(found) << found.error().text();
    if (child.ready) {
      EXPECT_EQ(found->state, RecordingState::Ready);
    } else if (found->state != RecordingState::Ready) {
      EXPECT_EQ(found->state, RecordingState::NeedsRecovery);
    }
    auto recovered =
        road::await_engine(*engine, engine::recover_pending(engine->state()), road::kRoadLimit);
    ASSERT_TRUE(recovered) << "recovery never ended";
    ASSERT_TRUE(*recovered) << recovered->error().text();

    auto after = engine->recording(child.id);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->state, RecordingState::Ready) << after->error.value_or("");
    EXPECT_GE(after->duration_frames, child.journaled);
    EXPECT_EQ(after->tracks.size(), 3U);
    for (const auto& track : after->tracks) {
      const auto probe = road::probe_track(track.path);
      ASSERT_TRUE(probe) << track.path;
      EXPECT_GE(probe->frames + 1, child.journaled) << track.path;
      EXPECT_LE(probe->frames, after->duration_frames + 1) << track.path;
    }
    for (const auto& [id, before] : saved) {
      auto now = engine->recording(id);
      ASSERT_TRUE(now) << id;
      EXPECT_EQ(*now, before.snapshot) << id;
      EXPECT_TRUE(settled_state(*now, dir_ / "recordings" / id).files == before.files) << id;
    }
    saved[child.id] = settled_state(*after, dir_ / "recordings" / child.id);
    engine->shutdown();
  }
}

}  // namespace
}  // namespace pellix::platform::media
