/*
 * Keeps the list of stored manual inputs, the one draft in the editor and the submitted input
 * shown in the results pane, and carries out what the user does with them against the engine.
 * Every engine call is awaited, so each read takes a generation number first and its answer is
 * dropped once that number has moved on; a guarded pointer tells whether the model itself outlived
 * the wait. Imports, submits and deletions exclude one another through the activity, and each ends
 * in the same closing step, which also wakes a quit that waits for them. A change in the library
 * does not patch the draft or the pane directly: it schedules one shared read that brings both in
 * step.
 */
#include "models/manual_input_model.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <set>

#include "app/localization.h"
#include "capture/capture_error.h"
#include "models/analysis_composer_model.h"
#include "models/inference_choices.h"
#include "models/machine_defaults.h"
#include "models/next_emission.h"
#include "models/taken_result.h"
#include "models/translation_style_rules.h"

namespace pellix::app {
namespace {

ManualInput manual_row_from(const bridge::ManualInput& stored) {
  return {stored.id, stored.title, stored.updated_at_ms};
}

// The engine's order of the list: the latest change first, equal times by id.
bool manual_listed_before(const ManualInput& a, const ManualInput& b) {
  // The id breaks ties, so rows with different ids have one fixed order, which the binary search
  // in place_item relies on. Rows (200, "b"), (300, "c") and (200, "a") list as c, a, b.
  if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
  return a.id < b.id;
}

// Readers treat this one kind as the answer that the input no longer exists: its row, draft or
// pane goes without an error. Any other failure leaves what is shown in place and is reported.
bool manual_is_gone(const bridge::EngineFailure& failure) {
  return failure.kind() == bridge::EngineFailureKind::not_found;
}

QString manual_failure_line(const std::filesystem::path& file, const QString& text) {
  return QString::fromStdString(file.filename().string()) + QStringLiteral(": ") + text;
}

}  // namespace

// Judges by the last extension alone, without looking at the content or whether the file exists.
// "Scan.PDF" gives ".PDF", then "PDF", then "pdf". "notes.txt.gz" is judged as "gz" and gets none,
// and so does a file named just ".pdf", which has no extension for std::filesystem.
std::optional<bridge::ManualFileKind> manual_file_kind(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return std::nullopt;
  // The extension comes with its dot. A name that ends in a dot leaves an empty string here, which
  // matches no kind below.
  extension.erase(0, 1);
  // The byte goes in as unsigned char because std::tolower is undefined for negative values, which
  // a plain char of a non-ASCII name can hold.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "txt") return bridge::ManualFileKind::text;
  if (extension == "md" || extension == "markdown") return bridge::ManualFileKind::markdown;
  if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "heic") {
    return bridge::ManualFileKind::image;
  }
  if (extension == "pdf") return bridge::ManualFileKind::pdf;
  return std::nullopt;
}

ManualInputModel::ManualInputModel(QObject* parent)
    : ObservedModel(parent),
      actions_(new AnalysisActionModel(this)),
      session_(new ManualEditorSession()) {
  session_->setParent(this);
  // The row actions have no watcher of their own here: their changes are passed on as changes of
  // this model.
  connect(actions_, &ObservedModel::changed, this, &ObservedModel::changed);
  watch_session();
  configure_session();
}

// Has to be called once for each new session. The model is the receiver of the connection, which
// is what lets replace_session cut it with a single disconnect.
void ManualInputModel::watch_session() {
  connect(session_, &ManualEditorSession::changed, this, [this] {
    set_editor_saving(session_->is_saving());
    emit changed();
  });
}

// May be called with null, which leaves the actions without a sender and the session without a
// client. A draft typed before the client came is kept and gets its autosave in configure_session.
void ManualInputModel::attach(bridge::EngineClient* client) {
  client_ = client;
  actions_->send =
      client ? AnalysisActionModel::engine_sender(client) : AnalysisActionModel::Send();
  configure_session();
}

void ManualInputModel::configure_session() {
  const QPointer<ManualInputModel> self(this);
  const std::uint64_t id = session_->id();
  // The callback holds the session's id, not just the model: a save that ends after the draft was
  // replaced then schedules nothing for a draft that is no longer shown.
  session_->set_did_save([self, id] {
    if (self && self->session_->id() == id) self->schedule_refresh();
  });
  session_->set_client(client_);
  // A save without a client gives up and does not start the timer again, so edits made before one
  // was attached need a new start here. The session itself refuses it while its saves are blocked.
  if (client_ && session_->has_unsaved_edits()) session_->schedule_autosave();
}

// Takes ownership of `session` and retires the current one. Everything that belonged to the old
// draft goes with it: reads in flight are outdated, its snapshot is replaced and the message on
// the page is cleared. A caller that wants to show an error must therefore set it afterwards.
void ManualInputModel::replace_session(ManualEditorSession* session,
                                       std::optional<bridge::ManualSnapshot> draft_snapshot) {
  ++draft_read_generation_;
  ManualEditorSession* old = session_;
  // Disconnected first, because invalidate() empties the old draft and emits changed, which would
  // otherwise reach the page while session_ still points at it.
  old->disconnect(this);
  old->invalidate();
  // A save in flight still ends (and answers its waiters) before the old draft goes.
  if (old->is_saving()) {
    // The receiver is the old session itself, so this works without the model. Deletion waits for
    // the event loop, which lets the session finish emitting the signal before it goes.
    connect(old, &ManualEditorSession::save_finished, old, &QObject::deleteLater);
  } else {
    old->deleteLater();
  }
  session->setParent(this);
  session_ = session;
  draft_snapshot_ = std::move(draft_snapshot);
  ++snapshots_generation_;
  presentation_error_.reset();
  watch_session();
  configure_session();
  // The old session can no longer report the end of its save, so without this the flag would stay
  // on after a draft was replaced in the middle of one.
  set_editor_saving(session_->is_saving());
  emit changed();
}

