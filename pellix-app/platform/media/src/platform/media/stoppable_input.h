#pragma once

// A media file opened for demuxing so that another thread can stop a read blocked inside it. A
// flag checked between packets cannot reach a read that waits in the kernel for bytes that do
// not come (a stalled network mount, a pipe whose writer hangs): this input reads the file
// through its own I/O context, whose every wait also watches a wake descriptor that stop()
// signals, and FFmpeg's own loops through the interrupt callback.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace pellix::platform::media {

class StoppableInput {
 public:
  // The AVERROR code when no wake descriptor can be made.
  static std::expected<std::shared_ptr<StoppableInput>, int> create();
  ~StoppableInput();
  StoppableInput(const StoppableInput&) = delete;
  StoppableInput& operator=(const StoppableInput&) = delete;

  // From any thread, any number of times: the read under way ends at once with AVERROR_EXIT,
  // and so does every later one.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // Opens `path` and reads its stream headers, once per input; the context stays this input's.
  // The AVERROR code on failure, AVERROR_EXIT when stopped.
  std::expected<AVFormatContext*, int> open(const std::string& path);

 private:
  explicit StoppableInput(int wake_fd) : wake_fd_(wake_fd) {}
  static int read_packet(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int interrupted(void* opaque);

  const int wake_fd_;
  int file_fd_ = -1;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  std::atomic<bool> stopped_{false};
};

}  // namespace pellix::platform::media
