/*
 * Lets the user adjust one draft before it is sent, with the composer model as the only holder of
 * that draft. Control changes go through edit(), which alters a copy and hands it back to the
 * model. In the other direction, sync() runs show_draft() whenever the composer or the analysis
 * model reports a change, and this fills the controls again and decides which rows, notes and
 * buttons apply. The flags syncing_ and sync_again_ keep those two directions from running into
 * each other.
 */
#include "views/analysis_composer_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/analysis_output_view.h"
#include "views/inference_picker.h"
#include "views/issue_view.h"
#include "views/text.h"
#include "views/translation_views.h"

namespace pellix::app {

namespace {

// For keys of the Settings table only; labels that come from the Screen or Inference tables call
// text_ref() with their own table name.
TextRef composer_text(const char* key) { return text_ref("Settings", QString::fromUtf8(key)); }

}  // namespace

// Creates the rows for every kind of draft once. show_draft() later hides those that do not apply,
// so each control exists for the sheet's whole life and no handler has to check for a missing one.
AnalysisComposerSheet::AnalysisComposerSheet(AppModel& model, DisplayLanguage language,
                                             QWidget* parent)
    : QDialog(parent), model_(model), language_(language) {
  setObjectName("analysisComposer");
  setWindowTitle(resolve_text(composer_text("analysisComposer.title"), language_));
  setMinimumWidth(580);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);
  QLabel* heading = text_label(composer_text("analysisComposer.title"), language_, this);
  QFont heading_font = heading->font();
  // Scaled from the current font rather than set to a fixed size, so the heading follows the
  // user's font settings: 10 points become 14.
  heading_font.setPointSizeF(heading_font.pointSizeF() * 1.4);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  layout->addWidget(heading);
  capture_title_ = new QLabel(this);
  capture_title_->setObjectName("analysisComposerCapture");
  capture_title_->setWordWrap(true);
  QFont headline = capture_title_->font();
  headline.setBold(true);
  capture_title_->setFont(headline);
  layout->addWidget(capture_title_);
  QLabel* description = text_label(composer_text("analysisComposer.description"), language_, this);
  description->setWordWrap(true);
  caption_style(description);
  layout->addWidget(description);

