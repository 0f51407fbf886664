// The writes of the analysis model: the defaults queue with its one writer, the template and
// translation style catalogues, logout, the API keys and the preparation of speech assets.

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

#include "models/analysis_model.h"
#include "models/next_emission.h"

namespace pellix::app {
namespace {

// What a write of the defaults fails with while no engine is attached.
constexpr const char* kSetupEngineUnavailableText = "Engine is unavailable";
// The engine's failure of a key store that did not answer or refused the change.
constexpr std::string_view kCredentialStoreFailed = "provider_credential_store_failed";
constexpr const char* kKeyringUnavailableKey = "providers.keyringUnavailable";
// The engine's refusal of a key outside the services' key form (visible ASCII, no space).
constexpr std::string_view kInvalidApiKey = "provider_invalid_api_key";
constexpr const char* kKeyMalformedKey = "providers.keyMalformed";
// The engine's refusal of a key for a provider given no key store: one whose saved address this
// start left out, so that it runs on the service's own address.
constexpr std::string_view kCredentialStoreMissing = "provider_credential_store_missing";
constexpr const char* kKeyWaitsForAddressKey = "providers.keyWaitsForAddress";

std::string setup_provider_id(bridge::ApiKeyProvider provider) {
  return std::string(bridge::raw_value(provider));
}

}  // namespace

void AnalysisModel::queue_defaults() {
  ++defaults_revision_;
  // Only the newest complete value waits: an older queued one is replaced.
  pending_defaults_ = defaults_;
  if (is_saving_) return;
  is_saving_ = true;
  emit changed();
  // The writer starts from the event loop, so edits made in one turn go out as one write.
  QTimer::singleShot(0, this, [this] {
    defaults_writer_.emplace(write_pending_defaults(QPointer<AnalysisModel>(this)));
  });
}

QCoro::Task<> AnalysisModel::write_pending_defaults(QPointer<AnalysisModel> self) {
  while (self && self->pending_defaults_) {
    bridge::AnalysisSettings value = std::move(*self->pending_defaults_);
    self->pending_defaults_.reset();
    std::optional<bridge::EngineFailure> failure;
    if (!self->client_) {
      failure = bridge::EngineFailure::classified(bridge::EngineFailureKind::storage,
                                                  kSetupEngineUnavailableText);
    } else {
      auto writing = self->client_->set_analysis_settings(std::nullopt, std::move(value));
      auto written = co_await writing;
      if (!self) co_return;
      if (written) continue;
      failure = written.error();
    }
    self->error_ = PresentationIssue::from(*failure, failed_headline());
    emit self->changed();
    const std::uint64_t revision = self->defaults_revision_;
    // A newer edit is written next; without an engine there is nothing to go back to.
    if (self->pending_defaults_ || !self->client_) continue;
    // The settings stop showing a value the engine does not hold.
    auto reading = self->client_->analysis_defaults();
    auto stored = co_await reading;
    if (!self) co_return;
    if (stored && !self->pending_defaults_ && revision == self->defaults_revision_) {
      self->set_defaults(std::move(*stored));
    }
  }
  if (!self) co_return;
  self->is_saving_ = false;
  emit self->changed();
  emit self->defaults_settled();
  // The task ends here; its handle goes with it.
  self->defaults_writer_.reset();
}

QCoro::Task<> AnalysisModel::defaults_written() {
  if (!is_saving_) co_return;
  co_await next_emission(this, &AnalysisModel::defaults_settled);
}

template <class T>
QCoro::Task<bool> AnalysisModel::finish_catalogue_change(QFuture<bridge::EngineResult<T>> call,
                                                         bool refreshes_on_failure) {
  const QPointer<AnalysisModel> self(this);
  auto changed_catalogue = co_await call;
  if (!self) co_return false;
  if (!changed_catalogue) {
    error_ = PresentationIssue::from(changed_catalogue.error(), failed_headline());
    emit changed();
    if (!refreshes_on_failure) co_return false;
  }
  auto refreshing = refresh(recording_id_);
  co_await refreshing;
  co_return changed_catalogue.has_value();
}

QCoro::Task<bool> AnalysisModel::save_template(std::optional<std::string> id, std::string name,
                                               std::string body) {
  if (!client_) co_return false;
  auto saving = finish_catalogue_change(
      client_->save_template(std::move(id), std::move(name), std::move(body)), false);
  co_return co_await saving;
}

QCoro::Task<> AnalysisModel::delete_template(std::string id) {
  if (!client_) co_return;
  // Refreshed either way: a refused delete may still have changed what the engine lists.
  auto deleting = finish_catalogue_change(client_->delete_template(std::move(id)), true);
  co_await deleting;
}

QCoro::Task<bool> AnalysisModel::save_translation_style(std::optional<std::string> id,
                                                        std::string name, std::string instruction) {
  if (!client_) co_return false;
  auto saving = finish_catalogue_change(
      client_->save_translation_style(std::move(id), std::move(name), std::move(instruction)),
      false);
  co_return co_await saving;
}

QCoro::Task<bool> AnalysisModel::delete_translation_style(std::string id) {
  if (!client_) co_return false;
  auto deleting = finish_catalogue_change(client_->delete_translation_style(std::move(id)), false);
  co_return co_await deleting;
}

QCoro::Task<> AnalysisModel::logout(std::string provider_id) {
  if (!client_ || provider_busy_.contains(provider_id)) co_return;
  start_provider_operation(provider_id);
  set_provider_issue(provider_id, std::nullopt);
  const QPointer<AnalysisModel> self(this);
  auto leaving = client_->logout_provider(provider_id);
  auto left = co_await leaving;
  if (!self) co_return;
  // A recorded login stays until a list shows the provider past "connecting".
  if (!left) set_provider_issue(provider_id, "provider.failed");
  auto ending = end_provider_operation(std::move(provider_id));
  co_await ending;
}

QCoro::Task<> AnalysisModel::save_api_key(std::string key, bridge::ApiKeyProvider provider) {
  return change_api_key(provider, std::move(key));
}

QCoro::Task<> AnalysisModel::clear_api_key(bridge::ApiKeyProvider provider) {
  return change_api_key(provider, std::nullopt);
}

QCoro::Task<> AnalysisModel::change_api_key(bridge::ApiKeyProvider provider,
                                            std::optional<std::string> key) {
  const std::string provider_id = setup_provider_id(provider);
  if (!client_ || provider_busy_.contains(provider_id)) co_return;
  start_provider_operation(provider_id);
  set_provider_issue(provider_id, std::nullopt);
  const QPointer<AnalysisModel> self(this);
  const bool saving = key.has_value();
  auto changing = key ? client_->set_provider_api_key(provider, std::move(*key))
                      : client_->clear_provider_api_key(provider);
  // The key text went to the engine with the call; nothing here holds it any longer.
  key.reset();
  auto changed_key = co_await changing;
  if (!self) co_return;
  finish_provider_operation(provider_id);
  if (!changed_key) {
    // A keyring that is missing or locked is the one refusal the user mends outside Pellix, so
    // the save says which it was; the key then stays nowhere, not even in the clear.
    const std::string& refusal = changed_key.error().message();
    const bool keyring = saving && refusal.find(kCredentialStoreFailed) != std::string::npos;
    // A key pasted with the line break or space copied around it is the one refusal a retry of
    // the same paste meets again, so the save says what the key may hold.
    const bool malformed = saving && refusal.find(kInvalidApiKey) != std::string::npos;
    // A key typed while the provider runs on the service's own address would replace the one
    // kept for the address the user chose: the save says how to get that address back.
    const bool waits = saving && refusal.find(kCredentialStoreMissing) != std::string::npos;
    const char* told = keyring     ? kKeyringUnavailableKey
                       : malformed ? kKeyMalformedKey
                       : waits     ? kKeyWaitsForAddressKey
                                   : nullptr;
    if (told != nullptr) {
      set_provider_issue(provider_id, PresentationIssue{text_ref("AI", told), std::nullopt});
    } else {
      set_provider_issue(provider_id, "provider.keyFailed");
    }
  } else if (saving) {
    // The key is stored whatever the check says: a service that cannot answer now (or an
    // address that only applies from the next start) is told apart from a failed save. A removed
    // key is not checked: the check could only fail for the want of the key the user removed.
    auto refreshing = refresh_provider(provider_id, true, "provider.keyStoredNotChecked");
    co_await refreshing;
    if (!self) co_return;
  }
  // Ends on its own list read with no epoch after it, as every provider operation does.
  auto reading = refresh_providers_and_targets();
  co_await reading;
}

void AnalysisModel::open_login_page(const std::string& provider_id) {
  const auto login = provider_login_ids_.find(provider_id);
  if (login == provider_login_ids_.end()) return;
  for (const auto& provider : providers_) {
    if (provider.id != provider_id) continue;
    if (provider.login_url) open_login_url(*provider.login_url, provider_id, login->second);
    return;
  }
}

QCoro::Task<> AnalysisModel::prepare(bridge::RecognitionLanguage language) {
  if (preparing_) co_return;
  preparing_ = language;
  readiness_error_.reset();
  emit changed();
  const QPointer<AnalysisModel> self(this);
  OnDeviceServices asked =
      services ? *services : OnDeviceServices::live(client_ && client_->has_transcriber());
  const std::string locale = speech_locale(language);
  auto installing = QtConcurrent::run([asked = std::move(asked), locale] {
    if (!asked.transcriber_available() || !asked.supported_locale(locale)) return false;
    return asked.install_locale && asked.install_locale(locale);
  });
  const bool installed = co_await installing;
  if (!self) co_return;
  if (!installed) {
    readiness_error_ =
        PresentationIssue{text_ref("AI", "aiAvailability.unsupportedLanguage"), std::nullopt};
    emit changed();
  }
  // The failure stays shown past the check that follows: clearing it there would hide it before
  // anybody could read it.
  auto checking = check_readiness(!installed);
  co_await checking;
  if (!self) co_return;
  preparing_.reset();
  emit changed();
}

}  // namespace pellix::app
