/*
 * Gathers the body of an HTTP answer and turns it into one JSON value or a coded failure.
 * read_json_body appends chunks until an empty one marks the end. Only then does parse_json_body
 * see the text, so a partly received body is not parsed.
 */
#include "inference/response_limits.h"

#include <string>

#include "inference/coded_failure.h"

namespace pellix::inference::http_api {

namespace {

constexpr std::string_view kFrameTooLarge = "provider_frame_too_large";
constexpr std::string_view kInvalidJson = "provider_invalid_json";

}  // namespace

std::expected<nlohmann::json, core::AnalysisError> parse_json_body(std::string_view body) {
  // The JSON library would skip a byte order mark; it is not white space, so it is refused here.
  if (body.starts_with("\xEF\xBB\xBF")) return coded_unexpected(kInvalidJson);
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return coded_unexpected(kInvalidJson);
  return value;
}

asio::awaitable<std::expected<nlohmann::json, core::AnalysisError>> read_json_body(
    HttpExchange& exchange, std::optional<runtime::CancellationToken> cancel) {
  std::string buffer;
  for (;;) {
    auto chunk = co_await exchange.next_chunk(cancel);
    if (!chunk) {
      if (chunk.error().kind == HttpError::Kind::Cancelled) {
        co_return std::unexpected(core::AnalysisError::cancelled());
      }
      co_return coded_unexpected(kRefreshFailed);
    }
    if (chunk->empty()) break;
    // The sum is checked before the chunk is appended, so the buffer cannot pass the limit:
    // 1,048,576 bytes in total pass, 1,048,577 are refused.
    if (buffer.size() + chunk->size() > kMaxJsonBodyBytes) co_return coded_unexpected(kFrameTooLarge);
    buffer += *chunk;
  }
  co_return parse_json_body(buffer);
}

}  // namespace pellix::inference::http_api