// The model's own message hides the session's save error until it is cleared; the save error is
// not lost by that.
std::optional<PresentationIssue> ManualInputModel::displayed_issue() const {
  if (presentation_error_) return presentation_error_;
  return session_->error();
}

// The gate of every change to the draft. It also holds while a reload after an import is due: the
// session takes no stored state over unsaved edits, so a keystroke let through then would keep the
// reload from being applied.
bool ManualInputModel::can_edit() const {
  return !closing_ && activity_ == ManualActivity::idle && !history_.loading &&
         !session_->needs_import_reload();
}

// A body without visible text is enough only when at least one attachment is there.
bool ManualInputModel::can_submit() const {
  // A choice that cannot run is refused here, not left to fail as a job: Run and its shortcut
  // both ask this, and the page says beside Run why.
  return can_edit() && (session_->body_has_visible_text() || !session_->attachment_ids().empty()) &&
         !run_blocker(launch_language());
}

void ManualInputModel::set_settings(ManualComposerSettings settings) {
  // Once set, the two flags stay set. Any new provider or model that comes through here counts as
  // chosen, and set_inference_state then no longer touches it; other settings can change without
  // turning a flag on.
  translation_chosen_ =
      translation_chosen_ || settings.translation_inference != settings_.translation_inference;
  summary_chosen_ = summary_chosen_ || settings.summary_inference != settings_.summary_inference;
  assign(settings_, std::move(settings));
}

void ManualInputModel::set_inference_state(std::vector<records::ProviderSnapshot> providers,
                                           std::vector<records::InferenceTarget> targets) {
  // Equal lists return early, so that a repeated report from the engine causes no redraw.
  if (providers == providers_ && targets == targets_) return;
  providers_ = std::move(providers);
  targets_ = std::move(targets);
  ManualComposerSettings settings = settings_;
  // Just the selections nobody chose follow what is on offer. A chosen one stays even when it can
  // no longer run, and run_blocker then gives the reason.
  if (!translation_chosen_) {
    settings.translation_inference = offered_selection(settings.translation_inference, providers_,
                                                       targets_, records::AIKind::translation);
  }
  if (!summary_chosen_) {
    settings.summary_inference = offered_selection(settings.summary_inference, providers_, targets_,
                                                   records::AIKind::summary);
  }
  // Written to the field and not through set_settings, which would take the filled-in selection
  // for a choice and stop it from following later offers.
  settings_ = std::move(settings);
  // What Run allows changes with the targets even where the choices stay.
  emit changed();
}

// The first reason why the chosen operation cannot run, with translation asked before summary, or
// none. When both outputs are blocked, only the translation's reason is returned.
std::optional<TextRef> ManualInputModel::run_blocker(DisplayLanguage language) const {
  // Without any target there is nothing to measure a choice against, so nothing is refused.
  if (targets_.empty()) return std::nullopt;
  struct Output {
    AIKind kind;
    const bridge::InferenceSelection* inference;
  };
  std::vector<Output> outputs;
  // The two tests are negative so that an operation that is neither summary nor translation alone
  // yields both outputs. For summary this one fails and the next passes, which leaves one output.
  if (settings_.operation != ManualOperation::summary) {
    outputs.push_back({AIKind::translation, &settings_.translation_inference});
  }
  if (settings_.operation != ManualOperation::translation) {
    outputs.push_back({AIKind::summary, &settings_.summary_inference});
  }
  for (const Output& output : outputs) {
    // The input's text is read on the device whatever the provider: only the choice can refuse.
    AnalysisDraft draft;
    draft.kind = output.kind;
    draft.source = ArtifactContract::image;
    draft.language = settings_.language;
    draft.inference = *output.inference;
    if (auto blocker =
            composer_run_blocker(draft, providers_, targets_, AIReadiness{}, false, language)) {
      return blocker;
    }
  }
  return std::nullopt;
}

// The scope is tied to the session shown when it is made. After a submit or a selection replaces
// that session the command is disabled and does nothing, so the page has to ask for a new scope
// for the new draft.
AppCommandScope ManualInputModel::submit_command_scope(
    std::function<std::vector<bridge::TranslationStyle>()> styles,
    std::function<bool()> is_active) {
  const QPointer<ManualInputModel> self(this);
  const std::uint64_t session = session_->id();
  AppCommandHandler submit{
      AppCommandID::submit_manual_input,
      [self, session](const AppCommandRequest&) {
        return self && self->session_->id() == session && self->can_submit();
      },
      [self, session, styles = std::move(styles)](AppCommandRequest) -> QCoro::Task<> {
        // Asked again although the command was enabled: the draft can have been replaced between
        // that answer and the run.
        if (!self || self->session_->id() != session) co_return;
        // Must come before submit(), which copies the settings into its request. Without a
        // `styles` function the options are normalized against an empty list.
        self->normalize_translation_options(styles ? styles()
                                                   : std::vector<bridge::TranslationStyle>());
        auto submitting = self->submit();
        co_await submitting;
      }};
  return AppCommandScope({std::move(submit)}, std::move(is_active));
}

// The input shown in the pane comes before the draft behind it. A draft that was never saved has
// no id, so the answer is none.
std::optional<std::string> ManualInputModel::current_input_id() const {
  if (history_.id) return history_.id;
  if (session_->destination().saved()) return session_->destination().id;
  return std::nullopt;
}

// The order is the session's and the details are the snapshot's, so a move shows at once, before
// it is saved: ids b, a over a snapshot holding a, b give b, a. An id the snapshot does not hold
// is left out.
std::vector<bridge::ManualAttachment> ManualInputModel::draft_attachments() const {
  std::vector<bridge::ManualAttachment> attachments;
  if (!draft_snapshot_) return attachments;
  for (const auto& id : session_->attachment_ids()) {
    const auto& held = draft_snapshot_->attachments;
    auto found = std::find_if(held.begin(), held.end(), [&](const auto& a) { return a.id == id; });
    if (found != held.end()) attachments.push_back(*found);
  }
  return attachments;
}

