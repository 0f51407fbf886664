// A media read through a stoppable input: a file is decoded as through the plain reader, and a
// decode that waits inside its file for bytes that never come (a pipe whose writer stalls, as a
// hung network mount would) ends at once as cancelled when the input is stopped, while its flag
// alone could not reach it.

#include "platform/media/stoppable_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/media/audio_file_reader.h"
#include "platform/media/audio_test_support.h"

namespace pellix::platform::media {
namespace {

class StoppableInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pellix-stoppable-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(StoppableInputTest, AFileReadsThroughItAsThroughThePlainReader) {
  const std::string path = (dir_ / "tone.wav").string();
  testing::write_file(path, testing::silent_wav(48000, 48000));
  const std::atomic<bool> never{false};
  for (const bool stoppable : {false, true}) {
    SCOPED_TRACE(stoppable ? "stoppable" : "plain");
    auto input = StoppableInput::create();
    ASSERT_TRUE(input);
    std::size_t frames = 0;
    auto read = read_audio_file(
        path, never, [&](const PcmBuffer& buffer) { frames += buffer.frames; },
        stoppable ? input->get() : nullptr);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(frames, 48000U);
  }
  // A stopped input opens nothing.
  auto stopped = StoppableInput::create();
  ASSERT_TRUE(stopped);
  (*stopped)->stop();
  auto refused = read_audio_file(
      path, never, [](const PcmBuffer&) {}, stopped->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AudioReadFailureKind::cancelled);
}

TEST_F(StoppableInputTest, ADecodeWaitingForBytesThatNeverComeEndsWhenTheInputStops) {
  const std::string fifo = (dir_ / "stalled.wav").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened read-write, the writer's end never blocks and the pipe never reports its end.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Ten seconds announced, one second written: more than the pipe holds, so written as read.
  const std::vector<std::uint8_t> bytes = testing::silent_wav(480000, 48000);
  std::thread feeding([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(writer, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  auto input = StoppableInput::create();
  ASSERT_TRUE(input);
  std::atomic<bool> cancelled{false};
  std::atomic<std::size_t> frames{0};
  auto reading = std::async(std::launch::async, [&] {
    return read_audio_file(
        fifo, cancelled, [&](const PcmBuffer& buffer) { frames += buffer.frames; }, input->get());
  });
  feeding.join();
  // The decoder has taken every byte there is: it now waits for the rest.
  int pending = 1;
  for (int i = 0; i < 4000 && pending > 0; ++i) {
    ASSERT_EQ(::ioctl(writer, FIONREAD, &pending), 0);
    if (pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(pending, 0);
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  cancelled = true;
  (*input)->stop();
  const bool ended = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // A read the stop did not reach is let go by ending the pipe, so the test itself ends.
  ::close(writer);
  ASSERT_TRUE(ended) << "stopping the input did not end a read waiting inside its file";
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, AudioReadFailureKind::cancelled);
  EXPECT_LE(frames.load(), 48000U);
}

}  // namespace
}  // namespace pellix::platform::media
