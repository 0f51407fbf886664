#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/inference_records.h"

// Usage windows of the agents: how their rate-limit reports become windows of the provider's
// snapshot, and when a rate-limited request may be repeated. The callers hold the provider
// state's lock around the snapshot they pass in.
namespace pellix::inference {

// Claude Code keeps at most this many windows; a new one beyond is dropped.
inline constexpr std::size_t kMaxClaudeWindows = 64;

// The latest reset time, after `now_ms`, of a rejected window that limits `model` (an account
// window or one listing the id byte for byte); none when no window qualifies.
std::optional<std::uint64_t> reset_time(const records::ProviderSnapshot& snapshot,
                                        const std::optional<std::string>& model,
                                        std::uint64_t now_ms);

namespace codex {
// Replaces every window with those of one rate-limit report ("rateLimitsByLimitId", else
// "rateLimits") and marks the usage available as of `now_ms`.
void update_usage(const nlohmann::json& report, records::ProviderSnapshot& snapshot,
                  std::uint64_t now_ms);
}  // namespace codex

namespace claude {
// The window of one "rate_limit_info" object, or none when its status is not one the engine
// knows (the whole event is then ignored).
std::optional<records::ProviderUsageWindow> usage_window(const nlohmann::json& info,
                                                         std::uint64_t now_ms);
// Replaces the window with the same id or appends it (dropped when 64 are kept), and marks the
// usage available as of `now_ms`.
void update_usage(const nlohmann::json& info, records::ProviderSnapshot& snapshot,
                  std::uint64_t now_ms);
}  // namespace claude

}  // namespace pellix::inference