// The key of the message about an attachment's text, or none once every page has been read. The
// pages come from the shown input's snapshot when that input owns the attachment, otherwise from
// the draft's.
std::optional<const char*> ManualInputModel::source_text_status(
    const bridge::ManualAttachment& attachment) const {
  const bridge::ManualSnapshot* snapshot = nullptr;
  if (history_.id && *history_.id == attachment.owner_id && history_.snapshot) {
    snapshot = &*history_.snapshot;
  } else if (draft_snapshot_) {
    snapshot = &*draft_snapshot_;
  }
  std::set<std::uint32_t> read;
  if (snapshot) {
    for (const auto& page : snapshot->pages) {
      if (page.attachment_id == attachment.id) read.insert(page.number);
    }
  }
  // An attachment with no pages is never complete. With 3 pages of which 1 and 3 were read, the
  // loop stops after page 2 and the text counts as pending.
  bool complete = attachment.pages > 0;
  for (std::uint32_t n = 1; complete && n <= attachment.pages; ++n) complete = read.contains(n);
  if (complete) return std::nullopt;
  using State = bridge::MediaRetentionState;
  const State state = attachment.media_retention;
  // As long as the media is neither discarded nor on its way out, missing text is pending, or the
  // import incomplete when there are no pages. Otherwise the last line answers for both cases.
  if (state != State::discarded && state != State::discard_pending && state != State::removing) {
    return attachment.pages > 0 ? "manual.textPending" : "manual.incompleteImport";
  }
  return "manual.sourceTextUnavailable";
}

void ManualInputModel::set_results_tab(ManualTab tab) {
  if (history_.tab == tab) return;
  history_.tab = tab;
  emit changed();
}

void ManualInputModel::set_history_loading(bool loading) {
  if (history_.loading == loading) return;
  history_.loading = loading;
  emit changed();
}

void ManualInputModel::show_source(std::string revision) {
  if (history_.source_revision == revision) return;
  history_.source_revision = std::move(revision);
  emit changed();
}

void ManualInputModel::reveal_results(ManualTab tab) {
  set_results_tab(tab);
  // Counted up at each call, so that a request for the tab already shown is still a new value to
  // whoever watches it.
  assign(reveal_results_request_, reveal_results_request_ + 1);
}

void ManualInputModel::set_title(std::string title) {
  if (can_edit()) session_->set_title(std::move(title));
}

void ManualInputModel::set_body(std::string body) {
  if (can_edit()) session_->set_body(std::move(body));
}

// False tells the editor that its reader was not taken and the draft does not hold the edit; the
// other setters drop a refused change without an answer.
bool ManualInputModel::edit_body_in_editor(ManualEditorSession::BodyReader reader) {
  if (!can_edit()) return false;
  session_->edit_body_in_editor(std::move(reader));
  return true;
}

void ManualInputModel::set_translation_context(bridge::TranslationContext context) {
  if (can_edit()) session_->set_translation_context(std::move(context));
}

// Exchanges two places and does not shift those between: a, b, c, d with a moved by 2 becomes c,
// b, a, d. An unknown id or a target outside the list changes nothing, such as moving the first
// one by -1.
void ManualInputModel::move_attachment(const std::string& id, int offset) {
  if (!can_edit()) return;
  std::vector<std::string> ids = session_->attachment_ids();
  auto found = std::find(ids.begin(), ids.end(), id);
  if (found == ids.end()) return;
  const auto from = found - ids.begin();
  const auto to = from + offset;
  if (to < 0 || to >= static_cast<std::ptrdiff_t>(ids.size())) return;
  std::swap(ids[static_cast<std::size_t>(from)], ids[static_cast<std::size_t>(to)]);
  session_->set_attachment_ids(std::move(ids));
}

void ManualInputModel::remove_attachment(const std::string& id) {
  if (!can_edit()) return;
  std::vector<std::string> ids = session_->attachment_ids();
  // An id that is not in the list leaves it equal, and the session ignores an equal value, so no
  // save is started. A real removal reaches the library with the draft's next save.
  std::erase(ids, id);
  session_->set_attachment_ids(std::move(ids));
}

// Puts a stored input in the results pane, or empties the pane when there is no snapshot. The
// loading flag is carried over from the old state, so a selection still has to end itself. Reads
// in flight are outdated and the conditions cleared, which is why a refresh has to follow when an
// input is shown.
void ManualInputModel::show_history(std::optional<bridge::ManualSnapshot> snapshot,
                                    std::string source_revision) {
  ManualHistory next = history_;
  ++next.read_generation;
  next.id = snapshot ? std::optional(snapshot->input.id) : std::nullopt;
  next.error.reset();
  next.conditions.clear();
  // Without a named revision the last one in the list is shown.
  if (source_revision.empty() && snapshot && !snapshot->revisions.empty()) {
    source_revision = snapshot->revisions.back().id;
  }
  next.source_revision = std::move(source_revision);
  // The summary tab opens only for an input whose jobs and results hold no translation. One
  // translation job is enough for the translation tab, even before it has a result.
  bool translation = !snapshot;
  if (snapshot) {
    for (const auto& job : snapshot->jobs)
      translation |= job.job.kind == bridge::AIKind::translation;
    for (const auto& result : snapshot->results) {
      translation |= result.kind == bridge::AIKind::translation;
    }
  }
  next.tab = translation ? ManualTab::translation : ManualTab::summary;
  // Moved last, since the id, the revision and the tab above are all read from it.
  next.snapshot = std::move(snapshot);
  history_ = std::move(next);
  ++snapshots_generation_;
  emit changed();
}

// Starts a switch to another input and makes every earlier switch and read outdated. The loading
// flag it sets blocks editing, so each way out of the caller has to hand the returned number to
// end_selection, or the page stays locked.
std::uint64_t ManualInputModel::begin_selection() {
  ++selection_generation_;
  ++draft_read_generation_;
  ++history_.read_generation;
  // The callers save the draft themselves right after this.
  session_->cancel_autosave();
  set_history_loading(true);
  return selection_generation_;
}

