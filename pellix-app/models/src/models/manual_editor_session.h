#pragma once

// The one manual draft being written: its title, body, attachment order and translation context,
// kept stored in the library without a save button. The first save creates the input, every
// later one writes the whole draft with the revision last seen, and a save starts by itself half
// a second after the last edit. A replaced session is invalidated and never writes again.

#include <QCoro/QCoroTask>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/engine_client.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"

namespace pellix::app {

struct ManualDestination {
  std::string id;  // empty while the draft has no input in the library
  std::uint64_t revision = 0;
  bool saved() const { return !id.empty(); }
  bool operator==(const ManualDestination&) const = default;
};

class ManualEditorSession : public ObservedModel {
  Q_OBJECT

 public:
  // An empty unsaved draft, or the stored input of `snapshot`.
  explicit ManualEditorSession(const bridge::ManualSnapshot* snapshot = nullptr);

  std::uint64_t id() const { return id_; }
  const std::string& title() const { return title_; }
  // The body, read first from the editor that holds it when it was edited there since.
  const std::string& body() const;
  bool body_has_visible_text() const;
  // Whether the body is the text of an editor, read when it is needed.
  bool body_in_editor() const { return static_cast<bool>(body_reader_.text); }
  const std::vector<std::string>& attachment_ids() const { return attachment_ids_; }
  const bridge::TranslationContext& translation_context() const { return context_; }
  const ManualDestination& destination() const { return destination_; }
  bool is_saving() const { return saving_; }
  bool needs_import_reload() const { return needs_import_reload_; }
  bool is_invalidated() const { return invalidated_; }
  const std::optional<PresentationIssue>& error() const { return error_; }
  bool has_unsaved_edits() const { return edit_generation_ != saved_generation_; }
  bool autosave_pending() const { return autosave_.isActive(); }

  void set_client(bridge::EngineClient* client) { client_ = client; }
  void set_did_save(std::function<void()> did_save) { did_save_ = std::move(did_save); }
  void suspend_saves();

  void set_title(std::string title);
  void set_body(std::string body);
  // The text an editor holds, read only when a save, the submit or a caller wants it: a
  // keystroke in a body of megabytes then copies none of it. `text` answers none once the editor
  // is gone; the editor takes its text back with take_editor_body() before it goes.
  struct BodyReader {
    std::function<std::optional<std::string>()> text;
    std::function<bool()> has_visible_text;
  };
  void edit_body_in_editor(BodyReader reader);
  void take_editor_body() const;
  void set_attachment_ids(std::vector<std::string> ids);
  void set_translation_context(bridge::TranslationContext context);

  void schedule_autosave();
  void cancel_autosave() { autosave_.stop(); }
  // Writes the draft now; true when nothing is left unsaved. `force` creates an unsaved draft's
  // input even without edits.
  QCoro::Task<bool> save(bool force);
  void resume_saves();
  void begin_import_reload();
  // Takes over the stored state when no edit, no save and no newer revision stands against it.
  void apply_imported_snapshot(const bridge::ManualSnapshot& snapshot);
  void invalidate();

 signals:
  void save_finished(bool saved);

 private:
  template <class T>
  void edit(T& field, T value);
  bool saves_blocked() const { return invalidated_ || suspended_ || needs_import_reload_; }
  QCoro::Task<bool> run_save();
  void take_stored(const bridge::ManualSnapshot& snapshot);

  std::uint64_t id_;
  std::string title_;
  // Read from the editor's reader at the first look after an edit there; the reader is dropped
  // once read, so that an editor showing another draft's text is never read into this one.
  mutable std::string body_;
  mutable BodyReader body_reader_;
  std::vector<std::string> attachment_ids_;
  bridge::TranslationContext context_;
  ManualDestination destination_;
  bool saving_ = false;
  // What the last save answered, for the callers that waited for it to finish.
  bool last_save_succeeded_ = true;
  bool needs_import_reload_ = false;
  bool invalidated_ = false;
  bool suspended_ = false;
  std::optional<PresentationIssue> error_;
  std::uint64_t edit_generation_ = 0;
  std::uint64_t saved_generation_ = 0;
  bridge::EngineClient* client_ = nullptr;
  QTimer autosave_;
  std::function<void()> did_save_;
};

// The manual page's headline for a failure of its engine calls: its own message for the
// engine's manual codes, the generic mapping otherwise.
PresentationIssue manual_issue(const bridge::EngineFailure& failure);

// What an attachment's row says of the failure stored with it, and the import's issue of a file
// the engine did not take: a file's problem (a locked or damaged file is no failure of AI work,
// though the reader reports it as one) or an engine text the window has words for (a full disk)
// in the window's language, any other text as it stands.
QString manual_attachment_error_text(std::string_view stored, DisplayLanguage language);

// What a job's row and results tab say of the failure stored with it: a failure of the manual
// input itself (one a quit interrupted, an input too large) in the window's language, else the
// provider's.
QString manual_job_error_text(const std::string& stored, DisplayLanguage language);

}  // namespace pellix::app
