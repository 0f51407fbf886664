#pragma once

// The application's on-device text recognizer (Tesseract, English and Japanese) and model image
// preparation behind the bridge's protocols, so the engine reaches the real services through the
// callback tables.

#include <memory>

#include "bridge/visual_adapters.h"

namespace pellix::bridge {

// Reads saved screenshots and frames of saved videos; a frame that only the screen capture's
// frame store holds counts as gone until that store is handed to the recognizer.
std::shared_ptr<TextRecognizer> make_native_text_recognizer();
// Prepares frames of saved media as PNG files within a model's limits; the same holds for live
// frames as for the recognizer: none can be retained until the frame store is handed over.
std::shared_ptr<ModelImageProvider> make_native_model_image_provider();

}  // namespace pellix::bridge
