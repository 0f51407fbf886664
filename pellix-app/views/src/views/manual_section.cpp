#include "views/manual_section.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "models/app_model.h"
#include "models/inference_choices.h"
#include "models/manual_composer.h"
#include "models/summary_job_texts.h"
#include "models/translation_style_rules.h"
#include "views/accessibility.h"
#include "views/analysis_output_view.h"
#include "views/import_file_dialog.h"
#include "views/issue_view.h"
#include "views/manual_attachment_rows.h"
#include "views/manual_result_view.h"
#include "views/page_backdrop.h"
#include "views/text.h"
#include "views/text_button.h"

namespace pellix::app {

namespace {

constexpr ManualOperation kManualOperations[] = {ManualOperation::translation,
                                                 ManualOperation::summary, ManualOperation::both};

// What the draft's own check of visible text finds in the editor's plain text, asked of the
// document where it stands: the separators and the no-break space read as the line breaks and
// the space they become there.
bool has_visible_text(const QTextDocument& document) {
  for (int i = 0, end = document.characterCount(); i < end; ++i) {
    switch (document.characterAt(i).unicode()) {
      case u' ':
      case u'\t':
      case u'\r':
      case u'\n':
      case QChar::Nbsp:
      case QChar::LineSeparator:
      case QChar::ParagraphSeparator:
      case 0xfdd0:
      case 0xfdd1:
        continue;
      default:
        return true;
    }
  }
  return false;
}

TextRef manual_operation_title(ManualOperation operation) {
  switch (operation) {
    case ManualOperation::translation:
      return screen_text("screenView.translation");
    case ManualOperation::summary:
      return screen_text("screenView.summary");
    case ManualOperation::both:
      return text_ref("Manual", "manual.both");
  }
  return text_ref("Manual", "manual.both");
}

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
  return text_ref("Manual", "manual.stateQueued");
}

// The line a job's error adds below its state, or none where it would only repeat the state: a
// provider's rate limit reads "Waiting for the provider" as the waiting state itself does, and a
// wait is no failure to show in red.
QString manual_job_error_line(const bridge::AIJob& job, DisplayLanguage language) {
  if (!job.error) return {};
  QString error = manual_job_error_text(*job.error, language);
  if (error == resolve_text(manual_job_state_title(job.state), language)) return {};
  return error;
}

// An attachment waits for the keep-or-discard answer, or its discarding failed.
bool manual_retention_pending(const bridge::ManualAttachment& attachment) {
  using R = bridge::MediaRetentionState;
  return attachment.media_retention == R::awaiting_decision ||
         (attachment.error && (attachment.media_retention == R::discard_pending ||
                               attachment.media_retention == R::removing));
}

// Rows built anew go in place of the old ones.
void manual_clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

QPushButton* manual_button(const char* name, const char* key, DisplayLanguage language,
                           QWidget* parent) {
  return text_button<QPushButton>(name, text_ref("Manual", key), language, parent);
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

QWidget* ManualSection::make_input_section() {
  auto* section = card_ = new QFrame(this);
  section->setObjectName("manualInputCard");
  auto* layout = new QVBoxLayout(section);
  // Inside the rounded outline: nothing reaches into its corners.
  layout->setContentsMargins(16, 12, 16, 12);
  issue_ = new IssueView(language_, section);
  issue_->setObjectName("manualIssue");
  layout->addWidget(issue_);

  // The header: the translation style (or, with nothing to translate in a model's style, what
  // the card holds) and the target language.
  auto* header_row = new QHBoxLayout();
  header_row->setSpacing(12);
  style_ = new QToolButton(section);
  style_->setObjectName("manualStyleButton");
  style_->setAutoRaise(true);
  style_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  style_->setToolTip(resolve_text(text_ref("Analysis", "translationControls.style"), language_));
  // Read as what it chooses; the chosen style is its description.
  style_->setAccessibleName(style_->toolTip());
  input_label_ = text_label(text_ref("Manual", "manual.input"), language_, section);
  input_label_->setObjectName("manualInputLabel");
  caption_style(input_label_);
  language_choice_ = new QComboBox(section);
  language_choice_->setObjectName("manualLanguagePicker");
  language_choice_->addItem(resolve_text(text_ref("Manual", "manual.languageJapanese"), language_));
  language_choice_->addItem(resolve_text(text_ref("Manual", "manual.languageEnglish"), language_));
  name_by_hidden_label(language_choice_, text_ref("Settings", "analysisComposer.language"),
                       language_);
  header_row->addWidget(style_);
  header_row->addWidget(input_label_);
  header_row->addStretch();
  header_row->addWidget(language_choice_);
  layout->addLayout(header_row);

  auto* title_row = new QHBoxLayout();
  title_ = new QLineEdit(section);
  title_->setObjectName("manualTitleField");
  title_->setPlaceholderText(
      resolve_text(text_ref("Manual", "manual.titlePlaceholder"), language_));
  title_->setAccessibleName(title_->placeholderText());
  save_state_ = new QLabel(section);
  save_state_->setObjectName("manualSaveState");
  caption_style(save_state_);
  title_row->addWidget(title_, 1);
  title_row->addWidget(save_state_);
  layout->addLayout(title_row);

  body_ = new QPlainTextEdit(section);
  body_->setObjectName("manualBodyEditor");
  body_->setPlaceholderText(resolve_text(text_ref("Manual", "manual.bodyPlaceholder"), language_));
  body_->setAccessibleName(resolve_text(text_ref("Manual", "manual.body"), language_));
  body_->setMinimumHeight(160);
  // Tab leaves the editor as it leaves every other control; Ctrl+Tab types a tab.
  body_->setTabChangesFocus(true);
  layout->addWidget(body_);
  context_ = new QToolButton(section);
  context_->setObjectName("manualContextButton");
  context_->setAutoRaise(true);
  layout->addWidget(context_);

  auto* composer = composer_ = new QGridLayout();
  composer->setHorizontalSpacing(12);
  composer->setVerticalSpacing(12);
  settings_ = new QToolButton(section);
  settings_->setObjectName("manualSettingsButton");
  settings_->setAutoRaise(true);
  settings_->setMaximumWidth(180);
  settings_->setAccessibleName(
      resolve_text(text_ref("Manual", "manual.analysisSettings"), language_));
  caption_style(settings_);
  operation_ = new QComboBox(section);
  operation_->setObjectName("manualOperationPicker");
  name_by_hidden_label(operation_, text_ref("Manual", "manual.operation"), language_);
  for (const ManualOperation operation : kManualOperations) {
    operation_->addItem(resolve_text(manual_operation_title(operation), language_));
  }
  run_ = new QPushButton(section);
  run_->setObjectName("manualExecuteButton");
  run_->setDefault(false);
  run_->setToolTip(resolve_text(text_ref("Manual", "manual.submitShortcutHint"), language_));
  layout->addLayout(composer);
  arrange_composer(false);
  run_blocked_ = new QLabel(section);
  run_blocked_->setObjectName("manualRunBlocked");
  run_blocked_->setWordWrap(true);
  caption_style(run_blocked_);
  run_blocked_->setVisible(false);
  layout->addWidget(run_blocked_);
  auto* shortcut = text_label(text_ref("Manual", "manual.submitShortcutHint"), language_, section);
  shortcut->setObjectName("manualSubmitShortcutHint");
  caption_style(shortcut);
  shortcut->setAlignment(Qt::AlignRight);
  layout->addWidget(shortcut);

  auto* header = new QHBoxLayout();
  auto* attachments_title =
      text_label(text_ref("Manual", "manual.attachments"), language_, section);
  add_files_ = manual_button("manualAddFilesButton", "manual.addDocuments", language_, section);
  add_files_->setToolTip(resolve_text(text_ref("Manual", "manual.dropFiles"), language_));
  cancel_import_ = manual_button("manualCancelImport", "manual.cancel", language_, section);
  import_help_ = new QToolButton(section);
  import_help_->setObjectName("manualImportHelpButton");
  import_help_->setAutoRaise(true);
  import_help_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
  import_help_->setToolTip(resolve_text(text_ref("Manual", "manual.importHelp"), language_));
  import_help_->setAccessibleName(import_help_->toolTip());
  tag(import_help_, text_ref("Manual", "manual.importHelp"));
  totals_ = new QLabel(section);
  totals_->setObjectName("manualAttachmentTotals");
  caption_style(totals_);
  header->addWidget(attachments_title);
  header->addWidget(totals_);
  header->addStretch();
  header->addWidget(add_files_);
  header->addWidget(import_help_);
  header->addWidget(cancel_import_);
  layout->addLayout(header);
  auto* drop_hint = text_label(text_ref("Manual", "manual.dropFiles"), language_, section);
  drop_hint->setObjectName("manualDropFiles");
  caption_style(drop_hint);
  drop_hint->setWordWrap(true);
  layout->addWidget(drop_hint);
  importing_ = new QProgressBar(section);
  importing_->setObjectName("manualImporting");
  importing_->setRange(0, 0);
  importing_->setFormat(resolve_text(text_ref("Manual", "manual.importing"), language_));
  importing_->setTextVisible(true);
  layout->addWidget(importing_);
  attachments_ = new ManualAttachmentRows(model_, language_, section);
  layout->addWidget(attachments_);

  // The keep-or-discard question of an imported file.
  retention_ = new QWidget(section);
  retention_->setObjectName("manualRetention");
  auto* retention_layout = new QVBoxLayout(retention_);
  retention_name_ = new QLabel(retention_);
  retention_name_->setProperty(kDataProperty, true);
  auto* description =
      text_label(text_ref("Manual", "manual.retentionDescription"), language_, retention_);
  description->setWordWrap(true);
  remember_ = new QCheckBox(retention_);
  remember_->setObjectName("manualRememberRetention");
  set_text(remember_, text_ref("Manual", "manual.rememberRetention"), language_);
  auto* keep = manual_button("manualKeepOriginal", "manual.keepOriginal", language_, retention_);
  auto* discard =
      manual_button("manualDiscardOriginal", "manual.discardOriginal", language_, retention_);
  auto* retention_buttons = new QHBoxLayout();
  retention_buttons->addWidget(remember_);
  retention_buttons->addStretch();
  retention_buttons->addWidget(discard);
  retention_buttons->addWidget(keep);
  retention_layout->addWidget(retention_name_);
  retention_layout->addWidget(description);
  retention_layout->addLayout(retention_buttons);
  layout->addWidget(retention_);

  connect(title_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.set_title(text.toStdString()); });
  // The draft reads the editor's text when it saves or submits, never at each keystroke: a
  // copy of a body of megabytes at each key was most of what typing in it cost.
  connect(body_, &QPlainTextEdit::textChanged, this, [this] {
    const QPointer<QPlainTextEdit> editor(body_);
    editor_holds_draft_ = model_.edit_body_in_editor(
        {.text = [editor]() -> std::optional<std::string> {
           if (!editor) return std::nullopt;
           return editor->toPlainText().toStdString();
         },
         .has_visible_text = [editor] { return editor && has_visible_text(*editor->document()); }});
  });
  connect(style_, &QToolButton::clicked, this, [this] { open_popover(ManualInputPopover::style); });
  connect(context_, &QToolButton::clicked, this,
          [this] { open_popover(ManualInputPopover::context); });
  connect(settings_, &QToolButton::clicked, this,
          [this] { open_popover(ManualInputPopover::settings); });
  connect(import_help_, &QToolButton::clicked, this,
          [this] { open_popover(ManualInputPopover::import_help); });
  connect(operation_, &QComboBox::activated, this, [this](int index) {
    ManualComposerSettings settings = model_.settings();
    settings.operation = kManualOperations[std::clamp(index, 0, 2)];
    model_.set_settings(std::move(settings));
  });
  connect(language_choice_, &QComboBox::activated, this, [this](int index) {
    ManualComposerSettings settings = model_.settings();
    settings.language =
        index == 0 ? bridge::RecognitionLanguage::japanese : bridge::RecognitionLanguage::english;
    model_.set_settings(std::move(settings));
  });
  // The button asks through a scope made at the press, which the dispatcher tests again.
  connect(run_, &QPushButton::clicked, this, [this] {
    AppCommandDispatcher({submit_scope(false)}).perform(AppCommandRequest::submit_manual_input());
  });
  body_->installEventFilter(this);
  connect(add_files_, &QPushButton::clicked, this, &ManualSection::choose_files);
  connect(cancel_import_, &QPushButton::clicked, this, [this] { model_.cancel_imports(); });
  for (auto [button, save] : {std::pair{keep, true}, std::pair{discard, false}}) {
    connect(button, &QPushButton::clicked, this, [this, save] {
      for (const auto& attachment : model_.draft_attachments()) {
        if (manual_retention_pending(attachment)) {
          model_.resolve_retention(attachment, save, remember_->isChecked());
          return;
        }
      }
    });
  }
  return section;
}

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
  connect(result_tabs_, &QTabBar::currentChanged, this, [this](int index) {
    model_.set_results_tab(index == 1 ? ManualTab::summary : ManualTab::translation);
  });
  connect(source_version_, &QComboBox::activated, this, [this](int index) {
    model_.show_source(source_version_->itemData(index).toString().toStdString());
  });
  return history_;
}

