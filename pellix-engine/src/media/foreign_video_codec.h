#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/analysis_error.h"
#include "runtime/completion.h"

namespace pellix::media {

// The video codec the UI layer lends the engine with the visual providers. As with the audio
// codec, every call answers exactly once through its completion, on any thread. The frames
// themselves never pass through the engine: the screen capture side feeds the same codec object.

struct VideoConfiguration {
  std::string request_id;  // the capture item id
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct VideoFragment {
  std::uint64_t sequence = 0;
  bool initialization = false;
  std::uint64_t end_ns = 0;  // end of the segment's media in presentation nanoseconds; 0 for init
  std::vector<std::uint8_t> bytes;
};

struct VideoAssembly {
  std::string request_id;
  std::string video_path;
  std::optional<std::string> audio_path;
  std::string output_path;
  std::uint64_t duration_ns = 0;
};

template <class T>
using VideoResult = std::expected<T, core::AnalysisError>;
template <class T>
using VideoCompletion = runtime::Completion<VideoResult<T>>;

class ForeignVideoCodec {
 public:
  virtual ~ForeignVideoCodec() = default;

  virtual void start_stream(VideoConfiguration config, VideoCompletion<void> done) = 0;
  virtual void take_fragments(std::string request_id,
                              VideoCompletion<std::vector<VideoFragment>> done) = 0;
  virtual void finish(std::string request_id, std::uint64_t duration_ns,
                      VideoCompletion<std::vector<VideoFragment>> done) = 0;
  virtual void cancel(std::string request_id, VideoCompletion<void> done) = 0;
  // The duration of an existing video file in nanoseconds.
  virtual void inspect(std::string path, VideoCompletion<std::uint64_t> done) = 0;
  virtual void assemble(VideoAssembly request, VideoCompletion<void> done) = 0;
};

}  // namespace pellix::media
