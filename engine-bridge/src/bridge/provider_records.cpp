#include "bridge/provider_records.h"

#include <algorithm>

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using json::Json;

constexpr std::string_view kAvailabilities[] = {"not_applicable", "unsupported", "not_fetched",
                                                "available", "stale"};
constexpr std::string_view kSpeeds[] = {"standard", "fast"};

std::vector<std::string> strings_of(const Json& array, std::string_view what) {
  if (!array.is_array()) throw json::DecodeError(std::string(what) + " must be an array");
  std::vector<std::string> out;
  for (const auto& value : array) {
    if (!value.is_string()) throw json::DecodeError(std::string(what) + " must hold strings");
    out.push_back(value.get<std::string>());
  }
  return out;
}

std::optional<double> optional_double_at(const Json& object, std::string_view key) {
  const Json* value = json::optional(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) throw json::DecodeError(std::string(key) + " must be a number");
  return value->get<double>();
}

ProviderUsageWindow window_of(const Json& value) {
  const Json& scope = json::required(value, "scope");
  ProviderUsageWindow window;
  window.id = json::string_at(value, "id");
  window.name = json::string_at(value, "name");
  window.scope.kind = json::string_at(scope, "kind");
  if (const Json* models = json::optional(scope, "models")) {
    window.scope.models = strings_of(*models, "models");
  }
  window.duration_minutes = json::optional_u64_at(value, "duration_minutes");
  window.used_percent = optional_double_at(value, "used_percent");
  window.resets_at_ms = json::optional_u64_at(value, "resets_at_ms");
  window.observed_at_ms = json::u64_at(value, "observed_at_ms");
  window.status = json::string_at(value, "status");
  return window;
}

ProviderSnapshot snapshot_of(const Json& value) {
  ProviderSnapshot snapshot;
  snapshot.authentication = json::optional_string_at(value, "authentication");
  snapshot.id = json::string_at(value, "id");
  snapshot.name = json::string_at(value, "name");
  snapshot.state = json::string_at(value, "state");
  snapshot.account = json::optional_string_at(value, "account");
  snapshot.login_url = json::optional_string_at(value, "login_url");
  for (const auto& window : json::array_at(value, "usage")) {
    snapshot.usage.push_back(window_of(window));
  }
  snapshot.usage_availability = json::enum_at<UsageAvailability>(
      json::required(value, "usage_availability"), kAvailabilities, "UsageAvailability");
  snapshot.usage_updated_at_ms = json::optional_u64_at(value, "usage_updated_at_ms");
  snapshot.error = json::optional_string_at(value, "error");
  snapshot.runtime_version = json::optional_string_at(value, "runtime_version");
  return snapshot;
}

InferenceTarget target_of(const Json& value) {
  InferenceTarget target;
  target.provider_id = json::string_at(value, "provider_id");
  const Json& model = json::required(value, "model");
  target.model_id = json::string_at(model, "id");
  if (const Json* speeds = json::optional(model, "supported_speeds")) {
    if (!speeds->is_array()) throw json::DecodeError("supported_speeds must be an array");
    for (const auto& speed : *speeds) {
      target.supported_speeds.push_back(
          json::enum_at<InferenceSpeed>(speed, kSpeeds, "InferenceSpeed"));
    }
  }
  target.model = model;
  target.efforts = strings_of(json::required(value, "efforts"), "efforts");
  target.default_effort = json::optional_string_at(value, "default_effort");
  target.is_default = json::bool_at(value, "is_default");
  return target;
}

template <class T, class Read>
EngineResult<T> reading(const Json& value, Read read) {
  try {
    return read(value);
  } catch (const std::exception& e) {
    return std::unexpected(EngineFailure::failed(e.what()));
  }
}

template <class T>
std::vector<T> list_of(const Json& value, T (*one)(const Json&)) {
  if (!value.is_array()) throw json::DecodeError("the reply must be an array");
  std::vector<T> out;
  for (const auto& element : value) out.push_back(one(element));
  return out;
}

}  // namespace

ProviderSnapshot ProviderSnapshot::unreported(std::string id, std::string name) {
  ProviderSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.name = std::move(name);
  snapshot.state = "not_configured";
  return snapshot;
}

InferenceSelection InferenceTarget::selection() const {
  return {provider_id, model_id, default_effort, InferenceSpeed::standard};
}

bool apply(InferenceSelection& selection, const InferenceTarget& target) {
  selection.provider = target.provider_id;
  selection.model = target.model_id;
  selection.effort = target.default_effort;
  const auto& speeds = target.supported_speeds;
  if (std::find(speeds.begin(), speeds.end(), selection.speed) != speeds.end()) return true;
  selection.speed = InferenceSpeed::standard;
  return false;
}

EngineResult<ProviderSnapshot> decode_provider_snapshot(const Json& value) {
  return reading<ProviderSnapshot>(value, &snapshot_of);
}

EngineResult<std::vector<ProviderSnapshot>> decode_provider_snapshots(const Json& value) {
  return reading<std::vector<ProviderSnapshot>>(
      value, [](const Json& v) { return list_of<ProviderSnapshot>(v, &snapshot_of); });
}

EngineResult<ProviderLogin> decode_provider_login(const Json& value) {
  return reading<ProviderLogin>(value, [](const Json& v) {
    return ProviderLogin{json::string_at(v, "id"), json::optional_string_at(v, "url")};
  });
}

EngineResult<std::vector<InferenceTarget>> decode_inference_targets(const Json& value) {
  return reading<std::vector<InferenceTarget>>(
      value, [](const Json& v) { return list_of<InferenceTarget>(v, &target_of); });
}

}  // namespace pellix::bridge
