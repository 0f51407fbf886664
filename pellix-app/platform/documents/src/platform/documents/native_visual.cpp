/*
 * Puts the text recognizer and the model image preparation behind the bridge's visual interfaces.
 * Requests are rebuilt as the services' records, with the frame converted by to_record. Recognized
 * blocks return through JSON and the bridge's own decoder, while completions without a value are
 * handed over unwrapped. Each adapter owns its service, and the frame source given to the factory
 * is shared with it.
 */
#include "platform/documents/native_visual.h"

#include <utility>

#include "platform/documents/model_image_provider.h"
#include "platform/documents/text_recognizer.h"
#include "records/codec.h"

namespace pellix::platform::documents {
namespace {

using bridge::VisualDone;

records::ScreenFrame to_record(bridge::ScreenFrame frame) {
  // The values are matched by position, so their order must follow the record's fields; epoch,
  // sequence and time are easily swapped unnoticed.
  return {std::move(frame.item_id), frame.epoch, frame.sequence, frame.time_ns,
          std::move(frame.handle)};
}

class NativeTextRecognizer final : public bridge::TextRecognizer {
 public:
  explicit NativeTextRecognizer(std::shared_ptr<ScreenFrameImages> frames)
      : recognizer_(std::move(frames)) {}
  void recognize(bridge::OcrRequest request,
                 VisualDone<std::vector<bridge::TextBlock>> done) override {
    recognizer_.recognize(
        {std::move(request.request_id), to_record(std::move(request.frame)),
         std::move(request.media_path)},
        [done = std::move(done)](AnalysisResult<std::vector<records::TextBlock>> outcome) mutable {
          if (!outcome) return done(std::unexpected(std::move(outcome.error())));
          // The blocks cross in the form the engine reads them in, so their languages and
          // evidence keep one reading.
          auto blocks = bridge::decode_text_blocks(records::write_json(*outcome));
          // Blocks the bridge's decoder refuses end as a failed recognition carrying the decoder's
          // message, so the completion is answered on this path too.
          if (!blocks) {
            return done(std::unexpected(AnalysisFailure::failed(blocks.error().message())));
          }
          done(std::move(*blocks));
        });
  }
  void cancel(std::string request_id, VisualDone<void> done) override {
    // A cancel's answer carries no value to convert, so the completion goes straight to the
    // recognizer.
    recognizer_.cancel(std::move(request_id), std::move(done));
  }

 private:
  TesseractTextRecognizer recognizer_;
};

class NativeModelImages final : public bridge::ModelImageProvider {
 public:
  explicit NativeModelImages(std::shared_ptr<ScreenFrameImages> frames)
      : images_(std::move(frames)) {}
  std::expected<void, AnalysisFailure> retain_frame(std::string owner_id,
                                                    std::string handle) override {
    // Answers by return value rather than through a completion. The owner is named only here;
    // release_frame passes the handle alone.
    return images_.retain_frame(owner_id, handle);
  }
  void release_frame(std::string handle) override { images_.release_frame(handle); }
  void prepare(bridge::ModelImageRequest request, VisualDone<void> done) override {
    // Matched by position as well: media_path and output_path stand side by side, and swapping
    // them would still compile.
    images_.prepare({std::move(request.request_id), to_record(std::move(request.frame)),
                     std::move(request.media_path), std::move(request.output_path),
                     request.maximum_bytes, request.max_dimension},
                    std::move(done));
  }
  void cancel(std::string request_id, VisualDone<void> done) override {
    images_.cancel(std::move(request_id), std::move(done));
  }

 private:
  NativeModelImageProvider images_;
};

}  // namespace

std::shared_ptr<bridge::TextRecognizer> make_native_text_recognizer(
    std::shared_ptr<ScreenFrameImages> frames) {
  return std::make_shared<NativeTextRecognizer>(std::move(frames));
}

std::shared_ptr<bridge::ModelImageProvider> make_native_model_image_provider(
    std::shared_ptr<ScreenFrameImages> frames) {
  return std::make_shared<NativeModelImages>(std::move(frames));
}

}  // namespace pellix::platform::documents
