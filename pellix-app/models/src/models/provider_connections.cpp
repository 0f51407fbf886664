#include "models/provider_connections.h"

#include <algorithm>

namespace pellix::app {
namespace {

int provider_rank(const std::string& id, std::size_t index) {
  static constexpr const char* kKnownProviders[] = {"codex", "claude-code", "opencode-go",
                                                    "command-code", "apple"};
  for (int rank = 0; rank < 5; ++rank) {
    if (id == kKnownProviders[rank]) return rank;
  }
  return 5 + static_cast<int>(index);
}

bool capabilities_ready(const std::vector<records::AICapability>& capabilities) {
  return std::all_of(capabilities.begin(), capabilities.end(), [](const auto& capability) {
    return capability.state == records::AvailabilityState::available;
  });
}

}  // namespace

std::vector<records::ProviderSnapshot> ordered_providers(
    const std::vector<records::ProviderSnapshot>& providers) {
  std::vector<std::pair<int, records::ProviderSnapshot>> ranked;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    ranked.emplace_back(provider_rank(providers[i].id, i), providers[i]);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<records::ProviderSnapshot> ordered;
  for (auto& [rank, provider] : ranked) ordered.push_back(std::move(provider));
  return ordered;
}

std::set<std::string> providers_needing_attention(
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::AICapability>& capabilities,
    const std::map<std::string, PresentationIssue>& issues) {
  std::set<std::string> ids;
  for (const auto& [id, issue] : issues) ids.insert(id);
  for (const auto& provider : providers) {
    if (provider.id == "apple") {
      if (!capabilities_ready(capabilities)) ids.insert(provider.id);
    } else if (provider.state != "available") {
      ids.insert(provider.id);
    }
  }
  return ids;
}

std::optional<std::string> resolved_provider_selection(
    const std::optional<std::string>& stored, const std::vector<records::ProviderSnapshot>& ordered,
    const std::set<std::string>& needs_attention) {
  const auto listed = [&](const std::string& id) {
    return std::any_of(ordered.begin(), ordered.end(),
                       [&](const auto& provider) { return provider.id == id; });
  };
  if (stored && listed(*stored)) return stored;
  for (const auto& provider : ordered) {
    if (needs_attention.contains(provider.id)) return provider.id;
  }
  if (!ordered.empty()) return ordered.front().id;
  return std::nullopt;
}

ProviderTabStatus provider_tab_status(const records::ProviderSnapshot& provider,
                                      const std::set<std::string>& needs_attention) {
  // The state comes first: a connecting provider shows so even with an issue outstanding.
  if (provider.state == "connecting") return ProviderTabStatus::connecting;
  if (provider.state == "not_configured") return ProviderTabStatus::not_configured;
  if (provider.state == "available") {
    return needs_attention.contains(provider.id) ? ProviderTabStatus::attention
                                                 : ProviderTabStatus::none;
  }
  return ProviderTabStatus::attention;
}

QString provider_display_name(const records::ProviderSnapshot& provider, DisplayLanguage language) {
  if (provider.id == "apple") {
    return resolve_text(text_ref("Inference", "provider.apple"), language);
  }
  if (provider.id == "codex") return QStringLiteral("Codex");
  if (provider.id == "claude-code") return QStringLiteral("Claude Code");
  return QString::fromStdString(provider.name);
}

ProviderSetupKind provider_setup_kind(const std::string& id) {
  if (id == "opencode-go") return ProviderSetupKind::go_key;
  if (id == "command-code") return ProviderSetupKind::command_code_key;
  if (id == "apple") return ProviderSetupKind::on_device;
  return ProviderSetupKind::agent;
}

bool takes_api_key(ProviderSetupKind kind) {
  return kind == ProviderSetupKind::go_key || kind == ProviderSetupKind::command_code_key;
}

TextRef provider_status_text(const records::ProviderSnapshot& provider,
                             const std::vector<records::AICapability>& capabilities) {
  const ProviderSetupKind kind = provider_setup_kind(provider.id);
  if (kind == ProviderSetupKind::on_device) {
    if (capabilities.empty()) return text_ref("Analysis", "aiSetupView.checking");
    if (!capabilities_ready(capabilities)) return text_ref("Screen", "aiStatus.needsSetup");
    return text_ref("AI", "aiAvailability.ready");
  }
  const std::string& state = provider.state;
  if (kind == ProviderSetupKind::command_code_key && state == "available") {
    return text_ref("Inference", "provider.keyRegisteredStatus");
  }
  if (takes_api_key(kind) && (state == "needs_auth" || state == "not_configured")) {
    // Only a key the service turned down is called refused; before that there is just none.
    const bool refused = provider.error && provider.error->find("provider_authentication_required") !=
                                               std::string::npos;
    return text_ref("Inference", refused ? "provider.apiKeyNotAccepted" : "provider.apiKeyRequired");
  }
  if (state == "available") return text_ref("Inference", "provider.connected");
  if (state == "connecting") return text_ref("Inference", "provider.connecting");
  if (state == "not_configured") return text_ref("Inference", "provider.missingRuntime");
  return text_ref("Inference", "provider.needsLogin");
}

double remaining_usage_fraction(double used_percent) {
  const double remaining = 100.0 - used_percent;
  if (remaining >= 100.0) return 1.0;
  return std::max(remaining, 0.0) / 100.0;
}

}  // namespace pellix::app
