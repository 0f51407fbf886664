#pragma once

#include <QImage>
#include <cstdint>
#include <optional>
#include <string>

namespace pellix::platform::documents {

// Frames of more pixels than this are not decoded (a 16K screen has 132 million).
inline constexpr std::int64_t kMaxVideoFramePixels = 134'217'728;

// The picture a video file shows at `time_ns` from its start: the last frame presented at or
// before that time, or the first frame when the time lies before it. The file is opened without
// following a link in its last component. None when it is no readable video, or its frames are
// larger than kMaxVideoFramePixels.
std::optional<QImage> decode_video_frame(const std::string& path, std::uint64_t time_ns);

}  // namespace pellix::platform::documents
