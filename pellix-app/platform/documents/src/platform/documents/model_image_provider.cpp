/*
 * Turns a captured frame or a media file into a PNG within a request's size limits. A request's
 * pixels are chosen in prepare, then a job held by the operation table under the request's id
 * decodes, scales, encodes and writes them, ending at the first failure. A media path takes
 * precedence over a frame, and without a frame store only requests with a media path can succeed.
 */
#include "platform/documents/model_image_provider.h"

#include <QImage>
#include <optional>

#include "platform/documents/picture.h"
#include "platform/documents/video_frame.h"

namespace pellix::platform::documents {
namespace {

AnalysisFailure failure(std::string_view text) {
  return AnalysisFailure::failed(std::string(text));
}

}  // namespace

NativeModelImageProvider::NativeModelImageProvider(std::shared_ptr<ScreenFrameImages> frames)
    : frames_(std::move(frames)) {}

AnalysisResult<void> NativeModelImageProvider::retain_frame(std::string_view owner_id,
                                                            std::string_view handle) {
  // The store takes the handle first, the reverse of this method's order; both are string views,
  // so a swap would still compile.
  if (!frames_ || !frames_->retain(handle, owner_id)) {
    return std::unexpected(failure(kSourceUnavailableText));
  }
  return {};
}

void NativeModelImageProvider::release_frame(std::string_view handle) {
  if (frames_) frames_->release(handle);
}

void NativeModelImageProvider::prepare(records::ModelImageRequest request,
                                       AnalysisCompletion<void> done) {
  // The frame is looked up now, not when the work runs: the frame may be retired meanwhile.
  std::optional<QImage> frame;
  if (!request.media_path && frames_) {
    frame = frames_->image(request.frame.handle, request.frame.item_id);
  }
  // Copied out first because the request is moved into the job within the same call.
  std::string id = request.request_id;
  operations_.start<void>(
      id, failure(kDuplicateImageText),
      [request = std::move(request),
       frame = std::move(frame)](const Operation& operation) -> AnalysisResult<void> {
        QImage picture;
        if (request.media_path) {
          // A saved video is read at the frame's time.
          auto decoded = request.media_path->ends_with(".mp4")
                             ? decode_video_frame(*request.media_path, request.frame.time_ns)
                             : decode_image_file(*request.media_path, std::nullopt);
          if (!decoded) return std::unexpected(failure(kImageNotDecodedText));
          picture = std::move(*decoded);
        } else {
          // A frame that was not found is reported here, so the caller hears of it through the
          // completion like other failures.
          if (!frame || frame->isNull()) return std::unexpected(failure(kSourceUnavailableText));
          picture = *frame;
        }
        if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());
        // A limit of 0 counts as none, and a limit at or above the longer side never enlarges the
        // picture.
        if (request.max_dimension &&
            static_cast<std::int64_t>(*request.max_dimension) < longer_side(picture)) {
          auto resized = resize_image(picture, static_cast<int>(*request.max_dimension));
          if (!resized) return std::unexpected(resized.error());
          picture = std::move(*resized);
        }
        auto png = png_data(picture);
        if (!png) return std::unexpected(png.error());
        // Each step shrinks the previous result. A longer side of 4000 goes 3000, 2250, 1687,
        // 1265, 948, 711, 533, 512, using all 8 steps; one of 6000 ends at 600.
        for (int step = 0; png->size() > request.maximum_bytes && step < kMaxShrinkSteps &&
                           longer_side(picture) > kSmallestShrunkSide;
             ++step) {
          int target = std::max(kSmallestShrunkSide, static_cast<int>(0.75 * longer_side(picture)));
          auto resized = resize_image(picture, target);
          if (!resized) return std::unexpected(resized.error());
          picture = std::move(*resized);
          png = png_data(picture);
          if (!png) return std::unexpected(png.error());
        }
        if (png->size() > request.maximum_bytes) {
          return std::unexpected(failure(kImageTooLargeText));
        }
        // The last point at which a cancel keeps the file from being written.
        if (operation.cancelled()) return std::unexpected(AnalysisFailure::cancelled());
        auto written = write_file_atomically(request.output_path, *png);
        if (!written) return std::unexpected(AnalysisFailure::failed(written.error()));
        return {};
      },
      std::move(done));
}

void NativeModelImageProvider::cancel(std::string request_id, AnalysisCompletion<void> done) {
  operations_.cancel(request_id, std::move(done));
}

}  // namespace pellix::platform::documents
