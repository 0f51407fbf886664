/*
 * Keeps the user's addresses and CA file for the two HTTP model services as one JSON object in the
 * settings suite, and turns them into the services an engine opens with. Saving and opening both
 * go through http_services_of, so the two build the same services from the same settings. A save
 * has those services checked before it writes anything; an opening reads the object back, and when
 * the settings can't be used it goes on without them and reports which providers are affected.
 */
#include "models/http_service_settings.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>
#include <QtGlobal>

#include "app/localization.h"
#include "bridge/http_services_check.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

// These three names are the stored format: the read and the write share them, and after a rename a
// value saved earlier would read back as empty.
constexpr char kHttpGoField[] = "opencodeGo";
constexpr char kHttpCommandCodeField[] = "commandCode";
constexpr char kHttpCaFileField[] = "caFile";

PresentationIssue http_services_text(const char* key, std::optional<QString> details = {}) {
  return PresentationIssue{text_ref("Inference", QString::fromLatin1(key)), std::move(details)};
}

// Whether a saved address is one of the user's rather than the service's own (empty).
bool names_address(const QString& base) { return !base.trimmed().isEmpty(); }

// `issue` for each provider whose saved address, or the CA file both share, went unused.
ProviderNotices http_services_left_out(const HttpServiceSettings& saved,
                                       const PresentationIssue& issue) {
  ProviderNotices notices;
  // The CA file serves both providers, so it alone yields two notices, while a lone Go address
  // yields just the one for "opencode-go".
  const bool shared = !saved.ca_file.isEmpty();
  if (shared || names_address(saved.opencode_go_base)) notices.emplace("opencode-go", issue);
  if (shared || names_address(saved.command_code_base)) notices.emplace("command-code", issue);
  return notices;
}

}  // namespace

HttpServiceSettings read_http_service_settings(const SettingsStore& suite) {
  // A value that is missing or is no object becomes an empty object, and its fields then read as
  // empty strings, which stand for the defaults.
  const QJsonObject saved = suite.value(QString::fromLatin1(kHttpServicesKey)).toObject();
  return {saved.value(QLatin1String(kHttpGoField)).toString(),
          saved.value(QLatin1String(kHttpCommandCodeField)).toString(),
          saved.value(QLatin1String(kHttpCaFileField)).toString()};
}

std::expected<void, SettingsDetail> write_http_service_settings(
    SettingsStore suite, const HttpServiceSettings& settings) {
  return suite.set(QString::fromLatin1(kHttpServicesKey),
                   QJsonObject{{QLatin1String(kHttpGoField), settings.opencode_go_base},
                               {QLatin1String(kHttpCommandCodeField), settings.command_code_base},
                               {QLatin1String(kHttpCaFileField), settings.ca_file}});
}

std::expected<std::optional<bridge::HttpServices>, PresentationIssue> http_services_of(
    const HttpServiceSettings& settings) {
  // An empty optional is a success with nothing to apply, distinct from the error, so callers test
  // the expected first and the optional inside it second.
  if (settings == HttpServiceSettings{}) return std::nullopt;
  bridge::HttpServices services{settings.opencode_go_base.trimmed().toStdString(),
                                settings.command_code_base.trimmed().toStdString(), std::nullopt};
  if (!settings.ca_file.isEmpty()) {
    QFile file(settings.ca_file);
    if (!file.open(QIODevice::ReadOnly)) {
      return std::unexpected(
          http_services_text("provider.serviceCaFileUnreadable", file.errorString()));
    }
    // The file's contents travel on, not its path. They are not parsed here; whether they serve as
    // trust anchors shows only when the engine takes them.
    services.trust_anchors_pem = file.readAll().toStdString();
  }
  return services;
}

PresentationIssue http_services_issue(const bridge::EngineFailure& failure) {
  auto details = QString::fromStdString(failure.message());
  const auto refusal = bridge::http_services_refusal(failure);
  if (refusal == bridge::HttpServicesRefusal::address) {
    return http_services_text("provider.serviceAddressRefused", std::move(details));
  }
  if (refusal == bridge::HttpServicesRefusal::trust_anchors) {
    return http_services_text("provider.serviceTrustRefused", std::move(details));
  }
  // Any failure that is neither an address nor a trust refusal ends here, with the engine's
  // message still in the details.
  return http_services_text("provider.serviceRefused", std::move(details));
}

// Both parameters are taken by value because the coroutine is suspended during the check and uses
// them again afterwards, when the caller's own objects may be gone.
QCoro::Task<std::expected<void, PresentationIssue>> save_http_service_settings(
    SettingsStore suite, HttpServiceSettings settings) {
  auto services = http_services_of(settings);
  if (!services) co_return std::unexpected(std::move(services.error()));
  // With every field empty there is nothing to check, so going back to the defaults is written
  // straight away.
  if (*services) {
    // The lambda holds its own copy of the services, since it runs on a pool thread.
    auto checking = QtConcurrent::run([checked = **services] {
      return bridge::check_http_services(checked, platform::media::make_native_audio_codec());
    });
    auto checked = co_await checking;
    if (!checked) co_return std::unexpected(http_services_issue(checked.error()));
  }
  // The check saw trimmed addresses, so the same trimmed form is stored.
  settings.opencode_go_base = settings.opencode_go_base.trimmed();
  settings.command_code_base = settings.command_code_base.trimmed();
  auto written = write_http_service_settings(suite, settings);
  if (!written) {
    co_return std::unexpected(
        http_services_text("provider.serviceSaveFailed", written.error().text(launch_language())));
  }
  co_return std::expected<void, PresentationIssue>();
}

bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> open_with_http_service_settings(
    const SettingsStore& suite, bridge::EngineServices services, const EngineOpening& open,
    bridge::EngineClient::ProviderSetup providers, ProviderNotices& left_out) {
  left_out.clear();
  const HttpServiceSettings settings = read_http_service_settings(suite);
  auto saved = http_services_of(settings);
  if (!saved) {
    qWarning("The saved HTTP model services are left out: their CA file cannot be read (%s)",
             qPrintable(saved.error().details.value_or(QString())));
    left_out = http_services_left_out(
        settings, http_services_text("provider.serviceLeftOutCaFile", saved.error().details));
  } else if (*saved) {
    services.http_services = **saved;
  }
  // The engine gets a copy, which keeps `services` whole for the second attempt below.
  auto opened = open(services);
  // Only a refusal of the HTTP services leads to a second attempt; any other failure is returned
  // as it came.
  if (!opened && services.http_services && bridge::http_services_refusal(opened.error())) {
    qWarning("The saved HTTP model services are left out: %s", opened.error().message().c_str());
    left_out = http_services_left_out(
        settings, http_services_text("provider.serviceLeftOut",
                                     QString::fromStdString(opened.error().message())));
    services.http_services.reset();
    opened = open(std::move(services));
  }
  if (!opened) return opened;
  // Left out, every saved setting went unused. A CA file alone changes only whom the service's
  // own address is trusted through, so a key kept for that address still belongs there.
  if (!left_out.empty()) {
    // The address decides here, not the notice: with a Go address and an unreadable CA file both
    // providers are told, but only the Go key store is withheld.
    if (names_address(settings.opencode_go_base)) providers.go_store.reset();
    if (names_address(settings.command_code_base)) providers.command_code_store.reset();
  }
  if (auto set_up = (*opened)->set_up_providers(providers); !set_up) {
    return std::unexpected(std::move(set_up.error()));
  }
  return opened;
}

}  // namespace pellix::app
