#pragma once

// The screen frame store as the text recognizer and the model image provider read it, so a
// screenshot or a frame of a running capture can be read before (or without) being saved.

#include <QImage>
#include <memory>

#include "platform/documents/screen_frame_images.h"
#include "platform/screen/screen_frame_store.h"

namespace pellix::platform::screen {

std::shared_ptr<documents::ScreenFrameImages> frame_store_reader(
    std::shared_ptr<ScreenFrameStore> frames);

// The image as a QImage over the same pixels (which it keeps alive); a null image when the
// image is unusable.
QImage shared_qimage(const ScreenImage& image);

}  // namespace pellix::platform::screen
