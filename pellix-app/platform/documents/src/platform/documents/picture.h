#pragma once

#include <QImage>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/documents/provider_outcome.h"

// The picture routines the providers share: reading local files without following a link,
// decoding, downscaling, PNG encoding and the atomic write of an output file.
namespace pellix::platform::documents {

inline constexpr std::string_view kImageNotEncodedText = "Image input could not be encoded";
inline constexpr std::string_view kImageNotResizedText = "Image input could not be resized";

// An open descriptor of a regular file; the path's last component must not be a symbolic link,
// so a link planted in the library cannot make a provider read a file outside it.
class RegularFile {
 public:
  // The errno of the failed open, or EISDIR/EINVAL for something that is not a regular file.
  static std::expected<RegularFile, int> open(const std::string& path);
  RegularFile(RegularFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  RegularFile& operator=(RegularFile&& other) noexcept;
  ~RegularFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // The path by which a library that opens files by name reaches this very file.
  std::string proc_path() const;
  // At most `limit` + 1 bytes, so a caller sees that the file is larger than its limit.
  std::expected<std::string, int> read_up_to(std::uint64_t limit) const;

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The platform's text for an errno, as the providers pass file errors on.
std::string errno_text(int error);

// Decodes the first image of the file with its orientation applied; with `max_pixel_size` the
// longer side is at most that. None when the file is not a readable image or its pixels would
// take more memory than the decoder allows (a bomb of 30000 x 30000 pixels among them).
std::optional<QImage> decode_image_file(const std::string& path, std::optional<int> max_pixel_size);

// One PNG image of the picture.
std::expected<std::string, AnalysisFailure> png_data(const QImage& picture);

// The picture scaled so that its longer side is `max_dimension` (sides rounded to the nearest
// integer, at least 1); the picture itself when it is not larger or `max_dimension` is 0 or less.
std::expected<QImage, AnalysisFailure> resize_image(const QImage& picture, int max_dimension);

int longer_side(const QImage& picture);

// Writes the bytes to a staging file beside the path, syncs it, renames it into place and syncs
// the folder: readers see the whole file or none. The error is the platform's text.
std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view bytes);

}  // namespace pellix::platform::documents
