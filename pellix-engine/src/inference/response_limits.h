#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/errors/analysis_error.h"
#include "inference/http_client.h"
#include "runtime/cancellation_token.h"

// Every response body the engine reads from an HTTP model service is bounded, because the services
// are outside parties:
//
//   what                                          limit       on exceeding
//   a non-streamed JSON body (models, usage,      1 MiB       Failed "provider_frame_too_large"
//     error answers), read_json_body below
//   one line of an event stream                   1 MiB       Failed "provider_frame_too_large"
//   the joined data of one stream event           1 MiB       Failed "provider_frame_too_large"
//   the result text, and one content block's      128,000 B   Failed "provider_output_too_large"
//     text, of a streamed answer
//   content blocks of a messages-protocol answer  32          Failed "provider_too_many_blocks"
//   all bytes of one event stream                 16 MiB      Failed "provider_response_too_large"
//
// The stream limits live with the decoder (sse_decoder.h, stream_answer.h); the stream total
// with the request that reads the stream.
namespace pellix::inference::http_api {

inline constexpr std::size_t kMaxJsonBodyBytes = 1048576;
// A service that could not be reached or read while refreshing.
inline constexpr std::string_view kRefreshFailed = "provider_refresh_failed";
inline constexpr std::size_t kMaxStreamBytes = 16777216;
// A server whose certificate is not trusted for its address: nothing was sent, and trying again
// cannot help until the address or the trust anchors change.
inline constexpr std::string_view kCertificateRefused = "provider_certificate_refused";

// One whole JSON value with white space around it and nothing else.
std::expected<nlohmann::json, core::AnalysisError> parse_json_body(std::string_view body);

// Reads the rest of a response whose status and headers the caller has handled, within the JSON
// body limit (refused as soon as the limit is passed, without waiting for the rest), and parses
// it. A transport failure while reading is "provider_refresh_failed".
asio::awaitable<std::expected<nlohmann::json, core::AnalysisError>> read_json_body(
    HttpExchange& exchange, std::optional<runtime::CancellationToken> cancel = std::nullopt);

}  // namespace pellix::inference::http_api
