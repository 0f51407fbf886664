#include "models/ai_activity_model.h"

#include <algorithm>
#include <utility>

#include <QPointer>
#include <QCoro/QCoroFuture>

#include "platform/speech/sphinx_recognizer.h"

namespace pellix::app {

namespace {

constexpr bridge::RecognitionLanguage kLanguages[] = {bridge::RecognitionLanguage::japanese,
                                                       bridge::RecognitionLanguage::english};

TextRef ai_text(const char* key) { return text_ref("AI", QString::fromLatin1(key)); }

// The one speech model this machine has: US English, from the recognizer's Debian package.
constexpr char kEnglishLocale[] = "en-US";

bridge::EngineFailure unreadable(const std::string& what) {
  return bridge::EngineFailure::failed("Unreadable provider snapshot: " + what);
}

// An optional text member: absent and null read as none, anything but a string fails.
bool optional_text(const nlohmann::json& object, const char* key,
                   std::optional<std::string>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

bool required_text(const nlohmann::json& object, const char* key, std::string& out) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

}  // namespace

bridge::EngineResult<std::vector<records::ProviderSnapshot>> provider_snapshots_of(
    const bridge::EngineResult<nlohmann::json>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_array()) return std::unexpected(unreadable("not a list"));
  std::vector<records::ProviderSnapshot> providers;
  for (const auto& element : *answer) {
    records::ProviderSnapshot provider;
    if (!element.is_object() || !required_text(element, "id", provider.id) ||
        !required_text(element, "name", provider.name) ||
        !required_text(element, "state", provider.state) ||
        !optional_text(element, "authentication", provider.authentication) ||
        !optional_text(element, "account", provider.account) ||
        !optional_text(element, "login_url", provider.login_url) ||
        !optional_text(element, "error", provider.error) ||
        !optional_text(element, "runtime_version", provider.runtime_version)) {
      return std::unexpected(unreadable(element.dump()));
    }
    providers.push_back(std::move(provider));
  }
  return providers;
}

bridge::EngineResult<records::AIOverview> ai_overview_of(
    const bridge::EngineResult<nlohmann::json>& answer) {
  if (!answer) return std::unexpected(answer.error());
  records::AIOverview overview;
  std::optional<bridge::EngineFailure> failure;
  // Each of the seven lists is required; the first that does not read fails the whole overview.
  const auto list = [&](const char* key, auto& out, auto read) {
    if (failure) return;
    if (!answer->is_object() || !answer->contains(key)) {
      failure = bridge::EngineFailure::failed(std::string("AI overview without `") + key + "`");
      return;
    }
    auto read_list = read(bridge::EngineResult<nlohmann::json>(answer->at(key)));
    if (!read_list) {
      failure = read_list.error();
      return;
    }
    out = std::move(*read_list);
  };
  list("source_resources", overview.source_resources,
       engine_record<std::vector<records::SourceExecutionResource>>);
  list("job_sources", overview.job_sources, engine_record<std::vector<records::JobExecutionSource>>);
  list("models", overview.models, engine_record<std::vector<records::ModelRuntimeInfo>>);
  list("capabilities", overview.capabilities, engine_record<std::vector<records::AICapability>>);
  list("resources", overview.resources, engine_record<std::vector<records::AIResource>>);
  list("jobs", overview.jobs, engine_record<std::vector<records::AIJob>>);
  list("providers", overview.providers, provider_snapshots_of);
  if (failure) return std::unexpected(std::move(*failure));
  return overview;
}

OnDeviceServices OnDeviceServices::live(bool has_transcriber) {
  OnDeviceServices services;
  services.transcriber_available = [has_transcriber] { return has_transcriber; };
  services.install_locale = [](const std::string&) { return false; };
  services.supported_locale = [](const std::string& locale) -> std::optional<std::string> {
    if (locale == kEnglishLocale) return locale;
    return std::nullopt;
  };
  services.installed_locales = [] {
    return platform::speech::SpeechModel::english().installed()
               ? std::vector<std::string>{kEnglishLocale}
               : std::vector<std::string>{};
  };
  services.summary_model = [] { return SummaryModelState::device_not_eligible; };
  services.translation_capability = [] {
    return records::AICapability{records::AIKind::translation,
                                 records::AvailabilityState::unsupported, "language_pair"};
  };
  return services;
}

std::string speech_locale(bridge::RecognitionLanguage language) {
  return language == bridge::RecognitionLanguage::japanese ? "ja-JP" : "en-US";
}

AIReadiness AIReadiness::evaluate(const OnDeviceServices& services) {
  AIReadiness readiness;
  for (const auto language : kLanguages) {
    const std::optional<std::string> supported =
        services.transcriber_available() ? services.supported_locale(speech_locale(language))
                                         : std::nullopt;
    if (!supported) {
      readiness.transcription[language] = ai_text("aiAvailability.unavailableDevice");
      continue;
    }
    const auto installed = services.installed_locales();
    if (std::find(installed.begin(), installed.end(), *supported) != installed.end()) {
      readiness.transcription[language] = ai_text("aiAvailability.ready");
      readiness.installed.insert(language);
    } else {
      readiness.transcription[language] = ai_text("aiAvailability.assetsRequired");
      readiness.can_install.insert(language);
    }
  }
  switch (services.summary_model()) {
    case SummaryModelState::available:
      readiness.summary = ai_text("aiAvailability.ready");
      readiness.summary_available = true;
      break;
    case SummaryModelState::device_not_eligible:
      readiness.summary = ai_text("aiAvailability.ineligibleDevice");
      break;
    case SummaryModelState::intelligence_not_enabled:
      readiness.summary = ai_text("aiAvailability.enableIntelligence");
      break;
    case SummaryModelState::model_not_ready:
      readiness.summary = ai_text("aiAvailability.modelPreparing");
      break;
    case SummaryModelState::unavailable:
      readiness.summary = ai_text("aiAvailability.intelligenceUnavailable");
      break;
  }
  return readiness;
}

std::vector<records::AICapability> AIReadiness::capabilities(
    const OnDeviceServices& services) const {
  using records::AvailabilityState;
  using records::AIKind;
  std::vector<records::AICapability> list;
  list.push_back(installed.empty()
                     ? records::AICapability{AIKind::transcription, AvailabilityState::needs_setup,
                                             "speech_languages"}
                     : records::AICapability{AIKind::transcription, AvailabilityState::available,
                                             std::nullopt});
  list.push_back({AIKind::recognition, AvailabilityState::available, std::nullopt});
  records::AICapability translation = services.translation_capability();
  translation.kind = AIKind::translation;
  list.push_back(std::move(translation));
  list.push_back(summary_available
                     ? records::AICapability{AIKind::summary, AvailabilityState::available,
                                             std::nullopt}
                     : records::AICapability{AIKind::summary,
                                             AvailabilityState::temporarily_unavailable,
                                             "apple_intelligence"});
  return list;
}

QCoro::Task<std::optional<records::AIOverview>> AIActivityModel::refresh() {
  if (!client_) co_return std::nullopt;
  const std::int64_t token = ++revision_;
  const QPointer<AIActivityModel> self(this);
  auto reading = client_->ai_overview();
  auto read = co_await reading;
  // A model gone meanwhile is left alone; a later refresh owns what is shown.
  if (!self || token != revision_) co_return std::nullopt;
  auto overview = ai_overview_of(read);
  if (!overview) {
    error_ = PresentationIssue::from(overview.error(), failed_headline());
    emit changed();
    co_return std::nullopt;
  }
  // Every refresh is announced, even one that reads what was shown.
  overview_ = std::move(*overview);
  error_.reset();
  emit changed();
  co_return std::optional<records::AIOverview>(std::in_place, overview_);
}

}  // namespace pellix::app
