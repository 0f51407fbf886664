#include "models/manual_editor_session.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "capture/capture_error.h"
#include "models/inference_choices.h"
#include "models/next_emission.h"
#include "platform/documents/native_documents.h"

namespace pellix::app {
namespace {

// A session's identity; the model and the submit command tell by it whether something still
// belongs to the draft they started with.
std::uint64_t next_manual_session_id() {
  static std::atomic<std::uint64_t> next = 0;
  return ++next;
}

constexpr auto kManualAutosaveDelay = std::chrono::milliseconds(500);

struct ManualCodeMessage {
  std::string_view code;
  const char* table;
  const char* key;
};

// First match wins: a text with two codes takes the earlier row.
constexpr ManualCodeMessage kManualCodeMessages[] = {
    {"manual_request_interrupted", "Manual", "manual.requestInterrupted"},
    {"manual_import_interrupted", "Manual", "manual.incompleteImport"},
    {"empty_manual_input", "Manual", "manual.needsInput"},
    {"manual_import_incomplete", "Manual", "manual.incompleteImport"},
    {"source_input_unavailable", "Manual", "manual.sourceUnavailable"},
    {"manual_draft_conflict", "Manual", "manual.saveConflict"},
    {"manual_file_too_large", "Manual", "manual.fileLimit"},
    {"manual_bundle_page_limit", "Manual", "manual.pageLimit"},
    {"manual_input_too_large", "Manual", "manual.inputLimit"},
    // The engine's refusal of a text past its limit: the draft's body pasted or typed too long.
    {"invalid_manual_text", "Manual", "manual.textLimit"},
    {"translation_context_too_large", "Analysis", "translationControls.tooLong"},
    {"manual_no_readable_content", "Manual", "manual.noReadableContent"},
    // The engine's text of cancelled AI work: what an import the user cancelled keeps.
    {"AI cancelled", "Manual", "manual.stateCancelled"},
};

// The engine's prefix of a failed AI call's text; the document reader's failures carry it.
constexpr std::string_view kAiFailedPrefix = "AI failed: ";
// The engine's refusal of a reader's answer longer than it takes back: for a file, a text of
// tens of thousands of short lines (one block each) well under the text limit.
constexpr std::string_view kOversizedAnswerText = "Native response too large";

// The window's own message for an engine text that names one of the manual codes.
std::optional<TextRef> manual_code_message(std::string_view text) {
  for (const auto& row : kManualCodeMessages) {
    if (text.find(row.code) != std::string_view::npos) return text_ref(row.table, row.key);
  }
  return std::nullopt;
}

// The headline of a failure of the document reader (a locked or damaged PDF).
std::optional<TextRef> document_failure_message(std::string_view text) {
  auto key = platform::documents::native_document_failure_key(text);
  if (!key) return std::nullopt;
  return text_ref("Manual", QString::fromUtf8(key->data(), static_cast<qsizetype>(key->size())));
}

}  // namespace

PresentationIssue manual_issue(const bridge::EngineFailure& failure) {
  if (auto message = manual_code_message(failure.message())) return {*message, std::nullopt};
  // The reader's English text stays as the details.
  if (auto message = document_failure_message(failure.message())) {
    return {*message, QString::fromStdString(failure.message())};
  }
  return PresentationIssue::from(failure, failed_headline());
}

QString manual_attachment_error_text(std::string_view stored, DisplayLanguage language) {
  auto message = manual_code_message(stored);
  if (!message) message = document_failure_message(stored);
  if (!message && stored.find(kOversizedAnswerText) != std::string_view::npos) {
    message = text_ref("Manual", "manual.fileLimit");
  }
  if (!message) message = known_engine_text(stored);
  if (message) return resolve_text(*message, language);
  // Whatever else the reader reports is the file's (a file the system cannot read).
  while (stored.starts_with(kAiFailedPrefix)) stored.remove_prefix(kAiFailedPrefix.size());
  return QString::fromUtf8(stored.data(), static_cast<qsizetype>(stored.size()));
}

QString manual_job_error_text(const std::string& stored, DisplayLanguage language) {
  if (auto message = manual_code_message(stored)) return resolve_text(*message, language);
  return provider_issue_message(stored, language);
}

ManualEditorSession::ManualEditorSession(const bridge::ManualSnapshot* snapshot)
    : id_(next_manual_session_id()) {
  autosave_.setSingleShot(true);
  autosave_.setInterval(kManualAutosaveDelay);
  connect(&autosave_, &QTimer::timeout, this, [this] { save(false); });
  if (snapshot) take_stored(*snapshot);
}

void ManualEditorSession::take_stored(const bridge::ManualSnapshot& snapshot) {
  title_ = snapshot.input.title;
  body_reader_ = {};
  body_ = snapshot.input.text.plain_text();
  attachment_ids_ = snapshot.input.attachments;
  context_ = snapshot.draft_context;
  destination_ = {snapshot.input.id, snapshot.input.revision};
}

template <class T>
void ManualEditorSession::edit(T& field, T value) {
  if (invalidated_ || field == value) return;
  field = std::move(value);
  ++edit_generation_;
  schedule_autosave();
  emit changed();
}

void ManualEditorSession::set_title(std::string title) { edit(title_, std::move(title)); }
void ManualEditorSession::set_body(std::string body) {
  take_editor_body();
  edit(body_, std::move(body));
}

void ManualEditorSession::edit_body_in_editor(BodyReader reader) {
  if (invalidated_) return;
  body_reader_ = std::move(reader);
  ++edit_generation_;
  schedule_autosave();
  emit changed();
}

void ManualEditorSession::take_editor_body() const {
  if (!body_reader_.text) return;
  // An editor gone without giving its text back leaves the body it last gave.
  if (auto text = body_reader_.text()) body_ = std::move(*text);
  body_reader_ = {};
}

const std::string& ManualEditorSession::body() const {
  take_editor_body();
  return body_;
}

bool ManualEditorSession::body_has_visible_text() const {
  if (body_reader_.has_visible_text) return body_reader_.has_visible_text();
  return std::any_of(body_.begin(), body_.end(), [](unsigned char c) {
    return c != ' ' && c != '\n' && c != '\t' && c != '\r';
  });
}
void ManualEditorSession::set_attachment_ids(std::vector<std::string> ids) {
  edit(attachment_ids_, std::move(ids));
}
void ManualEditorSession::set_translation_context(bridge::TranslationContext context) {
  edit(context_, std::move(context));
}

void ManualEditorSession::schedule_autosave() {
  autosave_.stop();
  if (saves_blocked()) return;
  autosave_.start();
}

void ManualEditorSession::suspend_saves() {
  suspended_ = true;
  autosave_.stop();
}

void ManualEditorSession::resume_saves() {
  suspended_ = false;
  if (has_unsaved_edits() && !error_) schedule_autosave();
}

void ManualEditorSession::begin_import_reload() {
  autosave_.stop();
  assign(needs_import_reload_, true);
}

void ManualEditorSession::apply_imported_snapshot(const bridge::ManualSnapshot& snapshot) {
  if (invalidated_ || has_unsaved_edits() || saving_ || !destination_.saved() ||
      destination_.id != snapshot.input.id || snapshot.input.revision < destination_.revision) {
    return;
  }
  take_stored(snapshot);
  needs_import_reload_ = false;
  emit changed();
}

void ManualEditorSession::invalidate() {
  invalidated_ = true;
  autosave_.stop();
  did_save_ = nullptr;
  title_.clear();
  body_.clear();
  attachment_ids_.clear();
  body_reader_ = {};
  context_ = {};
  error_.reset();
  emit changed();
}

QCoro::Task<bool> ManualEditorSession::save(bool force) {
  const QPointer<ManualEditorSession> self(this);
  // One save task at a time: a caller that comes while one runs waits for its answer, and a
  // failed one fails every waiter without another try.
  while (saving_) {
    co_await next_emission(this, &ManualEditorSession::save_finished);
    if (!self || !last_save_succeeded_) co_return false;
  }
  if (saves_blocked()) co_return false;
  if (!has_unsaved_edits() && !(force && !destination_.saved())) co_return true;
  if (!client_) co_return false;
  autosave_.stop();
  saving_ = true;
  emit changed();
  auto running = run_save();
  const bool saved = co_await running;
  if (!self) co_return false;
  saving_ = false;
  last_save_succeeded_ = saved;
  emit changed();
  emit save_finished(saved);
  co_return saved;
}

QCoro::Task<bool> ManualEditorSession::run_save() {
  const QPointer<ManualEditorSession> self(this);
  bridge::EngineClient* client = client_;
  auto failed = [&](const bridge::EngineFailure& failure) {
    if (self && !invalidated_) error_ = manual_issue(failure);
    return false;
  };
  if (!destination_.saved()) {
    auto creating = client->create_manual_input();
    auto created = co_await creating;
    // An input created for a session replaced meanwhile stays in the library as created.
    if (!self || invalidated_) co_return false;
    if (!created) co_return failed(created.error());
    destination_ = {created->id, created->revision};
  }
  for (;;) {
    if (!has_unsaved_edits()) {
      error_.reset();
      if (did_save_) did_save_();
      co_return true;
    }
    if (invalidated_ || suspended_ || !destination_.saved()) co_return false;
    const std::uint64_t generation = edit_generation_;
    bridge::ManualInputUpdate update;
    update.revision = destination_.revision;
    update.title = title_;
    update.attachments = attachment_ids_;
    update.draft_context = context_;
    // The blocks are made away from the GUI thread: each line's language is guessed, which for
    // megabytes of text took the window most of a second at every pause in the typing. What
    // is sent is the draft as it stood at `generation`, whatever is typed meanwhile.
    auto building = QtConcurrent::run(
        [text = body()] { return platform::documents::native_text_document(text).blocks; });
    update.blocks = co_await building;
    if (!self || invalidated_ || suspended_) co_return false;
    auto updating = client->update_manual_input(destination_.id, std::move(update));
    auto updated = co_await updating;
    if (!self || invalidated_) co_return false;
    // A refused update leaves the revision as it was: one the library moved past (a conflict)
    // holds a title, text or files this draft never saw, and taking the newer revision would
    // let the next save write the draft over them. The edits stay, unsaved, in the editor.
    if (!updated) co_return failed(updated.error());
    destination_.revision = updated->revision;
    saved_generation_ = generation;
  }
}

}  // namespace pellix::app

#include "moc_manual_editor_session.cpp"
