#include "media/media_files.h"

#include "media/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pellix::media_files {
namespace {

using engine::EngineError;

std::unexpected<EngineError> system_failure(int error_number = errno) {
  return std::unexpected(engine::storage_failure_from_errno(error_number));
}

std::unexpected<EngineError> content_failure(std::string_view text) {
  return std::unexpected<EngineError>(EngineError::Storage{std::string(text)});
}

// An open descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

Fd open_file(const std::filesystem::path& path, int flags, mode_t mode = kFileMode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

Result flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return system_failure();
  }
  return {};
}

Result set_length(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return system_failure();
  }
  return {};
}

Result write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// Reads exactly buffer.size() bytes at the offset; a file that ends first is a failure.
Result read_exact_at(int fd, std::span<unsigned char> buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    if (got == 0) return content_failure(kUnexpectedEndText);
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

Result sync_path(const std::filesystem::path& path) {
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return system_failure();
  return flush(fd.get());
}

Result create_dirs(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path.lexically_normal()) {
    built /= part;
    if (part.empty() || part == built.root_path()) continue;
    if (::mkdir(built.c_str(), kDirectoryMode) == 0) continue;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(built.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return system_failure(error);
  }
  return {};
}

Result create_empty_durably(const std::filesystem::path& path) { return write_durably(path, {}); }

Result write_durably(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.valid()) return system_failure();
  if (auto written = write_all_at(fd.get(), bytes, 0); !written) return written;
  return flush(fd.get());
}

Result replace_tail_durably(const std::filesystem::path& path, std::uint64_t keep,
                            std::string_view bytes) {
  Fd fd = open_file(path, O_WRONLY);
  if (!fd.valid()) return system_failure();
  if (auto cut = set_length(fd.get(), keep); !cut) return cut;
  if (auto written = write_all_at(fd.get(), bytes, keep); !written) return written;
  return flush(fd.get());
}

std::expected<std::uint64_t, EngineError> rename_durably(const std::filesystem::path& source,
                                                         const std::filesystem::path& target) {
  {
    Fd fd = open_file(source, O_WRONLY);
    if (!fd.valid()) return system_failure();
    if (auto flushed = flush(fd.get()); !flushed) return std::unexpected(flushed.error());
  }
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return system_failure();
  if (::rename(source.c_str(), target.c_str()) != 0) return system_failure();
  if (target.has_parent_path()) {
    if (auto synced = sync_path(target.parent_path()); !synced) {
      return std::unexpected(synced.error());
    }
  }
  return static_cast<std::uint64_t>(info.st_size);
}

Result remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_failure();
  return {};
}

Result remove_durably(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(engine::storage_failure(error));
  if (path.has_parent_path()) {
    const auto parent = path.parent_path();
    struct stat info {};
    if (::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return sync_path(parent);
  }
  return {};
}

Result verify_checkpoint(const std::filesystem::path& path, std::uint64_t expected_length,
                         std::span<const FragmentCheckpoint> checkpoints) {
  Fd fd = open_file(path, O_RDWR);
  if (!fd.valid()) return system_failure();
  std::vector<unsigned char> buffer;
  std::uint64_t total = 0;
  for (const FragmentCheckpoint& checkpoint : checkpoints) {
    if (checkpoint.offset != total || checkpoint.length > kMaxFragmentLength) {
      return content_failure(kInvalidCheckpointText);
    }
    buffer.resize(static_cast<std::size_t>(checkpoint.length));
    if (auto read = read_exact_at(fd.get(), buffer, total); !read) return read;
    if (media::crc32_of(buffer.data(), buffer.size()) != checkpoint.checksum) {
      return content_failure(kChecksumFailedText);
    }
    total += checkpoint.length;
  }
  if (total != expected_length) return content_failure(kLengthMismatchText);
  if (auto cut = set_length(fd.get(), expected_length); !cut) return cut;
  return flush(fd.get());
}

}  // namespace pellix::media_files
