/*
 * Turns the rate-limit reports of two agents into usage windows on a provider snapshot, and reads
 * such windows back to tell when a rejected request may be repeated. A codex report rebuilds the
 * whole window list, while a claude report carries one window that is merged into the list by id.
 * Both paths convert reset times from seconds to milliseconds and stamp the snapshot with the
 * caller's time. The status they set matters later: the reset lookup considers rejected windows
 * alone.
 */
#include "agents/usage_windows.h"

#include <cmath>
#include <limits>

#include "core/providers/provider_snapshot_rules.h"
#include "inference/json_fields.h"

namespace pellix::inference {

namespace {

using Json = nlohmann::json;
using records::UsageScope;
using records::UsageStatus;

using json::member;
using json::non_negative_at;
using json::unsigned_at;

// Saturates instead of wrapping: a product past 64 bits would come out as a small time that looks
// already past.
std::uint64_t seconds_to_ms(std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

void mark_available(records::ProviderSnapshot& snapshot, std::uint64_t now_ms) {
  snapshot.usage_availability = records::UsageAvailability::available;
  snapshot.usage_updated_at_ms = now_ms;
}

}  // namespace

std::optional<std::uint64_t> reset_time(const records::ProviderSnapshot& snapshot,
                                        const std::optional<std::string>& model,
                                        std::uint64_t now_ms) {
  std::optional<std::uint64_t> latest;
  for (const auto& window : snapshot.usage) {
    // A reset at exactly `now_ms` counts as past, and a rejected window without a reset time
    // cannot contribute.
    if (window.status != UsageStatus::rejected || !window.resets_at_ms ||
        *window.resets_at_ms <= now_ms || !providers::applies_to(window, model)) {
      continue;
    }
    // The latest wins because an earlier reset still leaves another window rejecting: at 1000,
    // resets of 900, 5000 and 8000 give 8000.
    if (!latest || *window.resets_at_ms > *latest) latest = window.resets_at_ms;
  }
  return latest;
}

namespace codex {

void update_usage(const Json& report, records::ProviderSnapshot& snapshot, std::uint64_t now_ms) {
  std::vector<std::pair<std::string, Json>> entries;
  // An object here wins even when it is empty, in which case the snapshot ends up with no windows.
  if (const Json* by_id = member(report, "rateLimitsByLimitId"); by_id != nullptr && by_id->is_object()) {
    for (const auto& [id, limit] : by_id->items()) entries.emplace_back(id, limit);
  } else {
    const Json* limits = member(report, "rateLimits");
    entries.emplace_back("codex", limits != nullptr ? *limits : Json());
  }
  std::vector<records::ProviderUsageWindow> windows;
  for (const auto& [id, limit] : entries) {
    UsageScope scope{UsageScope::Unknown{}};
    // The id is tested first, so a model list under these ids is ignored.
    if (id == "codex" || id == "codex_usage") {
      scope.value = UsageScope::Account{};
    } else if (const Json* models = member(limit, "models"); models != nullptr && models->is_array()) {
      UsageScope::Models listed;
      for (const auto& model : *models) {
        if (model.is_string()) listed.models.push_back(model.get<std::string>());
      }
      scope.value = std::move(listed);
    }
    const Json* limit_name = member(limit, "limitName");
    const std::string name =
        limit_name != nullptr && limit_name->is_string() ? limit_name->get<std::string>() : id;
    for (const std::string key : {"primary", "secondary"}) {
      const Json* window = member(limit, key);
      if (window == nullptr || !window->is_object()) continue;
      records::ProviderUsageWindow made;
      // The key keeps the two windows of one limit apart, as in "codex.primary" and
      // "codex.secondary".
      made.id = id + "." + key;
      made.name = name + " \xC2\xB7 " + key;
      made.scope = scope;
      made.used_percent = non_negative_at(member(*window, "usedPercent"));
      // The status comes from the percentage alone: 99 is allowed, 100 is rejected, and a missing
      // value is unknown.
      made.status = !made.used_percent         ? UsageStatus::unknown
                    : *made.used_percent >= 100 ? UsageStatus::rejected
                                                : UsageStatus::allowed;
      made.duration_minutes = unsigned_at(member(*window, "windowDurationMins"));
      if (const auto resets = unsigned_at(member(*window, "resetsAt"))) {
        made.resets_at_ms = seconds_to_ms(*resets);
      }
      made.observed_at_ms = now_ms;
      windows.push_back(std::move(made));
    }
  }
  // Swapped in whole, so a window absent from this report does not linger.
  snapshot.usage = std::move(windows);
  mark_available(snapshot, now_ms);
}

}  // namespace codex

namespace claude {

std::optional<records::ProviderUsageWindow> usage_window(const Json& info, std::uint64_t now_ms) {
  const Json* status = member(info, "status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  records::ProviderUsageWindow window;
  const auto& word = status->get_ref<const std::string&>();
  if (word == "allowed") {
    window.status = UsageStatus::allowed;
  } else if (word == "allowed_warning") {
    window.status = UsageStatus::warning;
  } else if (word == "rejected") {
    window.status = UsageStatus::rejected;
  } else {
    return std::nullopt;
  }
  const Json* type = member(info, "rateLimitType");
  // Reports without a type share one id, so each replaces the one before it in the snapshot.
  window.id = type != nullptr && type->is_string() ? type->get<std::string>() : "unknown";
  window.name = window.id;
  if (window.id == "five_hour") {
    window.duration_minutes = 300;
  } else if (window.id == "seven_day" || window.id == "seven_day_opus" ||
             window.id == "seven_day_sonnet") {
    // Seven days of 24 hours: 7 * 24 * 60 minutes.
    window.duration_minutes = 10080;
  }
  if (window.id == "five_hour" || window.id == "seven_day") {
    window.scope.value = UsageScope::Account{};
  } else if (window.id == "seven_day_opus") {
    window.scope.value = UsageScope::Models{{"claude-opus-4-8", "claude-opus-4-8[1m]"}};
  } else if (window.id == "seven_day_sonnet") {
    window.scope.value = UsageScope::Models{{"claude-sonnet-4-6", "claude-sonnet-4-6[1m]"}};
  } else {
    window.scope.value = UsageScope::Unknown{};
  }
  // The report gives a fraction, so 0.42 is stored as 42; the status stays as reported, whatever
  // the percentage.
  if (const auto used = non_negative_at(member(info, "utilization"))) window.used_percent = *used * 100;
  if (const auto resets = unsigned_at(member(info, "resetsAt"))) {
    window.resets_at_ms = seconds_to_ms(*resets);
  }
  window.observed_at_ms = now_ms;
  return window;
}

void update_usage(const Json& info, records::ProviderSnapshot& snapshot, std::uint64_t now_ms) {
  auto window = usage_window(info, now_ms);
  // An unrecognized status leaves the snapshot untouched, its update time included.
  if (!window) return;
  bool replaced = false;
  for (auto& kept : snapshot.usage) {
    if (kept.id == window->id) {
      kept = *window;
      replaced = true;
      break;
    }
  }
  // The limit applies to new ids alone: a full list still takes replacements, and a dropped window
  // still refreshes the availability below.
  if (!replaced && snapshot.usage.size() < kMaxClaudeWindows) snapshot.usage.push_back(*window);
  mark_available(snapshot, now_ms);
}

}  // namespace claude

}  // namespace pellix::inference
