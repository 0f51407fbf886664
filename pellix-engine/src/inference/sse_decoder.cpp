#include "inference/sse_decoder.h"

#include <string.h>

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
  // The lines that lie wholly in this chunk are UTF-8 together exactly when each one is (a line
  // feed is ASCII), so one pass checks them all; only when that pass fails are they checked one
  // by one, to report the first failure in stream order.
  std::size_t checked_from = 0;
  std::size_t checked_to = 0;
  if (const void* last = ::memrchr(chunk.data(), '\n', chunk.size())) {
    checked_to = static_cast<std::size_t>(static_cast<const char*>(last) - chunk.data());
    if (!line_.empty()) {
      const void* first = std::memchr(chunk.data(), '\n', chunk.size());
      checked_from = static_cast<std::size_t>(static_cast<const char*>(first) - chunk.data()) + 1;
    }
    if (checked_from > checked_to ||
        !simdjson::validate_utf8(chunk.data() + checked_from, checked_to - checked_from)) {
      checked_from = checked_to = 0;
    }
  }
  std::size_t offset = 0;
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
      const bool checked = offset >= checked_from && offset + end <= checked_to && checked_to > 0;
      ok = end <= kMaxFrameBytes ? line(chunk.substr(0, end), checked, events)
                                 : (failure_ = kFrameTooLarge, false);
    } else if (line_.size() + end > kMaxFrameBytes) {
      failure_ = kFrameTooLarge;
    } else {
      line_.append(chunk.substr(0, end));
      ok = line(line_, false, events);
      line_.clear();
    }
    if (!ok) return fail();
    chunk.remove_prefix(end + 1);
    offset += end + 1;
  }
  return events;
}

bool Sse::line(std::string_view text, bool checked, std::vector<std::string>& events) {
  if (!checked && !simdjson::validate_utf8(text.data(), text.size())) {
    failure_ = kInvalidUtf8;
    return false;
  }
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    if (!data_.empty()) {
      events.push_back(std::move(data_));
      data_.clear();
    }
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
