#include "views/manual_section.h"

#include <QAbstractListModel>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabBar>
#include <QVBoxLayout>
#include <algorithm>

#include "models/app_model.h"
#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {

// The sidebar's rows, read from the model's list as it stands; a change of the list resets the
// rows in one step, whatever its length.
class ManualListModel : public QAbstractListModel {
 public:
  ManualListModel(ManualInputModel& model, DisplayLanguage language, QObject* parent)
      : QAbstractListModel(parent), model_(model), language_(language) {}

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(shown_.size())) return {};
    const ManualInput& input = shown_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) {
      // A title of blanks is still a title; only an empty one is untitled.
      const QString title = input.title.empty()
                                ? resolve_text(text_ref("Manual", "manual.untitled"), language_)
                                : QString::fromStdString(input.title);
      const QString date =
          QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(input.updated_at_ms))
              .toString(language_ == DisplayLanguage::japanese ? "yyyy/MM/dd HH:mm"
                                                               : "MMM d, yyyy HH:mm");
      return title + QLatin1Char('\n') + date;
    }
    if (role == Qt::UserRole) return QString::fromStdString(input.id);
    return {};
  }
  // Whether the rows changed.
  bool sync() {
    if (shown_ == model_.items()) return false;
    beginResetModel();
    shown_ = model_.items();
    endResetModel();
    return true;
  }
  int row_of(const std::string& id) const {
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (shown_[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  ManualInputModel& model_;
  DisplayLanguage language_;
  std::vector<ManualInput> shown_;
};

namespace {

constexpr ManualOperation kManualOperations[] = {ManualOperation::translation,
                                                 ManualOperation::summary, ManualOperation::both};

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

// An attachment waits for the keep-or-discard answer, or its discarding failed.
bool manual_retention_pending(const bridge::ManualAttachment& attachment) {
  using R = bridge::MediaRetentionState;
  return attachment.media_retention == R::awaiting_decision ||
         (attachment.error && (attachment.media_retention == R::discard_pending ||
                               attachment.media_retention == R::removing));
}

QPushButton* manual_button(const char* name, const char* key, DisplayLanguage language,
                           QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(name);
  set_text(button, text_ref("Manual", key), language);
  return button;
}

}  // namespace

ManualSection::ManualSection(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), app_(model), model_(model.manual()), language_(language) {
  setObjectName("manualSection");
  setAcceptDrops(true);
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  auto* splitter = new QSplitter(this);
  splitter->addWidget(make_sidebar());
  auto* scroll = new QScrollArea(splitter);
  scroll->setWidgetResizable(true);
  auto* page = new QWidget(scroll);
  page->setObjectName("manualInputView");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  column->addWidget(make_input_section());
  column->addWidget(make_history_section());
  column->addStretch();
  scroll->setWidget(page);
  splitter->addWidget(scroll);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({220, 600});
  root->addWidget(splitter);
  connect(&model_, &ManualInputModel::changed, this, &ManualSection::sync);
  sync();
}

QWidget* ManualSection::make_sidebar() {
  auto* sidebar = new QWidget(this);
  sidebar->setObjectName("manualLibrary");
  auto* layout = new QVBoxLayout(sidebar);
  layout->setContentsMargins(0, 0, 0, 0);
  new_ = manual_button("manualNewButton", "manual.new", language_, sidebar);
  list_model_ = new ManualListModel(model_, language_, sidebar);
  list_ = new QListView(sidebar);
  list_->setObjectName("manualInputList");
  list_->setModel(list_model_);
  // Rows of one height: a long list lays out without measuring every row.
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  delete_ = manual_button("manualDeleteButton", "manual.delete", language_, sidebar);
  layout->addWidget(new_);
  layout->addWidget(list_, 1);
  layout->addWidget(delete_);
  connect(new_, &QPushButton::clicked, this, [this] { model_.start_new_input(); });
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    model_.select(index.data(Qt::UserRole).toString().toStdString());
  });
  connect(delete_, &QPushButton::clicked, this, [this] {
    const QModelIndex index = list_->currentIndex();
    if (index.isValid()) ask_to_delete(index.data(Qt::UserRole).toString().toStdString());
  });
  return sidebar;
}

