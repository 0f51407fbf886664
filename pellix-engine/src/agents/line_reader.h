#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agents/child_process.h"
#include "runtime/cancellation_token.h"

namespace pellix::agents {

struct Line {
  // Without its line feed.
  std::string text;
  // False for a last line the child ended without a line feed.
  bool terminated = true;
};

struct LineReadError {
  enum class Kind : std::uint8_t { TooLong, Broken, Cancelled };
  Kind kind;
  bool operator==(const LineReadError&) const = default;
};

// Reads a child's standard output line by line with a bound: a line longer than the bound is
// refused as soon as that many bytes have gathered, so a child writing an endless line costs no
// more than the bound.
class LineReader {
 public:
  // `max_line_bytes` counts the line feed.
  LineReader(ChildProcess& child, std::size_t max_line_bytes);

  // The next line; none at the end of output with nothing pending.
  asio::awaitable<std::expected<std::optional<Line>, LineReadError>> next(
      std::optional<runtime::CancellationToken> cancel = std::nullopt);

 private:
  ChildProcess& child_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  // Start of the unread bytes in buffer_.
  std::size_t start_ = 0;
  // Where the search for the next line feed goes on (bytes before it hold none).
  std::size_t scanned_ = 0;
};

}  // namespace pellix::agents