  form_ = new QFormLayout;
  language_picker_ = new QComboBox(this);
  language_picker_->setObjectName("analysisComposerLanguage");
  // The enum value travels as item data. Reading and selecting both go through that data, so the
  // order of the entries can change without touching the handlers.
  for (auto value : {bridge::RecognitionLanguage::japanese, bridge::RecognitionLanguage::english}) {
    language_picker_->addItem(resolve_text(recognition_language_title(value), language_),
                              static_cast<int>(value));
  }
  tag(language_picker_, recognition_language_title(bridge::RecognitionLanguage::japanese));
  form_->addRow(text_label(composer_text("analysisComposer.language"), language_, this),
                language_picker_);
  template_picker_ = new QComboBox(this);
  template_picker_->setObjectName("analysisComposerTemplate");
  form_->addRow(text_label(text_ref("Screen", "screenView.template"), language_, this),
                template_picker_);
  scope_picker_ = new QComboBox(this);
  scope_picker_->setObjectName("analysisComposerScope");
  scope_picker_->addItem(resolve_text(text_ref("Screen", "screenView.current"), language_),
                         static_cast<int>(bridge::SummaryScope::current));
  scope_picker_->addItem(resolve_text(text_ref("Screen", "screenView.cumulative"), language_),
                         static_cast<int>(bridge::SummaryScope::cumulative));
  tag(scope_picker_, text_ref("Screen", "screenView.current"));
  form_->addRow(text_label(composer_text("settings.summaryScope"), language_, this), scope_picker_);
  // Both inference pickers share this pair of functions, because the draft has a single inference
  // whatever its kind. Without a draft the reader still has to return something, hence the
  // on-device default.
  const auto read_inference = [this] {
    const auto& draft = model_.composer().draft();
    return draft ? draft->inference : on_device_default(AIKind::summary);
  };
  // edit() calls the change at most once and before it returns. That is why the selection can be
  // captured by reference and moved from; a deferred or repeated call would find it gone.
  const auto write_inference = [this](bridge::InferenceSelection selection) {
    edit([&selection](AnalysisDraft& draft) { draft.inference = std::move(selection); });
  };
  summary_inference_ = new InferencePicker(text_ref("Inference", "provider.summaryProvider"),
                                           model_.analysis(), records::AIKind::summary,
                                           read_inference, write_inference, language_, this);
  summary_inference_->setObjectName("analysisComposerSummaryInference");
  form_->addRow(summary_inference_);
  translation_inference_ = new InferencePicker(
      text_ref("Inference", "provider.translationProvider"), model_.analysis(),
      records::AIKind::translation, read_inference, write_inference, language_, this);
  translation_inference_->setObjectName("analysisComposerTranslationInference");
  form_->addRow(translation_inference_);
  include_source_ = new QCheckBox(this);
  include_source_->setObjectName("analysisComposerIncludeSource");
  set_text(include_source_, text_ref("Inference", "provider.includeOriginal"), language_);
  form_->addRow(include_source_);
  on_device_note_ = text_label(composer_text("analysisComposer.appleRecognition"), language_, this);
  on_device_note_->setWordWrap(true);
  caption_style(on_device_note_);
  form_->addRow(on_device_note_);
  // Works like the inference pickers: the view gets a reader and a writer instead of the draft
  // itself. The reader falls back to default options when there is no draft.
  translation_options_ = new TranslationOptionsView(
      [this] {
        const auto& draft = model_.composer().draft();
        return draft ? draft->translation_options : bridge::TranslationOptions{};
      },
      [this](bridge::TranslationOptions options) {
        edit([&options](AnalysisDraft& draft) { draft.translation_options = std::move(options); });
      },
      true, language_, this);
  translation_options_->setObjectName("analysisComposerTranslationOptions");
  form_->addRow(translation_options_);
  translation_context_ = new TranslationContextView(language_, this);
  translation_context_->setObjectName("analysisComposerTranslationContext");
  // This view gets no reader. Its texts are pushed in by show_context() from show_draft(), and the
  // changed context comes back here, where its two fields are moved into the draft's own
  // structure.
  translation_context_->on_change = [this](bridge::TranslationContext context) {
    edit([&context](AnalysisDraft& draft) {
      draft.translation_context = {std::move(context.hint),
                                   std::move(context.additional_instruction)};
    });
  };
  form_->addRow(translation_context_);
  layout->addLayout(form_);
  InferencePicker::share_label_column(*form_, {summary_inference_, translation_inference_});

  issue_ = new IssueView(language_, this);
  issue_->setObjectName("analysisComposerIssue");
  layout->addWidget(issue_);
  blocked_ = new QLabel(this);
  blocked_->setObjectName("analysisComposerRunBlocked");
  blocked_->setWordWrap(true);
  caption_style(blocked_);
  layout->addWidget(blocked_);
  layout->addStretch();
  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("analysisComposerCancel");
  set_text(cancel_, composer_text("analysisComposer.cancel"), language_);
  // The shortcut clicks the button and so ends in reject(). While the button is disabled the key
  // can still reach QDialog's own Escape handling, which calls the same reject() and meets the
  // same check.
  cancel_->setShortcut(Qt::Key_Escape);
  submitting_ = new QProgressBar(this);
  submitting_->setObjectName("analysisComposerSubmitting");
  // A range from 0 to 0 makes the bar a busy indicator without a percentage, as no progress figure
  // is read for a submission.
  submitting_->setRange(0, 0);
  submitting_->setMaximumWidth(80);
  submitting_->setTextVisible(false);
  execute_ = new QPushButton(this);
  execute_->setObjectName("analysisExecuteButton");
  execute_->setDefault(true);
  set_text(execute_, composer_text("analysisComposer.execute"), language_);
  buttons->addWidget(cancel_);
  buttons->addStretch();
  buttons->addWidget(submitting_);
  buttons->addWidget(execute_);
  layout->addLayout(buttons);

