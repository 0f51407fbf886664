/*
 * Derives what the connections page shows from provider snapshots, capabilities and recorded
 * issues, keeping no state between calls. The ordered list and the set of providers needing
 * attention feed the choice of the selected provider, and that set also feeds the tab marks. For
 * the panels, the setup kind found from the provider's id picks the road: API-key providers go
 * through `api_key_panel`, agents through `agent_block`, and the on-device provider through its
 * capabilities. `provider_status_text` draws on these same helpers, so a status line follows the
 * same parsing as the panel below it.
 */
#include "models/provider_connections.h"

#include <algorithm>
#include <string_view>

namespace pellix::app {
namespace {

int provider_rank(const std::string& id, std::size_t index) {
  // The position in this array is the rank. The 5 in the loop bound and in the last return is the
  // array's length, so all three change together.
  static constexpr const char* kKnownProviders[] = {"codex", "claude-code", "opencode-go",
                                                    "command-code", "apple"};
  for (int rank = 0; rank < 5; ++rank) {
    if (id == kKnownProviders[rank]) return rank;
  }
  // Starting at 5 puts unknown providers after the known ones: at index 0 one gets rank 5, at
  // index 2 rank 7, which keeps their listed order.
  return 5 + static_cast<int>(index);
}

// An empty list counts as ready, as `std::all_of` is true for it. A caller that must tell "nothing
// known yet" from "ready" has to test for empty first.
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
    // The rank is taken before sorting because it depends on the provider's index in the engine's
    // list.
    ranked.emplace_back(provider_rank(providers[i].id, i), providers[i]);
  }
  // Only ranks are compared; entries with the same known id tie, and the stable sort leaves them
  // in input order.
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
  // Ids with an issue go in whether or not their provider is listed, so a reader of the set must
  // not assume a matching snapshot.
  for (const auto& [id, issue] : issues) ids.insert(id);
  for (const auto& provider : providers) {
    // The on-device provider is judged by its capabilities alone; its snapshot's state is not
    // read. With no capabilities reported yet it is not added here.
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
  // Walking the ordered list rather than the set makes the first tab win, not the alphabetically
  // first id, and passes over ids that are not listed.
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
  // Any other state, "needs_auth" among them, asks for attention without consulting the set.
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
  // An unknown id is treated as an agent, so the agent error parsing and login texts apply to it
  // too.
  return ProviderSetupKind::agent;
}

bool takes_api_key(ProviderSetupKind kind) {
  return kind == ProviderSetupKind::go_key || kind == ProviderSetupKind::command_code_key;
}

TextRef agent_refusal_text(const std::filesystem::path& executable, const std::string& reason) {
  struct Rule {
    const char* reason;
    const char* key;
  };
  // The engine's refusals of an agent's executable, word for word: they cross the binding as
  // its invalid-input text.
  static constexpr Rule kRules[] = {
      {"Agent executable path must be absolute", "provider.agentPathNotAbsolute"},
      {"Agent executable path must name an executable regular file",
       "provider.agentPathNotExecutable"},
      {"Agent executable or its folder is writable by other users",
       "provider.agentPathWritableByOthers"},
  };
  const char* key = "provider.agentPathRefused";
  // The reason must equal a rule's text exactly; one changed character leaves the general refusal
  // key in place. The path is passed as the argument in either case.
  for (const auto& rule : kRules) {
    if (reason == rule.reason) key = rule.key;
  }
  return text_ref("Inference", QString::fromUtf8(key),
                  {QString::fromStdString(executable.string())});
}

std::optional<AgentBlock> agent_block(const records::ProviderSnapshot& provider) {
  if (provider_setup_kind(provider.id) != ProviderSetupKind::agent || !provider.error) {
    return std::nullopt;
  }
  const std::string_view error = *provider.error;
  // "<code> (<details>)": the details end at the last parenthesis.
  const auto details = [&](std::string_view code) -> std::optional<std::string_view> {
    // Searching for the first "<code> (" and the last parenthesis keeps parentheses inside the
    // details. In "version_mismatch (found 1.2, expected 1.3)" the code is 16 characters, so the
    // details start at 18 and run to the parenthesis at 41.
    const auto at = error.find(std::string(code) + " (");
    const auto end = error.rfind(')');
    if (at == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
    const auto start = at + code.size() + 2;
    // A closing parenthesis may stand before the opening one. Without this check the unsigned
    // subtraction would wrap and `substr` would return the whole rest of the text.
    if (end < start) return std::nullopt;
    return error.substr(start, end - start);
  };
  const auto text = [](std::string_view part) {
    return QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size()));
  };
  if (const auto releases = details("version_mismatch")) {
    AgentBlock block;
    std::string_view rest = *releases;
    constexpr std::string_view kFound = "found ";
    constexpr std::string_view kExpected = "expected ";
    // With "found 1.2, expected 1.3" the comma is at 9: three characters from 6 give "1.2", and
    // dropping 11 leaves "expected 1.3". When the "found" part is absent, `found` stays empty and
    // `agent_block_text` chooses the wording for an unknown release.
    if (rest.starts_with(kFound)) {
      const auto comma = rest.find(", ");
      if (comma == std::string_view::npos) return std::nullopt;
      block.found = text(rest.substr(kFound.size(), comma - kFound.size()));
      rest.remove_prefix(comma + 2);
    }
    // Details that do not follow this form give no block at all, rather than one with an empty
    // expected release.
    if (!rest.starts_with(kExpected)) return std::nullopt;
    block.expected = text(rest.substr(kExpected.size()));
    return block;
  }
  // Only the tail of the code is searched for, so whatever precedes it does not matter:
  // "codex_start_failed (denied)" gives the reason "denied".
  if (const auto reason = details("_start_failed")) {
    AgentBlock block;
    block.kind = AgentBlock::Kind::cannot_run;
    block.reason = text(*reason);
    return block;
  }
  return std::nullopt;
}

