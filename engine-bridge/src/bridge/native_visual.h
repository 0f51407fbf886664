#pragma once

// The application's on-device text recognizer (Tesseract, English and Japanese) and model image
// preparation behind the bridge's protocols, so the engine reaches the real services through the
// callback tables.

#include <memory>

#include "bridge/visual_adapters.h"

namespace pellix::platform::documents {
class ScreenFrameImages;
}

namespace pellix::bridge {

// Reads saved screenshots, frames of saved videos and, through `frames`, the screen capture's
// live frames; without `frames` a frame only the frame store holds counts as gone.
std::shared_ptr<TextRecognizer> make_native_text_recognizer(
    std::shared_ptr<platform::documents::ScreenFrameImages> frames = nullptr);
// Prepares frames as PNG files within a model's limits; live frames are retained and read
// through `frames`, and without it none can be retained.
std::shared_ptr<ModelImageProvider> make_native_model_image_provider(
    std::shared_ptr<platform::documents::ScreenFrameImages> frames = nullptr);

}  // namespace pellix::bridge