  // activated is emitted for a choice by the user, not for setCurrentIndex(). Filling the pickers
  // in show_draft() therefore does not write back to the draft; currentIndexChanged would do so on
  // each refresh.
  connect(language_picker_, &QComboBox::activated, this, [this](int index) {
    const auto value =
        static_cast<bridge::RecognitionLanguage>(language_picker_->itemData(index).toInt());
    edit([value](AnalysisDraft& draft) { draft.language = value; });
  });
  connect(template_picker_, &QComboBox::activated, this, [this](int index) {
    // The entry for a missing template carries the draft's own id too, so choosing it again yields
    // an equal draft and edit() drops the write.
    const std::string id = template_picker_->itemData(index).toString().toStdString();
    edit([id](AnalysisDraft& draft) { draft.template_id = id; });
  });
  connect(scope_picker_, &QComboBox::activated, this, [this](int index) {
    const auto value = static_cast<bridge::SummaryScope>(scope_picker_->itemData(index).toInt());
    edit([value](AnalysisDraft& draft) { draft.scope = value; });
  });
  // clicked, not toggled, for the same reason as activated above: setChecked() in show_draft()
  // emits toggled but not clicked.
  connect(include_source_, &QCheckBox::clicked, this, [this](bool checked) {
    edit([checked](AnalysisDraft& draft) { draft.include_source_text = checked; });
  });
  connect(cancel_, &QPushButton::clicked, this, &AnalysisComposerSheet::reject);
  // The result is dropped here on purpose of the flow: progress and failure are read from the
  // composer's is_submitting() and error() in show_draft().
  connect(execute_, &QPushButton::clicked, this, [this] { (void)model_.submit_analysis(); });
  // The composer supplies the draft, its error and the submitting state; the analysis model
  // supplies templates, styles, providers, targets, readiness and the transcript. A change in
  // either can alter what may be run, so both lead to a full refresh.
  connect(&model_.composer(), &AnalysisComposerModel::changed, this, &AnalysisComposerSheet::sync);
  connect(&model_.analysis(), &AnalysisModel::changed, this, &AnalysisComposerSheet::sync);
  // Must stay last: it touches all the controls created above, and without it the sheet would open
  // with empty fields until the first change signal.
  sync();
}

// Cancel, Escape and the window's close button all arrive here. QDialog's close handling calls
// reject() and ignores the close event if the dialog is still visible afterwards, so returning
// early also keeps the window open.
void AnalysisComposerSheet::reject() {
  if (model_.composer().is_submitting()) return;
  QDialog::reject();
}

// A control may write while the sheet shows the draft (the translation options make themselves
// valid for a new target); the write lands, and the sheet shows the draft once more afterwards
// instead of re-entering itself.
void AnalysisComposerSheet::edit(const std::function<void(AnalysisDraft&)>& change) {
  const auto& current = model_.composer().draft();
  // A control may still report a change after the draft is gone; there is nothing to apply it to,
  // so the write is dropped.
  if (!current) return;
  AnalysisDraft draft = *current;
  change(draft);
  // Writing an equal draft would only cause another refresh. This check is what lets the passes in
  // sync() settle, since a control that repeats its value stops here.
  if (draft == *current) return;
  // current may refer to the model's own draft, so it must not be read after this call replaces
  // it.
  model_.composer().set_draft(std::move(draft));
}

// A change signal that arrives while show_draft() is running only leaves a mark. For example, pass
// 0 shows the draft, a control corrects it and sync_again_ is set; pass 1 shows the corrected
// draft, nothing is written and the loop ends. The limit of three passes keeps two controls that
// disagree from looping forever.
void AnalysisComposerSheet::sync() {
  if (syncing_) {
    sync_again_ = true;
    return;
  }
  // Each pass can only make the options valid, so a second pass finds nothing left to write.
  for (int pass = 0; pass < 3; ++pass) {
    // Cleared before the pass, not after it, so that only a write made during this pass asks for
    // another one.
    sync_again_ = false;
    show_draft();
    if (!sync_again_) break;
  }
}

