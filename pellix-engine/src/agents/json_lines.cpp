/*
 * Carries JSON messages to and from a child process as lines, turning each pipe or reader error
 * into an AnalysisError. Neither coroutine keeps state between calls; the caller supplies the
 * error used when the pipe itself fails.
 */
#include "agents/json_lines.h"

#include "inference/coded_failure.h"

namespace pellix::agents {

asio::awaitable<std::expected<void, core::AnalysisError>> write_json_line(
    ChildProcess& child, const nlohmann::json& message, std::size_t max_bytes,
    std::string_view too_large, std::chrono::milliseconds deadline,
    std::optional<runtime::CancellationToken> cancel, core::AnalysisError broken) {
  std::string text;
  try {
    // With its default error handler dump() throws on a string that is not valid UTF-8.
    text = message.dump();
  } catch (const nlohmann::json::exception&) {
    co_return std::unexpected(inference::coded_failure(kInvalidRequest));
  }
  // The line feed is not counted here: with max_bytes 100, 100 bytes of JSON pass and 101 bytes
  // are written.
  if (text.size() > max_bytes) co_return std::unexpected(inference::coded_failure(too_large));
  text.push_back('\n');
  if (!child.stdin_open()) co_return std::unexpected(inference::coded_failure(kClosed));
  auto written = co_await child.write_all(std::move(text), deadline, std::move(cancel));
  if (written) co_return std::expected<void, core::AnalysisError>{};
  if (written.error().kind == ChildIoError::Kind::Cancelled) {
    co_return std::unexpected(core::AnalysisError::cancelled());
  }
  // Every write error except cancellation ends here, a missed deadline included.
  co_return std::unexpected(std::move(broken));
}

asio::awaitable<std::expected<std::optional<Line>, core::AnalysisError>> read_json_line(
    LineReader& lines, std::optional<runtime::CancellationToken> cancel, core::AnalysisError lost) {
  auto line = co_await lines.next(std::move(cancel));
  // An empty optional, the end of output, also passes through here as a success.
  if (line) co_return std::move(*line);
  switch (line.error().kind) {
    case LineReadError::Kind::TooLong:
      co_return std::unexpected(inference::coded_failure(kFrameTooLarge));
    case LineReadError::Kind::Cancelled:
      co_return std::unexpected(core::AnalysisError::cancelled());
    case LineReadError::Kind::Broken:
      break;
  }
  co_return std::unexpected(std::move(lost));
}

}  // namespace pellix::agents