QWidget* ManualSection::make_input_section() {
  auto* section = new QWidget(this);
  section->setObjectName("manualInputCard");
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  issue_ = new IssueView(language_, section);
  issue_->setObjectName("manualIssue");
  layout->addWidget(issue_);

  auto* title_row = new QHBoxLayout();
  title_ = new QLineEdit(section);
  title_->setObjectName("manualTitleField");
  title_->setPlaceholderText(
      resolve_text(text_ref("Manual", "manual.titlePlaceholder"), language_));
  save_state_ = new QLabel(section);
  save_state_->setObjectName("manualSaveState");
  caption_style(save_state_);
  title_row->addWidget(title_, 1);
  title_row->addWidget(save_state_);
  layout->addLayout(title_row);

  body_ = new QPlainTextEdit(section);
  body_->setObjectName("manualBodyEditor");
  body_->setPlaceholderText(resolve_text(text_ref("Manual", "manual.bodyPlaceholder"), language_));
  body_->setMinimumHeight(160);
  layout->addWidget(body_);

  auto* composer = new QHBoxLayout();
  operation_ = new QComboBox(section);
  operation_->setObjectName("manualOperation");
  for (const ManualOperation operation : kManualOperations) {
    operation_->addItem(resolve_text(manual_operation_title(operation), language_));
  }
  language_choice_ = new QComboBox(section);
  language_choice_->setObjectName("manualLanguage");
  language_choice_->addItem(resolve_text(text_ref("Manual", "manual.languageJapanese"), language_));
  language_choice_->addItem(resolve_text(text_ref("Manual", "manual.languageEnglish"), language_));
  hint_ = new QLineEdit(section);
  hint_->setObjectName("manualContextHint");
  hint_->setPlaceholderText(resolve_text(text_ref("Manual", "manual.addContext"), language_));
  run_ = new QPushButton(section);
  run_->setObjectName("manualRunButton");
  run_->setDefault(false);
  composer->addWidget(operation_);
  composer->addWidget(language_choice_);
  composer->addWidget(hint_, 1);
  composer->addWidget(run_);
  layout->addLayout(composer);
  auto* shortcut = text_label(text_ref("Manual", "manual.submitShortcutHint"), language_, section);
  shortcut->setObjectName("manualSubmitShortcutHint");
  caption_style(shortcut);
  shortcut->setAlignment(Qt::AlignRight);
  layout->addWidget(shortcut);

  auto* header = new QHBoxLayout();
  auto* attachments_title =
      text_label(text_ref("Manual", "manual.attachments"), language_, section);
  add_files_ = manual_button("manualAddFilesButton", "manual.addDocuments", language_, section);
  cancel_import_ = manual_button("manualCancelImport", "manual.cancel", language_, section);
  header->addWidget(attachments_title);
  header->addStretch();
  header->addWidget(add_files_);
  header->addWidget(cancel_import_);
  layout->addLayout(header);
  auto* formats = text_label(text_ref("Manual", "manual.formats"), language_, section);
  caption_style(formats);
  formats->setWordWrap(true);
  layout->addWidget(formats);
  importing_ = new QProgressBar(section);
  importing_->setObjectName("manualImporting");
  importing_->setRange(0, 0);
  importing_->setFormat(resolve_text(text_ref("Manual", "manual.importing"), language_));
  importing_->setTextVisible(true);
  layout->addWidget(importing_);
  attachments_ = new QListWidget(section);
  attachments_->setObjectName("manualAttachments");
  attachments_->setMinimumHeight(90);
  attachments_->setWordWrap(true);
  layout->addWidget(attachments_);
  auto* actions = new QHBoxLayout();
  move_up_ = manual_button("manualMoveUp", "manual.moveUp", language_, section);
  move_down_ = manual_button("manualMoveDown", "manual.moveDown", language_, section);
  remove_ = manual_button("manualRemoveAttachment", "manual.removeAttachment", language_, section);
  actions->addStretch();
  actions->addWidget(move_up_);
  actions->addWidget(move_down_);
  actions->addWidget(remove_);
  layout->addLayout(actions);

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
  connect(body_, &QPlainTextEdit::textChanged, this,
          [this] { model_.set_body(body_->toPlainText().toStdString()); });
  connect(hint_, &QLineEdit::textEdited, this, [this](const QString& text) {
    bridge::TranslationContext context = model_.session().translation_context();
    context.hint = text.toStdString();
    model_.set_translation_context(std::move(context));
  });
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
  connect(run_, &QPushButton::clicked, this, [this] { model_.submit(); });
  auto* submit_shortcut = new QAction(body_);
  submit_shortcut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  submit_shortcut->setShortcutContext(Qt::WidgetShortcut);
  body_->addAction(submit_shortcut);
  connect(submit_shortcut, &QAction::triggered, this, [this] {
    // Only what the editor shows, all of it already in the draft, is submitted.
    if (body_->toPlainText().toStdString() == model_.session().body()) model_.submit();
  });
  connect(add_files_, &QPushButton::clicked, this, &ManualSection::choose_files);
  connect(cancel_import_, &QPushButton::clicked, this, [this] { model_.cancel_imports(); });
  auto selected_attachment = [this]() -> std::string {
    const QListWidgetItem* item = attachments_->currentItem();
    return item ? item->data(Qt::UserRole).toString().toStdString() : std::string();
  };
  connect(move_up_, &QPushButton::clicked, this,
          [this, selected_attachment] { model_.move_attachment(selected_attachment(), -1); });
  connect(move_down_, &QPushButton::clicked, this,
          [this, selected_attachment] { model_.move_attachment(selected_attachment(), 1); });
  connect(remove_, &QPushButton::clicked, this,
          [this, selected_attachment] { model_.remove_attachment(selected_attachment()); });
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
  auto* submitted = new QWidget(history_);
  submitted->setObjectName("manualSubmittedInput");
  auto* submitted_layout = new QVBoxLayout(submitted);
  submitted_layout->setContentsMargins(0, 0, 0, 0);
  submitted_layout->addWidget(
      text_label(text_ref("Manual", "manual.submittedInput"), language_, submitted));
  submitted_title_ = new QLabel(submitted);
  submitted_title_->setObjectName("manualSubmittedTitle");
  submitted_title_->setProperty(kDataProperty, true);
  submitted_text_ = new QPlainTextEdit(submitted);
  submitted_text_->setObjectName("manualSubmittedText");
  submitted_text_->setReadOnly(true);
  submitted_text_->setMaximumHeight(140);
  submitted_layout->addWidget(submitted_title_);
  submitted_layout->addWidget(submitted_text_);
  layout->addWidget(submitted);
  auto* results = new QWidget(history_);
  results->setObjectName("manualResults");
  auto* results_layout = new QVBoxLayout(results);
  results_layout->setContentsMargins(0, 0, 0, 0);
  result_tabs_ = new QTabBar(results);
  result_tabs_->setObjectName("manualResultTabs");
  result_tabs_->addTab(resolve_text(screen_text("screenView.translation"), language_));
  result_tabs_->addTab(resolve_text(screen_text("screenView.summary"), language_));
  result_ = new QPlainTextEdit(results);
  result_->setObjectName("manualResultText");
  result_->setReadOnly(true);
  result_->setMinimumHeight(160);
  results_layout->addWidget(result_tabs_);
  results_layout->addWidget(result_);
  layout->addWidget(results);
  connect(result_tabs_, &QTabBar::currentChanged, this, [this](int index) {
    model_.set_results_tab(index == 1 ? ManualTab::summary : ManualTab::translation);
  });
  return history_;
}

