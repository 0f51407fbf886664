#pragma once

// The state behind the manual input page: the library's manual inputs, the one draft being
// written (its editor session and the engine's latest snapshot of it), the submitted input shown
// in the results pane, the composer's choices, the long operation in progress and the issue to
// show. A new draft reaches the library only with its first save, and an empty unsaved draft is
// reused rather than replaced.

#include <QCoro/QCoroTask>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/engine_client.h"
#include "bridge/screen_settings.h"
#include "models/analysis_actions.h"
#include "models/app_command.h"
#include "models/manual_editor_session.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "records/inference_records.h"

namespace pellix::app {

enum class ManualActivity : unsigned char { idle, importing, submitting, deleting };
enum class ManualTab : unsigned char { translation, summary };
enum class ManualOperation : unsigned char { translation, summary, both };

struct ManualInput {
  std::string id;
  std::string title;
  // The list's order: the latest change first.
  std::uint64_t updated_at_ms = 0;
  bool operator==(const ManualInput&) const = default;
};

struct ManualComposerSettings {
  ManualOperation operation = ManualOperation::translation;
  bridge::RecognitionLanguage language = bridge::RecognitionLanguage::japanese;
  bridge::InferenceSelection translation_inference = bridge::apple_translation_default();
  bridge::InferenceSelection summary_inference = bridge::apple_summary_default();
  std::string template_id = "general";
  bridge::TranslationOptions translation_options;
  bool operator==(const ManualComposerSettings&) const = default;
};

// The submitted input shown in the results pane.
struct ManualHistory {
  std::optional<std::string> id;
  std::optional<bridge::ManualSnapshot> snapshot;
  std::optional<PresentationIssue> error;
  bool loading = false;
  ManualTab tab = ManualTab::translation;
  std::string source_revision;
  // The conditions each shown result was made under, by result id; a result the engine has no
  // conditions for has no entry and is asked about again at the next read.
  std::map<std::string, bridge::AnalysisConditions> conditions;
  std::uint64_t read_generation = 0;
};

// The kind an imported file is read as, by its name's last extension in any letter case; none
// for a file the editor does not take.
std::optional<bridge::ManualFileKind> manual_file_kind(const std::filesystem::path& path);

class ManualInputModel : public ObservedModel {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaximumAttachments = 32;

  explicit ManualInputModel(QObject* parent = nullptr);

  void attach(bridge::EngineClient* client);

  const std::vector<ManualInput>& items() const { return items_; }
  ManualEditorSession& session() const { return *session_; }
  const std::optional<bridge::ManualSnapshot>& draft_snapshot() const { return draft_snapshot_; }
  const ManualHistory& history() const { return history_; }
  // Raised whenever the draft's snapshot or the shown input's is replaced: what the page draws
  // from their pages (megabytes of text for a long PDF) is looked at again only when it moved,
  // never at each keystroke.
  std::uint64_t snapshots_generation() const { return snapshots_generation_; }
  const ManualComposerSettings& settings() const { return settings_; }
  // The user's choices; a provider chosen here is kept whatever connects or goes later.
  void set_settings(ManualComposerSettings settings);
  // What the composer's choices run on, as the analysis model last read it. A provider the user
  // did not choose that cannot run (the device's own model here) gives way to the first
  // connected provider with a model for the work, since Run is where the user asks for it.
  void set_inference_state(std::vector<records::ProviderSnapshot> providers,
                           std::vector<records::InferenceTarget> targets);
  // Why the chosen operation cannot run as chosen, names in `language`; none when it can, and
  // none before the first targets are known. The page shows it beside Run.
  std::optional<TextRef> run_blocker(DisplayLanguage language) const;
  bool closing() const { return closing_; }
  ManualActivity activity() const { return activity_; }
  const std::optional<PresentationIssue>& presentation_error() const { return presentation_error_; }
  // The issue the page shows: the model's own, else the draft's last save failure.
  std::optional<PresentationIssue> displayed_issue() const;
  bool can_edit() const;
  // Something to send, and every chosen output can run as chosen.
  bool can_submit() const;
  // The input the page is about: the one in the results pane, else the draft's stored input.
  std::optional<std::string> current_input_id() const;
  bool has_unsaved_changes() const { return session_->has_unsaved_edits(); }
  // The draft's attachment records in the draft's order; ids not yet read are left out.
  std::vector<bridge::ManualAttachment> draft_attachments() const;
  // Why an attachment's text cannot be shown (yet), as a "Manual" key; none when it is complete.
  std::optional<const char*> source_text_status(const bridge::ManualAttachment& attachment) const;

