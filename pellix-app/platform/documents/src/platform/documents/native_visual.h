#pragma once

// The application's on-device text recognizer (Tesseract, English and Japanese) and model image
// preparation as the engine client installs them, so the engine reaches the real services through
// the callback tables.

#include <memory>

#include "bridge/visual_adapters.h"
#include "platform/documents/screen_frame_images.h"

namespace pellix::platform::documents {

// Reads saved screenshots, frames of saved videos and, through `frames`, the screen capture's
// live frames; without `frames` a frame only the frame store holds counts as gone.
std::shared_ptr<bridge::TextRecognizer> make_native_text_recognizer(
    std::shared_ptr<ScreenFrameImages> frames = nullptr);
// Prepares frames as PNG files within a model's limits; live frames are retained and read
// through `frames`, and without it none can be retained.
std::shared_ptr<bridge::ModelImageProvider> make_native_model_image_provider(
    std::shared_ptr<ScreenFrameImages> frames = nullptr);

}  // namespace pellix::platform::documents
