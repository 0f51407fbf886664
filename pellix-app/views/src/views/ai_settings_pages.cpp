/*
 * Builds the recognition page and the summary page of the settings, each a scroll area filled with
 * form sections. An edit goes from a control's signal into the analysis defaults or the screen
 * settings, and the changed signals of both models lead back into the page's `sync`, which reloads
 * the controls. The models hold the settings, and the controls only mirror them. The local helpers
 * load combo boxes and check boxes with their signals blocked, which stops a loaded value from
 * being written back as an edit. Both builders capture the app model by reference, so it has to
 * outlive the pages.
 */
#include "views/ai_settings_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "models/settings_operations.h"
#include "models/ui_language_preferences.h"
#include "views/accessibility.h"
#include "views/automatic_work_switch_view.h"
#include "views/inference_picker.h"
#include "views/issue_view.h"
#include "views/row_fit.h"
#include "views/text.h"
#include "views/text_button.h"
#include "views/translation_views.h"

namespace pellix::app {
namespace {

// A page of sections over the window's backdrop, scrolled when taller than the window and never
// sideways; it cannot be edited until the engine is there.
struct AiSettingsPage {
  QScrollArea* scroll;
  QWidget* content;
  QVBoxLayout* layout;
};

// Creates the scroll area without a parent, so whoever receives the page has to give it one or
// delete it. The content is enabled or disabled as a whole, and sections added later follow along
// because Qt disables children with their parent.
AiSettingsPage ai_settings_page(AppModel& app, const char* name) {
  auto* scroll = new QScrollArea();
  scroll->setObjectName(name);
  scroll->setWidgetResizable(true);
  // The page is no control: Tab goes to the controls on it, and the page scrolls to each.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* layout = new QVBoxLayout(content);
  scroll->setWidget(content);
  scroll_only_vertically(scroll);
  const auto follow = [content, &app] { content->setEnabled(app.is_ready()); };
  // With `content` as its context the connection ends when the page goes. The direct call below it
  // covers an app that is ready before the page is built, when no signal may come.
  QObject::connect(&app, &AppModel::changed, content, follow);
  follow();
  return {scroll, content, layout};
}

// Sections stack in the order of the calls. Without a title the box is just a frame around its
// rows; without a name it cannot be found by object name.
QFormLayout* ai_settings_section(AiSettingsPage& page, const std::optional<TextRef>& title,
                                 DisplayLanguage language, const char* name = nullptr) {
  auto* box = new QGroupBox(page.content);
  if (name) box->setObjectName(name);
  if (title) {
    box->setTitle(resolve_text(*title, language));
    tag(box, *title);
  }
  auto* form = new QFormLayout(box);
  page.layout->addWidget(box);
  return form;
}

QComboBox* ai_settings_language_picker(const char* name, QWidget* parent,
                                       DisplayLanguage language) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  fit_to_row(box);
  // The enum value travels as the item's data, so the handlers read the choice from itemData and
  // not from the row's position.
  box->addItem(resolve_text(text_ref("AI", "recognitionLanguage.japanese"), language),
               static_cast<int>(bridge::RecognitionLanguage::japanese));
  box->addItem(resolve_text(text_ref("AI", "recognitionLanguage.english"), language),
               static_cast<int>(bridge::RecognitionLanguage::english));
  return box;
}

QCheckBox* ai_settings_switch(const char* name, const TextRef& ref, DisplayLanguage language,
                              QWidget* parent) {
  return text_button<QCheckBox>(name, ref, language, parent);
}

// The note under a switch of automatic work, shown while the switch cannot do what it says.
void ai_settings_select(QComboBox* box, const QVariant& value) {
  // Only the stored value decides the row. A value that no item carries makes findData return -1,
  // which leaves the box with nothing selected, and no listener hears of it.
  const QSignalBlocker quiet(box);
  box->setCurrentIndex(box->findData(value));
}

void ai_settings_check(QCheckBox* box, bool on) {
  // setChecked emits `toggled` when the state changes, and the pages write to the models on that
  // signal. Unblocked, loading a value would count as an edit and write to the model again.
  const QSignalBlocker quiet(box);
  box->setChecked(on);
}

// The screen settings with one field changed, through the screen model, which keeps them.
template <class Value>
void ai_settings_set_screen(AppModel& app, Value bridge::ScreenSettings::*field, Value value) {
  // Works on a copy of the current settings and hands the whole record back, so the other fields
  // keep what they hold at this moment. `Value` is deduced from the member pointer and from the
  // argument alike, so both must agree on exactly one type: a combo box's int has to be cast to
  // the enum first.
  bridge::ScreenSettings settings = app.screen().settings();
  settings.*field = std::move(value);
  app.screen().set_settings(std::move(settings));
}

// The note under both pages, with the analysis side's last failure in red.
void ai_settings_description(AiSettingsPage& page, AppModel& app, DisplayLanguage language) {
  QFormLayout* form = ai_settings_section(page, std::nullopt, language);
  QLabel* note =
      text_label(text_ref("Settings", "settings.defaultsDescription"), language, page.content);
  note->setWordWrap(true);
  caption_style(note);
  form->addRow(note);
  auto* issue = new IssueView(language, page.content);
  issue->setObjectName("settingsDefaultsIssue");
  form->addRow(issue);
  const auto follow = [issue, &app] { issue->show_issue(app.analysis().error()); };
  QObject::connect(&app.analysis(), &AnalysisModel::changed, issue, follow);
  follow();
}

// Every template by its shown name; the chosen id is left alone when no template has it.
void ai_settings_fill_templates(QComboBox* box, AppModel& app, const std::string& chosen,
                                DisplayLanguage language) {
  // Refilling moves the selection on its own: clear sets it to -1 and the first added item makes
  // it 0. The blocker keeps these steps from reaching a listener as if they were choices.
  const QSignalBlocker quiet(box);
  box->clear();
  for (const auto& entry : app.analysis().templates()) {
    box->addItem(entry.is_builtin ? summary_template_display_name(entry.id, entry.name, language)
                                  : QString::fromStdString(entry.name),
                 QString::fromStdString(entry.id));
  }
  // With ids a and b and `chosen` b, row 1 is selected; with an id that is not in the list,
  // findData gives -1 and the box shows no template. The stored id survives, since the pages write
  // it only when the user activates a row.
  box->setCurrentIndex(box->findData(QString::fromStdString(chosen)));
}

}  // namespace