void ManualSection::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls()) return;
  event->acceptProposedAction();
  show_drop_target(true);
}

void ManualSection::dragLeaveEvent(QDragLeaveEvent* event) {
  QWidget::dragLeaveEvent(event);
  show_drop_target(false);
}

void ManualSection::dropEvent(QDropEvent* event) {
  show_drop_target(false);
  std::vector<std::filesystem::path> files;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Only files of this machine: a remote address is never handed to the engine as a path.
    if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
  }
  if (files.empty() || !model_.can_edit()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  model_.import_files(std::move(files));
}

void ManualSection::show_drop_target(bool target) {
  // The card's outline: the accent while files are dragged over the editor, else a faint line.
  const QColor accent = palette().color(QPalette::Highlight);
  QColor line = palette().color(QPalette::WindowText);
  line.setAlphaF(0.1f);
  const QColor& colour = target ? accent : line;
  card_->setProperty("dropTarget", target);
  card_->setStyleSheet(QStringLiteral("QFrame#manualInputCard { border: 1px solid %1; "
                                      "border-radius: 20px; }")
                           .arg(colour.name(QColor::HexArgb)));
}

void ManualSection::arrange_composer(bool narrow) {
  if (composer_narrow_ == narrow && composer_->count() > 0) return;
  composer_narrow_ = narrow;
  for (QWidget* widget : {static_cast<QWidget*>(settings_), static_cast<QWidget*>(operation_),
                          static_cast<QWidget*>(run_)}) {
    composer_->removeWidget(widget);
  }
  composer_->setColumnStretch(1, 1);
  if (narrow) {
    // The operation picker on its own line, over the settings and the run button.
    composer_->addWidget(operation_, 0, 0, 1, 3);
    composer_->addWidget(settings_, 1, 0, Qt::AlignLeft);
    composer_->addWidget(run_, 1, 2, Qt::AlignRight);
  } else {
    composer_->addWidget(settings_, 0, 0, Qt::AlignLeft);
    composer_->addWidget(operation_, 0, 2);
    composer_->addWidget(run_, 0, 3);
  }
}

