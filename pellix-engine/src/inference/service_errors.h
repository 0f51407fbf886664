#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/errors/analysis_error.h"
#include "inference/http_client.h"
#include "runtime/cancellation_token.h"

// How the two HTTP model services' error answers (a status outside 200 to 299) become provider
// failures.
namespace pellix::inference::http_api {

// The time a "retry-after" value in whole seconds points at: `now_ms` plus the seconds, saturating.
// Only decimal digits, optionally after a "+" that more digits follow, above 0; a date gives none.
std::optional<std::uint64_t> retry_at(std::optional<std::string_view> retry_after,
                                      std::uint64_t now_ms);

}  // namespace pellix::inference::http_api

namespace pellix::inference::opencode_go {

// The failure of an error answer; `body` is the parsed JSON body when the status has one read
// (400 and 422), else ignored.
core::AnalysisError error_for(long status, std::optional<std::uint64_t> retry_at_ms,
                              const std::expected<nlohmann::json, core::AnalysisError>& body);
// Reads what the status needs of the answer and maps it.
asio::awaitable<core::AnalysisError> http_error(HttpExchange& exchange, const HttpResponseHead& head,
                                                std::optional<runtime::CancellationToken> cancel);

}  // namespace pellix::inference::opencode_go

namespace pellix::inference::command_code {

core::AnalysisError error_for(long status, std::optional<std::uint64_t> retry_at_ms,
                              const std::expected<nlohmann::json, core::AnalysisError>& body);
asio::awaitable<core::AnalysisError> http_error(HttpExchange& exchange, const HttpResponseHead& head,
                                                std::optional<runtime::CancellationToken> cancel);

}  // namespace pellix::inference::command_code
