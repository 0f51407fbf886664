/*
 * Builds the card where a manual input is written and ties its widgets to the model. Edits and
 * clicks go from the widgets' signals into model_, and sync_attachments brings the draft's files
 * back to the rows, the totals and the keep-or-discard question. make_input_section has to run
 * first, because the other methods use the widgets it creates; fit_composer also needs scroll_
 * with its page and that page's layout in place. The question shown and the answer given pick
 * their file by the same test in the same order, so a change to one has to be made in the other.
 */
#include "views/manual_section.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "models/app_model.h"
#include "models/manual_composer.h"
#include "views/accessibility.h"
#include "views/issue_view.h"
#include "views/manual_attachment_rows.h"
#include "views/text.h"
#include "views/text_button.h"

namespace pellix::app {

namespace {

// The order is the picker's order: the items are added from this array and the chosen index reads
// it back, so index 1 is the summary. The handler's upper bound of 2 has to follow a change in
// length.
constexpr ManualOperation kManualOperations[] = {ManualOperation::translation,
                                                 ManualOperation::summary, ManualOperation::both};

// What the draft's own check of visible text finds in the editor's plain text, asked of the
// document where it stands: the separators and the no-break space read as the line breaks and
// the space they become there.
bool has_visible_text(const QTextDocument& document) {
  // Stops at the first visible character, so ordinary text costs a few steps and no copy of the
  // document. An empty document still counts one character, its final paragraph separator, and so
  // comes out as having no visible text.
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
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new operation lacks a title.
  return text_ref("Manual", "manual.both");
}

// An attachment waits for the keep-or-discard answer, or its discarding failed.
bool manual_retention_pending(const bridge::ManualAttachment& attachment) {
  using R = bridge::MediaRetentionState;
  // A discard under way asks nothing: removing without an error gives false, removing with an
  // error gives true and brings the question back. An attachment awaiting its decision counts with
  // or without an error.
  return attachment.media_retention == R::awaiting_decision ||
         (attachment.error && (attachment.media_retention == R::discard_pending ||
                               attachment.media_retention == R::removing));
}

QPushButton* manual_button(const char* name, const char* key, DisplayLanguage language,
                           QWidget* parent) {
  return text_button<QPushButton>(name, text_ref("Manual", key), language, parent);
}
}  // namespace

// Creates the widgets from top to bottom and connects the signals last, so filling the pickers
// here sends nothing to the model. The frame is a child of the section, and the caller has to
// place it in a layout.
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
  // Japanese has to stay first: the handler below takes index 0 as Japanese and any other index as
  // English.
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
  // The title takes the spare width, and the save state beside it keeps the width of its text.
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

  // Joins the card's layout empty and is filled by arrange_composer, which is the one place that
  // knows the cells of the three widgets.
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
  // Needs settings_, operation_ and run_ to exist. This first placement is one row; fit_composer
  // corrects it once there is a page width to measure.
  arrange_composer(false);
  run_blocked_ = new QLabel(section);
  run_blocked_->setObjectName("manualRunBlocked");
  run_blocked_->setWordWrap(true);
  caption_style(run_blocked_);
  // Hidden, it takes no space in the layout, so the card has no blank line while there is no
  // reason to show.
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
  // An empty range makes the bar a busy indicator, which promises no share of the work done.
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

