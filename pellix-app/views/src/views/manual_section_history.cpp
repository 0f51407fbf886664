/*
 * Shows what was submitted from a manual draft and what came of it: the submitted text and files,
 * the jobs at work on them, and the finished results under two tabs. The widgets are built once,
 * and after that a sync pass copies the state of the model's history into them. Each part of that
 * pass compares a stored key with a fresh one and leaves its widgets alone when they match, so an
 * unrelated change does not collapse or scroll what the user is reading. User actions travel the
 * other way: they call the model, and the widgets follow at the next sync.
 */
#include "views/manual_section.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabBar>
#include <QVBoxLayout>
#include <algorithm>

#include "models/app_model.h"
#include "models/manual_composer.h"
#include "models/summary_job_texts.h"
#include "views/accessibility.h"
#include "views/analysis_output_view.h"
#include "views/issue_view.h"
#include "views/manual_attachment_rows.h"
#include "views/manual_result_view.h"
#include "views/text.h"

namespace pellix::app {

namespace {

// Several states share one title, so a change of state need not change the words on screen:
// running and catching_up read the same, as do the three kinds of waiting, and cancelling already
// reads as cancelled.
TextRef manual_job_state_title(bridge::AnalysisJobState state) {
  using S = bridge::AnalysisJobState;
  switch (state) {
    case S::queued:
      return text_ref("Manual", "manual.stateQueued");
    case S::running:
    case S::catching_up:
      return text_ref("Manual", "manual.stateRunning");
    case S::waiting_for_provider:
    case S::waiting_for_recording:
    case S::awaiting_setup:
      return text_ref("Manual", "manual.stateWaiting");
    case S::cancelling:
    case S::cancelled:
      return text_ref("Manual", "manual.stateCancelled");
    case S::interrupted:
      return text_ref("Manual", "manual.jobInterrupted");
    case S::failed:
      return text_ref("Manual", "manual.stateFailed");
    case S::succeeded:
      return text_ref("Manual", "manual.stateSucceeded");
  }
  // The switch has no default label, which lets a compiler warn about a state added without a
  // title. A value outside the cases falls through to the queued title.
  return text_ref("Manual", "manual.stateQueued");
}

// The line a job's error adds below its state, or none where it would only repeat the state: a
// provider's rate limit reads "Waiting for the provider" as the waiting state itself does, and a
// wait is no failure to show in red.
QString manual_job_error_line(const bridge::AIJob& job, DisplayLanguage language) {
  // An empty string stands for "no line"; both callers test for it before they add anything.
  if (!job.error) return {};
  QString error = manual_job_error_text(*job.error, language);
  // The comparison is between two displayed strings, so both have to be resolved in the same
  // language for a repeat to be noticed.
  if (error == resolve_text(manual_job_state_title(job.state), language)) return {};
  return error;
}

// Rows built anew go in place of the old ones.
void manual_clear_layout(QLayout* layout) {
  // takeAt hands over ownership of the item, so the widget and the item are deleted separately; it
  // returns null once the layout is empty, which ends the loop. For an item that holds a nested
  // layout, widget() is null and the widgets in that layout would stay behind, so rows belong here
  // as widgets of their own.
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}
}  // namespace

// Has to run before the first sync_history, which uses the widgets created here without checking
// them. The widgets are owned through Qt parents, with history_ at the top, and the returned
// pointer is that same widget for the caller to place.
QWidget* ManualSection::make_history_section() {
  history_ = new QWidget(this);
  history_->setObjectName("manualHistory");
  auto* layout = new QVBoxLayout(history_);
  layout->setContentsMargins(0, 0, 0, 0);
  history_issue_ = new IssueView(language_, history_);
  history_issue_->setObjectName("manualHistoryIssue");
  layout->addWidget(history_issue_);
  submitted_ = new QWidget(history_);
  submitted_->setObjectName("manualSubmittedInput");
  auto* submitted_layout = new QVBoxLayout(submitted_);
  submitted_layout->setContentsMargins(0, 0, 0, 0);
  auto* submitted_header = new QHBoxLayout();
  QLabel* submitted_label =
      text_label(text_ref("Manual", "manual.submittedInput"), language_, submitted_);
  submitted_header->addWidget(submitted_label);
  submitted_header->addStretch();
  source_version_ = new QComboBox(submitted_);
  source_version_->setObjectName("manualSourceVersion");
  source_version_->setAccessibleName(
      resolve_text(text_ref("Manual", "manual.sourceVersion"), language_));
  submitted_header->addWidget(source_version_);
  submitted_layout->addLayout(submitted_header);
  submitted_title_ = new QLabel(submitted_);
  submitted_title_->setObjectName("manualSubmittedTitle");
  submitted_title_->setProperty(kDataProperty, true);
  submitted_text_ = new QPlainTextEdit(submitted_);
  submitted_text_->setObjectName("manualSubmittedText");
  submitted_text_->setReadOnly(true);
  // The text is read-only and has no use for the Tab key, so Tab moves on to the next control
  // instead of being caught here.
  submitted_text_->setTabChangesFocus(true);
  label_control(submitted_label, submitted_text_);
  submitted_text_->setMaximumHeight(140);
  submitted_files_ = new QWidget(submitted_);
  submitted_files_->setObjectName("manualSubmittedFiles");
  auto* files_layout = new QVBoxLayout(submitted_files_);
  files_layout->setContentsMargins(0, 0, 0, 0);
  files_layout->setSpacing(8);
  submitted_layout->addWidget(submitted_title_);
  submitted_layout->addWidget(submitted_text_);
  submitted_layout->addWidget(submitted_files_);
  layout->addWidget(submitted_);
  job_rows_ = new QWidget(history_);
  job_rows_->setObjectName("manualJobRows");
  auto* job_layout = new QVBoxLayout(job_rows_);
  job_layout->setContentsMargins(0, 0, 0, 0);
  job_layout->setSpacing(8);
  layout->addWidget(job_rows_);
  auto* results = new QWidget(history_);
  results->setObjectName("manualResults");
  auto* results_layout = new QVBoxLayout(results);
  results_layout->setContentsMargins(0, 0, 0, 0);
  result_tabs_ = new QTabBar(results);
  result_tabs_->setObjectName("manualResultTabs");
  result_tabs_->setAccessibleName(resolve_text(text_ref("Manual", "manual.view"), language_));
  // The order of these two calls fixes the indexes: translation is 0 and summary is 1. The
  // currentChanged handler below and sync_results both rely on those numbers.
  result_tabs_->addTab(resolve_text(screen_text("screenView.translation"), language_));
  result_tabs_->addTab(resolve_text(screen_text("screenView.summary"), language_));
  // What stands in the tab while it has no result: the jobs' states, or that there is none yet.
  result_ = new QPlainTextEdit(results);
  result_->setObjectName("manualResultText");
  result_->setReadOnly(true);
  result_->setTabChangesFocus(true);
  result_->setAccessibleName(result_tabs_->accessibleName());
  result_->setMinimumHeight(80);
  result_views_ = new QWidget(results);
  result_views_->setObjectName("manualResultViews");
  auto* views_layout = new QVBoxLayout(result_views_);
  views_layout->setContentsMargins(0, 0, 0, 0);
  views_layout->setSpacing(12);
  results_layout->addWidget(result_tabs_);
  results_layout->addWidget(result_);
  results_layout->addWidget(result_views_);
  layout->addWidget(results);
  // Connected after the tabs are added, because adding the first tab already changes the current
  // index and would otherwise overwrite the model's tab during construction. The signal also fires
  // when code changes the tab, which is why sync_results blocks it.
  connect(result_tabs_, &QTabBar::currentChanged, this, [this](int index) {
    model_.set_results_tab(index == 1 ? ManualTab::summary : ManualTab::translation);
  });
  // The activated signal comes from a choice by the user and not from setCurrentIndex, so
  // refilling the list does not call back into the model. The item data is the revision's id, and
  // an empty one for the entry of the current input.
  connect(source_version_, &QComboBox::activated, this, [this](int index) {
    model_.show_source(source_version_->itemData(index).toString().toStdString());
  });
  return history_;
}

// Fills the widgets from the model's history. The jobs and results are synced even without a
// snapshot, since both treat that as an empty list and so drop the rows of an earlier one. The
// scrolling comes last, after the content has been replaced.
void ManualSection::sync_history() {
  const ManualHistory& history = model_.history();
  history_->setVisible(history.id.has_value());
  history_issue_->show_issue(history.error);
  if (!history.snapshot) {
    source_version_->setVisible(false);
    submitted_title_->clear();
    submitted_text_->clear();
    submitted_files_->setVisible(false);
    result_->clear();
  } else {
    sync_submitted(*history.snapshot, history.source_revision);
  }
  sync_jobs();
  sync_results();
  // The last request seen is remembered, so one request scrolls once and later syncs leave the
  // user's scroll position alone.
  if (model_.reveal_source_request() != reveal_source_request_) {
    reveal_source_request_ = model_.reveal_source_request();
    scroll_->ensureWidgetVisible(submitted_);
  }
  // If both requests changed since the last sync, this one runs second and the result tabs are
  // what ends up in view.
  if (model_.reveal_results_request() != reveal_results_request_) {
    reveal_results_request_ = model_.reveal_results_request();
    scroll_->ensureWidgetVisible(result_tabs_);
  }
}

void ManualSection::sync_submitted(const bridge::ManualSnapshot& snapshot,
                                   const std::string& revision) {
  // Everything here comes from the snapshots and the version chosen: a keystroke in the editor
  // neither compares the submitted text nor walks the submitted files' pages again.
  auto drawn_from = std::pair(model_.snapshots_generation(), revision);
  if (shown_submitted_ == drawn_from) return;
  shown_submitted_ = std::move(drawn_from);
  const bool offers = manual_offers_versions(snapshot);
  source_version_->setVisible(offers);
  if (offers) {
    // Clearing and refilling moves the current index several times; with signals blocked, none of
    // these steps is announced as a change.
    const QSignalBlocker quiet(source_version_);
    source_version_->clear();
    source_version_->addItem(resolve_text(text_ref("Manual", "manual.currentInput"), language_),
                             QString());
    for (const auto& entry : snapshot.revisions) {
      source_version_->addItem(resolve_text(text_ref("Manual", "manual.version"), language_) +
                                   QLatin1Char(' ') + QString::number(entry.input.revision),
                               QString::fromStdString(entry.id));
    }
    // findData gives -1 for an id that is not in the list, and the lower bound of 0 turns that
    // into the current input. With revisions a and b the entries are 0, 1 and 2: b selects 2, and
    // an unknown id selects 0.
    source_version_->setCurrentIndex(
        std::max(0, source_version_->findData(QString::fromStdString(revision))));
  }
  const bridge::ManualInput& shown = manual_shown_input(snapshot, revision);
  submitted_title_->setVisible(!shown.title.empty());
  submitted_title_->setText(QString::fromStdString(shown.title));
  const QString submitted = QString::fromStdString(shown.text.plain_text());
  submitted_text_->setVisible(!submitted.isEmpty());
  // Setting the text resets the cursor, the selection and the scroll position, so it is done only
  // when the text differs.
  if (submitted_text_->toPlainText() != submitted) submitted_text_->setPlainText(submitted);
  // Each submitted file by its name, with its reading status and the text read from its pages;
  // built again only when that changes, so an open page list stays open.
  std::string key = revision + '\x1d';
  // These point into the snapshot and are used only within this call; what is kept for later is
  // the key, which is a string of its own.
  std::vector<const bridge::ManualAttachment*> records;
  for (const auto& id : shown.attachments) {
    auto record = std::find_if(snapshot.attachments.begin(), snapshot.attachments.end(),
                               [&](const auto& a) { return a.id == id; });
    // An attachment id without a record in the snapshot is passed over: it gets no row and adds
    // nothing to the key.
    if (record == snapshot.attachments.end()) continue;
    records.push_back(&*record);
    // The control characters keep neighbouring fields apart, so that an id "a" with the name "bc"
    // does not give the same key as an id "ab" with the name "c".
    key += record->id + '\x1f' + record->name + '\x1f' +
           model_.source_text_status(*record).value_or("") + '\x1f';
    for (const auto& page : snapshot.pages) {
      if (page.attachment_id == id) key += page.document.plain_text() + '\x1e';
    }
  }
  // Set before the early return below, because sync_history hides this widget when there is no
  // snapshot. If the same files came back, an unchanged key would otherwise leave them hidden.
  submitted_files_->setVisible(!records.empty());
  if (key == shown_files_) return;
  shown_files_ = std::move(key);
  auto* files = static_cast<QVBoxLayout*>(submitted_files_->layout());
  manual_clear_layout(files);
  for (const auto* record : records) {
    auto* name = new QLabel(submitted_files_);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    // A file name is arbitrary text; without this, QLabel would guess the format and could render
    // a name that looks like markup.
    name->setTextFormat(Qt::PlainText);
    set_data_text(name, QString::fromStdString(record->name));
    files->addWidget(name);
    add_manual_source_text(files, model_, *record, &snapshot, language_, submitted_files_,
                           QString());
  }
}

// Rebuilds all job rows when the key of their inputs changes, and otherwise touches nothing. Rows
// are not updated one by one, so a single page of progress replaces the whole list.
void ManualSection::sync_jobs() {
  const ManualHistory& history = model_.history();
  // Gives the reference below something lasting to bind to when there is no snapshot, so the list
  // is not copied and the row pointers do not refer to a temporary.
  static const std::vector<bridge::ManualJobProgress> kNoJobs;
  const auto& jobs = history.snapshot ? history.snapshot->jobs : kNoJobs;
  // One that succeeded has its result below instead.
  const auto rows = manual_job_rows(jobs);
  std::string key;
  for (const auto* listed : rows) {
    const auto& job = *listed;
    // Job j1 with state value 1 and 2 of 5 pages done adds "j1:1:2/5;", so a finished page is
    // enough to rebuild the rows.
    key += job.job.id + ':' + std::to_string(static_cast<int>(job.job.state)) + ':' +
           std::to_string(job.completed_pages) + '/' + std::to_string(job.total_pages) + ';';
  }
  if (history.snapshot) {
    // The buttons of a row depend on its execution, so a new reference or state there has to
    // rebuild the rows even if the job itself stands still.
    for (const auto& execution : history.snapshot->executions) {
      key += execution.reference.token + std::to_string(static_cast<int>(execution.state)) + ',';
    }
  }
  // The pending actions are handed to the row's buttons through the model, so starting or
  // finishing one has to change the key too.
  for (const auto& pending : model_.actions().pending()) key += pending + '|';
  // A held job's notice follows its provider's key state.
  for (const auto& provider : app_.analysis().providers()) {
    // Only the presence of an error counts, as a "!"; a different error on the same provider
    // leaves the key as it was.
    key += provider.id + '=' + provider.state + (provider.error ? "!" : "") + '|';
  }
  // Anything new that a row is to display has to be added to the key above, or the rows keep their
  // old content until something else changes.
  if (key == shown_jobs_) return;
  shown_jobs_ = key;
  auto* layout = static_cast<QVBoxLayout*>(job_rows_->layout());
  manual_clear_layout(layout);
  for (const auto* listed : rows) {
    const auto& job = *listed;
    auto* row = new QFrame(job_rows_);
    row->setObjectName(QStringLiteral("manualJob-%1").arg(QString::fromStdString(job.job.id)));
    row->setFrameShape(QFrame::StyledPanel);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(10, 10, 10, 10);
    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    QLabel* title = text_label(job.job.kind == bridge::AIKind::translation
                                   ? screen_text("screenView.translation")
                                   : screen_text("screenView.summary"),
                               language_, row);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    // One lookup decides two things: with a notice, the credentials title replaces the job's state
    // title, and the notice text takes the place of the error line.
    const auto notice = credentials_notice(job.job.state, job.job.error, job.job.inference.provider,
                                           app_.analysis().providers(), language_);
    auto* progress = new QLabel(row);
    progress->setObjectName("manualJobProgress");
    progress->setProperty(kDataProperty, true);
    caption_style(progress);
    const QString pages = manual_job_pages(job, language_);
    // The separator belongs to the page text, so a job without one shows just its state and no
    // leading dot.
    progress->setText((pages.isEmpty() ? QString() : pages + QStringLiteral(" · ")) +
                      resolve_text(notice ? credentials_state_title(job.job.inference.provider)
                                          : manual_job_state_title(job.job.state),
                                   language_));
    column->addWidget(title);
    column->addWidget(progress);
    if (notice) {
      // Held for its provider's key or sign-in: what to do and where, not a failure.
      QLabel* held = text_label(*notice, language_, row);
      held->setObjectName("manualJobCredentials");
      held->setWordWrap(true);
      column->addWidget(held);
    } else if (const auto error = manual_job_error_line(job.job, language_); !error.isEmpty()) {
      auto* issue = new QLabel(error, row);
      issue->setProperty(kDataProperty, true);
      issue->setWordWrap(true);
      issue->setStyleSheet(QStringLiteral("color: #c62828;"));
      column->addWidget(issue);
    }
    line->addLayout(column, 1);
    auto* actions = new AnalysisOutputView(language_, row);
    // The snapshot can be dereferenced here because rows come from its jobs; without a snapshot
    // the list is empty and the loop does not run.
    actions->show_execution(latest_execution(history.snapshot->executions, job.job.kind,
                                             bridge::SummaryScope::current, job.job.id),
                            model_.actions(), false);
    // The connection ends with its sender, so deleting the old rows on a rebuild leaves no stale
    // handlers.
    connect(actions, &AnalysisOutputView::action_requested, this,
            [this](bridge::AnalysisAction action, bridge::AnalysisActionReference reference) {
              model_.perform(action, std::move(reference));
            });
    line->addWidget(actions);
    layout->addWidget(row);
  }
  job_rows_->setVisible(layout->count() > 0);
}

// Shows either a status text or the result views for the selected tab, never both. The status is
// worked out on each call, while the views are rebuilt only when the tab or the list of result ids
// changes.
void ManualSection::sync_results() {
  const ManualHistory& history = model_.history();
  const bridge::AIKind kind =
      history.tab == ManualTab::summary ? bridge::AIKind::summary : bridge::AIKind::translation;
  const int tab = history.tab == ManualTab::summary ? 1 : 0;
  if (result_tabs_->currentIndex() != tab) {
    // The model is the source of this change. Unblocked, the tab bar would report it straight back
    // through set_results_tab.
    const QSignalBlocker blocker(result_tabs_);
    result_tabs_->setCurrentIndex(tab);
  }
  std::vector<const bridge::ManualResult*> shown;
  if (history.snapshot) {
    for (const auto& result : history.snapshot->results) {
      if (result.kind == kind) shown.push_back(&result);
    }
  }
  // A tab without a result: the state of its job and why it failed, or that there is none yet.
  QString status;
  if (shown.empty() && history.snapshot) {
    for (const auto& progress : history.snapshot->jobs) {
      // Each job of this kind adds its state, then a notice or an error if it has one, each on its
      // own line. A failed job with an error followed by a queued one gives three lines; the
      // newline after the last is trimmed off below.
      if (progress.job.kind != kind) continue;
      const auto notice = credentials_notice(progress.job.state, progress.job.error,
                                             progress.job.inference.provider,
                                             app_.analysis().providers(), language_);
      status += resolve_text(notice ? credentials_state_title(progress.job.inference.provider)
                                    : manual_job_state_title(progress.job.state),
                             language_);
      if (notice) {
        status += QLatin1Char('\n') + resolve_text(*notice, language_);
      } else if (const auto error = manual_job_error_line(progress.job, language_);
                 !error.isEmpty()) {
        status += QLatin1Char('\n') + error;
      }
      status += QLatin1Char('\n');
    }
  }
  if (shown.empty() && status.isEmpty()) {
    status = resolve_text(text_ref("Manual", "manual.noResults"), language_);
  }
  status = status.trimmed();
  if (result_->toPlainText() != status) result_->setPlainText(status);
  result_->setVisible(shown.empty());

  // The summary tab with results r1 and r2 gives "1;r1;r2;". The tab number keeps two empty tabs
  // apart, and conditions are left out because they can be updated without a rebuild.
  std::string key = std::to_string(tab) + ';';
  for (const auto* result : shown) key += result->id + ';';
  const auto conditions_of = [&history](const std::string& id) {
    const auto found = history.conditions.find(id);
    return found == history.conditions.end() ? std::nullopt : std::optional(found->second);
  };
  if (key == shown_results_) {
    // The same results are on display, so the existing views just take their new conditions and
    // whatever the user has opened or scrolled in them is kept.
    for (auto* view : result_views_->findChildren<ManualResultView*>()) {
      view->show_conditions(conditions_of(view->result_id()));
    }
    return;
  }
  shown_results_ = key;
  auto* layout = static_cast<QVBoxLayout*>(result_views_->layout());
  manual_clear_layout(layout);
  // The newest first, and only the newest open.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    // Walking backwards relies on the snapshot listing its oldest result first: r1, r2, r3 appear
    // as r3, r2, r1, and r3 alone starts open.
    const bridge::ManualResult& result = **it;
    // Stays empty when the result's revision is not among those in the snapshot, so the view is
    // told that there is no version number.
    std::optional<std::uint64_t> version;
    for (const auto& revision : history.snapshot->revisions) {
      if (revision.id == result.revision_id) {
        version = revision.input.revision;
        break;
      }
    }
    // A copy for the handler below, which may run long after this call, when the snapshot that
    // holds the result may have been replaced.
    const std::string revision = result.revision_id;
    auto* view = new ManualResultView(
        result, conditions_of(result.id), version, it == shown.rbegin(),
        [this, revision] {
          // The version is chosen before the scroll is requested, so that the submitted input
          // shows the text this result was made from when it comes into view.
          model_.show_source(revision);
          model_.request_reveal_source();
        },
        language_, result_views_);
    const TextDisplayEnvironment reading = app_.text_display().environment();
    view->set_reading(reading.analysis_markdown_enabled, reading.body_font_size);
    layout->addWidget(view);
  }
  result_views_->setVisible(!shown.empty());
}

}  // namespace pellix::app
