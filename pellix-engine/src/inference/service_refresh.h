#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/errors/analysis_error.h"
#include "inference/http_client.h"
#include "inference/http_generation.h"
#include "inference/inference_model.h"
#include "records/inference_records.h"
#include "runtime/cancellation_token.h"

// The refresh of an HTTP model service: its model list (both services) and, for OpenCode Go, the
// account's usage windows. The body of the provider's refresh request; what the provider does
// with the outcome is its own.
namespace pellix::inference::http_api {

inline constexpr std::size_t kMaxListedModels = 1024;

struct RefreshResult {
  records::ProviderSnapshot snapshot;
  std::vector<InferenceModel> models;
};

// The model ids of a model-list answer: "data" an array of at most 1024 entries, each with an
// "id" of 1 to 200 visible ASCII bytes, none twice.
std::expected<std::vector<std::string>, core::AnalysisError> listed_model_ids(
    const nlohmann::json& body);

// Milliseconds since the epoch of an RFC 3339 date-time at or after the epoch, else none.
std::optional<std::uint64_t> rfc3339_ms(std::string_view text);

// OpenCode Go's windows ("rolling", "weekly", "monthly") of a usage answer, in that order.
std::vector<records::ProviderUsageWindow> usage_windows(const nlohmann::json& body,
                                                        std::uint64_t now_ms);

// Fetches the model list without the key and, for OpenCode Go, the usage with it.
asio::awaitable<std::expected<RefreshResult, core::AnalysisError>> refresh(
    HttpClient& client, Service service, std::string base_address, std::string key,
    runtime::CancellationToken cancel);

}  // namespace pellix::inference::http_api
