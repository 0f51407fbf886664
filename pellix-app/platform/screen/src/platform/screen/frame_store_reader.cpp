#include "platform/screen/frame_store_reader.h"

#include <bit>
#include <utility>

namespace pellix::platform::screen {
namespace {

// The QImage shares the stored pixels: they are never written once stored, and the copy of the
// shared pointer it holds keeps them alive after the store drops the frame.
void frame_reader_release(void* info) {
  delete static_cast<std::shared_ptr<const std::uint8_t>*>(info);
}

class FrameStoreReader final : public documents::ScreenFrameImages {
 public:
  explicit FrameStoreReader(std::shared_ptr<ScreenFrameStore> frames)
      : frames_(std::move(frames)) {}

  std::optional<QImage> image(std::string_view handle, std::string_view owner_id) override {
    auto stored = frames_->image(std::string(handle), std::string(owner_id));
    if (!stored || !stored->usable()) return std::nullopt;
    return shared_qimage(*stored);
  }
  bool retain(std::string_view handle, std::string_view owner_id) override {
    return frames_->retain(std::string(handle), std::string(owner_id)).has_value();
  }
  void release(std::string_view handle) override { frames_->release(std::string(handle)); }

 private:
  std::shared_ptr<ScreenFrameStore> frames_;
};

}  // namespace

QImage shared_qimage(const ScreenImage& image) {
  if (!image.usable()) return {};
  // 32-bit BGRA in memory is what QImage calls RGB32 on a little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  auto* keep = new std::shared_ptr<const std::uint8_t>(image.pixels);
  return QImage(image.pixels.get(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.stride), QImage::Format_RGB32, &frame_reader_release,
                keep);
}

std::shared_ptr<documents::ScreenFrameImages> frame_store_reader(
    std::shared_ptr<ScreenFrameStore> frames) {
  return std::make_shared<FrameStoreReader>(std::move(frames));
}

}  // namespace pellix::platform::screen
