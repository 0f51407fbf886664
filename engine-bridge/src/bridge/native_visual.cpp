#include "bridge/native_visual.h"

#include <utility>

#include "bridge/native_outcome.h"
#include "platform/documents/model_image_provider.h"
#include "platform/documents/text_recognizer.h"
#include "records/codec.h"

namespace pellix::bridge {
namespace {

namespace pd = pellix::platform::documents;

records::ScreenFrame to_record(ScreenFrame frame) {
  return {std::move(frame.item_id), frame.epoch, frame.sequence, frame.time_ns,
          std::move(frame.handle)};
}

// Hands a platform service's outcome of nothing to a bridge completion.
auto relay_void(VisualDone<void> done) {
  return [done = std::move(done)](engine::AnalysisResult<void> outcome) mutable {
    if (!outcome) return done(std::unexpected(analysis_failure_of(outcome.error())));
    done({});
  };
}

class NativeTextRecognizer final : public TextRecognizer {
 public:
  explicit NativeTextRecognizer(std::shared_ptr<pd::ScreenFrameImages> frames)
      : recognizer_(std::move(frames)) {}
  void recognize(OcrRequest request, VisualDone<std::vector<TextBlock>> done) override {
    recognizer_.recognize(
        {std::move(request.request_id), to_record(std::move(request.frame)),
         std::move(request.media_path)},
        [done = std::move(done)](
            engine::AnalysisResult<std::vector<records::TextBlock>> outcome) mutable {
          if (!outcome) return done(std::unexpected(analysis_failure_of(outcome.error())));
          // The blocks cross in the form the engine reads them in, so their languages and
          // evidence keep one reading.
          auto blocks = decode_text_blocks(records::write_json(*outcome));
          if (!blocks) {
            return done(std::unexpected(
                AnalysisFailure{AnalysisFailure::Kind::failed, blocks.error().message()}));
          }
          done(std::move(*blocks));
        });
  }
  void cancel(std::string request_id, VisualDone<void> done) override {
    recognizer_.cancel(std::move(request_id), relay_void(std::move(done)));
  }

 private:
  pd::TesseractTextRecognizer recognizer_;
};

class NativeModelImages final : public ModelImageProvider {
 public:
  explicit NativeModelImages(std::shared_ptr<pd::ScreenFrameImages> frames)
      : images_(std::move(frames)) {}
  std::expected<void, AnalysisFailure> retain_frame(std::string owner_id,
                                                    std::string handle) override {
    auto retained = images_.retain_frame(owner_id, handle);
    if (!retained) return std::unexpected(analysis_failure_of(retained.error()));
    return {};
  }
  void release_frame(std::string handle) override { images_.release_frame(handle); }
  void prepare(ModelImageRequest request, VisualDone<void> done) override {
    images_.prepare({std::move(request.request_id), to_record(std::move(request.frame)),
                     std::move(request.media_path), std::move(request.output_path),
                     request.maximum_bytes, request.max_dimension},
                    relay_void(std::move(done)));
  }
  void cancel(std::string request_id, VisualDone<void> done) override {
    images_.cancel(std::move(request_id), relay_void(std::move(done)));
  }

 private:
  pd::NativeModelImageProvider images_;
};

}  // namespace

std::shared_ptr<TextRecognizer> make_native_text_recognizer(
    std::shared_ptr<pd::ScreenFrameImages> frames) {
  return std::make_shared<NativeTextRecognizer>(std::move(frames));
}

std::shared_ptr<ModelImageProvider> make_native_model_image_provider(
    std::shared_ptr<pd::ScreenFrameImages> frames) {
  return std::make_shared<NativeModelImages>(std::move(frames));
}

}  // namespace pellix::bridge