  // textEdited comes from the user's typing, not from setText, so a title written into the field
  // by code is not sent back to the model as an edit. The pickers' activated signal below works
  // the same way.
  connect(title_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.set_title(text.toStdString()); });
  // The draft reads the editor's text when it saves or submits, never at each keystroke: a
  // copy of a body of megabytes at each key was most of what typing in it cost.
  connect(body_, &QPlainTextEdit::textChanged, this, [this] {
    // The two readers handed to the model may be called after the editor is gone. The guarded
    // pointer then is null, and they answer with no text and no visible text instead of reading
    // freed memory.
    const QPointer<QPlainTextEdit> editor(body_);
    // Unlike textEdited, textChanged also fires when code sets the text, so this runs then too.
    // The result is kept because a refused edit leaves the editor showing what the draft does not
    // hold.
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
    // Changes one field in a copy of the current settings and hands the whole back, so the
    // composer's other choices survive.
    ManualComposerSettings settings = model_.settings();
    // Keeps the index inside the array: -1, a picker's index for no choice, becomes 0
    // (translation), and 3 would become 2 (both).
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
    // False asks for the card's scope rather than the editor's, so the button does not depend on
    // the editor having the keyboard focus.
    AppCommandDispatcher({submit_scope(false)}).perform(AppCommandRequest::submit_manual_input());
  });
  // Lets the section's eventFilter see the editor's events before the editor handles them.
  body_->installEventFilter(this);
  connect(add_files_, &QPushButton::clicked, this, &ManualSection::choose_files);
  connect(cancel_import_, &QPushButton::clicked, this, [this] { model_.cancel_imports(); });
  for (auto [button, save] : {std::pair{keep, true}, std::pair{discard, false}}) {
    connect(button, &QPushButton::clicked, this, [this, save] {
      // Looks the file up again at the click, since the list sync_attachments used is gone by
      // then. With files A settled, B and C pending, the click answers B, the one named on the
      // panel, and stops; C needs its own answer. With nothing pending the click does nothing.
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

void ManualSection::arrange_composer(bool narrow) {
  // composer_narrow_ starts false, so the first call, also with false, would be taken for no
  // change; the empty grid is what lets it through. Later calls for the same arrangement leave the
  // layout alone.
  if (composer_narrow_ == narrow && composer_->count() > 0) return;
  composer_narrow_ = narrow;
  for (QWidget* widget : {static_cast<QWidget*>(settings_), static_cast<QWidget*>(operation_),
                          static_cast<QWidget*>(run_)}) {
    // Takes the widget out of the grid without deleting it: it stays a child of the card and is
    // placed again below. Skipping this would leave it in its old cell as well as the new one.
    composer_->removeWidget(widget);
  }
  // Column 1 has no widget of its own in either arrangement, so it takes the slack: in one row it
  // pushes the picker and the run button right, and stacked it parts the settings from the run
  // button.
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
  // The width one row needs: three widgets, the two gaps between them, and the margins of card and
  // page. With hints of 180, 140 and 100, gaps of 12, card margins of 16 and page margins of 20 a
  // side, that is 420 + 24 + 32 + 40 = 516: a viewport of 515 stacks, 516 does not. The sum is the
  // same in both arrangements, so a widened page gets its single row back.
  const int wide = settings_->sizeHint().width() + operation_->sizeHint().width() +
                   run_->sizeHint().width() + 2 * composer_->horizontalSpacing() + margins.left() +
                   margins.right() + page.left() + page.right();
  arrange_composer(scroll_->viewport()->width() < wide);
}

void ManualSection::sync_attachments() {
  // Kept in a local for the whole method, because pending points into it.
  const std::vector<bridge::ManualAttachment> attachments = model_.draft_attachments();
  const bridge::ManualAttachment* pending = nullptr;
  for (const auto& attachment : attachments) {
    // The first match wins, as in the answer buttons' loop; a later pending file must not replace
    // it, or the panel would name one file and the click settle another.
    if (!pending && manual_retention_pending(attachment)) pending = &attachment;
  }
  attachments_->sync();
  totals_->setVisible(!attachments.empty());
  totals_->setText(manual_attachment_totals(attachments, language_));
  totals_->setProperty(kDataProperty, true);
  retention_->setVisible(pending != nullptr);
  // With nothing pending the old name stays in the label, unseen because the panel around it is
  // hidden.
  if (pending) retention_name_->setText(QString::fromStdString(pending->name));
}

}  // namespace pellix::app
