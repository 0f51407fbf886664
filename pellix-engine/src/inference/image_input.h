#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/analysis_error.h"
#include "inference/request_model.h"

namespace pellix::inference {

// The failure codes of an image that cannot be sent to a model.
inline constexpr std::string_view kImageUnavailable = "provider_image_unavailable";
inline constexpr std::string_view kImageTooLarge = "provider_image_too_large";

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PngSize&) const = default;
};

// The size a PNG declares in its header: the 8-byte signature, then the IHDR chunk at offset 12
// with the big-endian width and height at 16 and 20. None when the bytes are not such a header.
// Only the header is looked at; the rest is sent unchanged.
std::optional<PngSize> png_size(std::string_view bytes);

// Standard Base64 (RFC 4648 section 4) with padding and without line breaks.
std::string base64(std::string_view bytes);

// Reads a whole regular file, refusing one larger than `limit` bytes without reading it. Errors
// are the size found (when over the limit) or the system's failure.
struct FileReadFailure {
  bool too_large = false;
  // The file grew or shrank between measuring and reading.
  bool changed = false;
};
std::expected<std::string, FileReadFailure> read_file_within(const std::filesystem::path& path,
                                                             std::uint64_t limit);

namespace wire {

inline constexpr std::uint64_t kMaxImageBytes = 33554432;

// The image of a request to an HTTP model service as base64 text, checked against the model's
// limits before anything is sent. Blocking file work: call it off the runtime's workers.
std::expected<std::string, core::AnalysisError> image(const std::filesystem::path& path,
                                                      const RequestModel& model);

}  // namespace wire

}  // namespace pellix::inference