void ManualSection::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls() && model_.can_edit()) event->acceptProposedAction();
}

void ManualSection::dropEvent(QDropEvent* event) {
  std::vector<std::filesystem::path> files;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Only files of this machine: a remote address is never handed to the engine as a path.
    if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
  }
  if (files.empty()) return;
  event->acceptProposedAction();
  model_.import_files(std::move(files));
}

void ManualSection::choose_files() {
  const std::uint64_t session = model_.session().id();
  const QStringList chosen = QFileDialog::getOpenFileNames(
      this, resolve_text(text_ref("Manual", "manual.addDocuments"), language_), QString(),
      QStringLiteral("*.pdf *.png *.jpg *.jpeg *.heic *.txt *.md *.markdown"));
  // Files chosen for a draft that has since been replaced are not imported into the new one.
  if (chosen.isEmpty() || model_.session().id() != session) return;
  std::vector<std::filesystem::path> files;
  for (const QString& path : chosen) files.emplace_back(path.toStdString());
  model_.import_files(std::move(files));
}

void ManualSection::ask_to_delete(const std::string& id) {
  auto* box = new QMessageBox(this);
  box->setObjectName("manualDeleteAlert");
  box->setIcon(QMessageBox::Warning);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  QString title;
  for (const auto& input : model_.items()) {
    if (input.id == id) title = QString::fromStdString(input.title);
  }
  box->setText(resolve_text(text_ref("Manual", "manual.deleteQuestion"), language_));
  box->setInformativeText(
      title.isEmpty()
          ? resolve_text(text_ref("Manual", "manual.deleteDescription"), language_)
          : title + QLatin1Char('\n') +
                resolve_text(text_ref("Manual", "manual.deleteDescription"), language_));
  QPushButton* keep = box->addButton(resolve_text(text_ref("Manual", "manual.keep"), language_),
                                     QMessageBox::RejectRole);
  keep->setObjectName("manualDeleteKeep");
  tag(keep, text_ref("Manual", "manual.keep"));
  QPushButton* remove = box->addButton(resolve_text(text_ref("Manual", "manual.delete"), language_),
                                       QMessageBox::DestructiveRole);
  remove->setObjectName("manualDeleteConfirm");
  tag(remove, text_ref("Manual", "manual.delete"));
  // Return and Escape keep the input: only the Delete button itself deletes.
  remove->setAutoDefault(false);
  box->setDefaultButton(keep);
  box->setEscapeButton(keep);
  const QPointer<QPushButton> confirm(remove);
  connect(box, &QMessageBox::buttonClicked, this, [this, id, confirm](QAbstractButton* clicked) {
    if (confirm && clicked == confirm) model_.delete_input(id);
  });
  box->open();
}