void ManualSection::fit_composer() {
  // The width the page offers the card, not the card's own: a card held at its one-row
  // minimum would never learn that it had to stack. The texts of the row change with the
  // operation and the models, so a row that fitted may no longer fit at the same width.
  const QMargins page = scroll_->widget()->layout()->contentsMargins();
  const QMargins margins = card_->layout()->contentsMargins();
  const int wide = settings_->sizeHint().width() + operation_->sizeHint().width() +
                   run_->sizeHint().width() + 2 * composer_->horizontalSpacing() + margins.left() +
                   margins.right() + page.left() + page.right();
  arrange_composer(scroll_->viewport()->width() < wide);
}

bool ManualSection::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) fit_composer();
  if (watched == body_) {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ControlModifier) {
        if (!body_->isReadOnly()) body_->insertPlainText(QStringLiteral("\t"));
        return true;
      }
    }
    if (event->type() == QEvent::InputMethod) {
      // An input method's text being composed is not the draft's yet.
      composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
      emit editor_commands_changed();
    } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      emit editor_commands_changed();
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool ManualSection::card_commands_active() const {
  return isVisible() && app_.manual_command_scope().is_active() && !choosing_files_ && !popover_;
}

bool ManualSection::editor_commands_active() const {
  // Only the editor with the keyboard, in a window no dialog covers, with nothing being
  // composed and all the text it shows already in the draft.
  return card_commands_active() && body_->hasFocus() && !composing_ &&
         QApplication::activeModalWidget() == nullptr && editor_holds_draft_;
}

