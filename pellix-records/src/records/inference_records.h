#pragma once

// The provider and model chosen for an AI task, what one generation consumed, and the provider
// state the UI layer shows (written only: the engine never stores it).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/codec.h"
#include "records/model_records.h"
#include "records/planning_enums.h"
// The usage scope's variants without fields are read where its codec is compiled, once.
#include "records/tag_only.h"
#include "records/tagged.h"

namespace pellix::records {

struct InferenceSelection {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  InferenceSpeed speed = InferenceSpeed::standard;
  bool operator==(const InferenceSelection&) const = default;
};
// Bodies written before speeds existed have no "speed"; they ran at the standard speed.
PELLIX_RECORD(InferenceSelection,
              field("provider", &InferenceSelection::provider),
              field("model", &InferenceSelection::model),
              field("effort", &InferenceSelection::effort),
              field("speed", &InferenceSelection::speed)
                  .with_default(+[] { return InferenceSpeed::standard; }))

// The on-device summary selection: what a stored job, result or setting runs with when its body
// names no selection. Stored bodies rely on it, so it never changes.
inline InferenceSelection default_inference_selection() {
  return InferenceSelection{"apple", "apple.foundation.system-default", std::nullopt,
                            InferenceSpeed::standard};
}

// Token counts of one generation; a provider that reports none leaves both absent.
struct GenerationUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool operator==(const GenerationUsage&) const = default;
};
PELLIX_RECORD(GenerationUsage,
              field("input_tokens", &GenerationUsage::input_tokens),
              field("output_tokens", &GenerationUsage::output_tokens))

// What a usage window counts. Only ever written, for the UI layer.
struct UsageScope {
  struct Account {
    bool operator==(const Account&) const = default;
  };
  struct Models {
    std::vector<std::string> models;
    bool operator==(const Models&) const = default;
  };
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  using Variant = std::variant<Account, Models, Unknown>;
  Variant value;
  bool operator==(const UsageScope&) const = default;
};
PELLIX_TAGGED(UsageScope, "account", "models", "unknown")
PELLIX_RECORD_NAMED(UsageScope::Models, "variant UsageScope::Models",
                    field("models", &UsageScope::Models::models))

// One usage limit of a provider.
struct ProviderUsageWindow {
  std::string id;
  std::string name;
  UsageScope scope;
  std::optional<std::uint64_t> duration_minutes;
  // Written as null when not finite: a broken figure must not break the whole snapshot.
  std::optional<double> used_percent;
  std::optional<std::uint64_t> resets_at_ms;
  std::uint64_t observed_at_ms = 0;
  UsageStatus status{};
  bool operator==(const ProviderUsageWindow&) const = default;
};
PELLIX_RECORD(ProviderUsageWindow,
              field("id", &ProviderUsageWindow::id),
              field("name", &ProviderUsageWindow::name),
              field("scope", &ProviderUsageWindow::scope),
              field("duration_minutes", &ProviderUsageWindow::duration_minutes),
              field("used_percent", &ProviderUsageWindow::used_percent),
              field("resets_at_ms", &ProviderUsageWindow::resets_at_ms),
              field("observed_at_ms", &ProviderUsageWindow::observed_at_ms),
              field("status", &ProviderUsageWindow::status))

// The state of one provider as the UI layer shows it.
struct ProviderSnapshot {
  std::optional<std::string> authentication;
  std::string id;
  std::string name;
  // A state word such as "not_configured".
  std::string state;
  std::optional<std::string> account;
  std::optional<std::string> login_url;
  std::vector<ProviderUsageWindow> usage;
  UsageAvailability usage_availability{};
  std::optional<std::uint64_t> usage_updated_at_ms;
  std::optional<std::string> error;
  std::optional<std::string> runtime_version;
  // The last lines a command-line agent wrote on its standard error when it failed as `error`
  // says, fit to show (secrets redacted); none without such a failure or when it said nothing.
  std::optional<std::string> error_output;
  bool operator==(const ProviderSnapshot&) const = default;
};
PELLIX_RECORD(ProviderSnapshot,
              field("authentication", &ProviderSnapshot::authentication),
              field("id", &ProviderSnapshot::id),
              field("name", &ProviderSnapshot::name),
              field("state", &ProviderSnapshot::state),
              field("account", &ProviderSnapshot::account),
              field("login_url", &ProviderSnapshot::login_url),
              field("usage", &ProviderSnapshot::usage),
              field("usage_availability", &ProviderSnapshot::usage_availability),
              field("usage_updated_at_ms", &ProviderSnapshot::usage_updated_at_ms),
              field("error", &ProviderSnapshot::error),
              field("runtime_version", &ProviderSnapshot::runtime_version),
              field("error_output", &ProviderSnapshot::error_output).may_omit().skip_if_absent())

// One model the user can choose for a provider.
struct InferenceTarget {
  std::string provider_id;
  ModelRuntimeInfo model;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  // The provider's default model.
  bool is_default = false;
  bool operator==(const InferenceTarget&) const = default;
};
PELLIX_RECORD(InferenceTarget,
              field("provider_id", &InferenceTarget::provider_id),
              field("model", &InferenceTarget::model),
              field("efforts", &InferenceTarget::efforts),
              field("default_effort", &InferenceTarget::default_effort),
              field("is_default", &InferenceTarget::is_default))

// The answer to the start of a provider login.
struct ProviderLogin {
  std::string id;
  // The address the user is to open, when there is one.
  std::optional<std::string> url;
  bool operator==(const ProviderLogin&) const = default;
};
PELLIX_RECORD(ProviderLogin,
              field("id", &ProviderLogin::id),
              field("url", &ProviderLogin::url))

}  // namespace pellix::records
