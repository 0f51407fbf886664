#pragma once

// The analysis state behind the recording pages and the AI settings: the analysis defaults, the
// summary templates and translation styles, the analysis of the selected recording, the
// inference providers with their logins and selectable models, and the readiness of the device's
// own AI services. Lives on the GUI thread; it owns no engine: the root model connects it once
// the engine client exists.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QUrl>
#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
#include "models/ai_activity_model.h"
#include "models/analysis_actions.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "records/inference_records.h"
#include "records/translation_records.h"

namespace pellix::app {

// The defaults a recording's analysis starts with until the engine's are read.
bridge::AnalysisSettings initial_analysis_defaults();

// A transcript segment's start as "hh:mm:ss" (hours unwrapped).
QString transcript_time_stamp(std::uint64_t start_frame);

// The text by which two provider lists are told apart: id, state and account of each, in order.
std::string provider_state_signature(const std::vector<records::ProviderSnapshot>& providers);

class AnalysisModel : public ObservedModel {
  Q_OBJECT

 public:
  // Hands a login page to the user's browser; whether it was handed over. A browser that turns
  // out later to have opened nothing calls `not_opened`, on the GUI thread.
  using OpenUrl = std::function<bool(const QUrl&, std::function<void()> not_opened)>;

  explicit AnalysisModel(OpenUrl open_login_url = {}, QObject* parent = nullptr);

  // Attaches the engine client (or, with none, detaches it) without reading anything.
  void attach(bridge::EngineClient* client);
  // Forgets the templates and translation styles read so far: a start that failed before the
  // window could use its engine shows nothing that engine answered.
  void forget_reads();
  // Attaches the engine client and reads the first state.
  QCoro::Task<> connect(bridge::EngineClient* client);

  const bridge::AnalysisSettings& defaults() const { return defaults_; }
  void set_defaults(bridge::AnalysisSettings defaults) { assign(defaults_, std::move(defaults)); }
  const std::vector<bridge::SummaryTemplate>& templates() const { return templates_; }
  const std::vector<bridge::TranslationStyle>& translation_styles() const {
    return translation_styles_;
  }
  // The recording whose analysis is held.
  const std::optional<std::string>& recording_id() const { return recording_id_; }
  const std::optional<bridge::AnalysisSnapshot>& snapshot() const { return snapshot_; }
  // The failure of the last refresh; a later success leaves it until it is cleared.
  const std::optional<PresentationIssue>& error() const { return error_; }
  void clear_error() { error_.reset(); emit changed(); }

  // Reloads the defaults, templates, translation styles and the analysis of `recording_id` (none
  // clears it). A different recording clears the held analysis before anything is read, and only
  // the latest of overlapping refreshes stores what it read.
  QCoro::Task<> refresh(std::optional<std::string> recording_id);
  // The selected recording's AI work progressed: its live progress is read again, and the
  // whole analysis once the previews end.
  QCoro::Task<> refresh_progress();

  // The selected recording's outputs: the executions of its planned jobs, the conditions its
  // transcript and summary were made under (by artifact id), and the visible transcript page.
  std::vector<bridge::AnalysisExecutionSnapshot> executions() const;
  bridge::AIProgressSnapshot progress() const;
  const std::map<std::string, bridge::AnalysisConditions>& conditions() const {
    return conditions_;
  }
  AnalysisActionModel& actions() { return *actions_; }
  // The execution shown for a kind: the latest of the current scope.
  std::optional<bridge::AnalysisExecutionSnapshot> execution(bridge::AIKind kind) const;
  // Retries or cancels a job of the selected recording, then reads its analysis again.
  QCoro::Task<> perform(bridge::AnalysisAction action, bridge::AnalysisActionReference reference);
  // Pages of 100 final segments; the offset is the page's first.
  static constexpr std::uint64_t kTranscriptPageSize = 100;
  const std::optional<bridge::TranscriptPage>& page() const { return page_; }
  std::uint64_t offset() const { return offset_; }
  void set_offset(std::uint64_t offset) { assign(offset_, offset); }
  bool show_current_run() const { return show_current_run_; }
  void set_show_current_run(bool show) { assign(show_current_run_, show); }
  // The run whose segments are paged: the running one when asked for, else the stored
  // transcript's, else the running one.
  std::optional<std::string> displayed_run_id() const;
  // Whether the transcript's text may be shown at all.
  bool shows_source_text() const;
  QCoro::Task<> reload_transcript_page();
  // Every final segment of the displayed run, one "[hh:mm:ss / source] text" line each.
  QCoro::Task<std::optional<QString>> transcript_text(DisplayLanguage language);
  // Tells the engine the user saw a result or a preview; never fails.
  void mark_result_displayed(const std::string& job_id);
  void mark_preview_displayed(const bridge::AIJobPreview& preview);