AppCommandScope ManualSection::submit_scope(bool editor) {
  const QPointer<ManualSection> self(this);
  return model_.submit_command_scope(
      [self] {
        return self ? self->app_.analysis().translation_styles()
                    : std::vector<bridge::TranslationStyle>();
      },
      [self, editor] {
        return self && (editor ? self->editor_commands_active() : self->card_commands_active());
      });
}

std::optional<AppCommandScope> ManualSection::editor_command_scope() {
  if (!body_->hasFocus()) return std::nullopt;
  return submit_scope(true);
}

void ManualSection::choose_files() {
  const std::uint64_t session = model_.session().id();
  const QPointer<ManualSection> self(this);
  choosing_files_ = true;
  sync();
  const QStringList chosen =
      choose_import_files(this, resolve_text(text_ref("Manual", "manual.addDocuments"), language_),
                          QStringLiteral("*.pdf *.png *.jpg *.jpeg *.heic *.txt *.md *.markdown"));
  if (!self) return;
  choosing_files_ = false;
  sync();
  // Files chosen for a draft that has since been replaced are not imported into the new one.
  if (chosen.isEmpty() || model_.session().id() != session) return;
  std::vector<std::filesystem::path> files;
  for (const QString& path : chosen) files.emplace_back(path.toStdString());
  model_.import_files(std::move(files));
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

void ManualSection::normalize_options() {
  const ManualComposerSettings& settings = model_.settings();
  std::vector<std::string> ids;
  for (const auto& style : app_.analysis().translation_styles()) ids.push_back(style.id);
  normalized_for_ = std::tuple(static_cast<int>(settings.language),
                               settings.translation_inference.provider == "apple", std::move(ids));
  model_.normalize_translation_options(app_.analysis().translation_styles());
}

ManualSection::~ManualSection() {
  ++popover_generation_;
  // The editor goes with the section; the draft keeps what it typed.
  model_.session().take_editor_body();
}

void ManualSection::open_popover(std::optional<ManualInputPopover> popover) {
  ++popover_generation_;
  if (QFrame* open = popover_frame_) {
    popover_frame_ = nullptr;
    open->close();
  }
  popover_.reset();
  if (popover) {
    QWidget* anchor = settings_;
    if (*popover == ManualInputPopover::style) anchor = style_;
    if (*popover == ManualInputPopover::context) anchor = context_;
    if (*popover == ManualInputPopover::import_help) anchor = import_help_;
    const QPointer<ManualSection> self(this);
    const std::uint64_t generation = ++popover_generation_;
    popover_ = popover;
    // A frame that goes after another took its place, or while the section itself goes, changes
    // nothing.
    popover_frame_ = open_manual_popover(*popover, app_, language_, anchor, [self, generation] {
      if (!self || self->popover_generation_ != generation) return;
      self->popover_.reset();
      self->popover_frame_ = nullptr;
      self->sync();
    });
  }
  sync();
}

void ManualSection::sync_composer() {
  const ManualComposerSettings& settings = model_.settings();
  const AnalysisModel& analysis = app_.analysis();
  const bool native = settings.translation_inference.provider == "apple";
  // The on-device translator has no styles and takes no context.
  const bool shows_style = settings.operation != ManualOperation::summary && !native;
  style_->setVisible(shows_style);
  input_label_->setVisible(!shows_style);
  context_->setVisible(shows_style);
  const std::string& style_id = settings.translation_options.style_id;
  std::string stored_name = style_id;
  for (const auto& style : analysis.translation_styles()) {
    if (style.id == style_id) stored_name = style.name;
  }
  style_->setText(translation_style_name(style_id, stored_name, language_) + QStringLiteral(" ▾"));
  style_->setAccessibleDescription(translation_style_name(style_id, stored_name, language_));
  style_->setProperty(kDataProperty, true);
  const bridge::TranslationContext& context = model_.session().translation_context();
  const auto blank = [](const std::string& text) {
    return QString::fromStdString(text).trimmed().isEmpty();
  };
  set_text(context_,
           text_ref("Manual", blank(context.hint) && blank(context.additional_instruction)
                                  ? "manual.addContext"
                                  : "manual.contextAdded"),
           language_);
  const QString summary = manual_settings_summary(settings, analysis.targets(), language_);
  settings_->setText(settings_->fontMetrics().elidedText(summary, Qt::ElideMiddle, 170));
  settings_->setProperty(kDataProperty, true);
  settings_->setToolTip(resolve_text(text_ref("Manual", "manual.analysisSettings"), language_) +
                        QStringLiteral(": ") + summary);
  settings_->setAccessibleDescription(summary);
  if (static_cast<int>(settings.operation) != shown_operation_) {
    const bool first = shown_operation_ < 0;
    shown_operation_ = static_cast<int>(settings.operation);
    if (!first && popover_) open_popover(std::nullopt);
  }
  if (native &&
      (popover_ == ManualInputPopover::style || popover_ == ManualInputPopover::context)) {
    open_popover(std::nullopt);
  }
  follow_translation_options();
  fit_composer();
}

void ManualSection::follow_translation_options() {
  // The options follow the target, the translator and the styles there are.
  const ManualComposerSettings& settings = model_.settings();
  const bool native = settings.translation_inference.provider == "apple";
  std::vector<std::string> ids;
  for (const auto& style : app_.analysis().translation_styles()) ids.push_back(style.id);
  if (normalized_for_ &&
      *normalized_for_ != std::tuple(static_cast<int>(settings.language), native, ids)) {
    normalize_options();
  }
}

void ManualSection::sync_attachments() {
  const std::vector<bridge::ManualAttachment> attachments = model_.draft_attachments();
  const bridge::ManualAttachment* pending = nullptr;
  for (const auto& attachment : attachments) {
    if (!pending && manual_retention_pending(attachment)) pending = &attachment;
  }
  attachments_->sync();
  totals_->setVisible(!attachments.empty());
  totals_->setText(manual_attachment_totals(attachments, language_));
  totals_->setProperty(kDataProperty, true);
  retention_->setVisible(pending != nullptr);
  if (pending) retention_name_->setText(QString::fromStdString(pending->name));
}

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
  if (model_.reveal_source_request() != reveal_source_request_) {
    reveal_source_request_ = model_.reveal_source_request();
    scroll_->ensureWidgetVisible(submitted_);
  }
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
    const QSignalBlocker quiet(source_version_);
    source_version_->clear();
    source_version_->addItem(resolve_text(text_ref("Manual", "manual.currentInput"), language_),
                             QString());
    for (const auto& entry : snapshot.revisions) {
      source_version_->addItem(resolve_text(text_ref("Manual", "manual.version"), language_) +
                                   QLatin1Char(' ') + QString::number(entry.input.revision),
                               QString::fromStdString(entry.id));
    }
    source_version_->setCurrentIndex(
        std::max(0, source_version_->findData(QString::fromStdString(revision))));
  }
  const bridge::ManualInput& shown = manual_shown_input(snapshot, revision);
  submitted_title_->setVisible(!shown.title.empty());
  submitted_title_->setText(QString::fromStdString(shown.title));
  const QString submitted = QString::fromStdString(shown.text.plain_text());
  submitted_text_->setVisible(!submitted.isEmpty());
  if (submitted_text_->toPlainText() != submitted) submitted_text_->setPlainText(submitted);
  // Each submitted file by its name, with its reading status and the text read from its pages;
  // built again only when that changes, so an open page list stays open.
  std::string key = revision + '\x1d';
  std::vector<const bridge::ManualAttachment*> records;
  for (const auto& id : shown.attachments) {
    auto record = std::find_if(snapshot.attachments.begin(), snapshot.attachments.end(),
                               [&](const auto& a) { return a.id == id; });
    if (record == snapshot.attachments.end()) continue;
    records.push_back(&*record);
    key += record->id + '\x1f' + record->name + '\x1f' +
           model_.source_text_status(*record).value_or("") + '\x1f';
    for (const auto& page : snapshot.pages) {
      if (page.attachment_id == id) key += page.document.plain_text() + '\x1e';
    }
  }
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
    name->setTextFormat(Qt::PlainText);
    set_data_text(name, QString::fromStdString(record->name));
    files->addWidget(name);
    add_manual_source_text(files, model_, *record, &snapshot, language_, submitted_files_,
                           QString());
  }
}

