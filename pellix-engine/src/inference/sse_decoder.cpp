#include "inference/sse_decoder.h"

#include <cstring>

#include <simdjson.h>

namespace pellix::inference::wire {

namespace {

constexpr std::string_view kFrameTooLarge = "provider_frame_too_large";
constexpr std::string_view kInvalidUtf8 = "provider_invalid_utf8";

}  // namespace

std::expected<std::vector<std::string>, core::AnalysisError> Sse::push(std::string_view chunk) {
  std::vector<std::string> events;
  const auto fail = [&] {
    return std::unexpected(core::AnalysisError::failed(std::string(failure_)));
  };
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    if (found == nullptr) {
      if (line_.size() + chunk.size() > kMaxFrameBytes) {
        failure_ = kFrameTooLarge;
        return fail();
      }
      line_.append(chunk);
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    bool ok = false;
    if (line_.empty()) {
      // The usual case: the whole line lies in this chunk and is looked at where it is.
      ok = end <= kMaxFrameBytes ? line(chunk.substr(0, end), events)
                                 : (failure_ = kFrameTooLarge, false);
    } else if (line_.size() + end > kMaxFrameBytes) {
      failure_ = kFrameTooLarge;
    } else {
      line_.append(chunk.substr(0, end));
      ok = line(line_, events);
      line_.clear();
    }
    if (!ok) return fail();
    chunk.remove_prefix(end + 1);
  }
  return events;
}

bool Sse::line(std::string_view text, std::vector<std::string>& events) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    failure_ = kInvalidUtf8;
    return false;
  }
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    if (!data_.empty()) events.push_back(std::exchange(data_, {}));
    return true;
  }
  if (!text.starts_with("data:")) return true;
  auto payload = text.substr(5);
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  const std::size_t joined = data_.size() + (data_.empty() ? 0 : 1) + payload.size();
  if (joined > kMaxFrameBytes) {
    failure_ = kFrameTooLarge;
    return false;
  }
  if (!data_.empty()) data_.push_back('\n');
  data_.append(payload);
  return true;
}

}  // namespace pellix::inference::wire