void ManualSection::sync() {
  const ManualEditorSession& session = model_.session();
  const bool editable = model_.can_edit();
  list_model_->sync();
  const std::optional<std::string> current = model_.current_input_id();
  const int row = current ? list_model_->row_of(*current) : -1;
  if (row != list_->currentIndex().row()) {
    const QSignalBlocker blocker(list_->selectionModel());
    list_->setCurrentIndex(row >= 0 ? list_model_->index(row) : QModelIndex());
  }
  new_->setEnabled(!model_.closing() && model_.activity() == ManualActivity::idle);
  delete_->setEnabled(editable && list_->currentIndex().isValid());
  issue_->show_issue(model_.displayed_issue());

  // The editor shows the draft anew when another draft takes its place, and takes the stored
  // text when the engine's state replaced the draft's (an import); typing is never overwritten.
  const bool new_session = session.id() != shown_session_;
  shown_session_ = session.id();
  const QString body = QString::fromStdString(session.body());
  if (new_session || (!session.has_unsaved_edits() && body_->toPlainText() != body)) {
    const QSignalBlocker blocker(body_);
    body_->setPlainText(body);
  }
  const QString title = QString::fromStdString(session.title());
  if (new_session || (!session.has_unsaved_edits() && title_->text() != title)) {
    title_->setText(title);
  }
  const QString hint = QString::fromStdString(session.translation_context().hint);
  if (new_session || hint_->text() != hint) hint_->setText(hint);
  body_->setReadOnly(!editable);
  title_->setReadOnly(!editable);
  hint_->setReadOnly(!editable);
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
  run_->setEnabled(model_.can_submit());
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
}

