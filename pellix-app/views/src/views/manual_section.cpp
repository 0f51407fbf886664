#include "views/manual_section.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "models/app_model.h"
#include "views/issue_view.h"
#include "views/manual_result_view.h"
#include "views/page_backdrop.h"
#include "views/text.h"

namespace pellix::app {

namespace {

TextRef manual_run_title(ManualOperation operation) {
  switch (operation) {
    case ManualOperation::translation:
      return text_ref("Manual", "manual.runTranslation");
    case ManualOperation::summary:
      return text_ref("Manual", "manual.runSummary");
    case ManualOperation::both:
      return text_ref("Manual", "manual.runBoth");
  }
  return text_ref("Manual", "manual.runBoth");
}

}  // namespace

ManualSection::ManualSection(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), app_(model), model_(model.manual()), language_(language) {
  setObjectName("manualSection");
  setAcceptDrops(true);
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  auto* scroll = scroll_ = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  // The page is no control: Tab goes to the controls on it, and the page scrolls to each.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* page = new QWidget(scroll);
  page->setObjectName("manualInputView");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  // The inputs are listed, started, opened and deleted in the window's sidebar.
  column->addWidget(make_input_section());
  column->addWidget(make_history_section());
  column->addStretch();
  scroll->setWidget(page);
  scroll->viewport()->installEventFilter(this);
  root->addWidget(scroll);
  connect(&model_, &ManualInputModel::changed, this, &ManualSection::sync);
  connect(&app_.analysis(), &AnalysisModel::changed, this, &ManualSection::sync);
  // The window lets the manual commands run or not (a sheet, a pending question).
  connect(&app_, &AppModel::changed, this, &ManualSection::sync_run);
  connect(&app_.text_display(), &TextDisplayPreferences::changed, this,
          &ManualSection::follow_reading);
  show_drop_target(false);
  sync();
  follow_reading();
}

void ManualSection::follow_reading() {
  const TextDisplayEnvironment reading = app_.text_display().environment();
  // The editor's hint is drawn in its viewport's font, which a style sheet keeps from following.
  for (QWidget* text :
       {static_cast<QWidget*>(body_), body_->viewport(), static_cast<QWidget*>(submitted_text_)}) {
    if (text->font().pointSize() != reading.body_font_size) {
      apply_body_text_style(text, reading.body_font_size);
    }
  }
  for (auto* view : result_views_->findChildren<ManualResultView*>()) {
    view->set_reading(reading.analysis_markdown_enabled, reading.body_font_size);
  }
}

void ManualSection::sync() {
  // Hidden behind another section, it shows nothing: its widgets are brought up to date as it
  // is shown. What the model keeps (the options valid for the styles there are) and what the
  // window's commands ask of it follow at once.
  if (isHidden()) {
    follow_translation_options();
    emit editor_commands_changed();
    return;
  }
  const ManualEditorSession& session = model_.session();
  const bool editable = model_.can_edit();
  issue_->show_issue(model_.displayed_issue());

  // The editor shows the draft anew when another draft takes its place, and takes the stored
  // text when the engine's state replaced the draft's (an import); typing is never overwritten.
  const bool new_session = session.id() != shown_session_;
  shown_session_ = session.id();
  // Typing leaves edits unsaved, so the whole text is compared only after a save or a reload.
  if (new_session ||
      (!session.has_unsaved_edits() && body_->toPlainText().toStdString() != session.body())) {
    const QSignalBlocker blocker(body_);
    body_->setPlainText(QString::fromStdString(session.body()));
    // Typing goes on where the draft ends, not in front of it.
    body_->moveCursor(QTextCursor::End);
    editor_holds_draft_ = true;
  } else if (!session.has_unsaved_edits()) {
    editor_holds_draft_ = true;
  }
  const QString title = QString::fromStdString(session.title());
  if (new_session || (!session.has_unsaved_edits() && title_->text() != title)) {
    title_->setText(title);
  }
  // A popover opened for one draft or one operation does not stay over another.
  if (new_session && popover_) open_popover(std::nullopt);
  body_->setReadOnly(!editable);
  title_->setReadOnly(!editable);
  const char* state = session.is_saving()             ? "manual.saving"
                      : session.has_unsaved_edits()   ? "manual.unsaved"
                      : session.destination().saved() ? "manual.saved"
                                                      : nullptr;
  if (state) {
    set_text(save_state_, text_ref("Manual", state), language_);
  } else {
    save_state_->clear();
  }

  const ManualComposerSettings& settings = model_.settings();
  const auto operation_index = static_cast<int>(settings.operation);
  if (operation_->currentIndex() != operation_index) operation_->setCurrentIndex(operation_index);
  const int language_index = settings.language == bridge::RecognitionLanguage::japanese ? 0 : 1;
  if (language_choice_->currentIndex() != language_index) {
    language_choice_->setCurrentIndex(language_index);
  }
  set_text(run_, manual_run_title(settings.operation), language_);
  sync_run();
  sync_composer();
  add_files_->setEnabled(editable);
  const bool importing = model_.activity() == ManualActivity::importing;
  importing_->setVisible(importing);
  cancel_import_->setVisible(importing);
  sync_attachments();
  sync_history();

  if (model_.focus_input_request() != focus_request_) {
    focus_request_ = model_.focus_input_request();
    body_->setFocus();
  }
  emit editor_commands_changed();
}

void ManualSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  normalize_options();
  if (!model_.current_input_id()) body_->setFocus();
  // Shown at last: the run button and the editor's command may act now.
  sync();
}

void ManualSection::sync_run() {
  if (isHidden()) return;
  run_->setEnabled(AppCommandDispatcher({submit_scope(false)})
                       .is_available(AppCommandRequest::submit_manual_input()));
  const auto blocker = model_.run_blocker(language_);
  run_blocked_->setVisible(blocker.has_value());
  if (blocker) set_text(run_blocked_, *blocker, language_);
}

ManualSection::~ManualSection() {
  ++popover_generation_;
  // The editor goes with the section; the draft keeps what it typed.
  model_.session().take_editor_body();
}

}  // namespace pellix::app

#include "moc_manual_section.cpp"