void ManualSection::sync_jobs() {
  const ManualHistory& history = model_.history();
  static const std::vector<bridge::ManualJobProgress> kNoJobs;
  const auto& jobs = history.snapshot ? history.snapshot->jobs : kNoJobs;
  // One that succeeded has its result below instead.
  const auto rows = manual_job_rows(jobs);
  std::string key;
  for (const auto* listed : rows) {
    const auto& job = *listed;
    key += job.job.id + ':' + std::to_string(static_cast<int>(job.job.state)) + ':' +
           std::to_string(job.completed_pages) + '/' + std::to_string(job.total_pages) + ';';
  }
  if (history.snapshot) {
    for (const auto& execution : history.snapshot->executions) {
      key += execution.reference.token + std::to_string(static_cast<int>(execution.state)) + ',';
    }
  }
  for (const auto& pending : model_.actions().pending()) key += pending + '|';
  // A held job's notice follows its provider's key state.
  for (const auto& provider : app_.analysis().providers()) {
    key += provider.id + '=' + provider.state + (provider.error ? "!" : "") + '|';
  }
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
    const auto notice = credentials_notice(job.job.state, job.job.error, job.job.inference.provider,
                                           app_.analysis().providers(), language_);
    auto* progress = new QLabel(row);
    progress->setObjectName("manualJobProgress");
    progress->setProperty(kDataProperty, true);
    caption_style(progress);
    const QString pages = manual_job_pages(job, language_);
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
    actions->show_execution(latest_execution(history.snapshot->executions, job.job.kind,
                                             bridge::SummaryScope::current, job.job.id),
                            model_.actions(), false);
    connect(actions, &AnalysisOutputView::action_requested, this,
            [this](bridge::AnalysisAction action, bridge::AnalysisActionReference reference) {
              model_.perform(action, std::move(reference));
            });
    line->addWidget(actions);
    layout->addWidget(row);
  }
  job_rows_->setVisible(layout->count() > 0);
}

void ManualSection::sync_results() {
  const ManualHistory& history = model_.history();
  const bridge::AIKind kind =
      history.tab == ManualTab::summary ? bridge::AIKind::summary : bridge::AIKind::translation;
  const int tab = history.tab == ManualTab::summary ? 1 : 0;
  if (result_tabs_->currentIndex() != tab) {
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

  std::string key = std::to_string(tab) + ';';
  for (const auto* result : shown) key += result->id + ';';
  const auto conditions_of = [&history](const std::string& id) {
    const auto found = history.conditions.find(id);
    return found == history.conditions.end() ? std::nullopt : std::optional(found->second);
  };
  if (key == shown_results_) {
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
    const bridge::ManualResult& result = **it;
    std::optional<std::uint64_t> version;
    for (const auto& revision : history.snapshot->revisions) {
      if (revision.id == result.revision_id) {
        version = revision.input.revision;
        break;
      }
    }
    const std::string revision = result.revision_id;
    auto* view = new ManualResultView(
        result, conditions_of(result.id), version, it == shown.rbegin(),
        [this, revision] {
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

#include "moc_manual_section.cpp"
