#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellix::analysis {

// One recognized piece of speech, frames counted at 48 kHz from the request's start. A result
// that is not final may still be replaced by a later one over the same frames.
struct RecognitionEvent {
  // Counts every event the request ever produced; replaced results leave gaps.
  std::uint64_t sequence = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::string text;
  bool is_final = false;
  bool operator==(const RecognitionEvent&) const = default;
};

// What a recognizer collected since it was last asked.
struct RecognitionUpdate {
  std::vector<RecognitionEvent> events;
  std::uint64_t processed_frames = 0;
  bool finished = false;
};

}  // namespace pellix::analysis
