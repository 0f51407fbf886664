/*
 * Builds the compact settings panel for one kind of capture: the capture choices on top, then how
 * new captures of that kind are analysed, then a button to the full settings. Recording rows read
 * and write the defaults in AnalysisModel, while screenshot and video rows edit the ScreenSettings
 * held by ScreenCaptureModel. A user's edit goes straight to the model, and the model's changed
 * signal brings the widgets back in line through sync(). Each constructor therefore fills its
 * widgets and connects them before a first sync() shows the stored values. The models are held by
 * reference and must outlive these widgets.
 */
#include "views/workspace_settings_view.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/inference_choices.h"
#include "views/accessibility.h"
#include "views/automatic_work_switch_view.h"
#include "views/issue_view.h"
#include "views/recording_settings_view.h"
#include "views/screen_capture_settings_view.h"
#include "views/text.h"
#include "views/text_button.h"
#include "views/translation_views.h"

namespace pellix::app {

namespace {

constexpr int kWorkspaceSettingsWidth = 380;

// Wrapping matters because the panel has a fixed width: a long translated sentence has to grow
// downwards.
QLabel* workspace_settings_note(const TextRef& ref, DisplayLanguage language, QWidget* parent) {
  QLabel* note = text_label(ref, language, parent);
  note->setWordWrap(true);
  caption_style(note);
  return note;
}

}  // namespace

// Each entry carries its enum value as item data, so saving and sync() both go by value and the
// rows can be reordered freely.
TranscriptionTimingPicker::TranscriptionTimingPicker(AnalysisModel& model, DisplayLanguage language,
                                                     QWidget* parent)
    : QComboBox(parent), model_(model) {
  setObjectName("defaultTranscriptionTiming");
  const std::pair<bridge::TranscriptionTiming, const char*> kTimings[] = {
      {bridge::TranscriptionTiming::manual, "analysisSettingsView.timing.manual"},
      {bridge::TranscriptionTiming::after_save, "analysisSettingsView.transcription.afterSave"},
      {bridge::TranscriptionTiming::live, "analysisSettingsView.transcription.live"}};
  for (const auto& [value, key] : kTimings) {
    addItem(resolve_text(text_ref("Analysis", key), language), static_cast<int>(value));
  }
  tag(this, text_ref("Analysis", "analysisSettingsView.timing.manual"));
  // activated fires for a user's choice but not for setCurrentIndex, so sync() can move the
  // selection without writing the default back to the model.
  connect(this, &QComboBox::activated, this, [this](int index) {
    model_.update_default(&bridge::AnalysisSettings::transcription_timing,
                          static_cast<bridge::TranscriptionTiming>(itemData(index).toInt()));
  });
  connect(&model_, &AnalysisModel::changed, this, &TranscriptionTimingPicker::sync);
  sync();
}

TextRef TranscriptionTimingPicker::label() {
  return text_ref("Analysis", "analysisSettingsView.transcription.label");
}

// If the stored timing has no entry, findData gives -1 and the picker shows no selection, so a new
// timing needs a row in kTimings.
void TranscriptionTimingPicker::sync() {
  setCurrentIndex(findData(static_cast<int>(model_.defaults().transcription_timing)));
}

// The note is created under the same parent as the toggle, not inside it, so that the caller can
// give it a form row of its own through note(). That parent owns it.
AutomaticAudioSummaryToggle::AutomaticAudioSummaryToggle(AnalysisModel& model,
                                                         DisplayLanguage language, QWidget* parent)
    : QCheckBox(parent),
      model_(model),
      language_(language),
      note_(automatic_work_note("defaultAudioSummaryNote", parent)) {
  setObjectName("defaultAudioSummary");
  set_text(this, text_ref("Screen", "screenView.autoSummary"), language);
  // clicked rather than toggled: setChecked in sync() emits toggled as well, which would write the
  // model's own value back to it.
  connect(this, &QCheckBox::clicked, this, [this](bool on) {
    model_.update_default(&bridge::AnalysisSettings::summary_timing,
                          on ? bridge::SummaryTiming::automatic : bridge::SummaryTiming::manual);
  });
  connect(&model_, &AnalysisModel::changed, this, &AutomaticAudioSummaryToggle::sync);
  sync();
}

// Runs on every change of the analysis model, because the note and the box depend on the default
// summary inference as well as on the timing.
void AutomaticAudioSummaryToggle::sync() {
  setChecked(model_.defaults().summary_timing == bridge::SummaryTiming::automatic);
  follow_automatic_work(this, note_, model_, model_.defaults().summary_inference,
                        records::AIKind::summary, language_);
}

// The kind is fixed for the life of the widget and decides which members are created. Those a kind
// does not use must stay null, since sync() tests the pointers rather than the kind: recording has
// no translate, summary, context or scope members, and screenshot has no context or scope.
WorkspaceSettingsView::WorkspaceSettingsView(AppModel& model, CaptureSettingsKind kind,
                                             std::function<void()> open_details,
                                             DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), kind_(kind), language_(language) {
  setObjectName("workspaceSettings");
  setFixedWidth(kWorkspaceSettingsWidth);
  auto* layout = new QVBoxLayout(this);
  // The kind's own capture choices, under the kind's title.
  auto* capture = new QGroupBox(resolve_text(title(kind), language_), this);
  tag(capture, title(kind));
  auto* capture_layout = new QVBoxLayout(capture);
  if (kind == CaptureSettingsKind::recording) {
    capture_layout->addWidget(
        new RecordingSettingsView(model_.recording(), language_, true, capture));
  } else {
    capture_layout->addWidget(new ScreenCaptureSettingsView(model_, kind, language_, capture));
  }
  layout->addWidget(capture);

  // What new captures of the kind are analysed with.
  auto* analysis = new QWidget(this);
  auto* form = new QFormLayout(analysis);
  form->setContentsMargins(0, 0, 0, 0);
  switch (kind) {
    case CaptureSettingsKind::recording:
      form->addRow(text_label(TranscriptionTimingPicker::label(), language_, analysis),
                   new TranscriptionTimingPicker(model_.analysis(), language_, analysis));
      {
        auto* summary = new AutomaticAudioSummaryToggle(model_.analysis(), language_, analysis);
        form->addRow(summary);
        form->addRow(summary->note());
      }
      break;
    case CaptureSettingsKind::screenshot:
      translate_ = text_button<QCheckBox>("screenAutoTranslationToggle",
                                          text_ref("Screen", "screenView.autoTranslation"),
                                          language_, analysis);
      summarize_ =
          text_button<QCheckBox>("screenAutoSummaryToggle",
                                 text_ref("Screen", "screenView.autoSummary"), language_, analysis);
      form->addRow(translate_);
      translate_note_ = automatic_work_note("screenAutoTranslationNote", analysis);
      form->addRow(translate_note_);
      form->addRow(summarize_);
      summarize_note_ = automatic_work_note("screenAutoSummaryNote", analysis);
      form->addRow(summarize_note_);
      break;
    case CaptureSettingsKind::video:
      form->addRow(workspace_settings_note(text_ref("Screen", "screenManual.settingsDescription"),
                                           language_, analysis));
      translate_ =
          text_button<QCheckBox>("screenAutoTranslationToggle",
                                 text_ref("Screen", "screenView.translation"), language_, analysis);
      form->addRow(translate_);
      translate_note_ = automatic_work_note("screenAutoTranslationNote", analysis);
      form->addRow(translate_note_);
      // What travels with the translation of the current screen; the model keeps it in memory.
      context_ = new TranslationContextView(language_, analysis);
      context_->setObjectName("screenTranslationContext");
      // The context is rebuilt field by field here and again in sync(), so a field added to it
      // must be copied in both places. The guard stops text that sync() puts into the editor from
      // being stored as if it had been typed.
      context_->on_change = [this](const bridge::TranslationContext& context) {
        if (!syncing_) {
          model_.screen().set_current_translation_context(
              {context.hint, context.additional_instruction});
        }
      };
      form->addRow(context_);
      summarize_ = text_button<QCheckBox>(
          "screenAutoSummaryToggle", text_ref("Screen", "screenView.summary"), language_, analysis);
      form->addRow(summarize_);
      summarize_note_ = automatic_work_note("screenAutoSummaryNote", analysis);
      form->addRow(summarize_note_);
      scope_ = new QComboBox(analysis);
      scope_->setObjectName("screenSummaryScope");
      scope_->addItem(resolve_text(text_ref("Screen", "screenView.current"), language_),
                      static_cast<int>(bridge::SummaryScope::current));
      scope_->addItem(resolve_text(text_ref("Screen", "screenView.cumulative"), language_),
                      static_cast<int>(bridge::SummaryScope::cumulative));
      tag(scope_, text_ref("Screen", "screenView.current"));
      // The label is kept as a member because hiding the picker alone would leave its label
      // standing in the form row.
      scope_label_ =
          text_label(text_ref("Screen", "screenManual.summaryScope"), language_, analysis);
      form->addRow(scope_label_, scope_);
      cumulative_note_ = workspace_settings_note(
          text_ref("Screen", "screenManual.cumulativeDescription"), language_, analysis);
      form->addRow(cumulative_note_);
      connect(scope_, &QComboBox::activated, this, [this](int index) {
        if (syncing_) return;
        set_screen(&bridge::ScreenSettings::summary_scope,
                   static_cast<bridge::SummaryScope>(scope_->itemData(index).toInt()));
      });
      break;
  }
  // translate_ stands for both boxes here: the screenshot and video cases create summarize_ along
  // with it, and a kind with just one of them would need its own test.
  if (translate_) {
    connect(translate_, &QCheckBox::clicked, this, [this](bool on) {
      if (!syncing_) set_screen(&bridge::ScreenSettings::translate, on);
    });
    connect(summarize_, &QCheckBox::clicked, this, [this](bool on) {
      if (!syncing_) set_screen(&bridge::ScreenSettings::summarize, on);
    });
  }
  layout->addWidget(analysis);

  // The full settings, at this kind's capture page.
  auto* details = text_button<QPushButton>(
      "captureDetailsButton", text_ref("Settings", "settings.details"), language_, this);
  // open_details may be empty, in which case the button does nothing.
  connect(details, &QPushButton::clicked, this, [open_details = std::move(open_details)] {
    if (open_details) open_details();
  });
  layout->addWidget(details, 0, Qt::AlignLeft);
  layout->addWidget(
      workspace_settings_note(text_ref("Settings", "settings.quickDescription"), language_, this));
  if (kind == CaptureSettingsKind::recording) {
    issue_ = new IssueView(language_, this);
    issue_->setObjectName("captureSettingsIssue");
    layout->addWidget(issue_);
  }
  label_form_fields(this);
  // Both models are followed because sync() mixes them: the check boxes come from the screen
  // settings, while their notes and the issue line also depend on the analysis model.
  connect(&model_.screen(), &ScreenCaptureModel::changed, this, &WorkspaceSettingsView::sync);
  connect(&model_.analysis(), &AnalysisModel::changed, this, &WorkspaceSettingsView::sync);
  sync();
}

// Copies the whole settings, replaces one field and hands the copy back, so the other fields keep
// their current values. Value is deduced from both arguments, which must agree exactly; that is
// why the scope handler casts its integer to SummaryScope first.
template <class Value>
void WorkspaceSettingsView::set_screen(Value bridge::ScreenSettings::*field, Value value) {
  bridge::ScreenSettings settings = model_.screen().settings();
  settings.*field = std::move(value);
  model_.screen().set_settings(std::move(settings));
}

// Shows the models' state in whichever widgets this kind has. syncing_ is raised throughout so
// that handlers triggered by these updates do not write to the model.
void WorkspaceSettingsView::sync() {
  syncing_ = true;
  const bridge::ScreenSettings& settings = model_.screen().settings();
  if (translate_) {
    translate_->setChecked(settings.translate);
    follow_automatic_work(translate_, translate_note_, model_.analysis(),
                          settings.translation_inference, records::AIKind::translation, language_);
  }
  if (summarize_) {
    summarize_->setChecked(settings.summarize);
    follow_automatic_work(summarize_, summarize_note_, model_.analysis(),
                          settings.summary_inference, records::AIKind::summary, language_);
  }
  // With translation on, the provider "openai" or an empty one shows the editor; with translation
  // off it is hidden whatever the provider. Its text is refreshed even while hidden, so it is
  // current when it reappears.
  if (context_) {
    // The on-device translator takes no context.
    context_->setVisible(settings.translate &&
                         settings.translation_inference.provider != kOnDeviceProvider);
    const TranslationContext& context = model_.screen().current_translation_context();
    context_->show_context({context.hint, context.additional_instruction});
  }
  if (scope_) {
    // The stored scope keeps its value while the summary is off.
    scope_->setCurrentIndex(scope_->findData(static_cast<int>(settings.summary_scope)));
    scope_->setVisible(settings.summarize);
    scope_label_->setVisible(settings.summarize);
    // The note needs both conditions: with a cumulative scope stored but the summary off, it stays
    // hidden together with the picker.
    cumulative_note_->setVisible(settings.summarize &&
                                 settings.summary_scope == bridge::SummaryScope::cumulative);
  }
  if (issue_) issue_->show_issue(model_.analysis().error());
  // An early return added above this line would leave the flag set, and later edits in the panel
  // would be ignored.
  syncing_ = false;
}

}  // namespace pellix::app

#include "moc_workspace_settings_view.cpp"
