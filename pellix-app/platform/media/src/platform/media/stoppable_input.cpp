/*
 * Feeds FFmpeg from a file descriptor through custom I/O callbacks, so that each wait for bytes
 * can be broken off. create() makes the eventfd, open() wires the callbacks to this object, and
 * FFmpeg then calls read_packet, seek and interrupted with it as the opaque pointer. stop() shares
 * just the flag and the eventfd with them. Whatever open() acquired before failing stays in the
 * members until the destructor.
 */
#include "platform/media/stoppable_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/media/ffmpeg_util.h"

namespace pellix::platform::media {
namespace {

constexpr int kStoppableInputBuffer = 64 * 1024;

}  // namespace

std::expected<std::shared_ptr<StoppableInput>, int> StoppableInput::create() {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(AVERROR(errno));
  return std::shared_ptr<StoppableInput>(new StoppableInput(wake));
}

// The demuxer goes first, since it still points at io_; with custom I/O, closing it leaves io_ to
// be freed here. The buffer is freed through io_ because FFmpeg may have replaced the one open()
// allocated.
StoppableInput::~StoppableInput() {
  if (format_ != nullptr) avformat_close_input(&format_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (file_fd_ >= 0) ::close(file_fd_);
  ::close(wake_fd_);
}

void StoppableInput::stop() {
  // Set before the wake, so a reader that the eventfd rouses already finds stopped() true.
  stopped_.store(true);
  const std::uint64_t one = 1;
  // A full counter already wakes every wait; nothing else can fail here.
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

int StoppableInput::read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<StoppableInput*>(opaque);
  for (;;) {
    if (self->stopped()) return AVERROR_EXIT;
    pollfd waits[2] = {{self->file_fd_, POLLIN, 0}, {self->wake_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    // Checked before the file, so a stop wins even when bytes are ready. The counter is never read
    // back, so it stays readable and ends later polls too.
    if (waits[1].revents != 0) return AVERROR_EXIT;
    const ssize_t got = ::read(self->file_fd_, buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    // EAGAIN and EINTR go round again, through the flag check and back into poll.
    if (errno != EAGAIN && errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t StoppableInput::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<StoppableInput*>(opaque);
  // FFmpeg asks for the size here, without moving the position.
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat status {};
    if (::fstat(self->file_fd_, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return status.st_size;
  }
  const off_t at = ::lseek(self->file_fd_, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

int StoppableInput::interrupted(void* opaque) {
  return static_cast<StoppableInput*>(opaque)->stopped() ? 1 : 0;
}

std::expected<AVFormatContext*, int> StoppableInput::open(const std::string& path) {
  // After a failure past ::open the descriptor remains set, so a second attempt gets EBUSY.
  if (format_ != nullptr || file_fd_ >= 0) return std::unexpected(AVERROR(EBUSY));
  if (stopped()) return std::unexpected(AVERROR_EXIT);
  quiet_ffmpeg_log();
  // Non-blocking, so that opening a pipe without a writer does not wait either; reads wait in
  // poll, where stop() reaches them.
  file_fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file_fd_ < 0) return std::unexpected(AVERROR(errno));
  struct stat status {};
  const bool regular = ::fstat(file_fd_, &status) == 0 && S_ISREG(status.st_mode);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kStoppableInputBuffer));
  if (buffer == nullptr) return std::unexpected(AVERROR(ENOMEM));
  io_ = avio_alloc_context(buffer, kStoppableInputBuffer, 0, this, &read_packet, nullptr,
                           regular ? &seek : nullptr);
  if (io_ == nullptr) {
    // Without a context to own it, the buffer is still ours to free.
    av_free(buffer);
    return std::unexpected(AVERROR(ENOMEM));
  }
  io_->seekable = regular ? AVIO_SEEKABLE_NORMAL : 0;
  format_ = avformat_alloc_context();
  if (format_ == nullptr) return std::unexpected(AVERROR(ENOMEM));
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  format_->interrupt_callback = AVIOInterruptCB{&interrupted, this};
  // The name helps the format probe only; the bytes come through io_. A failed open frees the
  // context and clears the pointer.
  if (const int rc = avformat_open_input(&format_, path.c_str(), nullptr, nullptr); rc < 0) {
    // A stop may surface as some other demuxer error, so the flag decides the code.
    return std::unexpected(stopped() ? AVERROR_EXIT : rc);
  }
  if (const int rc = avformat_find_stream_info(format_, nullptr); rc < 0) {
    return std::unexpected(stopped() ? AVERROR_EXIT : rc);
  }
  return format_;
}

}  // namespace pellix::platform::media
