#pragma once

#include <span>
#include <string_view>

namespace pellix::inference::codex {

// The pinned Codex release; the provider expects it and its model provider declares it.
inline constexpr std::string_view kCodexVersion = "0.153.4";
// The model provider the overrides declare and every thread names.
inline constexpr std::string_view kModelProvider = "pellix_codex";

// The configuration imposed on every Codex child, one "-c" argument each, in this order: tools,
// web search, approvals, history, analytics and extensions off by name, and a model provider of
// the engine's own declaration. Nothing depends on the request, the model or the account.
std::span<const std::string_view> configuration_overrides();

}  // namespace pellix::inference::codex
