// The settings window over the real engine in a temporary folder: every page loads its values
// and writes them where they live (the engine, the settings file, the keyring), and a new start
// on the same library and settings finds them again. The language picker asks for a restart and
// the next start uses the choice; the style manager adds, edits and deletes a style and its
// delete question keeps the style on Return; a new user starts on what this machine can run.
// Screenshots of two pages in both languages are saved in PELLIX_TEST_OUTPUT (default: the
// temporary folder).

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <string>
#include <vector>

#include "models/inference_choices.h"
#include "models/testing/engine_models.h"
#include "platform/speech/sphinx_recognizer.h"
#include "views/analysis_composer_sheet.h"
#include "views/settings_sheet.h"
#include "views/testing/settings_window_fixture.h"
#include "views/testing/window_application.h"
#include "views/text.h"
#include "views/translation_styles_manager.h"

namespace pellix::app::testing {
namespace {

TEST_F(SettingsWindowTest, EveryPageSavesItsValuesAndANewStartShowsThemAgain) {
  ConnectedGo go(go_services_);
  start(false, false, std::nullopt, true);
  ASSERT_TRUE(ConnectedGo::runs(*model_));
  open(SettingsPage::general);
  choose(find<QComboBox>("saveBehaviorPicker"), static_cast<int>(bridge::SaveBehavior::discard));
  open(SettingsPage::recognition);
  choose(find<QComboBox>("defaultRecognitionLanguage"),
         static_cast<int>(bridge::RecognitionLanguage::english));
  choose(find<QComboBox>("defaultTranscriptionTiming"),
         static_cast<int>(bridge::TranscriptionTiming::live));
  find<QCheckBox>("defaultIncludeSourceText")->click();
  choose(find<QComboBox>("screenTargetLanguage"),
         static_cast<int>(bridge::RecognitionLanguage::english));
  // The on-device translator takes no options: the page says so instead of offering them.
  EXPECT_TRUE(find<QWidget>("translationNativeNote")->isVisible());
  EXPECT_FALSE(find<QWidget>("translationRegion")->isVisible());
  // Where the device cannot translate, a new user's automatic translation is off; on a provider
  // that translates, the click turns it the other way, and that choice is kept.
  choose(testing::find_child<QComboBox>(find<QWidget>("screenTranslationInference"),
                                        "inferenceProvider"),
         QStringLiteral("opencode-go"));
  const bool translating = !find<QCheckBox>("screenAutoTranslation")->isChecked();
  find<QCheckBox>("screenAutoTranslation")->click();
  ASSERT_EQ(find<QCheckBox>("screenAutoTranslation")->isChecked(), translating);
  open(SettingsPage::summary);
  choose(
      testing::find_child<QComboBox>(find<QWidget>("defaultSummaryInference"), "inferenceProvider"),
      QStringLiteral("opencode-go"));
  find<QCheckBox>("defaultAudioSummary")->click();
  choose(find<QComboBox>("defaultSummaryTemplate"), "meeting");
  choose(find<QComboBox>("screenSummaryScope"), static_cast<int>(bridge::SummaryScope::cumulative));
  EXPECT_EQ(
      find<QComboBox>("defaultSummaryTemplate")->currentText(),
      resolve_text(text_ref("Analysis", "summaryTemplate.meeting.name"), DisplayLanguage::english));

  // The engine holds the recording defaults and the save behaviour.
  bridge::AnalysisSettings expected = model_->analysis().defaults();
  EXPECT_EQ(expected.language, bridge::RecognitionLanguage::english);
  EXPECT_EQ(expected.transcription_timing, bridge::TranscriptionTiming::live);
  EXPECT_FALSE(expected.include_source_text);
  EXPECT_EQ(expected.summary_timing, bridge::SummaryTiming::automatic);
  EXPECT_EQ(expected.summary_template_id, "meeting");
  EXPECT_TRUE(spin_until([&] { return engine_defaults() == expected; }));
  EXPECT_TRUE(spin_until([&] {
    auto behavior = answer_of(model_->client()->save_behavior());
    return behavior && *behavior == bridge::SaveBehavior::discard;
  }));
  stop();

  start();
  open(SettingsPage::recognition);
  EXPECT_TRUE(spin_until([&] { return model_->analysis().defaults() == expected; }));
  EXPECT_EQ(find<QComboBox>("defaultRecognitionLanguage")->currentData().toInt(),
            static_cast<int>(bridge::RecognitionLanguage::english));
  EXPECT_EQ(find<QComboBox>("defaultTranscriptionTiming")->currentData().toInt(),
            static_cast<int>(bridge::TranscriptionTiming::live));
  EXPECT_FALSE(find<QCheckBox>("defaultIncludeSourceText")->isChecked());
  EXPECT_EQ(find<QComboBox>("screenTargetLanguage")->currentData().toInt(),
            static_cast<int>(bridge::RecognitionLanguage::english));
  EXPECT_EQ(find<QCheckBox>("screenAutoTranslation")->isChecked(), translating);
  open(SettingsPage::summary);
  EXPECT_TRUE(find<QCheckBox>("defaultAudioSummary")->isChecked());
  EXPECT_EQ(find<QComboBox>("defaultSummaryTemplate")->currentData().toString(), "meeting");
  EXPECT_EQ(find<QComboBox>("screenSummaryScope")->currentData().toInt(),
            static_cast<int>(bridge::SummaryScope::cumulative));
  open(SettingsPage::general);
  EXPECT_TRUE(spin_until([&] {
    return find<QComboBox>("saveBehaviorPicker")->currentData().toInt() ==
           static_cast<int>(bridge::SaveBehavior::discard);
  }));
}

TEST_F(SettingsWindowTest, ALanguageChangeAsksForARestartAndTheNextStartUsesIt) {
  start();
  open(SettingsPage::general);
  auto* picker = find<QComboBox>("displayLanguagePicker");
  auto* notice = find<QLabel>("languageRestartNotice");
  EXPECT_FALSE(notice->isVisible());
  const bool japanese = launch_language() == DisplayLanguage::japanese;
  const UILanguageSelection other =
      japanese ? UILanguageSelection::english : UILanguageSelection::japanese;
  choose(picker, static_cast<int>(other));
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(launch_language_from(settings(), system_languages()),
            japanese ? DisplayLanguage::english : DisplayLanguage::japanese);
  stop();

  // A new start reads the stored choice: the page shows it and still asks for the restart this
  // process never made.
  start();
  open(SettingsPage::general);
  EXPECT_EQ(find<QComboBox>("displayLanguagePicker")->currentData().toInt(),
            static_cast<int>(other));
  EXPECT_TRUE(find<QLabel>("languageRestartNotice")->isVisible());
  choose(find<QComboBox>("displayLanguagePicker"),
         static_cast<int>(japanese ? UILanguageSelection::japanese : UILanguageSelection::english));
  EXPECT_FALSE(find<QLabel>("languageRestartNotice")->isVisible());
}

TEST_F(SettingsWindowTest, TheStyleManagerAddsEditsAndDeletesAStyleAndReturnKeepsIt) {
  start();
  open(SettingsPage::recognition);
  find<QPushButton>("openTranslationStyles")->click();
  auto* name = find<QLineEdit>("translationStyleName");
  auto* body = find<QPlainTextEdit>("translationStyleBody");
  auto* save = find<QPushButton>("translationStyleSave");
  auto* remove = find<QPushButton>("translationStyleDelete");
  EXPECT_FALSE(save->isEnabled());
  EXPECT_FALSE(remove->isEnabled());
  name->setText("Pirate");
  body->setPlainText("Talk like a pirate.");
  ASSERT_TRUE(save->isEnabled());
  save->click();
  auto* manager = find<TranslationStylesManager>("translationStylesManager");
  ASSERT_TRUE(spin_until([&] { return !manager->selected().empty() && !manager->saving(); }));
  const std::string id = manager->selected();
  const auto stored = [&]() -> std::optional<bridge::TranslationStyle> {
    auto styles = answer_of(model_->client()->translation_styles());
    for (const auto& style : styles.value_or(std::vector<bridge::TranslationStyle>{})) {
      if (style.id == id) return style;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->name, "Pirate");
  EXPECT_EQ(find<QComboBox>("translationStylesPicker")->currentText(), "Pirate");

  body->setPlainText("Talk like a pirate, arr.");
  save->click();
  ASSERT_TRUE(spin_until([&] { return !manager->saving(); }));
  EXPECT_EQ(stored()->body.value_or(""), "Talk like a pirate, arr.");

  // Return answers the delete question with its default: the style stays.
  ASSERT_TRUE(remove->isEnabled());
  remove->click();
  QMessageBox* question = nullptr;
  ASSERT_TRUE(spin_until([&] {
    question = sheet_->findChild<QMessageBox*>("translationStyleDeleteQuestion");
    return question && question->isVisible();
  }));
  EXPECT_EQ(question->defaultButton()->objectName(), "translationStyleDeleteKeep");
  QTest::keyClick(question, Qt::Key_Return);
  const QPointer<QMessageBox> answered(question);
  ASSERT_TRUE(spin_until([&] { return !answered; }));
  spin(std::chrono::milliseconds(100));
  EXPECT_TRUE(stored());
  EXPECT_EQ(manager->selected(), id);

  remove->click();
  ASSERT_TRUE(spin_until([&] {
    question = sheet_->findChild<QMessageBox*>("translationStyleDeleteQuestion");
    return question && question->isVisible();
  }));
  question->findChild<QPushButton*>("translationStyleDeleteConfirm")->click();
  ASSERT_TRUE(spin_until([&] { return manager->selected().empty() && !manager->saving(); }));
  EXPECT_FALSE(stored());
  EXPECT_TRUE(name->text().isEmpty());
  find<QPushButton>("translationStylesDone")->click();
  EXPECT_TRUE(find<QWidget>("openTranslationStyles")->isVisible());
}

TEST_F(SettingsWindowTest, ThePromptsOpenFromTheSummaryPageAndTheDeviceTabShowsItsSetup) {
  start();
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language == DisplayLanguage::english ? "english" : "japanese");
    SettingsSheet& sheet = open(SettingsPage::summary, std::nullopt, language);
    // The prompts take the page's place and give it back when done.
    find<QPushButton>("openPrompts")->click();
    QWidget* manager = nullptr;
    ASSERT_TRUE(spin_until([&] {
      manager = sheet.findChild<QWidget*>("promptManager");
      return manager && manager->isVisible();
    }));
    EXPECT_FALSE(find<QWidget>("summarySettingsPage")->isVisible());
    EXPECT_GT(check_texts(*manager, language, true), 3);
    screenshot(sheet, language == DisplayLanguage::english ? "settings-prompts-en"
                                                           : "settings-prompts-ja");
    manager->findChild<QPushButton*>("promptManagerDone")->click();
    ASSERT_TRUE(spin_until([&] { return find<QWidget>("summarySettingsPage")->isVisible(); }));

    // The device's own tab of the connections says what this machine has.
    open(SettingsPage::connections, std::nullopt, language);
    ASSERT_TRUE(spin_until([&] { return sheet_->findChild<QPushButton*>("connectionTab-apple"); }));
    sheet_->findChild<QPushButton*>("connectionTab-apple")->click();
    QWidget* setup = nullptr;
    ASSERT_TRUE(spin_until([&] {
      setup = sheet_->findChild<QWidget*>("aiSetup");
      return setup && setup->isVisible();
    }));
    EXPECT_TRUE(setup->findChild<QLabel*>("aiSetupKind-transcription"));
    EXPECT_GT(check_texts(*setup, language, true), 3);
    // Another provider's tab has no device setup.
    ASSERT_TRUE(sheet_->findChild<QPushButton*>("connectionTab-opencode-go"));
    sheet_->findChild<QPushButton*>("connectionTab-opencode-go")->click();
    EXPECT_TRUE(spin_until([&] { return !setup->isVisible(); }));
  }
}

TEST_F(SettingsWindowTest, WhileTheApplicationClosesNothingInTheWindowCanBeChanged) {
  start();
  open(SettingsPage::general);
  auto* size = find<QWidget>("bodyTextSizeSlider");
  auto* pages = find<QListWidget>("settingsPageList");
  auto* close = find<QPushButton>("settingsCloseButton");
  ASSERT_TRUE(size && pages && close);
  EXPECT_TRUE(size->isEnabled() && pages->isEnabled() && close->isEnabled());
  auto quitting = model_->prepare_for_termination();
  ASSERT_TRUE(spin_until([&] { return model_->is_closing(); }));
  // Every page, the page list and the close button, whichever page is shown.
  EXPECT_FALSE(find<QWidget>("commonSettings")->isEnabled());
  EXPECT_FALSE(size->isEnabled());
  EXPECT_FALSE(pages->isEnabled());
  EXPECT_FALSE(close->isEnabled());
  for (const char* page : {"settingsPage-capture", "settingsPage-summary"}) {
    EXPECT_FALSE(find<QWidget>(page)->isEnabled()) << page;
  }
  EXPECT_TRUE(testing::terminates(std::move(quitting)));
  EXPECT_FALSE(size->isEnabled());
  if (sheet_) delete sheet_.data();
  model_.reset();
}

TEST_F(SettingsWindowTest, TheCapturePageOpensOnItsFocusAndEveryTextComesFromTheTables) {
  start();
  SettingsSheet& sheet = open(SettingsPage::capture, CaptureSettingsKind::video);
  auto* scroll = find<QScrollArea>("settingsPage-capture");
  auto* video = find<QWidget>("videoSettingsSection");
  EXPECT_TRUE(spin_until([&] {
    return scroll->verticalScrollBar()->value() > 0 &&
           video->mapTo(scroll->viewport(), QPoint(0, 0)).y() == 0;
  }));
  EXPECT_TRUE(find<QWidget>("screenshotSettingsSection"));
  (void)sheet;
  for (DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    for (SettingsPage page : {SettingsPage::general, SettingsPage::recognition,
                              SettingsPage::summary, SettingsPage::connections}) {
      SettingsSheet& shown = open(page, std::nullopt, language);
      spin(std::chrono::milliseconds(100));
      if (page == SettingsPage::general || page == SettingsPage::recognition) {
        screenshot(shown, QStringLiteral("settings-%1-%2")
                              .arg(QString::fromUtf8(raw_value(page)), language_code(language)));
      }
      EXPECT_GT(check_texts(shown, language, false), 15) << raw_value(page);
    }
  }
}

// A new user on this machine, with the application's own recognizer and summarizer: recognition
// in English (the only language the recognizer has), no automatic AI work the device cannot do,
// pickers that say to connect a provider, and a Run that stays off on a choice that cannot run.
TEST_F(SettingsWindowTest, ANewUserStartsOnWhatThisMachineCanRun) {
  if (!platform::speech::SpeechModel::english().installed()) {
    GTEST_SKIP() << "the English speech model is not installed";
  }
  const auto settled = [&] {
    return spin_until([&] {
      return !model_->readiness_checking() && !model_->analysis().capabilities().empty() &&
             !model_->analysis().is_saving();
    });
  };
  // The caption under a picker that says why its choice cannot run.
  const auto status_of = [&](const char* picker) -> QLabel* {
    auto* widget = find<QWidget>(picker);
    return widget ? testing::find_child<QLabel>(widget, "inferenceModelStatus") : nullptr;
  };
  const QString connections =
      resolve_text(text_ref("Settings", "settings.page.connections"), DisplayLanguage::english);
  start(false, true);
  ASSERT_TRUE(settled());
  // Recognition defaults to the language the recognizer has, in the window and in the engine.
  EXPECT_TRUE(spin_until([&] { return engine_defaults().language == bridge::RecognitionLanguage::english; }));
  open(SettingsPage::recognition);
  EXPECT_EQ(find<QComboBox>("defaultRecognitionLanguage")->currentData().toInt(),
            static_cast<int>(bridge::RecognitionLanguage::english));
  // No provider is connected and the device translates nothing: nothing is translated by
  // itself, and the picker says what to do.
  EXPECT_FALSE(find<QCheckBox>("screenAutoTranslation")->isChecked());
  QLabel* translation = status_of("screenTranslationInference");
  ASSERT_TRUE(translation);
  EXPECT_TRUE(translation->isVisible());
  EXPECT_TRUE(translation->text().contains(connections)) << translation->text().toStdString();
  open(SettingsPage::summary);
  EXPECT_FALSE(find<QCheckBox>("screenAutoSummary")->isChecked());
  EXPECT_FALSE(find<QCheckBox>("defaultAudioSummary")->isChecked());
  QLabel* summary = status_of("screenSummaryInference");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->isVisible());
  EXPECT_TRUE(summary->text().contains(connections)) << summary->text().toStdString();
  // Defaults nobody chose are not stored: they follow the machine at every start.
  EXPECT_FALSE(model_->screen().settings_chosen());
  EXPECT_TRUE(settings().value("screen.analysis").isUndefined());
  delete sheet_.data();
  model_->settings_sheet_dismissed();