TextRef agent_block_text(const AgentBlock& block, const records::ProviderSnapshot& provider,
                         const std::filesystem::path& executable) {
  // An agent's name is the same in every language.
  const QString agent = provider_display_name(provider, DisplayLanguage::english);
  if (block.kind == AgentBlock::Kind::cannot_run) {
    return text_ref("Inference", "provider.cannotRunHelp",
                    {QString::fromStdString(executable.string()), block.reason});
  }
  if (block.found.isEmpty()) {
    return text_ref("Inference", "provider.otherReleaseUnknownHelp", {agent, block.expected});
  }
  return text_ref("Inference", "provider.otherReleaseHelp", {agent, block.found, block.expected});
}

std::optional<TextRef> agent_error_output_text(const records::ProviderSnapshot& provider) {
  // Error output is shown only alongside an error; output left without one is ignored.
  if (provider_setup_kind(provider.id) != ProviderSetupKind::agent || !provider.error ||
      !provider.error_output || provider.error_output->empty()) {
    return std::nullopt;
  }
  return text_ref("Inference", "provider.agentSaid",
                  {QString::fromStdString(*provider.error_output)});
}

bool agent_failure_told_by_state(const std::string& provider_id, const std::string& failure) {
  if (provider_setup_kind(provider_id) != ProviderSetupKind::agent) return false;
  // A bare snapshot lets `agent_block` parse the failure just as it will for the panel. It reads
  // only the id and the error, so the other fields can stay at their defaults.
  records::ProviderSnapshot failed;
  failed.id = provider_id;
  failed.error = failure;
  return failure.find("provider_authentication_required") != std::string::npos ||
         agent_block(failed).has_value();
}

TextRef provider_status_text(const records::ProviderSnapshot& provider,
                             const std::vector<records::AICapability>& capabilities) {
  const ProviderSetupKind kind = provider_setup_kind(provider.id);
  if (kind == ProviderSetupKind::on_device) {
    // This test must come before `capabilities_ready`, which is true for an empty list and would
    // report ready while the check is still running.
    if (capabilities.empty()) return text_ref("Analysis", "aiSetupView.checking");
    if (!capabilities_ready(capabilities)) return text_ref("Screen", "aiStatus.needsSetup");
    return text_ref("AI", "aiAvailability.ready");
  }
  const std::string& state = provider.state;
  // In these three states the key panel words the status. No issue is passed, so the snapshot
  // alone decides it. Key providers in another state go on to the lines below, where `agent_block`
  // yields nothing for them.
  if (takes_api_key(kind) &&
      (state == "available" || state == "needs_auth" || state == "not_configured")) {
    return api_key_panel(provider, std::nullopt).status;
  }
  if (state == "connecting") return text_ref("Inference", "provider.connecting");
  // Before "connected": an agent of another release is refused whatever account it holds.
  if (const auto block = agent_block(provider)) {
    return text_ref("Inference", block->kind == AgentBlock::Kind::cannot_run
                                     ? "provider.cannotRun"
                                     : "provider.otherRelease");
  }
  if (state == "available") return text_ref("Inference", "provider.connected");
  if (state == "not_configured") return text_ref("Inference", "provider.missingRuntime");
  return text_ref("Inference", "provider.needsLogin");
}

