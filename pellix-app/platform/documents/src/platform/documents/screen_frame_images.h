#pragma once

#include <QImage>
#include <optional>
#include <string_view>

namespace pellix::platform::documents {

// The screen capture's frame store as the recognizer and the model image provider reach it: a
// frame by its handle, only for the capture that owns it. Implementations lock their own table.
class ScreenFrameImages {
 public:
  virtual ~ScreenFrameImages() = default;
  // None when the store has no such frame, holds it retired, or holds it for another owner.
  virtual std::optional<QImage> image(std::string_view handle, std::string_view owner_id) = 0;
  // Keeps the frame until release, even after its owner retired its frames; false when image
  // would give none.
  virtual bool retain(std::string_view handle, std::string_view owner_id) = 0;
  virtual void release(std::string_view handle) = 0;
};

}  // namespace pellix::platform::documents