// Asked after each wait of a selection: a newer selection, a replaced draft or a quit makes its
// answer worthless.
bool ManualInputModel::is_current_selection(std::uint64_t generation,
                                            const ManualEditorSession* session) const {
  return generation == selection_generation_ && session == session_ && !closing_;
}

bool ManualInputModel::accepts_draft_read(std::uint64_t generation,
                                          const ManualEditorSession* session,
                                          const std::string& id) const {
  // The order matters: `session` may already be deleted, so it is compared as a bare pointer
  // before its destination is read. The generation covers the case of a new session at the same
  // address, since replace_session raises it.
  return generation == draft_read_generation_ && session == session_ &&
         session->destination().id == id && !history_.loading && !closing_ &&
         activity_ != ManualActivity::deleting;
}

bool ManualInputModel::accepts_history_read(std::uint64_t generation, const std::string& id) const {
  return generation == history_.read_generation && history_.id == id && !history_.loading &&
         !closing_ && activity_ != ManualActivity::deleting;
}

void ManualInputModel::end_selection(std::uint64_t generation) {
  // An outdated selection must not unlock the page for a newer one. If selection 4 ends while 5 is
  // running, nothing happens, and 5 clears the flag when it ends.
  if (generation == selection_generation_) set_history_loading(false);
}

// Takes the old row out before the new one goes in, because a changed time can move it: with a at
// 300 and b at 200, b read again at 400 comes before a. The list has to be in order already for
// the search to find the place.
void ManualInputModel::place_item(const bridge::ManualInput& input) {
  std::vector<ManualInput> items = items_;
  std::erase_if(items, [&](const auto& listed) { return listed.id == input.id; });
  ManualInput row = manual_row_from(input);
  // std::move is only a cast here, so the search still reads a whole row whichever argument is
  // evaluated first.
  items.insert(std::lower_bound(items.begin(), items.end(), row, manual_listed_before),
               std::move(row));
  set_items(std::move(items));
}

void ManualInputModel::drop_item(const std::string& id) {
  std::vector<ManualInput> items = items_;
  if (std::erase_if(items, [&](const auto& listed) { return listed.id == id; }) > 0) {
    set_items(std::move(items));
  }
}

QCoro::Task<> ManualInputModel::refresh() {
  if (!client_ || closing_) co_return;
  const QPointer<ManualInputModel> self(this);
  // All three numbers are taken before the first wait. A change that comes while the list is read
  // outdates the reads that follow it, and their answers are then dropped.
  const std::uint64_t list = ++list_generation_;
  const std::uint64_t draft = ++draft_read_generation_;
  const std::uint64_t history = ++history_.read_generation;
  ManualEditorSession* session = session_;
  const ManualDestination destination = session->destination();
  const std::optional<std::string> history_id = history_.id;
  auto reading = client_->manual_inputs();
  auto listed = co_await reading;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self || list != list_generation_ || closing_) co_return;
  if (!listed) {
    // A failed list read is not reported over a draft that came after it.
    if (session == session_) set_presentation_error(manual_issue(listed.error()));
    co_return;
  }
  std::vector<ManualInput> items;
  items.reserve(listed->size());
  for (const auto& entry : *listed) items.push_back(manual_row_from(entry));
  set_items(std::move(items));
  if (destination.saved()) {
    auto reading_draft = read_draft(draft, session, destination.id);
    co_await reading_draft;
    if (!self) co_return;
  }
  if (history_id) {
    auto reading_history = read_history(history, *history_id);
    co_await reading_history;
  }
}

// Outdates reads in flight at once, since they may have been answered before the change, then
// reads from the event loop. Three calls in one pass of the loop lead to one read.
void ManualInputModel::schedule_refresh() {
  ++list_generation_;
  ++draft_read_generation_;
  ++history_.read_generation;
  if (refresh_scheduled_) return;
  refresh_scheduled_ = true;
  // Saves that come in a run share one read.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the read starts, so that a change during the read can schedule the next one.
    refresh_scheduled_ = false;
    refresh_current();
  });
}

// Reads the draft's input and the shown one, not the whole list; read_listed keeps their rows
// right.
QCoro::Task<> ManualInputModel::refresh_current() {
  if (!client_ || closing_) co_return;
  const QPointer<ManualInputModel> self(this);
  const std::uint64_t draft = ++draft_read_generation_;
  const std::uint64_t history = ++history_.read_generation;
  ManualEditorSession* session = session_;
  const ManualDestination destination = session->destination();
  const std::optional<std::string> history_id = history_.id;
  if (destination.saved()) {
    auto reading_draft = read_draft(draft, session, destination.id);
    co_await reading_draft;
    if (!self) co_return;
  }
  // When the pane shows the draft's own input, the read above already fetched it. For a draft
  // never saved the id is empty and the shown input is read.
  if (history_id && *history_id != destination.id) {
    auto reading_history = read_history(history, *history_id);
    co_await reading_history;
  }
}

QCoro::Task<std::optional<bridge::EngineResult<bridge::ManualSnapshot>>>
ManualInputModel::read_listed(std::string id) {
  // Needs a client; the callers check for one. The outer optional is empty only when the model
  // went away during the wait, while a failure of the engine is a value the caller has to look at.
  const QPointer<ManualInputModel> self(this);
  auto reading = taken_result(client_->manual_snapshot(id));
  auto read = co_await reading;
  if (!self) co_return std::nullopt;
  // The row is updated before the caller asks whether the read is still wanted: the list gains
  // from the answer even when the draft or the pane has moved on.
  if (read) place_item(read->input);
  if (!read && manual_is_gone(read.error())) drop_item(id);
  co_return read;
}

