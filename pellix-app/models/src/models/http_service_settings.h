#pragma once

// Where the running application reaches the two HTTP model services: an address of each (empty:
// the service's own) and a CA file their servers must chain to (empty: the system's trust
// store), kept as one value of the settings suite. The engine reads them as it opens, so a saved
// change is used from the next start; a setting the engine would refuse is not saved at all.

#include <QCoro/QCoroTask>
#include <QString>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/settings_store.h"
#include "bridge/engine_client.h"
#include "bridge/http_services.h"
#include "models/presentation_issue.h"

namespace pellix::app {

inline constexpr char kHttpServicesKey[] = "providers.httpServices";

struct HttpServiceSettings {
  QString opencode_go_base;
  QString command_code_base;
  QString ca_file;

  bool operator==(const HttpServiceSettings&) const = default;
};

HttpServiceSettings read_http_service_settings(const SettingsStore& suite);
// Writes `settings` as they are, unchecked: the save below checks them first.
std::expected<void, SettingsDetail> write_http_service_settings(
    SettingsStore suite, const HttpServiceSettings& settings);

// The services an engine opens with under `settings`: none when nothing is set. A CA file that
// cannot be read is refused here, before any engine sees it.
std::expected<std::optional<bridge::HttpServices>, PresentationIssue> http_services_of(
    const HttpServiceSettings& settings);

// The engine's refusal of services at its opening, in the window's language.
PresentationIssue http_services_issue(const bridge::EngineFailure& failure);

// Checks `settings` with an engine opened for that alone (away from the GUI thread) and saves
// them only when it accepts them; otherwise the refusal, and the suite keeps what it had.
QCoro::Task<std::expected<void, PresentationIssue>> save_http_service_settings(
    SettingsStore suite, HttpServiceSettings settings);

using EngineOpening = std::function<bridge::EngineResult<std::unique_ptr<bridge::EngineClient>>(
    bridge::EngineServices)>;

// Issues by provider id, for the providers' panels.
using ProviderNotices = std::map<std::string, PresentationIssue>;

// The engine client factory's half: opens through `open` with `services` and the suite's saved
// HTTP services, then hands the engine `providers`. Saved services the engine refuses now (their
// CA file changed since) are left out, so that the application still opens on the services' own;
// `left_out` then tells each provider whose saved address or CA file went unused why, and is
// emptied otherwise. A provider whose saved address went unused gets no key store this time: the
// key kept for the address the user chose must not go to the service's own. It waits for its
// key until a start with that address.
bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> open_with_http_service_settings(
    const SettingsStore& suite, bridge::EngineServices services, const EngineOpening& open,
    bridge::EngineClient::ProviderSetup providers, ProviderNotices& left_out);

}  // namespace pellix::app
