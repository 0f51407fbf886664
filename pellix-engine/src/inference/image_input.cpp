/*
 * Turns an image file into base64 text for a model request, or into a coded failure. wire::image
 * drives the steps: it refuses a model without image input, derives a byte limit, loads the file
 * through read_file_within, checks the sides that png_size finds and encodes the bytes. Cheap
 * refusals come before costly work, so this order also decides which failure a caller sees when
 * several apply.
 */
#include "inference/image_input.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "inference/coded_failure.h"

namespace pellix::inference {

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t kPngHeaderBytes = 24;

constexpr std::string_view kImageUnsupported = "provider_image_unsupported";
constexpr std::string_view kImageInvalid = "provider_image_invalid";
constexpr std::string_view kImageDimensionsExceeded = "provider_image_dimensions_exceeded";

// The cast to unsigned char keeps a byte of 0x80 or more from sign-extending over the higher bits.
// The bytes 00 00 07 D0 give 2000. The caller must ensure that four bytes exist from `at`.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<PngSize> png_size(std::string_view bytes) {
  // The length test comes first because substr throws when its start lies past the end. 24 bytes
  // reach the last byte of the height, at offset 23.
  if (bytes.size() < kPngHeaderBytes || !bytes.starts_with(kPngSignature) ||
      bytes.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  return PngSize{big_endian(bytes, 16), big_endian(bytes, 20)};
}

std::string base64(std::string_view bytes) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes after its text. The returned count
  // leaves it out, so the next piece overwrites it and the final resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; larger inputs go through in pieces of whole triples.
  constexpr std::size_t kPiece = 3 << 20;
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const auto piece = bytes.substr(at, kPiece);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(piece.data()),
                        static_cast<int>(piece.size())));
  }
  out.resize(written);
  return out;
}

std::expected<std::string, FileReadFailure> read_file_within(const std::filesystem::path& path,
                                                             std::uint64_t limit) {
  // Non-blocking open: a FIFO put in the file's place must not hang the request.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(FileReadFailure{});
  struct stat info{};
  // The open descriptor is measured, not the path, so size and content belong to the same file
  // even if the path is replaced.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(FileReadFailure{});
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) return std::unexpected(FileReadFailure{true, false});
  // One byte more than measured, to see a file that grew meanwhile.
  std::string bytes(size + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadFailure{});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that grew fills the spare byte, making got size + 1; one that shrank ends early.
  if (got != size) return std::unexpected(FileReadFailure{false, true});
  bytes.resize(got);
  return bytes;
}

namespace wire {

std::expected<std::string, core::AnalysisError> image(const std::filesystem::path& path,
                                                      const RequestModel& model) {
  if (!model.image) return std::unexpected(coded_failure(kImageUnsupported));
  // The largest file whose base64 text fits the model's limit, so the size test needs no read.
  const std::uint64_t limit =
      std::min<std::uint64_t>(kMaxImageBytes, model.max_image_base64_bytes / 4 * 3);
  // For a model limit of 5242880 characters the file may have 5242880 / 4 * 3 = 3932160 bytes.
  auto bytes = read_file_within(path, limit);
  if (!bytes) {
    if (bytes.error().too_large) return std::unexpected(coded_failure(kImageTooLarge));
    if (bytes.error().changed) return std::unexpected(coded_failure(kImageInvalid));
    return std::unexpected(coded_failure(kImageUnavailable));
  }
  const auto size = png_size(*bytes);
  if (!size) return std::unexpected(coded_failure(kImageInvalid));
  // A side equal to the limit passes; zero is refused with the same code as one too large.
  const auto within = [&](std::uint32_t side) {
    return side != 0 && side <= model.max_image_dimension;
  };
  if (!within(size->width) || !within(size->height)) {
    return std::unexpected(coded_failure(kImageDimensionsExceeded));
  }
  return base64(*bytes);
}

}  // namespace wire

}  // namespace pellix::inference