  const std::string& source_revision() const { return history_.source_revision; }
  std::optional<ManualTab> results_tab() const { return history_.tab; }
  void set_results_tab(ManualTab tab);
  // The editor session saves its draft; the open input's history is being read.
  bool editor_saving() const { return editor_saving_; }
  bool history_loading() const { return history_.loading; }
  void set_editor_saving(bool saving) { assign(editor_saving_, saving); }
  void set_history_loading(bool loading);
  // Counters whose only meaning is that they changed: the views react to each change.
  std::uint64_t focus_input_request() const { return focus_input_request_; }
  std::uint64_t reveal_source_request() const { return reveal_source_request_; }
  std::uint64_t reveal_results_request() const { return reveal_results_request_; }

  void set_items(std::vector<ManualInput> items) { assign(items_, std::move(items)); }
  void set_closing(bool closing) { assign(closing_, closing); }
  void set_activity(ManualActivity activity) { assign(activity_, activity); }
  void request_focus_input() { assign(focus_input_request_, focus_input_request_ + 1); }
  void request_reveal_source() { assign(reveal_source_request_, reveal_source_request_ + 1); }
  void show_source(std::string revision);
  void reveal_results(ManualTab tab);

  // Edits of the draft, taken only while editing is allowed.
  void set_title(std::string title);
  void set_body(std::string body);
  // The body is the editor's text from now on (see ManualEditorSession::edit_body_in_editor);
  // whether the edit was taken.
  bool edit_body_in_editor(ManualEditorSession::BodyReader reader);
  void set_translation_context(bridge::TranslationContext context);
  void move_attachment(const std::string& id, int offset);
  void remove_attachment(const std::string& id);

  // Reloads the whole list, then the draft and the shown input. Only start-up and a reload of
  // the whole library call it; a change of one input reads that input alone.
  QCoro::Task<> refresh();
  // Reads one input again and puts it in its place in the list, or drops it once it is gone;
  // whether the engine knows it as a manual input (an id of another kind is left alone).
  QCoro::Task<bool> refresh_input(std::string id);
  // Shows an empty new draft; the library gets its input only with the first save.
  QCoro::Task<> start_new_input();
  // Saves the editor's draft; whether it was saved (nothing to save counts as saved).
  QCoro::Task<bool> save_draft();
  // Shows a listed input: its results when it was submitted, else the input in the editor.
  QCoro::Task<bool> select(std::string id);
  QCoro::Task<> import_files(std::vector<std::filesystem::path> files);
  QCoro::Task<> cancel_imports();
  QCoro::Task<> submit();
  // Deletes a listed input with its attachments and their files.
  QCoro::Task<> delete_input(std::string id);
  QCoro::Task<> resolve_retention(bridge::ManualAttachment attachment, bool save, bool remember);
  // The options brought back in line with the target language, the translator and the styles
  // known now (a style that no longer fits, a region of an English that is not the target).
  void normalize_translation_options(const std::vector<bridge::TranslationStyle>& styles);
  // The submit command for the draft being edited now: enabled while that draft is still the
  // one in the editor and can be submitted; performing it brings the translation options in line
  // with the styles known then and submits. A scope made for a draft since replaced stays
  // disabled.
  AppCommandScope submit_command_scope(
      std::function<std::vector<bridge::TranslationStyle>()> styles,
      std::function<bool()> is_active);
  // Retry and cancel of the shown input's jobs; an action for an input no longer shown is
  // dropped, and the input is read again once the engine answered.
  AnalysisActionModel& actions() { return *actions_; }
  QCoro::Task<> perform(bridge::AnalysisAction action, bridge::AnalysisActionReference reference);
  // A quit asks first: false when one is already being prepared, else the model closes and
  // answers whether the editor's draft is safe (a refused save opens the model again).
  QCoro::Task<bool> prepare_for_termination();
  // The quit was refused: the model opens again and reads its inputs again.
  void cancel_termination();