void AnalysisComposerSheet::show_draft() {
  const auto& draft = model_.composer().draft();
  if (!draft) return;
  // Set after the early return above and cleared on the last line. A new return in between would
  // leave it set, and each later sync() would then do nothing but mark itself.
  syncing_ = true;
  const AnalysisModel& analysis = model_.analysis();
  const bool summary = draft->kind == AIKind::summary;
  const bool translation = draft->kind == AIKind::translation;
  const bool image = draft->source == ArtifactContract::image;
  const bool on_device = draft->kind == AIKind::transcription || draft->kind == AIKind::recognition;
  set_data_text(capture_title_, QString::fromStdString(draft->title));
  // setRowVisible() hides the label together with its field and closes the gap; hiding only the
  // field would leave its label standing.
  const auto show_row = [this](QWidget* field, bool shown) { form_->setRowVisible(field, shown); };
  show_row(language_picker_, draft->kind != AIKind::recognition);
  language_picker_->setCurrentIndex(language_picker_->findData(static_cast<int>(draft->language)));

  show_row(template_picker_, summary);
  // Rebuilt on each refresh because the templates may have changed since the last one. The
  // selection is then restored by id, not by position.
  template_picker_->clear();
  bool known = false;
  for (const auto& t : analysis.templates()) known |= t.id == draft->template_id;
  // A template that is gone stays visible as the selection until another is chosen.
  if (!known) {
    // Placed first with the draft's id as its data, so the findData() call below selects it. known
    // stays false, which keeps Execute off for a summary until a template from the list is chosen.
    template_picker_->addItem(
        resolve_text(composer_text("analysisComposer.missingPrompt"), language_),
        QString::fromStdString(draft->template_id));
  }
  for (const auto& t : analysis.templates()) {
    template_picker_->addItem(t.is_builtin ? summary_template_name(t.id, t.name, language_)
                                           : QString::fromStdString(t.name),
                              QString::fromStdString(t.id));
  }
  template_picker_->setProperty(kDataProperty, true);
  template_picker_->setCurrentIndex(
      template_picker_->findData(QString::fromStdString(draft->template_id)));
  // Scope is a choice only for a summary made from an image; other drafts keep their stored value
  // without showing it.
  show_row(scope_picker_, summary && image);
  scope_picker_->setCurrentIndex(scope_picker_->findData(static_cast<int>(draft->scope)));

  show_row(summary_inference_, summary);
  show_row(translation_inference_, translation);
  // Only the picker for this kind is refreshed, as both work on the same inference and the other
  // one is hidden.
  if (summary) summary_inference_->sync();
  if (translation) translation_inference_->sync();
  show_row(include_source_, (summary || translation) && image);
  include_source_->setChecked(draft->include_source_text);
  show_row(on_device_note_, on_device);
  // The device's own translator takes no style, wording or context.
  const bool native = draft->inference.provider == "apple";
  show_row(translation_options_, translation);
  if (translation) {
    translation_options_->show_for(draft->language, native, analysis.translation_styles());
  }
  show_row(translation_context_, translation && !native);
  if (translation && !native) {
    translation_context_->show_context(
        {draft->translation_context.hint, draft->translation_context.additional_instruction});
  }

  issue_->show_issue(explained_provider_issue(model_.composer().error(), language_));
  const bool submitting = model_.composer().is_submitting();
  submitting_->setVisible(submitting);
  // Locks the choices while a submission runs, so the sheet goes on showing what was sent. Cancel
  // is included to match reject(). Execute is left out because it depends on more than the
  // submission and is set below.
  for (QWidget* control :
       std::initializer_list<QWidget*>{language_picker_, template_picker_, scope_picker_,
                                       summary_inference_, translation_inference_, include_source_,
                                       translation_options_, translation_context_, cancel_}) {
    control->setEnabled(!submitting);
  }
  const auto& held = analysis.snapshot();
  // The held snapshot may belong to another recording, so its transcript counts only if the ids
  // match. Without that comparison, a transcript of recording B could unlock a run for recording
  // A.
  const bool transcript_available =
      held && held->recording_id == draft->owner_id && held->transcript.has_value();
  const auto blocker = composer_run_blocker(*draft, analysis.providers(), analysis.targets(),
                                            analysis.readiness(), transcript_available, language_);
  // Said once: where the picker says it under the choice, not again beside Run.
  blocked_->setVisible(
      blocker && !composer_picker_says(*blocker, *draft, analysis.providers(), analysis.targets()));
  if (blocker) set_text(blocked_, *blocker, language_);
  // known matters for summaries alone: a translation draft runs whatever its template id is, while
  // a summary whose template was removed stays off even if nothing else blocks it.
  execute_->setEnabled(!submitting && (!summary || known) && !blocker);
  syncing_ = false;
}

// Returns null when there is no draft, so the caller has to check before showing the sheet.
// Otherwise the dialog is returned not yet shown, and a non-null parent owns it.
QDialog* make_analysis_composer_sheet(AppModel& model, DisplayLanguage language, QWidget* parent) {
  if (!model.composer().draft()) return nullptr;
  return new AnalysisComposerSheet(model, language, parent);
}

}  // namespace pellix::app

#include "moc_analysis_composer_sheet.cpp"
