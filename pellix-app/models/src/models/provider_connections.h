#pragma once

// How the connections page lays out the providers: their tab order, which of them need the
// user's attention, which one is shown, the mark of each tab, the kind of setup each takes, the
// status line of its panel and how much of its usage allowance is left.

#include <QString>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "models/presentation_issue.h"
#include "records/ai_records.h"
#include "records/inference_records.h"

namespace pellix::app {

// The known providers first, in a fixed order; any other after them as the engine listed them.
std::vector<records::ProviderSnapshot> ordered_providers(
    const std::vector<records::ProviderSnapshot>& providers);

// Providers with a recorded issue, those not connected (the on-device one aside), and the
// on-device one while one of its capabilities is not available.
std::set<std::string> providers_needing_attention(
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::AICapability>& capabilities,
    const std::map<std::string, PresentationIssue>& issues);

// The stored choice while its provider is listed, else the first needing attention, else the
// first. Never changes what is stored.
std::optional<std::string> resolved_provider_selection(
    const std::optional<std::string>& stored, const std::vector<records::ProviderSnapshot>& ordered,
    const std::set<std::string>& needs_attention);

enum class ProviderTabStatus : unsigned char { none, attention, connecting, not_configured };
ProviderTabStatus provider_tab_status(const records::ProviderSnapshot& provider,
                                      const std::set<std::string>& needs_attention);
// The on-device provider by the string table's name, whatever the engine calls it.
QString provider_display_name(const records::ProviderSnapshot& provider, DisplayLanguage language);

// Why an agent's panel shows no tool where the user put one: the engine refused `executable`
// with `reason`, its own text. Each known reason in the window's words, any other as a refusal
// of the path alone (never the engine's English).
TextRef agent_refusal_text(const std::filesystem::path& executable, const std::string& reason);

// What keeps a command-line agent from working whatever account it signs in to: a release other
// than the one Pellix works with, or a program that cannot be run at all. Told by the engine's
// failure kept with the provider; a later refresh that succeeds clears it.
struct AgentBlock {
  enum class Kind : unsigned char { other_release, cannot_run };
  Kind kind = Kind::other_release;
  // The release found (empty when the agent named none Pellix could read) and the one expected.
  QString found;
  QString expected;
  // Why the program cannot be run, in the system's words.
  QString reason;
  bool operator==(const AgentBlock&) const = default;
};
std::optional<AgentBlock> agent_block(const records::ProviderSnapshot& provider);
// The block's explanation under the panel: the releases or the file and the system's reason.
TextRef agent_block_text(const AgentBlock& block, const records::ProviderSnapshot& provider,
                         const std::filesystem::path& executable);
// What a command-line agent said on its standard error when it last failed, under its panel;
// none for another kind of provider, without a failure, or when it said nothing.
std::optional<TextRef> agent_error_output_text(const records::ProviderSnapshot& provider);
// Whether a refresh's failure needs no issue of its own: for an agent, a sign-in that is needed
// or a block, both of which its state and panel already tell.
bool agent_failure_told_by_state(const std::string& provider_id, const std::string& failure);

// How a provider is set up: an API key (two services), the device's own AI, or a command-line
// agent's browser login (every other id).
enum class ProviderSetupKind : unsigned char { go_key, command_code_key, on_device, agent };
ProviderSetupKind provider_setup_kind(const std::string& id);
bool takes_api_key(ProviderSetupKind kind);

// The status line of a provider's panel.
TextRef provider_status_text(const records::ProviderSnapshot& provider,
                             const std::vector<records::AICapability>& capabilities);

// What is known of an API-key provider's key: none stored; stored but given no verdict yet (the
// service could not be reached, or the address saved for it applies only from the next start);
// refused by the service; accepted; or unreadable, the keyring having failed.
enum class ApiKeyState : unsigned char { none, unchecked, refused, accepted, unreadable };

// The key's part of an API-key provider's panel. Every line comes from the one key state, so the
// status, the check message and Remove Key never disagree.
struct ApiKeyPanel {
  ApiKeyState state = ApiKeyState::none;
  TextRef status;
  // "provider.keyStored" under the header (OpenCode Go's accepted key).
  bool key_stored_caption = false;
  // The last operation's issue is shown in red; an issue the key state already tells is not.
  bool shows_issue = false;
  // The orange line on the key, unless the issue shows: a text of the tables, or an engine error
  // to be worded by its provider message.
  std::optional<TextRef> check;
  std::optional<std::string> check_error;
  // Only a key that may be stored can be removed (a running operation aside).
  bool remove_enabled = false;
  TextRef save_label;
  TextRef refresh_label;
  bool operator==(const ApiKeyPanel&) const = default;
};
ApiKeyPanel api_key_panel(const records::ProviderSnapshot& provider,
                          const std::optional<PresentationIssue>& issue);

// The share of a usage window left, 0 to 1, from the percent used.
double remaining_usage_fraction(double used_percent);

// The title of a usage window: OpenCode Go's fixed windows, which the engine names by the
// service's English keys, in the window's words; any other name as the provider gave it.
QString usage_window_title(const records::ProviderSnapshot& provider,
                           const records::ProviderUsageWindow& window, DisplayLanguage language);

}  // namespace pellix::app