  // The composer opens on the on-device summary, which cannot run: Run stays off and says why,
  // once, under the choice (not again beside Run).
  model_->present_analysis_composer("owner", "Screenshot", AIKind::summary, false);
  ASSERT_TRUE(model_->composer().draft());
  QPointer<QDialog> composer(
      make_analysis_composer_sheet(*model_, DisplayLanguage::english, &window_));
  ASSERT_TRUE(composer);
  composer->open();
  ASSERT_TRUE(spin_until([&] { return composer->isVisible(); }));
  EXPECT_FALSE(testing::find_child<QPushButton>(composer, "analysisExecuteButton")->isEnabled());
  auto* reason = testing::find_child<QLabel>(
      testing::find_child<QWidget>(composer, "analysisComposerSummaryInference"),
      "inferenceModelStatus");
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->isVisible());
  EXPECT_TRUE(reason->text().contains(connections)) << reason->text().toStdString();
  int said = 0;
  for (const QLabel* label : composer->findChildren<QLabel*>()) {
    said += label->isVisible() && label->text() == reason->text();
  }
  EXPECT_EQ(said, 1);
  EXPECT_FALSE(testing::find_child<QLabel>(composer, "analysisComposerRunBlocked")->isVisible());
  EXPECT_GT(check_texts(*composer, DisplayLanguage::english, true), 0);
  composer->reject();
  delete composer.data();
  model_->settings_sheet_dismissed();
  stop();

  // The next start keeps English: it is the engine's default now, for the user to change.
  start(false, true);
  ASSERT_TRUE(settled());
  EXPECT_EQ(model_->analysis().defaults().language, bridge::RecognitionLanguage::english);
  EXPECT_FALSE(model_->screen().settings().translate);
}
}  // namespace
}  // namespace pellix::app::testing