  // Providers and their logins.
  const std::vector<records::ProviderSnapshot>& providers() const { return providers_; }
  const std::vector<records::InferenceTarget>& targets() const { return targets_; }
  const std::set<std::string>& provider_busy() const { return provider_busy_; }
  const std::map<std::string, PresentationIssue>& provider_issues() const {
    return provider_issues_;
  }
  // Issues that stand for as long as this engine runs, by provider id (saved settings the
  // engine opened without): shown whenever no operation of that provider has failed since, and
  // back once a later operation's failure clears. Replaces those held before.
  void hold_provider_issues(std::map<std::string, PresentationIssue> issues);
  // Logins begun here and not finished, by provider id; not empty while one is pending.
  const std::map<std::string, std::string>& provider_login_ids() const {
    return provider_login_ids_;
  }
  const std::map<std::string, std::string>& opened_login_ids() const { return opened_login_ids_; }
  // Each read of the provider list reserves the next value; a list is applied only while its
  // value is still the latest, so a read begun before a provider operation ended is dropped.
  std::uint64_t provider_snapshot_epoch() const { return provider_snapshot_epoch_; }
  std::uint64_t reserve_provider_epoch() { return ++provider_snapshot_epoch_; }

  // Reads the provider list and applies it; whether the providers' states changed.
  QCoro::Task<bool> refresh_providers();
  // Applies a provider list read under `epoch` (ignored when a later epoch was reserved): a
  // pending login's page is opened once, a finished login is forgotten and its failure shown;
  // whether the providers' states changed, in which case the targets are read again.
  QCoro::Task<bool> apply_providers(std::vector<records::ProviderSnapshot> providers,
                                    std::uint64_t epoch);
  QCoro::Task<> refresh_targets();
  // The provider list, then the targets read again; false when the model went away meanwhile.
  QCoro::Task<bool> refresh_providers_and_targets();
  // Asks the engine to refresh one provider, unless another operation keeps it busy or its login
  // is pending. Asked while a refresh of it runs, it joins that one and takes its answer (shown
  // as a failure when `reports_failure`, in the words of `failure_key`, table "Inference").
  QCoro::Task<> refresh_provider(std::string provider_id, bool reports_failure,
                                 const char* failure_key = "provider.failed");
  // The busy providers whose refresh still waits for the engine's answer, which a further
  // refresh joins.
  const std::set<std::string>& provider_refreshing() const { return provider_refreshing_; }
  QCoro::Task<> begin_login(std::string provider_id);
  QCoro::Task<> cancel_login(std::string provider_id);
  QCoro::Task<> cancel_all_logins();

  // Readiness of the device's own AI services.
  const AIReadiness& readiness() const { return readiness_; }
  const std::vector<records::AICapability>& capabilities() const { return capabilities_; }
  const std::optional<PresentationIssue>& readiness_error() const { return readiness_error_; }
  bool checking_readiness() const { return checking_readiness_; }
  // The services the readiness check asks; unless a test puts its own, this machine's as far as
  // the connected engine received them (no transcriber handed to the engine, no transcription).
  std::optional<OnDeviceServices> services;
  // Evaluates the readiness (dropped while a check runs), publishes it, tells the engine the
  // capabilities and brings every configured provider up to date.
  QCoro::Task<> refresh_readiness();

  // The writes behind the AI settings (analysis_model_setup.cpp): the defaults queue, the
  // template and style catalogues, logout, the API keys and the preparation of speech assets.
  bool is_saving() const { return is_saving_; }
  // Changes one field of the defaults, shown at once; one writer sends the engine the whole
  // newest value, so edits made while a write is under way coalesce into one more write.
  template <class Value>
  void update_default(Value bridge::AnalysisSettings::*field, Value value) {
    defaults_.*field = std::move(value);
    emit changed();
    queue_defaults();
  }
  // Returns once no defaults wait to be written (at once when none do); the quit waits here so
  // queued edits reach the engine before it closes.
  QCoro::Task<> defaults_written();
  // A template or style without an id is made new; each change is followed by a refresh, so the
  // lists show the engine's state. False (and the error shown) when the engine refused.
  QCoro::Task<bool> save_template(std::optional<std::string> id, std::string name,
                                  std::string body);
  QCoro::Task<> delete_template(std::string id);
  QCoro::Task<bool> save_translation_style(std::optional<std::string> id, std::string name,
                                           std::string instruction);
  QCoro::Task<bool> delete_translation_style(std::string id);
  QCoro::Task<> logout(std::string provider_id);
  // The key goes to the keyring through the engine and is kept nowhere here.
  QCoro::Task<> save_api_key(std::string key, bridge::ApiKeyProvider provider);
  QCoro::Task<> clear_api_key(bridge::ApiKeyProvider provider);
  // Opens the pending login's page again; needs no engine.
  void open_login_page(const std::string& provider_id);
  // The pending login's page for the user to take to a browser by hand (where none opened): its
  // address while the login waits, when it is one the browser would be handed.
  std::optional<std::string> offered_login_page(const std::string& provider_id) const;
  const std::optional<bridge::RecognitionLanguage>& preparing() const { return preparing_; }
  // Installs the speech assets of one language (one preparation at a time), then checks the
  // readiness again; a failure stays shown past that check, until the next preparation.
  QCoro::Task<> prepare(bridge::RecognitionLanguage language);

