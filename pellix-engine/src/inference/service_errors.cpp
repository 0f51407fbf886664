#include "inference/service_errors.h"

#include <limits>
#include <string>

#include "inference/response_limits.h"
#include "runtime/wall_clock.h"

namespace pellix::inference {

namespace {

using Json = nlohmann::json;
using core::AnalysisError;

constexpr std::string_view kRequestRejected = "provider_request_rejected";
constexpr std::string_view kImageTooLarge = "provider_image_too_large";
constexpr std::string_view kAccessDenied = "provider_access_denied";
constexpr std::string_view kPlanRequired = "provider_api_plan_required";

AnalysisError failed(std::string_view code) { return AnalysisError::failed(std::string(code)); }

const std::string* text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}
const Json* object_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Reads the body only for the statuses whose failure depends on it.
template <class ErrorFor>
asio::awaitable<AnalysisError> read_and_map(HttpExchange& exchange, const HttpResponseHead& head,
                                            std::optional<runtime::CancellationToken> cancel,
                                            bool reads_body, ErrorFor error_for) {
  const auto retry = http_api::retry_at(head.header("retry-after"), runtime::unix_ms());
  std::expected<Json, AnalysisError> body = std::unexpected(failed(kRequestRejected));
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
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (kMax - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  if (seconds == 0) return std::nullopt;
  const std::uint64_t ms = seconds > kMax / 1000 ? kMax : seconds * 1000;
  return ms > kMax - now_ms ? kMax : now_ms + ms;
}

}  // namespace http_api

namespace opencode_go {

AnalysisError error_for(long status, std::optional<std::uint64_t> retry_at_ms,
                        const std::expected<Json, AnalysisError>& body) {
  switch (status) {
    case 400:
    case 422: {
      const Json* error = body ? object_member(*body, "error") : nullptr;
      const auto* code = error != nullptr ? text_member(*error, "code") : nullptr;
      if (code != nullptr && (*code == "context_length_exceeded" || *code == "context_window_exceeded")) {
        return AnalysisError::context_limit();
      }
      return failed(kRequestRejected);
    }
    case 401:
    case 403:
      return AnalysisError::authentication_required();
    case 404:
      return AnalysisError::model_unavailable();
    case 413:
      return failed(kImageTooLarge);
    case 429:
      return AnalysisError::rate_limited(retry_at_ms);
    default:
      if (status >= 500 && status <= 599) return AnalysisError::outcome_unknown();
      return failed(kRequestRejected);
  }
}

asio::awaitable<AnalysisError> http_error(HttpExchange& exchange, const HttpResponseHead& head,
                                          std::optional<runtime::CancellationToken> cancel) {
  return read_and_map(exchange, head, std::move(cancel), head.status == 400 || head.status == 422,
                      &error_for);
}

}  // namespace opencode_go

namespace command_code {

AnalysisError error_for(long status, std::optional<std::uint64_t> retry_at_ms,
                        const std::expected<Json, AnalysisError>& body) {
  switch (status) {
    case 400:
    case 403:
    case 422: {
      const std::string* code = nullptr;
      if (body) {
        const Json* error = object_member(*body, "error");
        if (error != nullptr) code = text_member(*error, "code");
        if (code == nullptr) code = text_member(*body, "code");
        if (code == nullptr && error != nullptr) code = text_member(*error, "type");
      }
      if (code != nullptr) {
        const std::string_view c = *code;
        if (c == "upgrade_required") return AnalysisError::unavailable(std::string(kPlanRequired));
        if (c == "unsupported_model" || c == "model_not_in_plan" || c == "MODEL_NOT_IN_PLAN") {
          return AnalysisError::model_unavailable();
        }
        if (c == "cmd_zdr_no_providers") return failed(kRequestRejected);
        if (c == "context_length_exceeded" || c == "context_window_exceeded") {
          return AnalysisError::context_limit();
        }
      }
      return failed(status == 403 ? kAccessDenied : kRequestRejected);
    }
    case 401:
      return AnalysisError::authentication_required();
    case 404:
      return AnalysisError::model_unavailable();
    case 413:
      return failed(kImageTooLarge);
    case 429:
      return AnalysisError::rate_limited(retry_at_ms);
    default:
      if (status >= 500 && status <= 599) return AnalysisError::outcome_unknown();
      return failed(kRequestRejected);
  }
}

asio::awaitable<AnalysisError> http_error(HttpExchange& exchange, const HttpResponseHead& head,
                                          std::optional<runtime::CancellationToken> cancel) {
  return read_and_map(exchange, head, std::move(cancel),
                      head.status == 400 || head.status == 403 || head.status == 422, &error_for);
}

}  // namespace command_code

}  // namespace pellix::inference
