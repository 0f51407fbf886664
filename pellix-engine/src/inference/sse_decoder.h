#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/analysis_error.h"

namespace pellix::inference::wire {

// Largest line, and largest joined data of one event, of a streamed answer.
inline constexpr std::size_t kMaxFrameBytes = 1048576;

// Cuts a server-sent event stream into the payloads of its events. Only "data:" lines count:
// the event type comes from the JSON payload, so "event", "id", "retry" and comments are ignored.
// A chunk may end anywhere, inside a line or a UTF-8 character; the rest waits for the next one.
class Sse {
 public:
  // The payloads of the events completed by this chunk, in order. On a failure (a line or an
  // event over the frame limit, a line that is not UTF-8) none of them is returned.
  std::expected<std::vector<std::string>, core::AnalysisError> push(std::string_view chunk);

 private:
  // Handles one complete line (without its LF); false on a failure, left in failure_. A line
  // already known to be UTF-8 skips that check.
  bool line(std::string_view text, bool checked, std::vector<std::string>& events);

  std::string line_;
  std::string data_;
  std::string_view failure_;
};

}  // namespace pellix::inference::wire
