#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/capture_enums.h"

namespace pellix::analysis {

// One recognized stretch of speech. Frames count at 48000 per second. Crosses the binding as a
// typed record, never as JSON.
struct TranscriptSegment {
  std::string id;
  records::AudioSource source = records::AudioSource::Microphone;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::string text;
  bool is_final = false;
  bool operator==(const TranscriptSegment&) const = default;
};

// One page of a run's non-blank segments, ordered by start, source and id.
struct TranscriptPage {
  std::string run_id;
  std::vector<TranscriptSegment> segments;
  // Live drafts of a running transcription; summaries never read them.
  std::vector<TranscriptSegment> drafts;
  // Index of the first segment of the page among all segments of the run.
  std::uint64_t offset = 0;
  // Number of non-blank segments of the run.
  std::uint64_t total = 0;
  bool operator==(const TranscriptPage&) const = default;
};

}  // namespace pellix::analysis
