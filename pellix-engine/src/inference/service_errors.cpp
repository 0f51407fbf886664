/*
 * Maps the error answers of two HTTP services to the engine's failures. Each http_error passes its
 * own error_for to read_and_map, which works out the retry time, reads the body if the status
 * calls for it, and then calls that function. Each error_for settles the statuses its service
 * treats specially and leaves the rest to shared_status. That order matters, because shared_status
 * would turn a 400 or 401 into a plain rejection.
 */
#include "inference/service_errors.h"

#include <limits>
#include <string>

#include "inference/coded_failure.h"
#include "inference/image_input.h"
#include "inference/json_fields.h"
#include "inference/response_limits.h"
#include "runtime/wall_clock.h"

namespace pellix::inference {

namespace {

using Json = nlohmann::json;
using core::AnalysisError;

constexpr std::string_view kRequestRejected = "provider_request_rejected";
constexpr std::string_view kAccessDenied = "provider_access_denied";
constexpr std::string_view kPlanRequired = "provider_api_plan_required";

// The statuses both services answer alike.
AnalysisError shared_status(long status, std::optional<std::uint64_t> retry_at_ms) {
  switch (status) {
    case 404:
      return AnalysisError::model_unavailable();
    case 413:
      return coded_failure(kImageTooLarge);
    case 429:
      return AnalysisError::rate_limited(retry_at_ms);
    default:
      // Only 500 to 599 leave the outcome unknown; other statuses without a case of their own,
      // such as 409, count as a rejected request.
      if (status >= 500 && status <= 599) return AnalysisError::outcome_unknown();
      return coded_failure(kRequestRejected);
  }
}

// Reads the body only for the statuses whose failure depends on it.
template <class ErrorFor>
asio::awaitable<AnalysisError> read_and_map(HttpExchange& exchange, const HttpResponseHead& head,
                                            std::optional<runtime::CancellationToken> cancel,
                                            bool reads_body, ErrorFor error_for) {
  // The clock is read before the body, so a slow body does not push the retry time later.
  const auto retry = http_api::retry_at(head.header("retry-after"), runtime::unix_ms());
  // Starting with an error lets error_for be called the same way when no body is read. It only
  // asks whether there is a value, so a failed read falls back to what the status alone says.
  std::expected<Json, AnalysisError> body = std::unexpected(coded_failure(kRequestRejected));
  if (reads_body) body = co_await http_api::read_json_body(exchange, cancel);
  co_return error_for(head.status, retry, body);
}

}  // namespace

namespace http_api {

std::optional<std::uint64_t> retry_at(std::optional<std::string_view> retry_after,
                                      std::uint64_t now_ms) {
  if (!retry_after) return std::nullopt;
  std::string_view digits = *retry_after;
  for (const char c : digits) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  // One sign is dropped: "+30" becomes "30", a lone "+" becomes empty and gives none, and "++30"
  // fails at the second sign in the digit loop.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly the 64-bit maximum, while a 6 is refused.
    if (seconds > (kMax - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  if (seconds == 0) return std::nullopt;
  const std::uint64_t ms = seconds > kMax / 1000 ? kMax : seconds * 1000;
  // Compares with the room left above now_ms instead of adding first, which could wrap. For
  // example, "120" at now_ms 5,000 gives 125,000.
  return ms > kMax - now_ms ? kMax : now_ms + ms;
}

}  // namespace http_api

namespace opencode_go {

AnalysisError error_for(long status, std::optional<std::uint64_t> retry_at_ms,
                        const std::expected<Json, AnalysisError>& body) {
  if (status == 400 || status == 422) {
    const auto* code = body ? json::text_at(json::path(*body, {"error", "code"})) : nullptr;
    if (code != nullptr && (*code == "context_length_exceeded" || *code == "context_window_exceeded")) {
      return AnalysisError::context_limit();
    }
    return coded_failure(kRequestRejected);
  }
  if (status == 401 || status == 403) return AnalysisError::authentication_required();
  return shared_status(status, retry_at_ms);
}

asio::awaitable<AnalysisError> http_error(HttpExchange& exchange, const HttpResponseHead& head,
                                          std::optional<runtime::CancellationToken> cancel) {
  // These statuses must match the ones for which error_for looks at the body. One left out here
  // would arrive without a body and lose its specific failure.
  return read_and_map(exchange, head, std::move(cancel), head.status == 400 || head.status == 422,
                      &error_for);
}

}  // namespace opencode_go

namespace command_code {

AnalysisError error_for(long status, std::optional<std::uint64_t> retry_at_ms,
                        const std::expected<Json, AnalysisError>& body) {
  if (status == 400 || status == 403 || status == 422) {
    const std::string* code = nullptr;
    if (body) {
      code = json::text_at(json::path(*body, {"error", "code"}));
      // The first place that holds a text wins, even if that text is not a known code. The places
      // are tried in the order error.code, code, error.type.
      if (code == nullptr) code = json::text_at(json::member(*body, "code"));
      if (code == nullptr) code = json::text_at(json::path(*body, {"error", "type"}));
    }
    if (code != nullptr) {
      const std::string_view c = *code;
      if (c == "upgrade_required") return AnalysisError::unavailable(std::string(kPlanRequired));
      if (c == "unsupported_model" || c == "model_not_in_plan" || c == "MODEL_NOT_IN_PLAN") {
        return AnalysisError::model_unavailable();
      }
      // Named separately because of status 403: without this line the code would end as access
      // denied below, not as a rejected request.
      if (c == "cmd_zdr_no_providers") return coded_failure(kRequestRejected);
      if (c == "context_length_exceeded" || c == "context_window_exceeded") {
        return AnalysisError::context_limit();
      }
    }
    return coded_failure(status == 403 ? kAccessDenied : kRequestRejected);
  }
  if (status == 401) return AnalysisError::authentication_required();
  return shared_status(status, retry_at_ms);
}

asio::awaitable<AnalysisError> http_error(HttpExchange& exchange, const HttpResponseHead& head,
                                          std::optional<runtime::CancellationToken> cancel) {
  return read_and_map(exchange, head, std::move(cancel),
                      head.status == 400 || head.status == 403 || head.status == 422, &error_for);
}

}  // namespace command_code

}  // namespace pellix::inference