void ManualSection::sync_attachments() {
  const std::vector<bridge::ManualAttachment> attachments = model_.draft_attachments();
  const QString selected = attachments_->currentItem()
                               ? attachments_->currentItem()->data(Qt::UserRole).toString()
                               : QString();
  attachments_->clear();
  const bridge::ManualAttachment* pending = nullptr;
  std::uint64_t pages = 0;
  for (const auto& attachment : attachments) {
    pages += attachment.pages;
    QString line = QString::fromStdString(attachment.name);
    if (attachment.pages > 0) {
      line += QStringLiteral(" · ") +
              resolve_text(text_ref("Manual", "manual.pages", {QString::number(attachment.pages)}),
                           language_);
    }
    if (auto status = model_.source_text_status(attachment)) {
      line += QStringLiteral(" · ") + resolve_text(text_ref("Manual", *status), language_);
    }
    if (attachment.error) line += QLatin1Char('\n') + QString::fromStdString(*attachment.error);
    // The text read from the file, so the user sees what the analysis will read.
    if (model_.draft_snapshot()) {
      QString text;
      for (const auto& page : model_.draft_snapshot()->pages) {
        if (page.attachment_id == attachment.id) {
          text += QString::fromStdString(page.document.plain_text()).trimmed() + QLatin1Char('\n');
        }
      }
      if (!text.isEmpty()) line += QLatin1Char('\n') + text.trimmed();
    }
    auto* item = new QListWidgetItem(line, attachments_);
    item->setData(Qt::UserRole, QString::fromStdString(attachment.id));
    if (item->data(Qt::UserRole).toString() == selected) attachments_->setCurrentItem(item);
    if (!pending && manual_retention_pending(attachment)) pending = &attachment;
  }
  const bool editable = model_.can_edit();
  const bool chosen = attachments_->currentItem() != nullptr;
  move_up_->setEnabled(editable && chosen);
  move_down_->setEnabled(editable && chosen);
  remove_->setEnabled(editable && chosen);
  attachments_->setVisible(!attachments.empty());
  retention_->setVisible(pending != nullptr);
  if (pending) retention_name_->setText(QString::fromStdString(pending->name));
}

void ManualSection::sync_history() {
  const ManualHistory& history = model_.history();
  history_->setVisible(history.id.has_value());
  history_issue_->show_issue(history.error);
  if (!history.snapshot) {
    submitted_title_->clear();
    submitted_text_->clear();
    result_->clear();
    return;
  }
  const bridge::ManualSnapshot& snapshot = *history.snapshot;
  const bridge::ManualInput* shown = &snapshot.input;
  for (const auto& revision : snapshot.revisions) {
    if (revision.id == history.source_revision) shown = &revision.input;
  }
  submitted_title_->setText(shown->title.empty()
                                ? resolve_text(text_ref("Manual", "manual.untitled"), language_)
                                : QString::fromStdString(shown->title));
  const QString submitted = QString::fromStdString(shown->text.plain_text());
  if (submitted_text_->toPlainText() != submitted) submitted_text_->setPlainText(submitted);
  const int tab = history.tab == ManualTab::summary ? 1 : 0;
  if (result_tabs_->currentIndex() != tab) {
    const QSignalBlocker blocker(result_tabs_);
    result_tabs_->setCurrentIndex(tab);
  }
  const bridge::AIKind kind =
      history.tab == ManualTab::summary ? bridge::AIKind::summary : bridge::AIKind::translation;
  QString text;
  for (const auto& result : snapshot.results) {
    if (result.kind != kind) continue;
    if (!history.source_revision.empty() && result.revision_id != history.source_revision) continue;
    text += QString::fromStdString(result.text) + QStringLiteral("\n\n");
  }
  // A result not there yet: the state of its job, and why it failed.
  for (const auto& progress : snapshot.jobs) {
    if (progress.job.kind != kind || !text.isEmpty()) continue;
    text += resolve_text(manual_job_state_title(progress.job.state), language_);
    if (progress.job.error) text += QLatin1Char('\n') + QString::fromStdString(*progress.job.error);
    text += QLatin1Char('\n');
  }
  if (text.isEmpty()) text = resolve_text(text_ref("Manual", "manual.noResults"), language_);
  text = text.trimmed();
  if (result_->toPlainText() != text) result_->setPlainText(text);
}

}  // namespace pellix::app
