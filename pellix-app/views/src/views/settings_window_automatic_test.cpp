// Providers connected in the settings window and the automatic work they run: nothing turns on
// by itself, and a switch turns on only on a provider that runs its work, saying why not.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <string>

#include "bindings/testing/one_pixel_png.h"
#include "models/inference_choices.h"
#include "models/testing/engine_models.h"
#include "models/testing/fake_claude.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "views/analysis_composer_sheet.h"
#include "views/settings_sheet.h"
#include "views/testing/settings_window_fixture.h"
#include "views/testing/window_application.h"
#include "views/text.h"
#include "views/workspace_settings_view.h"

namespace pellix::app::testing {
namespace {

// An HTTP service connected with its key and an agent signed in choose nothing for the captures:
// the automatic translation and summary stay off, on the device's own selections, and the
// summary made after saving keeps its own, at this start and the next. The composer, where the
// user asks for one summary, starts on a provider that runs and offers Claude Code among them;
// the next start's composer begins from the choice last run.
TEST_F(SettingsWindowTest, ConnectingProvidersTurnsNoAutomaticWorkOnAndTheComposerOffersThem) {
  HttpsTestServer server([](const ReceivedRequest& request, TestConnection& connection) {
    inference::testing::answer_model_service(request, connection, {"Summary"});
  });
  go_services_ = bridge::HttpServices{server.base() + "/zen/go/v1", server.base() + "/provider/v1",
                                      server.ca_pem()};
  const QString agent = dir_.filePath("claude-agent");
  ASSERT_TRUE(QDir().mkpath(agent));
  const std::string claude = testing::write_signed_in_claude(agent.toStdString());
  const auto summary_runs = [&](const char* provider) {
    return default_target(provider, model_->analysis().providers(), model_->analysis().targets(),
                          records::AIKind::summary)
        .has_value();
  };
  const auto connect = [&] {
    start(false, true, std::nullopt, true);
    ASSERT_TRUE(spin_until([&] {
      return answer_of(model_->client()->configure_provider("claude-code", claude)).has_value();
    }));
    ASSERT_TRUE(testing::finishes(model_->analysis().refresh_provider("claude-code", true),
                                  "the Claude Code refresh"));
    ASSERT_TRUE(testing::finishes(model_->analysis().refresh_provider("opencode-go", true),
                                  "the OpenCode Go refresh"));
    ASSERT_TRUE(testing::finishes(model_->analysis().refresh_providers_and_targets(),
                                  "the providers' refresh"));
    // The service's models wait for a first answer from it; its key is connected all the same.
    ASSERT_TRUE(spin_until([&] {
      const auto& listed = model_->analysis().providers();
      return summary_runs("claude-code") &&
             std::any_of(listed.begin(), listed.end(), [](const auto& provider) {
               return provider.id == "opencode-go" && provider.state == "available";
             });
    })) <<
        [&] {
          std::string states;
          for (const auto& provider : model_->analysis().providers()) {
            states += provider.id + "=" + provider.state + " ";
          }
          for (const auto& target : model_->analysis().targets()) {
            states += target.provider_id + "/" + target.model.id + " ";
          }
          return states;
        }();
    ASSERT_TRUE(spin_until([&] {
      return !model_->readiness_checking() && !model_->analysis().capabilities().empty() &&
             !model_->analysis().is_saving();
    }));
    spin(std::chrono::milliseconds(300));
  };
  const auto nothing_automatic = [&] {
    const bridge::ScreenSettings& screen = model_->screen().settings();
    EXPECT_FALSE(screen.translate);
    EXPECT_FALSE(screen.summarize);
    EXPECT_EQ(screen.translation_inference, bridge::apple_translation_default());
    EXPECT_EQ(screen.summary_inference, bridge::apple_summary_default());
    EXPECT_TRUE(settings().value("screen.analysis").isUndefined());
    EXPECT_EQ(model_->analysis().defaults().summary_inference,
              initial_analysis_defaults().summary_inference);
    EXPECT_EQ(engine_defaults().summary_inference, initial_analysis_defaults().summary_inference);
    EXPECT_EQ(engine_defaults().summary_timing, bridge::SummaryTiming::manual);
  };
  connect();
  nothing_automatic();

  const auto shot =
      testing::finished_screenshot(*model_->client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  model_->present_analysis_composer(shot->id, "Screenshot", AIKind::summary, false);
  ASSERT_TRUE(model_->composer().draft());
  EXPECT_NE(model_->composer().draft()->inference.provider, "apple");
  QPointer<QDialog> composer(
      make_analysis_composer_sheet(*model_, DisplayLanguage::english, &window_));
  ASSERT_TRUE(composer);
  composer->open();
  ASSERT_TRUE(spin_until([&] { return composer->isVisible(); }));
  auto* providers = testing::find_child<QComboBox>(
      testing::find_child<QWidget>(composer, "analysisComposerSummaryInference"),
      "inferenceProvider");
  const int claude_entry = providers->findData(QStringLiteral("claude-code"));
  ASSERT_GE(claude_entry, 0);
  auto* entries = qobject_cast<QStandardItemModel*>(providers->model());
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->item(claude_entry)->isEnabled())
      << providers->itemText(claude_entry).toStdString();
  providers->setCurrentIndex(claude_entry);
  emit providers->activated(claude_entry);
  ASSERT_EQ(model_->composer().draft()->inference.provider, "claude-code");
  auto* execute = testing::find_child<QPushButton>(composer, "analysisExecuteButton");
  ASSERT_TRUE(spin_until([&] { return execute->isEnabled(); }));
  const bridge::InferenceSelection chosen = model_->composer().draft()->inference;
  execute->click();
  ASSERT_TRUE(spin_until([&] { return !model_->composer().is_submitting(); }));
  ASSERT_FALSE(model_->composer().error())
      << model_->composer().error()->message.key.toStdString() << " "
      << model_->composer().error()->details.value_or(QString()).toStdString();
  delete composer.data();
  model_->settings_sheet_dismissed();
  nothing_automatic();
  stop();

  connect();
  nothing_automatic();
  const auto next =
      testing::finished_screenshot(*model_->client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(next);
  // The first screenshot's keep-or-discard question, asked again at this start, is not this
  // test's business.
  model_->library().clear_decision();
  model_->present_analysis_composer(next->id, "Screenshot", AIKind::summary, false);
  ASSERT_TRUE(model_->composer().draft());
  EXPECT_EQ(model_->composer().draft()->inference, chosen);
  model_->settings_sheet_dismissed();
}

// Once a provider is connected, automatic work stays on the device, which cannot do it here: its
// switch cannot be turned on there and says why, in the window's language, so nothing is queued
// that never runs. On the connected provider it turns on; back on the device, it says that its
// provider does not do the work, and turning it off is still possible.
TEST_F(SettingsWindowTest, AutomaticWorkTurnsOnOnlyOnAProviderThatRunsItAndSaysWhyNot) {
  ConnectedGo go(go_services_);
  start(false, true, std::nullopt, true);
  ASSERT_TRUE(ConnectedGo::runs(*model_));
  struct Switch {
    SettingsPage page;
    const char* name;
    const char* picker;
  };
  const Switch kSwitches[] = {
      {SettingsPage::summary, "defaultAudioSummary", "defaultSummaryInference"},
      {SettingsPage::summary, "screenAutoSummary", "screenSummaryInference"},
      {SettingsPage::recognition, "screenAutoTranslation", "screenTranslationInference"},
  };
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    const QString needs =
        resolve_text(text_ref("Settings", "settings.automaticNeedsProvider"), language);
    for (const Switch& s : kSwitches) {
      SCOPED_TRACE(s.name);
      open(s.page, std::nullopt, language);
      auto* box = find<QCheckBox>(s.name);
      auto* note = find<QLabel>((std::string(s.name) + "Note").c_str());
      ASSERT_TRUE(spin_until([&] { return !box->isEnabled() && note->isVisible(); }));
      EXPECT_EQ(note->text(), needs);
      box->click();
      EXPECT_FALSE(box->isChecked());
      screenshot(*sheet_, QStringLiteral("automatic-%1-%2")
                              .arg(QString::fromLatin1(s.name), language_code(language)));
    }
  }
  spin(std::chrono::milliseconds(300));
  nothing_automatic();

  const QString cannot_run =
      resolve_text(text_ref("Settings", "settings.automaticCannotRun"), DisplayLanguage::english);
  for (const Switch& s : kSwitches) {
    SCOPED_TRACE(s.name);
    open(s.page);
    auto* box = find<QCheckBox>(s.name);
    auto* note = find<QLabel>((std::string(s.name) + "Note").c_str());
    follows_provider(
        box, note, testing::find_child<QComboBox>(find<QWidget>(s.picker), "inferenceProvider"),
        cannot_run);
  }
  spin(std::chrono::milliseconds(300));
  nothing_automatic();
  // On the provider the choice holds where it lives.
  open(SettingsPage::summary);
  choose(
      testing::find_child<QComboBox>(find<QWidget>("defaultSummaryInference"), "inferenceProvider"),
      QStringLiteral("opencode-go"));
  auto* automatic = find<QCheckBox>("defaultAudioSummary");
  ASSERT_TRUE(spin_until([&] { return automatic->isEnabled(); }));
  automatic->click();
  EXPECT_TRUE(spin_until([&] {
    const bridge::AnalysisSettings stored = engine_defaults();
    return stored.summary_timing == bridge::SummaryTiming::automatic &&
           stored.summary_inference.provider == "opencode-go";
  }));
}

// The capture settings popovers' automatic switches follow the Settings page's rule: while the
// provider chosen for the work does not run it here, each is disabled with the note why, in the
// window's language; chosen on a provider that runs it, it turns on; back on the device while
// on, it stays enabled to be turned off and says that its provider does not do the work.
TEST_F(SettingsWindowTest, ThePopoversAutomaticSwitchesTurnOnOnlyOnAProviderThatRunsIt) {
  ConnectedGo go(go_services_);
  start(false, true, std::nullopt, true);
  ASSERT_TRUE(ConnectedGo::runs(*model_));
  struct Switch {
    CaptureSettingsKind kind;
    const char* name;
    const char* note;
    SettingsPage page;
    const char* picker;  // on the Settings page, where the provider is chosen
  };
  const Switch kSwitches[] = {
      {CaptureSettingsKind::recording, "defaultAudioSummary", "defaultAudioSummaryNote",
       SettingsPage::summary, "defaultSummaryInference"},
      {CaptureSettingsKind::screenshot, "screenAutoTranslationToggle", "screenAutoTranslationNote",
       SettingsPage::recognition, "screenTranslationInference"},
      {CaptureSettingsKind::screenshot, "screenAutoSummaryToggle", "screenAutoSummaryNote",
       SettingsPage::summary, "screenSummaryInference"},
      {CaptureSettingsKind::video, "screenAutoTranslationToggle", "screenAutoTranslationNote",
       SettingsPage::recognition, "screenTranslationInference"},
      {CaptureSettingsKind::video, "screenAutoSummaryToggle", "screenAutoSummaryNote",
       SettingsPage::summary, "screenSummaryInference"},
  };
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    const QString needs =
        resolve_text(text_ref("Settings", "settings.automaticNeedsProvider"), language);
    for (const Switch& s : kSwitches) {
      SCOPED_TRACE(s.name);
      WorkspaceSettingsView popover(*model_, s.kind, {}, language, &window_);
      popover.show();
      auto* box = testing::find_child<QCheckBox>(&popover, s.name);
      auto* note = testing::find_child<QLabel>(&popover, s.note);
      ASSERT_TRUE(spin_until([&] { return !box->isEnabled() && note->isVisible(); }));
      EXPECT_EQ(note->text(), needs);
      box->click();
      EXPECT_FALSE(box->isChecked());
    }
  }
  spin(std::chrono::milliseconds(300));
  nothing_automatic();

  const QString cannot_run =
      resolve_text(text_ref("Settings", "settings.automaticCannotRun"), DisplayLanguage::japanese);
  for (const Switch& s : kSwitches) {
    SCOPED_TRACE(s.name);
    WorkspaceSettingsView popover(*model_, s.kind, {}, DisplayLanguage::japanese, &window_);
    popover.show();
    auto* box = testing::find_child<QCheckBox>(&popover, s.name);
    auto* note = testing::find_child<QLabel>(&popover, s.note);
    open(s.page);
    follows_provider(
        box, note, testing::find_child<QComboBox>(find<QWidget>(s.picker), "inferenceProvider"),
        cannot_run);
  }
  spin(std::chrono::milliseconds(300));
  nothing_automatic();
}
}  // namespace
}  // namespace pellix::app::testing