QCoro::Task<> ManualInputModel::read_draft(std::uint64_t generation, ManualEditorSession* session,
                                           std::string id) {
  const QPointer<ManualInputModel> self(this);
  auto reading = read_listed(id);
  auto answer = co_await reading;
  if (!self || !answer) co_return;
  auto& read = *answer;
  if (!accepts_draft_read(generation, session, id)) co_return;
  if (!read) {
    if (manual_is_gone(read.error())) {
      // The draft's input went away under the editor: a fresh empty draft takes its place.
      replace_session(new ManualEditorSession(), std::nullopt);
      schedule_refresh();
    } else {
      set_presentation_error(manual_issue(read.error()));
    }
    co_return;
  }
  // The session refuses the snapshot while it has unsaved edits, a save running or a newer
  // revision. draft_snapshot_ takes it all the same, so attachments and their pages stay current
  // while the user types.
  session->apply_imported_snapshot(*read);
  if (draft_snapshot_ != *read) {
    draft_snapshot_ = std::move(*read);
    ++snapshots_generation_;
    emit changed();
  }
}

QCoro::Task<> ManualInputModel::read_history(std::uint64_t generation, std::string id) {
  const QPointer<ManualInputModel> self(this);
  auto reading = read_listed(id);
  auto answer = co_await reading;
  if (!self || !answer) co_return;
  auto& read = *answer;
  if (!accepts_history_read(generation, id)) co_return;
  if (!read) {
    fail_history_read(read.error());
    co_return;
  }
  if (history_.snapshot != *read) {
    history_.snapshot = std::move(*read);
    ++snapshots_generation_;
    emit changed();
  }
  // Also runs when the snapshot is unchanged, because an earlier round may have been cut short
  // before all conditions were in.
  auto reading_conditions = read_conditions(generation, std::move(id));
  co_await reading_conditions;
}

void ManualInputModel::fail_history_read(const bridge::EngineFailure& failure) {
  // The shown input went away: the pane empties without a word. Anything else is said once.
  if (manual_is_gone(failure)) {
    show_history(std::nullopt, {});
  } else {
    history_.error = manual_issue(failure);
    emit changed();
  }
}

QCoro::Task<> ManualInputModel::read_conditions(std::uint64_t generation, std::string id) {
  const QPointer<ManualInputModel> self(this);
  if (!client_ || !history_.snapshot || !accepts_history_read(generation, id)) co_return;
  // Ids are collected before the first wait, as the snapshot they come from can be replaced during
  // it. With r1 known out of r1, r2 and r3, it asks for r2 and then r3; if the read is outdated
  // during r2, both are left to the next one.
  std::vector<std::string> missing;
  for (const auto& result : history_.snapshot->results) {
    if (!history_.conditions.contains(result.id)) missing.push_back(result.id);
  }
  for (std::string& result : missing) {
    auto asking = client_->analysis_conditions(id, result);
    auto answer = co_await asking;
    if (!self || !accepts_history_read(generation, id)) co_return;
    if (!answer) {
      fail_history_read(answer.error());
      co_return;
    }
    // A result without conditions is not recorded, so the next read asks for it again.
    if (*answer) {
      history_.conditions[std::move(result)] = std::move(**answer);
      emit changed();
    }
  }
}

// Answers whether `id` belongs to a manual input as far as the list or the library can tell, and
// refreshes its row on the way.
QCoro::Task<bool> ManualInputModel::refresh_input(std::string id) {
  if (!client_) co_return false;
  // The draft's and the shown input's own reads keep their rows in step too: such an input is
  // read once (megabytes for a long PDF, at every save of the draft), not here and then again.
  if (session_->destination().id == id || history_.id == id) {
    schedule_refresh();
    co_return true;
  }
  const QPointer<ManualInputModel> self(this);
  auto reading = taken_result(client_->manual_snapshot(id));
  auto read = co_await reading;
  if (!self) co_return false;
  // Worked out before a row is dropped: for an input just found to be gone the answer is still
  // true, as the id was a manual input's.
  const bool listed =
      std::any_of(items_.begin(), items_.end(), [&](const auto& input) { return input.id == id; });
  if (!read || read->input.id != id) {
    // Gone, or never a manual input; a failed read keeps the list as it is.
    if (listed && !read && manual_is_gone(read.error())) drop_item(id);
    co_return listed;
  }
  place_item(read->input);
  co_return true;
}

QCoro::Task<bool> ManualInputModel::save_draft() {
  if (closing_) co_return false;
  const QPointer<ManualInputModel> self(this);
  ManualEditorSession* session = session_;
  auto saving = session->save(false);
  const bool saved = co_await saving;
  if (!self) co_return false;
  // The session reports a finished write by itself, but answers true without a report when nothing
  // was unsaved. Either way the calls fall together in one read.
  if (saved && session == session_) schedule_refresh();
  co_return saved;
}

// Saves the draft, then opens `id` in one of three ways: the draft's own input just empties the
// pane, a submitted one is shown in the pane, and one never submitted becomes the draft. When the
// save fails nothing is switched, so unsaved text stays in the editor.
QCoro::Task<bool> ManualInputModel::select(std::string id) {
  if (id.empty() || closing_ || activity_ != ManualActivity::idle || !client_) co_return false;
  if (history_.id == id && !history_.loading) co_return true;
  const QPointer<ManualInputModel> self(this);
  const std::uint64_t generation = begin_selection();
  ManualEditorSession* session = session_;
  auto saving = session->save(false);
  const bool saved = co_await saving;
  if (!self) co_return false;
  if (!saved || !is_current_selection(generation, session)) {
    end_selection(generation);
    co_return false;
  }
  if (session->destination().id == id) {
    show_history(std::nullopt, {});
    schedule_refresh();
    end_selection(generation);
    co_return true;
  }
  auto reading = taken_result(client_->manual_snapshot(id));
  auto read = co_await reading;
  if (!self) co_return false;
  // Checked a second time, since the quit or another selection can also come during this read.
  if (!is_current_selection(generation, session)) {
    end_selection(generation);
    co_return false;
  }
  if (!read) {
    set_presentation_error(manual_issue(read.error()));
    end_selection(generation);
    co_return false;
  }
  if (!read->revisions.empty()) {
    show_history(std::move(*read), {});
    assign(reveal_results_request_, reveal_results_request_ + 1);
  } else {
    // Never submitted: it opens in the editor.
    if (session_->destination().id != read->input.id) {
      // Built in a statement of its own, so that the session has copied from the snapshot before
      // the next line moves it away.
      auto* opened = new ManualEditorSession(&*read);
      replace_session(opened, std::move(*read));
    }
    show_history(std::nullopt, {});
  }
  // show_history has cleared the conditions, and this read fetches them. It runs from the event
  // loop, after the next line has ended the loading state under which its answers would be
  // refused.
  schedule_refresh();
  end_selection(generation);
  co_return true;
}

