#include "models/analysis_model.h"

#include <utility>

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "bridge/screen_settings.h"
#include "models/provider_connections.h"

namespace pellix::app {

namespace {

// The revision of the AI progress a snapshot carries; a text that does not read counts as none.
std::optional<std::uint64_t> progress_revision(const bridge::AnalysisSnapshot& snapshot) {
  auto progress = records::read_json<records::AIProgressSnapshot>(snapshot.progress);
  if (!progress) return std::nullopt;
  return progress->revision;
}

// The engine's failure of an HTTP model service whose certificate it did not trust.
constexpr std::string_view kCertificateRefused = "provider_certificate_refused";

constexpr char kAnalysisUnopenedPageKey[] = "provider.browserOpenFailed";

// A login page as the browser may be handed it: https only, since anything else could start a
// program through the desktop's URL handlers.
std::optional<QUrl> openable_login_page(const std::string& url) {
  const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  if (!address.isValid() || address.scheme() != QLatin1String("https")) return std::nullopt;
  return address;
}

PresentationIssue inference_issue(const char* key) {
  return PresentationIssue{text_ref("Inference", QString::fromLatin1(key)), std::nullopt};
}

}  // namespace

bridge::AnalysisSettings initial_analysis_defaults() {
  bridge::AnalysisSettings defaults;
  defaults.summary_template_id = "general";
  defaults.summary_inference = bridge::apple_summary_default();
  return defaults;
}

std::string provider_state_signature(const std::vector<records::ProviderSnapshot>& providers) {
  std::string signature;
  for (const auto& provider : providers) {
    if (!signature.empty()) signature += ',';
    signature += provider.id + ':' + provider.state + ':' + provider.account.value_or("");
  }
  return signature;
}

AnalysisModel::AnalysisModel(OpenUrl open_login_url, QObject* parent)
    : ObservedModel(parent),
      open_login_url_(std::move(open_login_url)),
      defaults_(initial_analysis_defaults()),
      actions_(new AnalysisActionModel(this)) {}

void AnalysisModel::attach(bridge::EngineClient* client) {
  // What was read through another client, or asked for before none, is not shown.
  if (client != client_) ++refresh_revision_;
  client_ = client;
  actions_->send =
      client ? AnalysisActionModel::engine_sender(client) : AnalysisActionModel::Send();
}

void AnalysisModel::forget_reads() {
  assign(templates_, std::vector<bridge::SummaryTemplate>());
  assign(translation_styles_, std::vector<bridge::TranslationStyle>());
}

QCoro::Task<> AnalysisModel::connect(bridge::EngineClient* client) {
  attach(client);
  auto refreshing = refresh(std::nullopt);
  co_await refreshing;
}

QCoro::Task<> AnalysisModel::refresh(std::optional<std::string> recording_id) {
  if (!client_) co_return;
  // The previous recording's analysis never shows under the new selection.
  if (recording_id != recording_id_) {
    assign(recording_id_, recording_id);
    assign(snapshot_, std::optional<bridge::AnalysisSnapshot>());
    assign(page_, std::optional<bridge::TranscriptPage>());
    assign(offset_, std::uint64_t{0});
    assign(show_current_run_, false);
    if (!conditions_.empty()) {
      conditions_.clear();
      emit changed();
    }
  }
  const std::int64_t revision = ++refresh_revision_;
  // Asked while a write is under way, the defaults read may be answered before that write lands,
  // with the values just replaced: it is then never shown, even once the write has ended.
  const std::optional<std::uint64_t> defaults_revision =
      is_saving_ ? std::nullopt : std::optional(defaults_revision_);
  const QPointer<AnalysisModel> self(this);
  // Every read is queued before the first wait: the reads see one engine state, and nothing
  // reaches the client after a wait, when it may be gone.
  auto reading_defaults = client_->analysis_defaults();
  auto reading_templates = client_->templates();
  auto reading_styles = client_->translation_styles();
  std::optional<QFuture<bridge::EngineResult<bridge::AnalysisSnapshot>>> reading_snapshot;
  if (recording_id) reading_snapshot = client_->analysis(*recording_id);
  auto defaults = co_await reading_defaults;
  if (!self) co_return;
  auto templates = co_await reading_templates;
  if (!self) co_return;
  auto styles = co_await reading_styles;
  if (!self) co_return;
  std::optional<bridge::EngineResult<bridge::AnalysisSnapshot>> snapshot;
  if (reading_snapshot) {
    snapshot = co_await *reading_snapshot;
    if (!self) co_return;
  }
  // A later refresh owns what is shown, its failures included.
  if (revision != refresh_revision_) co_return;
  const bridge::EngineFailure* failure = !defaults    ? &defaults.error()
                                         : !templates ? &templates.error()
                                         : !styles    ? &styles.error()
                                         : snapshot && !*snapshot ? &snapshot->error()
                                                                  : nullptr;
  if (failure) {
    error_ = PresentationIssue::from(*failure, failed_headline());
    emit changed();
    co_return;
  }
  // A local edit made while reading is newer than the engine's copy.
  if (!is_saving_ && defaults_revision == defaults_revision_) set_defaults(std::move(*defaults));
  assign(templates_, std::move(*templates));
  assign(translation_styles_, std::move(*styles));
  std::optional<bridge::AnalysisSnapshot> read =
      snapshot ? std::optional(std::move(**snapshot)) : std::nullopt;
  // An answer that carries older progress than the one shown does not replace it.
  if (read && snapshot_) {
    const auto incoming = progress_revision(*read);
    const auto shown = progress_revision(*snapshot_);
    if (incoming && shown && *incoming < *shown) co_return;
  }
  assign(snapshot_, std::move(read));
  if (recording_id && snapshot_) {
    auto reading_conditions = refresh_conditions(*recording_id, revision);
    if (!co_await reading_conditions) co_return;
  }
  auto reloading = reload_transcript_page();
  co_await reloading;
}

QCoro::Task<bool> AnalysisModel::refresh_providers() {
  if (!client_) co_return false;
  const std::uint64_t epoch = reserve_provider_epoch();
  const QPointer<AnalysisModel> self(this);
  auto reading = client_->provider_snapshots();
  auto providers = co_await reading;
  if (!self || !providers) co_return false;
  auto applying = apply_providers(std::move(*providers), epoch);
  co_return co_await applying;
}

QCoro::Task<bool> AnalysisModel::apply_providers(std::vector<records::ProviderSnapshot> providers,
                                                 std::uint64_t epoch) {
  if (epoch != provider_snapshot_epoch_) co_return false;
  assign(providers_, providers);
  for (const auto& provider : providers) {
    const auto login = provider_login_ids_.find(provider.id);
    if (provider.state == "connecting") {
      if (login == provider_login_ids_.end() || !provider.login_url) continue;
      const auto opened = opened_login_ids_.find(provider.id);
      if (opened != opened_login_ids_.end() && opened->second == login->second) continue;
      open_login_url(*provider.login_url, provider.id, login->second);
      continue;
    }
    const bool had_login = login != provider_login_ids_.end();
    erase_entry(provider_login_ids_, provider.id);
    erase_entry(opened_login_ids_, provider.id);
    if (had_login) forget_unopened_page(provider.id);
    if (!had_login || !provider.error) continue;
    const std::string& error = *provider.error;
    if (error.find("claude_login_url_unavailable") != std::string::npos) {
      set_provider_issue(provider.id, "provider.loginUrlFailed");
    } else if (error.find("claude_login_timeout") != std::string::npos) {
      set_provider_issue(provider.id, "provider.loginTimedOut");
    } else if (error.find("_start_failed") != std::string::npos) {
      set_provider_issue(provider.id, "provider.startFailed");
    } else {
      set_provider_issue(provider.id, "provider.failed");
    }
  }
  std::string signature = provider_state_signature(providers);
  if (signature == provider_state_signature_) co_return false;
  provider_state_signature_ = std::move(signature);
  const QPointer<AnalysisModel> self(this);
  auto reading = refresh_targets();
  co_await reading;
  co_return static_cast<bool>(self);
}

QCoro::Task<> AnalysisModel::refresh_targets() {
  if (!client_) co_return;
  const QPointer<AnalysisModel> self(this);
  auto reading = client_->inference_targets();
  auto targets = co_await reading;
  // A failed read keeps the targets shown.
  if (!self || !targets) co_return;
  assign(targets_, std::move(*targets));
}

QCoro::Task<> AnalysisModel::refresh_provider(std::string provider_id, bool reports_failure,
                                              const char* failure_key) {
  // A pending login is never disturbed by a refresh.
  if (!client_ || provider_login_ids_.contains(provider_id)) co_return;
  const auto running = provider_refreshes_.find(provider_id);
  const bool joins = running != provider_refreshes_.end();
  if (provider_busy_.contains(provider_id) && !joins) co_return;
  // A refresh asked while one runs in the engine awaits that one's answer and never asks the
  // engine itself: a call of its own would run with no busy mark, so a sign-out could start
  // beside it and its answer, still signed in, land after the sign-out. The busy mark and the
  // list read after the answer stay with the refresh that set them.
  QFuture<bridge::EngineResult<records::ProviderSnapshot>> refreshing;
  if (joins) {
    refreshing = running->second;
  } else {
    start_provider_operation(provider_id);
    refreshing = client_->refresh_provider(provider_id);
    provider_refreshes_.insert_or_assign(provider_id, refreshing);
    auto refreshing_ids = provider_refreshing_;
    refreshing_ids.insert(provider_id);
    assign(provider_refreshing_, std::move(refreshing_ids));
  }
  const QPointer<AnalysisModel> self(this);
  auto refreshed = co_await refreshing;
  if (!self) co_return;
  if (!joins) {
    // Answered, it is no longer joinable: a refresh asked during the list read waits for the
    // busy mark to go, as for any other operation.
    provider_refreshes_.erase(provider_id);
    erase_entry(provider_refreshing_, provider_id);
  }
  // An agent that needs signing in, or whose release or program keeps it from working, is told
  // by its state and panel; a "try again" beside them would only send the user round in circles.
  if (refreshed || agent_failure_told_by_state(provider_id, refreshed.error().message())) {
    set_provider_issue(provider_id, std::nullopt);
  } else if (reports_failure) {
    // A refused certificate will be refused again however often the user retries, so it is
    // named instead of the general failure.
    const bool certificate =
        refreshed.error().message().find(kCertificateRefused) != std::string::npos;
    set_provider_issue(provider_id, certificate ? "provider.certificateRefused" : failure_key);
  }
  if (joins) co_return;
  auto ending = end_provider_operation(std::move(provider_id));
  co_await ending;
}

QCoro::Task<> AnalysisModel::begin_login(std::string provider_id) {
  if (!client_ || provider_busy_.contains(provider_id)) co_return;
  start_provider_operation(provider_id);
  set_provider_issue(provider_id, std::nullopt);
  const QPointer<AnalysisModel> self(this);
  auto beginning = client_->begin_provider_login(provider_id);
  auto login = co_await beginning;
  if (!self) co_return;
  if (!login) {
    set_provider_issue(provider_id, "provider.failed");
    finish_provider_operation(provider_id);
    co_return;
  }
  reserve_provider_epoch();
  auto logins = provider_login_ids_;
  logins[provider_id] = login->id;
  assign(provider_login_ids_, std::move(logins));
  if (login->url) open_login_url(*login->url, provider_id, login->id);
  auto ending = end_provider_operation(std::move(provider_id));
  co_await ending;
}

QCoro::Task<> AnalysisModel::cancel_login(std::string provider_id) {
  const auto login = provider_login_ids_.find(provider_id);
  // Without a client the login stays recorded.
  if (login == provider_login_ids_.end() || !client_) co_return;
  const std::string login_id = login->second;
  erase_entry(provider_login_ids_, provider_id);
  erase_entry(opened_login_ids_, provider_id);
  forget_unopened_page(provider_id);
  start_provider_operation(provider_id);
  const QPointer<AnalysisModel> self(this);
  auto cancelling = client_->cancel_provider_login(provider_id, login_id);
  // A failed cancel is dropped: the next list shows where the login stands.
  co_await cancelling;
  if (!self) co_return;
  auto ending = end_provider_operation(std::move(provider_id));
  co_await ending;
}

QCoro::Task<> AnalysisModel::cancel_all_logins() {
  std::vector<std::string> providers;
  for (const auto& [provider, login] : provider_login_ids_) providers.push_back(provider);
  const QPointer<AnalysisModel> self(this);
  for (auto& provider : providers) {
    auto cancelling = cancel_login(std::move(provider));
    co_await cancelling;
    if (!self) co_return;
  }
}

void AnalysisModel::open_login_url(const std::string& url, const std::string& provider_id,
                                   const std::string& login_id) {
  auto opened = opened_login_ids_;
  opened[provider_id] = login_id;
  assign(opened_login_ids_, std::move(opened));
  const std::optional<QUrl> address = openable_login_page(url);
  // Said only while the same sign-in still waits: a later one opens a page of its own.
  const auto not_opened = [self = QPointer<AnalysisModel>(this), provider_id, login_id] {
    if (!self) return;
    const auto pending = self->provider_login_ids_.find(provider_id);
    if (pending == self->provider_login_ids_.end() || pending->second != login_id) return;
    self->set_provider_issue(provider_id, kAnalysisUnopenedPageKey);
  };
  if (address && open_login_url_) {
    // Cleared before the hand-over: a launcher that cannot start may say so before it returns.
    set_provider_issue(provider_id, std::nullopt);
    if (open_login_url_(*address, not_opened)) return;
  }
  set_provider_issue(provider_id, kAnalysisUnopenedPageKey);
}

void AnalysisModel::forget_unopened_page(const std::string& provider_id) {
  const auto shown = provider_issues_.find(provider_id);
  if (shown == provider_issues_.end() || shown->second.message.key != kAnalysisUnopenedPageKey) {
    return;
  }
  set_provider_issue(provider_id, std::nullopt);
}

std::optional<std::string> AnalysisModel::offered_login_page(const std::string& provider_id) const {
  if (!provider_login_ids_.contains(provider_id)) return std::nullopt;
  for (const auto& provider : providers_) {
    if (provider.id != provider_id) continue;
    if (!provider.login_url || !openable_login_page(*provider.login_url)) return std::nullopt;
    return provider.login_url;
  }
  return std::nullopt;
}

void AnalysisModel::start_provider_operation(const std::string& provider_id) {
  reserve_provider_epoch();
  auto busy = provider_busy_;
  busy.insert(provider_id);
  assign(provider_busy_, std::move(busy));
}

QCoro::Task<> AnalysisModel::end_provider_operation(std::string provider_id) {
  auto reading = refresh_providers_and_targets();
  if (!co_await reading) co_return;
  finish_provider_operation(provider_id);
}

QCoro::Task<bool> AnalysisModel::refresh_providers_and_targets() {
  const QPointer<AnalysisModel> self(this);
  auto reading = refresh_providers();
  co_await reading;
  if (!self) co_return false;
  auto reading_targets = refresh_targets();
  co_await reading_targets;
  co_return static_cast<bool>(self);
}

void AnalysisModel::finish_provider_operation(const std::string& provider_id) {
  // No new epoch here: the start's epoch voided every read begun before the operation, and a
  // read begun since (the operation's own, or an engine event's overview) shows its outcome too.
  // Voiding that one as well leaves no list applied when it had voided the operation's own, and
  // a sign-out or a removed key would keep showing the account connected.
  erase_entry(provider_busy_, provider_id);
}

void AnalysisModel::set_provider_issue(const std::string& provider_id,
                                       std::optional<const char*> key) {
  set_provider_issue(provider_id, key ? std::optional(inference_issue(*key)) : std::nullopt);
}

void AnalysisModel::set_provider_issue(const std::string& provider_id,
                                       std::optional<PresentationIssue> issue) {
  auto issues = provider_issues_;
  const auto held = held_provider_issues_.find(provider_id);
  if (issue) {
    issues.insert_or_assign(provider_id, std::move(*issue));
  } else if (held != held_provider_issues_.end()) {
    issues.insert_or_assign(provider_id, held->second);
  } else {
    issues.erase(provider_id);
  }
  assign(provider_issues_, std::move(issues));
}

void AnalysisModel::hold_provider_issues(std::map<std::string, PresentationIssue> issues) {
  auto shown = provider_issues_;
  // An issue held before and still shown goes with it; one an operation set since stays.
  for (const auto& [provider_id, issue] : held_provider_issues_) {
    const auto showing = shown.find(provider_id);
    if (showing != shown.end() && showing->second == issue) shown.erase(showing);
  }
  for (const auto& [provider_id, issue] : issues) shown.try_emplace(provider_id, issue);
  held_provider_issues_ = std::move(issues);
  assign(provider_issues_, std::move(shown));
}

template <class Map, class Key>
void AnalysisModel::erase_entry(Map& map, const Key& key) {
  if (map.erase(key) > 0) emit changed();
}

QCoro::Task<> AnalysisModel::refresh_readiness() { return check_readiness(false); }

QCoro::Task<> AnalysisModel::check_readiness(bool keeps_error) {
  // One check at a time; a call while one runs is dropped, not queued.
  if (checking_readiness_) co_return;
  checking_readiness_ = true;
  const QPointer<AnalysisModel> self(this);
  OnDeviceServices asked =
      services ? *services : OnDeviceServices::live(client_ && client_->has_transcriber());
  // The services are asked away from the GUI thread: a disk or a framework may be slow.
  auto evaluating = QtConcurrent::run([services = std::move(asked)] {
    AIReadiness readiness = AIReadiness::evaluate(services);
    auto capabilities = readiness.capabilities(services);
    return std::pair(std::move(readiness), std::move(capabilities));
  });
  auto [readiness, capabilities] = co_await evaluating;
  if (!self) co_return;
  assign(readiness_, std::move(readiness));
  assign(capabilities_, capabilities);
  if (!keeps_error) readiness_error_.reset();
  emit changed();
  if (client_) {
    auto reporting = client_->set_ai_capabilities(capabilities);
    // A refused report is dropped: the readiness stays published.
    co_await reporting;
    if (!self) co_return;
  }
  auto reading = refresh_providers_and_targets();
  if (!co_await reading) co_return;
  // Every configured provider is refreshed at once; each is held back by its own busy mark or
  // pending login. The ids are taken first: a refresh runs until it first waits, and an engine
  // that has already answered lets it go on to read the list anew and replace `providers_`.
  std::vector<std::string> configured;
  for (const auto& provider : providers_) {
    if (provider.id != "apple" && provider.state != "not_configured") {
      configured.push_back(provider.id);
    }
  }
  std::vector<QCoro::Task<>> refreshes;
  for (std::string& provider_id : configured) {
    refreshes.push_back(refresh_provider(std::move(provider_id), false));
  }
  for (auto& refreshing : refreshes) co_await refreshing;
  if (!self) co_return;
  checking_readiness_ = false;
}

}  // namespace pellix::app

#include "moc_analysis_model.cpp"
