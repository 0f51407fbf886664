#include "platform/documents/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QThread>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace pellix::platform::documents {
namespace {

constexpr int kDecodeAllocationLimitMegabytes = 512;

// Without an application object, Qt takes the first thread that makes one of its objects for the
// process's main thread, and at exit lets go of that thread's record once more, as if the thread
// still held it. The pictures here are made on request threads that end long before the process;
// were one of them first, that last release would free its record while objects made on it (the
// image format plugins) still point to it, and their own release at exit would write into freed
// memory. So the process's main thread, which lives until exit, is Qt's main thread from the
// start. A process with an application object creates it on this same thread.
[[maybe_unused]] const bool main_thread_known_to_qt = [] {
  if (::gettid() == ::getpid()) (void)QThread::currentThread();
  return true;
}();

}  // namespace

std::expected<RegularFile, int> RegularFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  return RegularFile(fd, static_cast<std::uint64_t>(info.st_size));
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::expected<std::string, int> RegularFile::read_up_to(std::uint64_t limit) const {
  std::string bytes;
  std::uint64_t want = std::min<std::uint64_t>(size_, limit) + 1;
  std::size_t filled = 0;
  // Reads on past the measured size until the end or one byte past the limit: the file may grow.
  while (filled <= limit) {
    if (bytes.size() == filled) {
      bytes.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(want, filled * 2), limit + 1)));
    }
    ssize_t got =
        ::pread(fd_, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::string errno_text(int error) { return std::strerror(error); }

std::optional<QImage> decode_image_file(const std::string& path,
                                        std::optional<int> max_pixel_size) {
  auto file = RegularFile::open(path);
  if (!file) return std::nullopt;
  QFile device;
  if (!device.open(file->fd(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    return std::nullopt;
  }
  QImageReader reader(&device);
  reader.setAutoTransform(true);
  // Large enough for any real screen or photo at full size, small enough that a header claiming
  // 30000 x 30000 pixels is refused before its pixels are allocated.
  reader.setAllocationLimit(kDecodeAllocationLimitMegabytes);
  QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::nullopt;
  if (max_pixel_size) {
    // The transform may turn the picture a quarter, which leaves its longer side unchanged.
    int longer = std::max(size.width(), size.height());
    if (longer > *max_pixel_size) {
      double scale = static_cast<double>(*max_pixel_size) / longer;
      reader.setScaledSize(
          QSize(std::max(1, static_cast<int>(std::lround(size.width() * scale))),
                std::max(1, static_cast<int>(std::lround(size.height() * scale)))));
    }
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

std::expected<std::string, AnalysisFailure> png_data(const QImage& picture) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (picture.isNull() || !writer.write(picture)) {
    return std::unexpected(AnalysisFailure::failed(std::string(kImageNotEncodedText)));
  }
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

int longer_side(const QImage& picture) { return std::max(picture.width(), picture.height()); }

std::expected<QImage, AnalysisFailure> resize_image(const QImage& picture, int max_dimension) {
  int longer = longer_side(picture);
  if (max_dimension <= 0 || max_dimension >= longer) return picture;
  double scale = static_cast<double>(max_dimension) / longer;
  int width = std::max(1, static_cast<int>(std::lround(picture.width() * scale)));
  int height = std::max(1, static_cast<int>(std::lround(picture.height() * scale)));
  QImage scaled = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                      .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (scaled.isNull()) {
    return std::unexpected(AnalysisFailure::failed(std::string(kImageNotResizedText)));
  }
  return scaled;
}

std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view bytes) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  std::string staging = (folder / ("." + target.filename().string() + ".partial-XXXXXX")).string();
  int fd = ::mkostemp(staging.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  ::fchmod(fd, 0644);
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(staging.c_str());
    return std::unexpected(errno_text(error));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(staging.c_str());
    return std::unexpected(errno_text(error));
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(staging.c_str());
    return std::unexpected(errno_text(error));
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace pellix::platform::documents
