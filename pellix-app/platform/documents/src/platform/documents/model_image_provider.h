#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/documents/operation_table.h"
#include "platform/documents/screen_frame_images.h"
#include "records/plan_records.h"

namespace pellix::platform::documents {

inline constexpr std::string_view kDuplicateImageText = "Duplicate image request";
inline constexpr std::string_view kSourceUnavailableText = "source_input_unavailable";
inline constexpr std::string_view kImageNotDecodedText = "Image input could not be decoded";
inline constexpr std::string_view kImageTooLargeText = "Image input exceeds its size limit";
inline constexpr int kSmallestShrunkSide = 512;
inline constexpr int kMaxShrinkSteps = 8;

// Prepares a screen frame or a picture file as a PNG file for a model: the longer side limited,
// then cut to three quarters step by step (at most 8 times, never below 512 pixels) until the
// PNG fits the request's byte budget, and written atomically where the engine asked.
class NativeModelImageProvider {
 public:
  explicit NativeModelImageProvider(std::shared_ptr<ScreenFrameImages> frames = nullptr);

  AnalysisResult<void> retain_frame(std::string_view owner_id, std::string_view handle);
  void release_frame(std::string_view handle);
  void prepare(records::ModelImageRequest request, AnalysisCompletion<void> done);
  void cancel(std::string request_id, AnalysisCompletion<void> done);

 private:
  std::shared_ptr<ScreenFrameImages> frames_;
  OperationTable operations_;
};

}  // namespace pellix::platform::documents