 private:
  // The request that runs a listed job's work again on the provider or model chosen since it was
  // planned; none when the choice is still the job's own (the engine's retry does then).
  struct Rerun {
    bridge::AnalysisRequest request;
    bool cancels = false;  // the job has not settled: it is called off first
  };
  std::optional<Rerun> rerun_request(const bridge::AnalysisActionReference& reference) const;
  void replace_session(ManualEditorSession* session,
                       std::optional<bridge::ManualSnapshot> draft_snapshot);
  void watch_session();
  void configure_session();
  void show_history(std::optional<bridge::ManualSnapshot> snapshot, std::string source_revision);
  std::uint64_t begin_selection();
  bool is_current_selection(std::uint64_t generation, const ManualEditorSession* session) const;
  bool accepts_draft_read(std::uint64_t generation, const ManualEditorSession* session,
                          const std::string& id) const;
  bool accepts_history_read(std::uint64_t generation, const std::string& id) const;
  void end_selection(std::uint64_t generation);
  void set_presentation_error(std::optional<PresentationIssue> issue) {
    assign(presentation_error_, std::move(issue));
  }
  // Reads the draft and the shown input again; the list changes by those two rows alone.
  void schedule_refresh();
  QCoro::Task<> refresh_current();
  // Reads one input and keeps its row in step with what was read; none once the model went away.
  QCoro::Task<std::optional<bridge::EngineResult<bridge::ManualSnapshot>>> read_listed(
      std::string id);
  QCoro::Task<> read_draft(std::uint64_t generation, ManualEditorSession* session, std::string id);
  QCoro::Task<> read_history(std::uint64_t generation, std::string id);
  // Asks for the conditions of the shown results that have none yet, one at a time, in the
  // snapshot's order; a failure ends the walk until the next read.
  QCoro::Task<> read_conditions(std::uint64_t generation, std::string id);
  void fail_history_read(const bridge::EngineFailure& failure);
  void place_item(const bridge::ManualInput& input);
  void drop_item(const std::string& id);
  QCoro::Task<> run_import(ManualEditorSession* session, std::vector<std::filesystem::path> files);
  void finish_activity();

  bridge::EngineClient* client_ = nullptr;
  AnalysisActionModel* actions_;
  std::vector<ManualInput> items_;
  ManualEditorSession* session_;
  std::optional<bridge::ManualSnapshot> draft_snapshot_;
  ManualHistory history_;
  ManualComposerSettings settings_;
  // Whether the user chose the translation's and the summary's provider.
  bool translation_chosen_ = false;
  bool summary_chosen_ = false;
  std::vector<records::ProviderSnapshot> providers_;
  std::vector<records::InferenceTarget> targets_;
  bool closing_ = false;
  ManualActivity activity_ = ManualActivity::idle;
  std::optional<PresentationIssue> presentation_error_;
  bool editor_saving_ = false;
  std::uint64_t focus_input_request_ = 0;
  std::uint64_t reveal_source_request_ = 0;
  std::uint64_t reveal_results_request_ = 0;
  std::uint64_t selection_generation_ = 0;
  std::uint64_t draft_read_generation_ = 0;
  std::uint64_t list_generation_ = 0;
  std::uint64_t snapshots_generation_ = 0;
  bool refresh_scheduled_ = false;
  bool import_cancelled_ = false;
  std::optional<std::string> import_owner_id_;
  // Set while the running operation's task has not ended; a quit waits for it.
  bool operation_running_ = false;
};

}  // namespace pellix::app