QCoro::Task<> ManualInputModel::start_new_input() {
  if (closing_ || activity_ != ManualActivity::idle) co_return;
  ManualEditorSession* session = session_;
  if (!session->destination().saved() && !session->has_unsaved_edits() && !session->is_saving() &&
      !history_.loading) {
    // The draft shown is already an empty new one: it is kept, and nothing reaches the library.
    show_history(std::nullopt, {});
    request_focus_input();
    co_return;
  }
  const QPointer<ManualInputModel> self(this);
  const std::uint64_t generation = begin_selection();
  auto saving = session->save(false);
  const bool saved = co_await saving;
  if (!self) co_return;
  // If the save failed the old draft stays in the editor with its edits.
  if (saved && is_current_selection(generation, session)) {
    replace_session(new ManualEditorSession(), std::nullopt);
    show_history(std::nullopt, {});
    request_focus_input();
    schedule_refresh();
  }
  end_selection(generation);
}

// Every way out of an import, a submit or a deletion has to pass here while the model lives.
// Otherwise the activity blocks further editing, and cancel_imports and the quit wait without end.
void ManualInputModel::finish_activity() {
  // Cleared before the change is told, so a quit waiting for the operation sees it ended.
  operation_running_ = false;
  import_owner_id_.reset();
  if (activity_ != ManualActivity::idle) {
    set_activity(ManualActivity::idle);
  } else {
    // Those waiting wake on this signal, so it is emitted even when the activity was idle already.
    emit changed();
  }
  schedule_refresh();
}

QCoro::Task<> ManualInputModel::import_files(std::vector<std::filesystem::path> files) {
  if (!can_edit() || !client_ || files.empty()) co_return;
  // All or nothing: with room for two more, three files are refused together and none is imported.
  if (session_->attachment_ids().size() + files.size() > kMaximumAttachments) {
    set_presentation_error(PresentationIssue{text_ref("Manual", "manual.inputLimit"), {}});
    co_return;
  }
  import_cancelled_ = false;
  set_activity(ManualActivity::importing);
  operation_running_ = true;
  set_presentation_error(std::nullopt);
  session_->cancel_autosave();
  auto running = run_import(session_, std::move(files));
  co_await running;
}

QCoro::Task<> ManualInputModel::run_import(ManualEditorSession* session,
                                           std::vector<std::filesystem::path> files) {
  const QPointer<ManualInputModel> self(this);
  const QPointer<ManualEditorSession> draft(session);
  bridge::EngineClient* client = client_;
  if (import_cancelled_) co_return finish_activity();
  // Forced, because an import needs an input to belong to: even an empty draft without edits is
  // created in the library here.
  auto saving = session->save(true);
  const bool saved = co_await saving;
  if (!self) co_return;
  if (!saved || !draft || !session->destination().saved() || import_cancelled_ || closing_) {
    co_return finish_activity();
  }
  const std::string owner = session->destination().id;
  // From here on cancel_imports can reach the engine. Before this, the flag alone stops the import
  // once the save has ended.
  import_owner_id_ = owner;
  QStringList failures;
  // A single file refused by the reader is named under the reader's own headline, in the
  // window's language, rather than under the general one.
  std::optional<PresentationIssue> only_failure;
  for (const auto& file : files) {
    if (import_cancelled_ || closing_) break;
    const auto kind = manual_file_kind(file);
    // A file of an unsupported kind is noted and passed over; the others are still imported.
    if (!kind) {
      failures << manual_failure_line(
          file, resolve_text(text_ref("Manual", "manual.unsupportedFile"), launch_language()));
      continue;
    }
    // Only local files reach the engine; a folder or anything else is refused by its reader.
    session->begin_import_reload();
    ++draft_read_generation_;
    auto importing = client->import_manual_file(owner, file.filename().string(), *kind, file);
    auto imported = co_await importing;
    if (!self) co_return;
    // An import the user called off is no failure of the file: its row says it was cancelled.
    if (!imported && !import_cancelled_ && !closing_) {
      failures << manual_failure_line(
          file, manual_attachment_error_text(imported.error().message(), launch_language()));
      const PresentationIssue issue = manual_issue(imported.error());
      if (issue.message.table == QLatin1String("Manual")) {
        only_failure =
            PresentationIssue{issue.message, QString::fromStdString(file.filename().string())};
      }
    }
    // Read after a failed or cancelled import too, because the hold is lifted only by applying a
    // stored state.
    auto reading = taken_result(client->manual_snapshot(owner));
    auto read = co_await reading;
    if (!self) co_return;
    if (!read) {
      failures << QString::fromStdString(engine_message(read.error().message()));
      // The draft goes on waiting for the stored state, with its saves held: a save now would
      // be refused, the file being newer than the draft. The refresh the import ends with, or
      // a later one, brings the stored state in.
      break;
    }
    if (!draft || session != session_) co_return finish_activity();
    ++draft_read_generation_;
    place_item(read->input);
    session->apply_imported_snapshot(*read);
    draft_snapshot_ = std::move(*read);
    ++snapshots_generation_;
    emit changed();
  }
  if (!failures.isEmpty() && session == session_) {
    // One failure with a headline of its own shows that headline with the file's name as details.
    // Two failures, or a single unsupported file, get the general headline with one line for each.
    set_presentation_error(
        failures.size() == 1 && only_failure
            ? *only_failure
            : PresentationIssue{text_ref("Manual", "manual.importFailed"), failures.join('\n')});
  }
  finish_activity();
}