ApiKeyPanel api_key_panel(const records::ProviderSnapshot& provider,
                          const std::optional<PresentationIssue>& issue) {
  const bool command_code = provider_setup_kind(provider.id) == ProviderSetupKind::command_code_key;
  const auto error_has = [&](std::string_view code) {
    return provider.error && provider.error->find(code) != std::string::npos;
  };
  // A save whose check could not reach the service says so as its issue; the snapshot may say
  // more (a refusal), and then the snapshot wins.
  const bool unchecked_issue = issue && issue->message.key == "provider.keyStoredNotChecked";
  ApiKeyPanel panel;
  // The order sets precedence: an available provider is accepted even with an error outstanding,
  // and the two specific codes are tested before the catch-all for any error. If nothing matches,
  // the state stays `none`.
  if (provider.state == "available") {
    panel.state = ApiKeyState::accepted;
  } else if (error_has("provider_authentication_required")) {
    panel.state = ApiKeyState::refused;
  } else if (error_has("provider_credential_store_failed")) {
    panel.state = ApiKeyState::unreadable;
  } else if (provider.error || unchecked_issue) {
    // The engine clears the error when it finds no key, so an error here came from a check of a
    // stored key that got no verdict.
    panel.state = ApiKeyState::unchecked;
  }
  const auto inference = [](const char* key) { return text_ref("Inference", key); };
  switch (panel.state) {
    case ApiKeyState::none:
      panel.status = inference("provider.apiKeyRequired");
      break;
    case ApiKeyState::unchecked:
      panel.status = inference("provider.keyNotChecked");
      panel.check = inference("provider.keyStoredNotChecked");
      break;
    case ApiKeyState::refused:
      panel.status = inference("provider.apiKeyNotAccepted");
      panel.check = inference("provider.apiKeyRejected");
      break;
    case ApiKeyState::accepted:
      panel.status =
          inference(command_code ? "provider.keyRegisteredStatus" : "provider.connected");
      panel.key_stored_caption = !command_code;
      // A later request that failed: the key stays accepted, the failure is told.
      panel.check_error = provider.error;
      break;
    case ApiKeyState::unreadable:
      panel.status = inference("provider.keyUnreadable");
      panel.check = inference("provider.keyringFailed");
      break;
  }
  panel.shows_issue = issue.has_value() && !unchecked_issue;
  // The issue takes the place of the line on the key, so both fields that can carry that line are
  // cleared once the switch has filled them. The key state, status and removal stay as they were.
  if (panel.shows_issue) {
    panel.check.reset();
    panel.check_error.reset();
  }
  // Refused, unchecked and unreadable keys can be removed too, since each may still be stored.
  panel.remove_enabled = panel.state != ApiKeyState::none;
  panel.save_label = inference(command_code ? "provider.storeKeyOnly" : "provider.saveKey");
  panel.refresh_label = inference(command_code ? "provider.refreshModels" : "provider.refresh");
  return panel;
}

double remaining_usage_fraction(double used_percent) {
  const double remaining = 100.0 - used_percent;
  // The result is held to 0 to 1 at both ends: 30 percent used gives 0.7, 120 leaves -20 and gives
  // 0, and -5 leaves 105 and gives 1.
  if (remaining >= 100.0) return 1.0;
  return std::max(remaining, 0.0) / 100.0;
}

QString usage_window_title(const records::ProviderSnapshot& provider,
                           const records::ProviderUsageWindow& window, DisplayLanguage language) {
  const QString name = QString::fromStdString(window.name);
  if (provider.id != "opencode-go") return name;
  struct Window {
    const char* id;
    const char* key;
  };
  static constexpr Window kWindows[] = {{"rolling", "provider.usageWindow.rolling"},
                                        {"weekly", "provider.usageWindow.weekly"},
                                        {"monthly", "provider.usageWindow.monthly"}};
  for (const Window& known : kWindows) {
    const QString id = QString::fromUtf8(known.id);
    // Only the service's key is the engine's word; the provider's name before it stays.
    if (window.id != known.id || !name.endsWith(id)) continue;
    // Cutting off just the id keeps the space before it: "Go weekly" has 9 characters and "weekly"
    // 6, so "Go " stays in front of the translated word.
    return name.left(name.size() - id.size()) +
           resolve_text(text_ref("Inference", QString::fromUtf8(known.key)), language);
  }
  return name;
}

}  // namespace pellix::app
