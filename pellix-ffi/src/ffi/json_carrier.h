#pragma once

// JSON texts carried in string arguments and results: the size of an argument is tested before
// it is read, and a text that is too large or does not read as the record is InvalidInput with
// the reader's description; results are the record's compact JSON.

#include <cstddef>
#include <string>
#include <string_view>

#include "ffi/call_frame.h"
#include "records/codec.h"

namespace pellix::ffi {

inline constexpr std::size_t kCaptureRequestLimit = 8'388'608;
inline constexpr std::string_view kCaptureRequestTooLargeText = "Request too large";
inline constexpr std::size_t kManualRequestLimit = 16'777'216;
inline constexpr std::string_view kManualRequestTooLargeText = "Manual request too large";
inline constexpr std::size_t kAnalysisRequestLimit = 1'048'576;
inline constexpr std::string_view kAnalysisRequestTooLargeText = "Analysis request too large";

// The size class of a JSON argument: its inclusive limit and the refusal beyond it.
struct JsonLimit {
  std::size_t bytes;
  std::string_view too_large;
};
inline constexpr JsonLimit kCaptureRequest{kCaptureRequestLimit, kCaptureRequestTooLargeText};
inline constexpr JsonLimit kManualRequest{kManualRequestLimit, kManualRequestTooLargeText};
inline constexpr JsonLimit kAnalysisRequest{kAnalysisRequestLimit, kAnalysisRequestTooLargeText};

template <class T>
CallResult<T> as_json(Taken& taken, std::string_view argument,
                      std::size_t limit = kCaptureRequestLimit,
                      std::string_view too_large = kCaptureRequestTooLargeText) {
  if (!taken) return std::unexpected(conversion_failure(argument, taken.error()));
  if (taken->size() > limit) {
    return std::unexpected(CallError::declared(
        wire::ApiError{wire::ApiError::Kind::InvalidInput, std::string(too_large)}));
  }
  auto value = records::read_json<T>(taken->view());
  if (!value) {
    return std::unexpected(CallError::declared(
        wire::ApiError{wire::ApiError::Kind::InvalidInput, value.error().text()}));
  }
  return std::move(*value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(128);
  records::write_json(out, value);
  return out;
}

}  // namespace pellix::ffi
