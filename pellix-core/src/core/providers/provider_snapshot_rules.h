#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/inference_records.h"

// The shared rules the providers apply to their snapshots and usage windows.
namespace pellix::providers {

inline constexpr std::string_view kNotConfiguredState = "not_configured";
inline constexpr std::string_view kAvailableState = "available";
// Usage figures older than this are shown as stale.
inline constexpr std::uint64_t kUsageFreshnessMs = 300000;

// The snapshot of a provider that is not set up (or logged out): no usage fetched yet.
records::ProviderSnapshot new_snapshot(std::string_view id, std::string_view name);

// The on-device provider: always available, usage not applicable.
records::ProviderSnapshot local_snapshot();

// Marks available usage figures stale once they are more than five minutes old or any window
// has reset by `now_ms`. Other snapshots pass unchanged.
records::ProviderSnapshot observed(records::ProviderSnapshot snapshot, std::uint64_t now_ms);

// Whether a usage window limits work on `model`; without a model only account-wide windows do.
bool applies_to(const records::ProviderUsageWindow& window,
                const std::optional<std::string>& model);

}  // namespace pellix::providers
