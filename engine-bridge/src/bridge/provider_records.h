#pragma once

// What the engine reports about its inference providers, as the bridge's records: their state and
// usage limits, a started sign-in, and the models they offer. They arrive as JSON (snake_case
// keys, unknown keys skipped); a missing required key or an enumeration text outside its values
// fails the whole reply.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/analysis_records.h"
#include "bridge/engine_failure.h"

namespace pellix::bridge {

enum class UsageAvailability : std::uint8_t {
  not_applicable,
  unsupported,
  not_fetched,
  available,
  stale
};

struct UsageScope {
  std::string kind;
  std::optional<std::vector<std::string>> models;
  bool operator==(const UsageScope&) const = default;
};

struct ProviderUsageWindow {
  std::string id;
  std::string name;
  UsageScope scope;
  std::optional<std::uint64_t> duration_minutes;
  std::optional<double> used_percent;
  std::optional<std::uint64_t> resets_at_ms;
  std::uint64_t observed_at_ms = 0;
  std::string status;
  bool operator==(const ProviderUsageWindow&) const = default;
};

struct ProviderSnapshot {
  std::optional<std::string> authentication;
  std::string id;
  std::string name;
  std::string state;
  std::optional<std::string> account;
  std::optional<std::string> login_url;
  std::vector<ProviderUsageWindow> usage;
  UsageAvailability usage_availability = UsageAvailability::not_fetched;
  std::optional<std::uint64_t> usage_updated_at_ms;
  std::optional<std::string> error;
  std::optional<std::string> runtime_version;
  bool operator==(const ProviderSnapshot&) const = default;

  // A provider the engine has told nothing about yet.
  static ProviderSnapshot unreported(std::string id, std::string name);
  bool is_available() const { return state == "available"; }
};

struct ProviderLogin {
  std::string id;
  std::optional<std::string> url;
  bool operator==(const ProviderLogin&) const = default;
};

// One selectable model of a provider. The model's catalogue entry stays its JSON document; its id
// and speeds are read out, which is what choosing it needs.
struct InferenceTarget {
  std::string provider_id;
  std::string model_id;
  std::vector<InferenceSpeed> supported_speeds;
  nlohmann::json model;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool is_default = false;

  // The provider id and the model id joined by one colon.
  std::string id() const { return provider_id + ":" + model_id; }
  InferenceSelection selection() const;
};

// Points `selection` at `target`'s provider, model and default effort; its speed stays when the
// model supports it (true) and falls back to standard otherwise (false).
bool apply(InferenceSelection& selection, const InferenceTarget& target);

EngineResult<ProviderSnapshot> decode_provider_snapshot(const nlohmann::json& value);
EngineResult<std::vector<ProviderSnapshot>> decode_provider_snapshots(const nlohmann::json& value);
EngineResult<ProviderLogin> decode_provider_login(const nlohmann::json& value);
EngineResult<std::vector<InferenceTarget>> decode_inference_targets(const nlohmann::json& value);

}  // namespace pellix::bridge