// The page is built in steps that depend on each other: the rows, the handlers that write edits,
// `sync` with its connections and first run, and last the tying of labels to fields, which needs
// the finished rows.
QWidget* make_recognition_settings_page(AppModel& app, DisplayLanguage language,
                                        std::function<void()> open_styles) {
  AiSettingsPage page = ai_settings_page(app, "recognitionSettingsPage");
  // A first parent only: adding a widget to a form moves it under that section's group box. The
  // pointer goes on serving as the context of the connections, which last as long as the page's
  // content.
  QWidget* parent = page.content;

  QFormLayout* audio = ai_settings_section(page, text_ref("Workspace", "workspace.audio"), language,
                                           "recognitionAudioSection");
  QComboBox* audio_language =
      ai_settings_language_picker("defaultRecognitionLanguage", parent, language);
  audio->addRow(
      text_label(text_ref("Analysis", "analysisSettingsView.language.label"), language, parent),
      audio_language);
  auto* timing = new QComboBox(parent);
  timing->setObjectName("defaultTranscriptionTiming");
  fit_to_row(timing);
  const std::pair<bridge::TranscriptionTiming, const char*> kTimings[] = {
      {bridge::TranscriptionTiming::manual, "analysisSettingsView.timing.manual"},
      {bridge::TranscriptionTiming::after_save, "analysisSettingsView.transcription.afterSave"},
      {bridge::TranscriptionTiming::live, "analysisSettingsView.transcription.live"}};
  for (const auto& [value, key] : kTimings) {
    timing->addItem(resolve_text(text_ref("Analysis", key), language), static_cast<int>(value));
  }
  audio->addRow(text_label(text_ref("Analysis", "analysisSettingsView.transcription.label"),
                           language, parent),
                timing);
  QCheckBox* audio_source =
      ai_settings_switch("defaultIncludeSourceText",
                         text_ref("Inference", "provider.includeOriginal"), language, parent);
  audio->addRow(audio_source);

  QFormLayout* screen = ai_settings_section(page, text_ref("Settings", "settings.screenAndVideo"),
                                            language, "recognitionScreenSection");
  QComboBox* target = ai_settings_language_picker("screenTargetLanguage", parent, language);
  screen->addRow(text_label(text_ref("Screen", "screenControls.language"), language, parent),
                 target);
  QCheckBox* translate = ai_settings_switch(
      "screenAutoTranslation", text_ref("Screen", "screenView.autoTranslation"), language, parent);
  screen->addRow(translate);
  QLabel* translate_note = automatic_work_note("screenAutoTranslationNote", parent);
  screen->addRow(translate_note);
  QCheckBox* screen_source =
      ai_settings_switch("screenIncludeSourceText",
                         text_ref("Inference", "provider.includeOriginal"), language, parent);
  screen->addRow(screen_source);
  // The picker is given a reader and a writer instead of a value. The reader returns a copy taken
  // from the screen settings at the moment of the call, and the writer replaces just that field.
  auto* picker = new InferencePicker(
      text_ref("Inference", "provider.translationProvider"), app.analysis(),
      records::AIKind::translation,
      [&app] { return app.screen().settings().translation_inference; },
      [&app](bridge::InferenceSelection selection) {
        ai_settings_set_screen(app, &bridge::ScreenSettings::translation_inference,
                               std::move(selection));
      },
      language, parent);
  picker->setObjectName("screenTranslationInference");
  screen->addRow(picker);
  InferencePicker::share_label_column(*screen, {picker});
  auto* options = new TranslationOptionsView(
      [&app] { return app.screen().settings().translation_options; },
      [&app](bridge::TranslationOptions value) {
        ai_settings_set_screen(app, &bridge::ScreenSettings::translation_options, std::move(value));
      },
      true, language, parent);
  screen->addRow(options);
  auto* styles = new QPushButton(parent);
  styles->setObjectName("openTranslationStyles");
  set_text(styles, text_ref("Analysis", "translationStyles.title"), language);
  screen->addRow(styles);
  ai_settings_description(page, app, language);
  page.layout->addStretch();

  // Calling an empty std::function throws, so the check is needed: a page made without
  // `open_styles` keeps the button, and its click does nothing.
  QObject::connect(styles, &QPushButton::clicked, parent, [open_styles] {
    if (open_styles) open_styles();
  });
  // `activated` comes only from a choice by the user, even of the row already chosen, and not from
  // setCurrentIndex. The int put in as item data is turned back into the enum here.
  QObject::connect(audio_language, &QComboBox::activated, parent, [&app, audio_language](int i) {
    update_analysis_default(
        app, &bridge::AnalysisSettings::language,
        static_cast<bridge::RecognitionLanguage>(audio_language->itemData(i).toInt()));
  });
  QObject::connect(timing, &QComboBox::activated, parent, [&app, timing](int i) {
    update_analysis_default(app, &bridge::AnalysisSettings::transcription_timing,
                            static_cast<bridge::TranscriptionTiming>(timing->itemData(i).toInt()));
  });
  // Unlike `activated`, `toggled` also fires when code changes the box, which is why `sync` loads
  // it through ai_settings_check.
  QObject::connect(audio_source, &QCheckBox::toggled, parent, [&app](bool on) {
    update_analysis_default(app, &bridge::AnalysisSettings::include_source_text, on);
  });
  QObject::connect(target, &QComboBox::activated, parent, [&app, target](int i) {
    ai_settings_set_screen(app, &bridge::ScreenSettings::target_language,
                           static_cast<bridge::RecognitionLanguage>(target->itemData(i).toInt()));
  });
  QObject::connect(translate, &QCheckBox::toggled, parent, [&app](bool on) {
    ai_settings_set_screen(app, &bridge::ScreenSettings::translate, on);
  });
  QObject::connect(screen_source, &QCheckBox::toggled, parent, [&app](bool on) {
    ai_settings_set_screen(app, &bridge::ScreenSettings::include_source_text, on);
  });
  // The widgets are captured as pointers and the models are reached through `app`, so each run
  // reads the values current at that time. `defaults` fills the audio section from the analysis
  // model and `settings` the screen section from the screen model.
  const auto sync = [&app, language, audio_language, timing, audio_source, target, translate,
                     translate_note, screen_source, picker, options] {
    const auto& defaults = app.analysis().defaults();
    ai_settings_select(audio_language, static_cast<int>(defaults.language));
    ai_settings_select(timing, static_cast<int>(defaults.transcription_timing));
    ai_settings_check(audio_source, defaults.include_source_text);
    const auto& settings = app.screen().settings();
    ai_settings_select(target, static_cast<int>(settings.target_language));
    ai_settings_check(translate, settings.translate);
    follow_automatic_work(translate, translate_note, app.analysis(), settings.translation_inference,
                          records::AIKind::translation, language);
    ai_settings_check(screen_source, settings.include_source_text);
    picker->sync();
    options->show_for(settings.target_language, settings.translation_inference.provider == "apple",
                      app.analysis().translation_styles());
  };
  // Both signals are needed: the screen section draws on the analysis model as well, for its
  // translation styles and for the note under its switch.
  QObject::connect(&app.analysis(), &AnalysisModel::changed, parent, sync);
  QObject::connect(&app.screen(), &ScreenCaptureModel::changed, parent, sync);
  // Values that were loaded before the page existed may never be announced by a signal, so the
  // controls are filled once by hand.
  sync();
  // Has to come after the last row: a row added later would be left without the tie between its
  // label and its field.
  label_form_fields(page.content);
  return page.scroll;
}

