#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/analysis_error.h"
#include "inference/http_client.h"
#include "inference/provider_failure.h"
#include "records/planning_enums.h"

// What every call to the two HTTP model services carries: its address and its authorization.
namespace pellix::inference::http_api {

inline constexpr std::string_view kInvalidApiKey = "provider_invalid_api_key";
inline constexpr std::string_view kInvalidRequest = "provider_invalid_request";
inline constexpr std::string_view kTransportUnavailable = "provider_transport_unavailable";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The stored-key rule: 8 to 4096 bytes, each visible ASCII (0x21 to 0x7E).
std::expected<void, core::AnalysisError> validate_key(std::string_view key);

// The authorization headers of one call: the Bearer token, and for the messages protocol also
// "x-api-key" and "anthropic-version". The key values are marked sensitive. A key that cannot be
// a header value (a control byte other than tab, or DEL) is refused.
std::expected<std::vector<HttpHeader>, core::AnalysisError> headers(
    std::string_view key, std::optional<records::Protocol> protocol);

// Addresses under a base address (which has no trailing "/"). No query is ever added.
std::string generation_address(std::string_view base, records::Protocol protocol);
std::string models_address(std::string_view base);
std::string usage_address(std::string_view base);

}  // namespace pellix::inference::http_api