QCoro::Task<> ManualInputModel::cancel_imports() {
  // Set before the engine is asked, so that the loop in run_import starts no further file and does
  // not count the broken-off one as a failure.
  import_cancelled_ = true;
  if (import_owner_id_ && client_) client_->cancel_manual_imports(*import_owner_id_);
  const QPointer<ManualInputModel> self(this);
  // The model is tested first, as it may be gone after each wait.
  while (self && operation_running_ && activity_ == ManualActivity::importing) {
    co_await next_emission(this, &ObservedModel::changed);
  }
}

QCoro::Task<> ManualInputModel::submit() {
  if (!client_ || !can_submit()) co_return;
  set_activity(ManualActivity::submitting);
  operation_running_ = true;
  set_presentation_error(std::nullopt);
  const QPointer<ManualInputModel> self(this);
  ManualEditorSession* session = session_;
  const QPointer<ManualEditorSession> draft(session);
  bridge::EngineClient* client = client_;
  // A copy, because the settings can be changed during the waits below, while the outputs, the
  // template and the tab opened at the end have to agree.
  const ManualComposerSettings settings = settings_;
  bridge::AnalysisRequest request;
  request.source = bridge::ArtifactContract::input_bundle;
  request.language = settings.language;
  request.translation.options = settings.translation_options;
  request.translation.context = session->translation_context();
  const bool translates = settings.operation != ManualOperation::summary;
  const bool summarizes = settings.operation != ManualOperation::translation;
  if (translates) {
    request.outputs.push_back(
        {bridge::ArtifactContract::plain_translation, settings.translation_inference});
  }
  if (summarizes) {
    request.outputs.push_back({bridge::ArtifactContract::summary, settings.summary_inference});
  }
  request.template_id = summarizes ? settings.template_id : "general";
  // The request names the input by id and carries none of its text, so the draft has to be stored
  // before it is sent.
  auto saving = session->save(false);
  const bool saved = co_await saving;
  if (!self) co_return;
  // Reads members of the model, so it may be called only after `self` has been checked.
  const auto current = [&] { return draft && session == session_ && !closing_; };
  if (!saved || !current() || !session->destination().saved()) co_return finish_activity();
  request.owner_id = session->destination().id;
  // Read before the submit, so that the pane can open at once when the plan arrives. The new job
  // is not in this snapshot; the refresh in finish_activity brings it.
  auto reading = taken_result(client->manual_snapshot(request.owner_id));
  auto read = co_await reading;
  if (!self) co_return;
  if (!read || !current()) {
    if (!read && current()) set_presentation_error(manual_issue(read.error()));
    co_return finish_activity();
  }
  auto submitting = client->submit_analysis(std::move(request));
  auto plan = co_await submitting;
  if (!self) co_return;
  if (!plan || !current()) {
    if (!plan && current()) set_presentation_error(manual_issue(plan.error()));
    co_return finish_activity();
  }
  // The editor gets a fresh draft, so that what is typed next does not change the input just
  // submitted.
  replace_session(new ManualEditorSession(), std::nullopt);
  show_history(std::move(*read), plan->source_id);
  // Set after show_history, which picks a tab from the snapshot's jobs and does not know the new
  // one yet.
  set_results_tab(summarizes && !translates ? ManualTab::summary : ManualTab::translation);
  assign(reveal_results_request_, reveal_results_request_ + 1);
  finish_activity();
}

QCoro::Task<> ManualInputModel::delete_input(std::string id) {
  if (closing_ || activity_ != ManualActivity::idle || !client_) co_return;
  const QPointer<ManualInputModel> self(this);
  ManualEditorSession* session = session_;
  const QPointer<ManualEditorSession> draft(session);
  const bool own = session->destination().id == id;
  set_activity(ManualActivity::deleting);
  operation_running_ = true;
  // Calls off a selection under way. Its end_selection will no longer match, so the loading flag
  // is cleared here in its place.
  ++selection_generation_;
  set_history_loading(false);
  ++draft_read_generation_;
  // Suspended before the wait: a save in flight then stops at its next check instead of starting
  // another write, and no autosave comes in before the deletion.
  if (own) session->suspend_saves();
  if (own && session->is_saving()) {
    co_await next_emission(session, &ManualEditorSession::save_finished);
    if (!self) co_return;
  }
  auto deleting = client_->delete_manual_input(id);
  auto deleted = co_await deleting;
  if (!self) co_return;
  if (deleted) {
    drop_item(id);
    if (own && session == session_) replace_session(new ManualEditorSession(), std::nullopt);
    if (history_.id == id) show_history(std::nullopt, {});
  } else if (session == session_) {
    set_presentation_error(manual_issue(deleted.error()));
  }
  // After the draft's own input was deleted the session is a new one and this is passed over.
  // After a failed deletion, or that of another input, the draft may save again.
  if (draft && session == session_) session->resume_saves();
  finish_activity();
}

QCoro::Task<> ManualInputModel::resolve_retention(bridge::ManualAttachment attachment, bool save,
                                                  bool remember) {
  if (closing_ || !client_) co_return;
  const std::string owner = attachment.owner_id;
  if (history_.id != owner && session_->destination().id != owner) co_return;
  const QPointer<ManualInputModel> self(this);
  auto resolving = client_->resolve_manual_retention(owner, attachment.id, save, remember);
  auto resolved = co_await resolving;
  if (!self) co_return;
  // A failure is told where the attachment is seen: in the pane if its input is shown there,
  // otherwise at the draft. If neither shows it any more, it is dropped.
  if (resolved) {
    schedule_refresh();
  } else if (history_.id == owner) {
    history_.error = manual_issue(resolved.error());
    emit changed();
  } else if (session_->destination().id == owner) {
    set_presentation_error(manual_issue(resolved.error()));
  }
}

void ManualInputModel::normalize_translation_options(
    const std::vector<bridge::TranslationStyle>& styles) {
  ManualComposerSettings settings = settings_;
  settings.translation_options =
      normalized_translation_options(settings.translation_options, settings.language,
                                     settings.translation_inference.provider == "apple", styles);
  // The provider and model are unchanged here, so going through set_settings does not mark them as
  // chosen.
  set_settings(std::move(settings));
}