 signals:
  // The defaults writer found nothing more to write.
  void defaults_settled();

 private:
  // Opens a login's page, https only: anything else could start a program through the desktop's
  // URL handlers.
  void open_login_url(const std::string& url, const std::string& provider_id,
                      const std::string& login_id);
  // A provider operation takes an epoch and marks its provider busy; it ends by reading the list
  // and the targets, then takes another epoch and clears the mark.
  void start_provider_operation(const std::string& provider_id);
  QCoro::Task<> end_provider_operation(std::string provider_id);
  void finish_provider_operation(const std::string& provider_id);
  void set_provider_issue(const std::string& provider_id, std::optional<const char*> key);
  void set_provider_issue(const std::string& provider_id, std::optional<PresentationIssue> issue);
  void set_provider_issue(const std::string& provider_id, std::nullopt_t none) {
    set_provider_issue(provider_id, std::optional<PresentationIssue>(none));
  }
  // A sign-in that is over has no page left to open: the word that its browser opened nothing
  // goes with it, and any other issue stays.
  void forget_unopened_page(const std::string& provider_id);
  template <class Map, class Key>
  void erase_entry(Map& map, const Key& key);

  OpenUrl open_login_url_;
  bridge::EngineClient* client_ = nullptr;

  bridge::AnalysisSettings defaults_;
  std::vector<bridge::SummaryTemplate> templates_;
  std::vector<bridge::TranslationStyle> translation_styles_;
  std::optional<std::string> recording_id_;
  std::optional<bridge::AnalysisSnapshot> snapshot_;
  std::optional<PresentationIssue> error_;
  std::int64_t refresh_revision_ = 0;
  // Reads the conditions of the snapshot's transcript and summary under the pass `revision`;
  // false when the pass was overtaken or failed.
  QCoro::Task<bool> refresh_conditions(std::string recording_id, std::int64_t revision);
  AnalysisActionModel* actions_;
  std::map<std::string, bridge::AnalysisConditions> conditions_;
  std::optional<bridge::TranscriptPage> page_;
  std::uint64_t offset_ = 0;
  bool show_current_run_ = false;
  // Raised by local edits of the defaults; a refresh begun before one does not put the engine's
  // older copy back.
  std::uint64_t defaults_revision_ = 0;
  bool is_saving_ = false;

  std::vector<records::ProviderSnapshot> providers_;
  std::vector<records::InferenceTarget> targets_;
  std::set<std::string> provider_busy_;
  std::set<std::string> provider_refreshing_;
  // The engine's answer each running refresh awaits, which a refresh asked meanwhile awaits too.
  std::map<std::string, QFuture<bridge::EngineResult<records::ProviderSnapshot>>>
      provider_refreshes_;
  std::map<std::string, PresentationIssue> provider_issues_;
  std::map<std::string, PresentationIssue> held_provider_issues_;
  std::map<std::string, std::string> provider_login_ids_;
  std::map<std::string, std::string> opened_login_ids_;
  std::string provider_state_signature_;
  std::uint64_t provider_snapshot_epoch_ = 0;

  AIReadiness readiness_;
  std::vector<records::AICapability> capabilities_;
  std::optional<PresentationIssue> readiness_error_;
  bool checking_readiness_ = false;

  void queue_defaults();
  static QCoro::Task<> write_pending_defaults(QPointer<AnalysisModel> self);
  QCoro::Task<> change_api_key(bridge::ApiKeyProvider provider, std::optional<std::string> key);
  QCoro::Task<> check_readiness(bool keeps_error);
  // Awaits one catalogue call: its failure becomes the error; a success (and, when asked, a
  // failure too) is followed by a refresh. Whether the engine accepted it.
  template <class T>
  QCoro::Task<bool> finish_catalogue_change(QFuture<bridge::EngineResult<T>> call,
                                            bool refreshes_on_failure);
  std::optional<bridge::AnalysisSettings> pending_defaults_;
  std::optional<QCoro::Task<>> defaults_writer_;
  std::optional<bridge::RecognitionLanguage> preparing_;
};

}  // namespace pellix::app