// Follows the same steps as the recognition page, with one section for audio, kept in the analysis
// defaults, and one for the screen, kept in the screen settings. Each section has its own switch,
// template and provider, stored apart from the other's.
QWidget* make_summary_settings_page(AppModel& app, DisplayLanguage language,
                                    std::function<void()> open_prompts) {
  AiSettingsPage page = ai_settings_page(app, "summarySettingsPage");
  QWidget* parent = page.content;

  QFormLayout* audio = ai_settings_section(page, text_ref("Workspace", "workspace.audio"), language,
                                           "summaryAudioSection");
  QCheckBox* automatic = ai_settings_switch(
      "defaultAudioSummary", text_ref("Screen", "screenView.autoSummary"), language, parent);
  audio->addRow(automatic);
  QLabel* automatic_note = automatic_work_note("defaultAudioSummaryNote", parent);
  audio->addRow(automatic_note);
  auto* audio_template = new QComboBox(parent);
  audio_template->setObjectName("defaultSummaryTemplate");
  fit_to_row(audio_template);
  audio->addRow(text_label(text_ref("Screen", "screenView.template"), language, parent),
                audio_template);
  auto* audio_picker = new InferencePicker(
      text_ref("Inference", "provider.summaryProvider"), app.analysis(), records::AIKind::summary,
      [&app] { return app.analysis().defaults().summary_inference; },
      [&app](bridge::InferenceSelection selection) {
        update_analysis_default(app, &bridge::AnalysisSettings::summary_inference,
                                std::move(selection));
      },
      language, parent);
  audio_picker->setObjectName("defaultSummaryInference");
  audio->addRow(audio_picker);
  InferencePicker::share_label_column(*audio, {audio_picker});

  QFormLayout* screen = ai_settings_section(page, text_ref("Settings", "settings.screenAndVideo"),
                                            language, "summaryScreenSection");
  QCheckBox* summarize = ai_settings_switch(
      "screenAutoSummary", text_ref("Screen", "screenView.autoSummary"), language, parent);
  screen->addRow(summarize);
  QLabel* summarize_note = automatic_work_note("screenAutoSummaryNote", parent);
  screen->addRow(summarize_note);
  auto* scope = new QComboBox(parent);
  scope->setObjectName("screenSummaryScope");
  fit_to_row(scope);
  scope->addItem(resolve_text(text_ref("Screen", "screenView.current"), language),
                 static_cast<int>(bridge::SummaryScope::current));
  scope->addItem(resolve_text(text_ref("Screen", "screenView.cumulative"), language),
                 static_cast<int>(bridge::SummaryScope::cumulative));
  screen->addRow(text_label(text_ref("Settings", "settings.summaryScope"), language, parent),
                 scope);
  auto* screen_template = new QComboBox(parent);
  screen_template->setObjectName("screenSummaryTemplate");
  fit_to_row(screen_template);
  screen->addRow(text_label(text_ref("Screen", "screenView.template"), language, parent),
                 screen_template);
  auto* screen_picker = new InferencePicker(
      text_ref("Inference", "provider.summaryProvider"), app.analysis(), records::AIKind::summary,
      [&app] { return app.screen().settings().summary_inference; },
      [&app](bridge::InferenceSelection selection) {
        ai_settings_set_screen(app, &bridge::ScreenSettings::summary_inference,
                               std::move(selection));
      },
      language, parent);
  screen_picker->setObjectName("screenSummaryInference");
  screen->addRow(screen_picker);
  InferencePicker::share_label_column(*screen, {screen_picker});
  // Here an empty callback leaves out the button and its box altogether, so `open_prompts` can be
  // connected directly with no check at the click.
  if (open_prompts) {
    QFormLayout* prompts = ai_settings_section(page, std::nullopt, language);
    auto* button = new QPushButton(parent);
    button->setObjectName("openPrompts");
    set_text(button, text_ref("Workspace", "workspace.prompts"), language);
    prompts->addRow(button);
    QObject::connect(button, &QPushButton::clicked, parent, open_prompts);
  }
  ai_settings_description(page, app, language);
  page.layout->addStretch();

  QObject::connect(automatic, &QCheckBox::toggled, parent, [&app](bool on) {
    // The setting is a timing and the box a yes or no: on is stored as automatic, off as manual.
    // `sync` turns it back by comparing with automatic, so any other timing shows as off.
    update_analysis_default(app, &bridge::AnalysisSettings::summary_timing,
                            on ? bridge::SummaryTiming::automatic : bridge::SummaryTiming::manual);
  });
  QObject::connect(audio_template, &QComboBox::activated, parent, [&app, audio_template](int i) {
    update_analysis_default(app, &bridge::AnalysisSettings::summary_template_id,
                            audio_template->itemData(i).toString().toStdString());
  });
  QObject::connect(summarize, &QCheckBox::toggled, parent, [&app](bool on) {
    ai_settings_set_screen(app, &bridge::ScreenSettings::summarize, on);
  });
  QObject::connect(scope, &QComboBox::activated, parent, [&app, scope](int i) {
    ai_settings_set_screen(app, &bridge::ScreenSettings::summary_scope,
                           static_cast<bridge::SummaryScope>(scope->itemData(i).toInt()));
  });
  QObject::connect(screen_template, &QComboBox::activated, parent, [&app, screen_template](int i) {
    ai_settings_set_screen(app, &bridge::ScreenSettings::template_id,
                           screen_template->itemData(i).toString().toStdString());
  });
  const auto sync = [&app, language, automatic, automatic_note, audio_template, audio_picker,
                     summarize, summarize_note, scope, screen_template, screen_picker] {
    const auto& defaults = app.analysis().defaults();
    ai_settings_check(automatic, defaults.summary_timing == bridge::SummaryTiming::automatic);
    follow_automatic_work(automatic, automatic_note, app.analysis(), defaults.summary_inference,
                          records::AIKind::summary, language);
    // The list is rebuilt on every sync, so a changed set of templates appears at the next signal
    // of either model. The selection comes from the settings, not from the row shown before.
    ai_settings_fill_templates(audio_template, app, defaults.summary_template_id, language);
    audio_picker->sync();
    const auto& settings = app.screen().settings();
    ai_settings_check(summarize, settings.summarize);
    follow_automatic_work(summarize, summarize_note, app.analysis(), settings.summary_inference,
                          records::AIKind::summary, language);
    ai_settings_select(scope, static_cast<int>(settings.summary_scope));
    // The screen's box gets the same templates but its own chosen id, so the two boxes can stand
    // on different rows.
    ai_settings_fill_templates(screen_template, app, settings.template_id, language);
    screen_picker->sync();
  };
  QObject::connect(&app.analysis(), &AnalysisModel::changed, parent, sync);
  QObject::connect(&app.screen(), &ScreenCaptureModel::changed, parent, sync);
  sync();
  label_form_fields(page.content);
  return page.scroll;
}

}  // namespace pellix::app
