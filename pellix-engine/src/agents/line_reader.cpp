/*
 * Cuts a child's output into lines, reading more only when the buffer holds no complete one. The
 * pending line begins at start_, and the bytes before scanned_ are known to hold no further line
 * feed, so a line arriving in pieces is searched once.
 */
#include "agents/line_reader.h"

#include <cstring>

namespace pellix::agents {

LineReader::LineReader(ChildProcess& child, std::size_t max_line_bytes)
    : child_(child), max_line_bytes_(max_line_bytes) {}

asio::awaitable<std::expected<std::optional<Line>, LineReadError>> LineReader::next(
    std::optional<runtime::CancellationToken> cancel) {
  for (;;) {
    const char* base = buffer_.data() + scanned_;
    const auto* found = static_cast<const char*>(std::memchr(base, '\n', buffer_.size() - scanned_));
    if (found != nullptr) {
      const auto end = static_cast<std::size_t>(found - buffer_.data());
      // The line feed counts: with a bound of 10, 9 bytes and the feed pass. start_ stays put, so
      // the next call fails the same way.
      if (end - start_ + 1 > max_line_bytes_) co_return std::unexpected(LineReadError{LineReadError::Kind::TooLong});
      Line line{buffer_.substr(start_, end - start_), true};
      start_ = scanned_ = end + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = scanned_ = 0;
      }
      co_return line;
    }
    scanned_ = buffer_.size();
    // Without its line feed a pending line of max bytes is already one byte too long.
    if (buffer_.size() - start_ >= max_line_bytes_) {
      co_return std::unexpected(LineReadError{LineReadError::Kind::TooLong});
    }
    // Returned lines are dropped only before a read, not once per line.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    // The token is copied because the loop may read again.
    auto bytes = co_await child_.read_some(cancel);
    if (!bytes) {
      co_return std::unexpected(LineReadError{bytes.error().kind == ChildIoError::Kind::Cancelled
                                                  ? LineReadError::Kind::Cancelled
                                                  : LineReadError::Kind::Broken});
    }
    // An empty read is the end of output; an unended last line goes out marked false.
    if (bytes->empty()) {
      if (buffer_.empty()) co_return std::nullopt;
      Line last{std::exchange(buffer_, {}), false};
      start_ = scanned_ = 0;
      co_return last;
    }
    buffer_ += *bytes;
  }
}

}  // namespace pellix::agents
