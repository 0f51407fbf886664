#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/child_process.h"
#include "agents/line_reader.h"
#include "core/errors/analysis_error.h"
#include "runtime/cancellation_token.h"

// Both agents speak one JSON object per line over the child's standard streams; these are the
// steps they share. Each agent names its own failures.
namespace pellix::agents {

inline constexpr std::string_view kInvalidRequest = "provider_invalid_request";
inline constexpr std::string_view kClosed = "provider_closed";
inline constexpr std::string_view kFrameTooLarge = "provider_frame_too_large";

// Writes one message, compact with sorted keys, and its line feed. Refused before anything is
// written: text that is not UTF-8 ("provider_invalid_request"), more than `max_bytes` of JSON
// (`too_large`), a closed input ("provider_closed"). A write that fails or misses `deadline` is
// `broken`; the token gives Cancelled.
asio::awaitable<std::expected<void, core::AnalysisError>> write_json_line(
    ChildProcess& child, const nlohmann::json& message, std::size_t max_bytes,
    std::string_view too_large, std::chrono::milliseconds deadline,
    std::optional<runtime::CancellationToken> cancel, core::AnalysisError broken);

// The next line: a line over the reader's bound is "provider_frame_too_large", a broken pipe is
// `lost`, the token gives Cancelled; none at the end of output.
asio::awaitable<std::expected<std::optional<Line>, core::AnalysisError>> read_json_line(
    LineReader& lines, std::optional<runtime::CancellationToken> cancel, core::AnalysisError lost);

}  // namespace pellix::agents