// The request for a retry on a newly chosen provider or model, or none when the job can be retried
// as it is: the same choice, a job not in the snapshot, or one that is neither a translation nor a
// summary.
std::optional<ManualInputModel::Rerun> ManualInputModel::rerun_request(
    const bridge::AnalysisActionReference& reference) const {
  if (!history_.snapshot) return std::nullopt;
  const auto& jobs = history_.snapshot->jobs;
  const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const auto& listed) {
    return listed.job.id == reference.job_id;
  });
  if (job == jobs.end()) return std::nullopt;
  const bool translation = job->job.kind == bridge::AIKind::translation;
  if (!translation && job->job.kind != bridge::AIKind::summary) return std::nullopt;
  const bridge::InferenceSelection& chosen =
      translation ? settings_.translation_inference : settings_.summary_inference;
  const records::AIKind kind =
      translation ? records::AIKind::translation : records::AIKind::summary;
  // A selection without a model is compared as what it stands for. An on-device job that names
  // none equals a choice that names the on-device model, so it is an ordinary retry; with another
  // provider no model and a named one differ.
  const auto model_of = [&](const bridge::InferenceSelection& selection) {
    return selection.model.value_or(selection.provider == kOnDeviceProvider ? on_device_model(kind)
                                                                            : std::string());
  };
  const bridge::InferenceSelection& ran = job->job.inference;
  if (ran.provider == chosen.provider && model_of(ran) == model_of(chosen)) return std::nullopt;
  const bridge::ArtifactContract contract =
      translation ? bridge::ArtifactContract::plain_translation : bridge::ArtifactContract::summary;
  bridge::AnalysisRequest request;
  request.owner_id = reference.owner_id;
  request.source = bridge::ArtifactContract::input_bundle;
  request.language = settings_.language;
  request.outputs.push_back({contract, chosen});
  request.template_id = translation ? "general" : settings_.template_id;
  if (translation) {
    request.translation.options = settings_.translation_options;
    // The context of the shown input, not that of the draft now in the editor. Language, options
    // and template follow the current settings.
    request.translation.context = history_.snapshot->draft_context;
  }
  request.force = {contract};
  using State = bridge::AnalysisJobState;
  const State state = job->job.state;
  // A job in any other state may still run, so it has to be cancelled before its replacement is
  // sent.
  const bool settled = state == State::cancelled || state == State::interrupted ||
                       state == State::failed || state == State::succeeded;
  return Rerun{std::move(request), !settled};
}

QCoro::Task<> ManualInputModel::perform(bridge::AnalysisAction action,
                                        bridge::AnalysisActionReference reference) {
  if (closing_ || !client_ || history_.id != reference.owner_id) co_return;
  const QPointer<ManualInputModel> self(this);
  // A retry after another provider or model was chosen runs on that choice: the job keeps the
  // one it was planned with, so it is called off and the input is sent again as it was
  // submitted, without the user typing it once more.
  if (auto rerun =
          action == bridge::AnalysisAction::retry ? rerun_request(reference) : std::nullopt) {
    // Asked before anything is cancelled, so that a choice that cannot run does not cost the user
    // the job already there.
    if (run_blocker(launch_language())) co_return;
    if (rerun->cancels) {
      auto cancelling = actions_->perform(bridge::AnalysisAction::cancel, reference);
      co_await cancelling;
      // If another input was opened during the wait, the cancellation stands and nothing new is
      // sent.
      if (!self || closing_ || !client_ || history_.id != reference.owner_id) co_return;
    }
    auto submitting = client_->submit_analysis(std::move(rerun->request));
    auto plan = co_await submitting;
    if (!self) co_return;
    if (!plan && history_.id == reference.owner_id) {
      history_.error = manual_issue(plan.error());
      emit changed();
    }
    schedule_refresh();
    co_return;
  }
  auto performing = actions_->perform(action, std::move(reference));
  co_await performing;
  if (self) schedule_refresh();
}

// Answers true once the draft is stored and the application may quit. The model then stays closed,
// and refuses new work, until cancel_termination; a second call meanwhile answers false.
QCoro::Task<bool> ManualInputModel::prepare_for_termination() {
  if (closing_) co_return false;
  const QPointer<ManualInputModel> self(this);
  set_closing(true);
  ++selection_generation_;
  ++list_generation_;
  ++draft_read_generation_;
  ++history_.read_generation;
  set_history_loading(false);
  session_->cancel_autosave();
  auto cancelling = cancel_imports();
  co_await cancelling;
  while (self && operation_running_) co_await next_emission(this, &ObservedModel::changed);
  if (!self) co_return false;
  // Taken only after the waits, since a submit or a deletion that was still running can have
  // replaced the session.
  ManualEditorSession* session = session_;
  // A broken-off import can leave saves held, and the save below would then fail and stop the
  // quit. Reading the stored state once more gives it a chance to lift the hold.
  if (session->needs_import_reload() && session->destination().saved() && client_) {
    auto reading = taken_result(client_->manual_snapshot(session->destination().id));
    auto read = co_await reading;
    if (!self) co_return false;
    if (read) {
      session->apply_imported_snapshot(*read);
    } else {
      set_presentation_error(manual_issue(read.error()));
    }
  }
  auto saving = session->save(false);
  const bool saved = co_await saving;
  if (!self) co_return false;
  // Opened again so that the user can deal with the error. The autosave stopped above is started
  // again by cancel_termination, not here.
  if (!saved) set_closing(false);
  co_return saved;
}

void ManualInputModel::cancel_termination() {
  set_closing(false);
  // Restarts the autosave for edits still unsaved, unless the last save failed.
  session_->resume_saves();
  // The full read, list included: preparing the quit outdated every read in flight, and refreshes
  // that came due while closing did nothing.
  refresh();
}

}  // namespace pellix::app

#include "moc_manual_input_model.cpp"
