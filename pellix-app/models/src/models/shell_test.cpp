// The shell's decisions: commands and their scopes, the restore of the screen section's kept
// choices, the composer's draft and the arbitration of sheets, and the selection sync with the
// navigation from job activity.

#include <gtest/gtest.h>

#include <functional>

#include <QTemporaryDir>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/app_command.h"
#include "models/app_model.h"
#include "models/selection_sync.h"
#include "models/testing/engine_models.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using testing::run;

// ---------------------------------------------------------------------------------------------
// Commands

struct Calls {
  int enabled = 0;
  int performed = 0;
};

AppCommandHandler handler(AppCommandID id, Calls& calls, bool enabled = true) {
  return AppCommandHandler{id,
                           [&calls, enabled](const AppCommandRequest&) {
                             ++calls.enabled;
                             return enabled;
                           },
                           [&calls](AppCommandRequest) -> QCoro::Task<> {
                             ++calls.performed;
                             co_return;
                           }};
}

TEST(Commands, TheFirstScopeHoldingACommandDecidesWhetherItIsAvailable) {
  testing::core_application();
  const auto submit = AppCommandRequest::submit_manual_input();
  struct Case {
    const char* name;
    bool first_holds;
    bool first_active;
    bool first_enabled;
    bool available;
    int first_performed;
    int second_performed;
  };
  const Case kCases[] = {
      {"first active and enabled", true, true, true, true, 1, 0},
      {"first inactive", true, false, true, false, 0, 0},
      {"first disabled", true, true, false, false, 0, 0},
      {"first without the command", false, true, true, true, 0, 1},
  };
  for (const Case& c : kCases) {
    Calls first;
    Calls second;
    std::vector<AppCommandHandler> first_handlers;
    first_handlers.push_back(handler(AppCommandID::new_manual_input, first));
    if (c.first_holds) {
      first_handlers.push_back(handler(AppCommandID::submit_manual_input, first, c.first_enabled));
    }
    const bool active = c.first_active;
    const AppCommandDispatcher dispatcher({
        AppCommandScope(std::move(first_handlers), [active] { return active; }),
        AppCommandScope({handler(AppCommandID::submit_manual_input, second)}, [] { return true; }),
    });
    EXPECT_EQ(dispatcher.is_available(submit), c.available) << c.name;
    EXPECT_EQ(run(dispatcher.perform(submit)), c.available) << c.name;
    EXPECT_EQ(first.performed, c.first_performed) << c.name;
    EXPECT_EQ(second.performed, c.second_performed) << c.name;
    // An inactive scope never asks its handler.
    if (!c.first_active) {
      EXPECT_EQ(first.enabled, 0) << c.name;
    }
  }
}

TEST(Commands, ARequestNoScopeHandlesIsNotPerformedAndAsksNothing) {
  testing::core_application();
  Calls calls;
  bool asked = false;
  const AppCommandDispatcher dispatcher({AppCommandScope(
      {handler(AppCommandID::open_settings, calls)}, [&asked] { return asked = true; })});
  EXPECT_FALSE(dispatcher.resolve(AppCommandRequest::submit_manual_input()));
  EXPECT_FALSE(run(dispatcher.perform(AppCommandRequest::submit_manual_input())));
  EXPECT_FALSE(asked);
  EXPECT_EQ(calls.enabled + calls.performed, 0);
}

TEST(Commands, AHandlerDisabledBeforeThePerformIsNotPerformed) {
  testing::core_application();
  bool enabled = true;
  int performed = 0;
  const AppCommandDispatcher dispatcher({AppCommandScope(
      {AppCommandHandler{AppCommandID::submit_manual_input,
                         [&enabled](const AppCommandRequest&) { return enabled; },
                         [&performed](AppCommandRequest) -> QCoro::Task<> {
                           ++performed;
                           co_return;
                         }}},
      [] { return true; })});
  const auto request = AppCommandRequest::submit_manual_input();
  EXPECT_TRUE(dispatcher.is_available(request));  // the item is enabled when shown
  enabled = false;                                 // and disabled before its task runs
  EXPECT_FALSE(run(dispatcher.perform(request)));
  EXPECT_EQ(performed, 0);
}

TEST(Commands, RequestsCompareByPageAndFocusAndCarryTheirTitlesAndShortcuts) {
  using R = AppCommandRequest;
  EXPECT_EQ(R::open_settings(SettingsPage::capture, CaptureSettingsKind::video),
            R::open_settings(SettingsPage::capture, CaptureSettingsKind::video));
  EXPECT_NE(R::open_settings(SettingsPage::capture, CaptureSettingsKind::video),
            R::open_settings(SettingsPage::capture, CaptureSettingsKind::screenshot));
  EXPECT_NE(R::open_settings(SettingsPage::capture), R::open_settings(SettingsPage::general));
  EXPECT_NE(R::new_manual_input(), R::submit_manual_input());
  struct Case {
    AppCommandRequest request;
    AppCommandID id;
    TextRef title;
    QKeySequence shortcut;
  };
  const Case kCases[] = {
      {R::open_settings(SettingsPage::general), AppCommandID::open_settings,
       text_ref("Settings", "settings.menu"), QKeySequence(Qt::CTRL | Qt::Key_Comma)},
      {R::new_manual_input(), AppCommandID::new_manual_input, text_ref("Manual", "manual.new"),
       QKeySequence()},
      {R::submit_manual_input(), AppCommandID::submit_manual_input,
       text_ref("App", "command.submitInput"), QKeySequence(Qt::CTRL | Qt::Key_Return)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.request.id(), c.id);
    EXPECT_EQ(title(c.id), c.title);
    EXPECT_EQ(shortcut(c.id), c.shortcut);
    for (const auto language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      EXPECT_TRUE(has_text(c.title.table, c.title.key, language)) << c.title.key.toStdString();
    }
  }
}

TEST(SettingsNavigation, PagesReadOnlyFromTheirNamesAndEverySettingsSheetIsOneSheet) {
  for (const SettingsPage page : kSettingsPages) {
    EXPECT_EQ(settings_page(raw_value(page)), page);
    for (const auto language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      EXPECT_TRUE(has_text(title(page).table, title(page).key, language));
    }
  }
  EXPECT_FALSE(settings_page("General"));
  EXPECT_FALSE(settings_page(""));
  EXPECT_EQ(WorkspaceModal::settings(SettingsPage::general, std::nullopt).identity(),
            WorkspaceModal::settings(SettingsPage::summary, CaptureSettingsKind::video).identity());
  EXPECT_EQ(WorkspaceModal::analysis("a-1").identity(), "a-1");
  EXPECT_NE(WorkspaceModal::analysis("a-1"), WorkspaceModal::analysis("a-2"));
}

// ---------------------------------------------------------------------------------------------
// Restored selections of the screen section

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::core_application(); }
  SettingsStore store() { return SettingsStore(dir_.filePath("settings.json")); }
  QTemporaryDir dir_;
  CapturePreview preview_;
};

TEST_F(RestoreTest, StoredChoicesAreReadByTheirRulesAndWrittenBackAsInUse) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, QJsonValue>> stored;
    ScreenshotTargetMode screenshot;
    VideoTargetMode video;
    bridge::ScreenAudio audio;
    std::string microphone;
    const char* video_written;
  };
  const Case kCases[] = {
      {"empty store", {}, ScreenshotTargetMode::region, VideoTargetMode::region,
       bridge::ScreenAudio::none, "", "region"},
      {"display", {{"screen.screenshot.target", "display"}}, ScreenshotTargetMode::display,
       VideoTargetMode::region, bridge::ScreenAudio::none, "", "region"},
      {"Display is case-sensitive", {{"screen.screenshot.target", "Display"}},
       ScreenshotTargetMode::region, VideoTargetMode::region, bridge::ScreenAudio::none, "",
       "region"},
      {"older target key", {{"screen.target", "window"}}, ScreenshotTargetMode::region,
       VideoTargetMode::window, bridge::ScreenAudio::none, "", "window"},
      {"older key only when the video key gives nothing",
       {{"screen.video.target", "tab"}, {"screen.target", "window"}},
       ScreenshotTargetMode::region, VideoTargetMode::region, bridge::ScreenAudio::none, "",
       "region"},
      {"application", {{"screen.video.target", "application"}}, ScreenshotTargetMode::region,
       VideoTargetMode::application, bridge::ScreenAudio::none, "", "application"},
      {"both", {{"screen.audio", "both"}}, ScreenshotTargetMode::region, VideoTargetMode::region,
       bridge::ScreenAudio::both, "", "region"},
      {"unknown audio", {{"screen.audio", "all"}}, ScreenshotTargetMode::region,
       VideoTargetMode::region, bridge::ScreenAudio::none, "", "region"},
      {"recording microphone as fallback", {{"recording.microphone", "mic-2"}},
       ScreenshotTargetMode::region, VideoTargetMode::region, bridge::ScreenAudio::none, "mic-2",
       "region"},
      {"an empty screen microphone is a choice",
       {{"screen.microphone", ""}, {"recording.microphone", "mic-2"}},
       ScreenshotTargetMode::region, VideoTargetMode::region, bridge::ScreenAudio::none, "",
       "region"},
  };
  for (const Case& c : kCases) {
    QFile::remove(dir_.filePath("settings.json"));
    SettingsStore preferences = store();
    for (const auto& [key, value] : c.stored) preferences.set(key, value);
    const std::optional<QString> legacy = preferences.string("screen.target");
    const std::optional<QString> microphone = preferences.string("screen.microphone");
    ScreenCaptureModel model(preferences, &preview_);
    EXPECT_EQ(model.screenshot_target(), c.screenshot) << c.name;
    EXPECT_EQ(model.video_target(), c.video) << c.name;
    EXPECT_EQ(model.screen_audio(), c.audio) << c.name;
    EXPECT_EQ(model.microphone_uid(), c.microphone) << c.name;
    // Nothing chosen: no automatic translation or summary.
    EXPECT_EQ(model.settings(), unchosen_screen_settings()) << c.name;
    EXPECT_FALSE(model.loading_preferences()) << c.name;
    // What is in use replaces what was stored; the older key and the microphone stay as they were.
    EXPECT_EQ(preferences.string("screen.video.target"), QString(c.video_written)) << c.name;
    EXPECT_TRUE(preferences.string("screen.screenshot.target")) << c.name;
    EXPECT_TRUE(preferences.string("screen.audio")) << c.name;
    EXPECT_EQ(preferences.string("screen.target"), legacy) << c.name;
    EXPECT_EQ(preferences.string("screen.microphone"), microphone) << c.name;
  }
}

TEST_F(RestoreTest, AStoredSettingThatDoesNotReadFallsBackAloneAndIsReplaced) {
  auto stored_settings = [](const bridge::ScreenSettings& s) {
    return QString::fromStdString(to_json(s, bridge::SettingsKeys::stored).dump());
  };
  bridge::ScreenSettings english(bridge::RecognitionLanguage::english, false, true,
                                 bridge::SummaryScope::cumulative, "meeting");
  english.translation_inference = {"codex", "gpt", "high", bridge::InferenceSpeed::fast};
  english.translation_options.english_variant = bridge::EnglishVariant::united_kingdom;
  // The on-device translator takes no options: the settings rule resets them.
  bridge::ScreenSettings on_device = english;
  on_device.translation_inference = bridge::apple_translation_default();
  bridge::ScreenSettings on_device_ruled = on_device;
  on_device_ruled.translation_options = {};
  // One bad member falls back alone; the others are kept.
  auto with_member = [&](const bridge::ScreenSettings& s, const char* name, const char* value) {
    auto json = to_json(s, bridge::SettingsKeys::stored);
    json[name] = value;
    return QString::fromStdString(json.dump());
  };
  bridge::ScreenSettings english_current = english;
  english_current.summary_scope = bridge::SummaryScope::current;
  // A member that does not read takes the default, and automatic work is off by default.
  bridge::ScreenSettings english_untranslated = english;
  english_untranslated.translate = false;
  struct Case {
    const char* name;
    QJsonValue stored;
    bridge::ScreenSettings expected;
  };
  const Case kCases[] = {
      {"stored settings", stored_settings(english), english},
      {"the rule applies", stored_settings(on_device), on_device_ruled},
      {"the engine's spelling",
       QString::fromStdString(to_json(english, bridge::SettingsKeys::engine).dump()),
       unchosen_screen_settings()},
      {"one unknown scope", with_member(english, "summaryScope", "weekly"), english_current},
      {"one wrong type", with_member(english, "translate", "yes"), english_untranslated},
      {"not JSON", QString("{"), unchosen_screen_settings()},
      {"not text", QJsonValue(12), unchosen_screen_settings()},
  };
  for (const Case& c : kCases) {
    QFile::remove(dir_.filePath("settings.json"));
    SettingsStore preferences = store();
    preferences.set("screen.analysis", c.stored);
    ScreenCaptureModel model(preferences, &preview_);
    EXPECT_EQ(model.settings(), c.expected) << c.name;
    EXPECT_EQ(preferences.string("screen.analysis"), stored_settings(c.expected)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Selection sync decisions

bridge::CaptureItem item(std::string id, bridge::CaptureKind kind,
                         bridge::MediaRetentionState media, bool source_available = true) {
  bridge::CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.media_retention = media;
  item.source_available = source_available;
  return item;
}

TEST(SelectionSync, AScreenPageLeavesATabWhoseMediaIsGone) {
  testing::core_application();
  using bridge::MediaRetentionState;
  using T = ScreenDetailTab;
  struct Case {
    const char* name;
    MediaRetentionState media;
    bool source_available;
    bool translated;
    T tab;
    T expected;
    bool previewed;
  };
  const Case kCases[] = {
      {"preview of discarding media, translated", MediaRetentionState::discard_pending, true,
       true, T::preview, T::translation, false},
      {"preview of discarding media", MediaRetentionState::removing, true, false, T::preview,
       T::summary, false},
      {"original with its source", MediaRetentionState::discarded, true, false, T::original,
       T::original, false},
      {"original without its source", MediaRetentionState::discarded, false, true, T::original,
       T::translation, false},
      {"summary stays", MediaRetentionState::discarded, false, false, T::summary, T::summary,
       false},
      {"kept media previews", MediaRetentionState::saved, true, false, T::preview, T::preview,
       true},
  };
  for (const Case& c : kCases) {
    WorkspaceModel workspace;
    workspace.set_section(WorkspaceSection::screen);
    workspace.set_screen_tab(c.tab);
    CaptureLibraryModel library;
    ScreenSnapshot snapshot{item("s", bridge::CaptureKind::screen, c.media, c.source_available),
                            c.translated ? std::optional(records::ScreenResult{}) : std::nullopt};
    const SelectionOutcome outcome = settle_selection(workspace, library, snapshot);
    EXPECT_EQ(outcome.screen_tab, c.expected) << c.name;
    EXPECT_EQ(outcome.preview.has_value(), c.previewed) << c.name;
  }
}

TEST(SelectionSync, ThePreviewLoadsOnlyAKeptCaptureNotBeingDeletedOnThePreviewTab) {
  testing::core_application();
  WorkspaceModel workspace;
  workspace.set_section(WorkspaceSection::screen);
  CaptureLibraryModel library;
  const ScreenSnapshot kept{item("s", bridge::CaptureKind::screen, bridge::MediaRetentionState::saved),
                            std::nullopt};
  EXPECT_EQ(settle_selection(workspace, library, kept).preview, kept.item);
  library.set_deleting("s", true);
  EXPECT_FALSE(settle_selection(workspace, library, kept).preview);
  library.set_deleting("s", false);
  ScreenSnapshot discarded = kept;
  discarded.item.retention = bridge::RetentionState::discarded;
  EXPECT_FALSE(settle_selection(workspace, library, discarded).preview);
  EXPECT_FALSE(settle_selection(workspace, library, std::nullopt).preview);
  workspace.set_section(WorkspaceSection::recording);
  EXPECT_FALSE(settle_selection(workspace, library, kept).preview);
}

TEST(SelectionSync, ARecordingWithoutMediaLeavesTheAudioTabAndShowsNoWaveform) {
  testing::core_application();
  using bridge::MediaRetentionState;
  using T = RecordingDetailTab;
  struct Case {
    const char* name;
    std::optional<MediaRetentionState> media;  // none: the library does not list it
    T tab;
    T expected;
    std::optional<std::string> waveform;
  };
  const Case kCases[] = {
      {"kept media", MediaRetentionState::saved, T::audio, T::audio, "r"},
      {"unlisted", std::nullopt, T::audio, T::audio, "r"},
      {"discarded on audio", MediaRetentionState::discarded, T::audio, T::transcript,
       std::nullopt},
      {"discarded on summary", MediaRetentionState::discard_pending, T::summary, T::summary,
       std::nullopt},
      {"kept on transcript", MediaRetentionState::saved, T::transcript, T::transcript,
       std::nullopt},
  };
  for (const Case& c : kCases) {
    WorkspaceModel workspace;
    workspace.set_selected_recording_id("r");
    workspace.set_recording_tab(c.tab);
    CaptureLibraryModel library;
    if (c.media) library.apply_items({item("r", bridge::CaptureKind::audio, *c.media)});
    EXPECT_EQ(settle_selection(workspace, library, std::nullopt).recording_tab, c.expected)
        << c.name;
    EXPECT_EQ(choose_waveform(workspace, library, false, false).recording_id, c.waveform)
        << c.name;
  }
}

TEST(SelectionSync, NoWaveformIsReadWhileACaptureRunsTheApplicationClosesOrTheMediaGoes) {
  testing::core_application();
  WorkspaceModel workspace;
  workspace.set_selected_recording_id("r");
  CaptureLibraryModel library;
  library.apply_items({item("r", bridge::CaptureKind::audio, bridge::MediaRetentionState::saved)});
  struct Case {
    bool active;
    bool closing;
    bool deleting;
    bool held_off;
  };
  const Case kCases[] = {{false, false, false, false},
                         {true, false, false, true},
                         {false, true, false, true},
                         {false, false, true, true}};
  for (const Case& c : kCases) {
    library.set_deleting("r", c.deleting);
    EXPECT_EQ(choose_waveform(workspace, library, c.active, c.closing),
              (WaveformChoice{"r", c.held_off}));
  }
  workspace.set_section(WorkspaceSection::screen);
  EXPECT_EQ(choose_waveform(workspace, library, false, false), WaveformChoice{});
}

TEST(SelectionSync, AJobOwnerOpensOnTheTabOfTheJobsKind) {
  testing::core_application();
  using bridge::AnalysisSourceClass;
  using K = bridge::JobActivityKind;
  struct Case {
    AnalysisSourceClass source;
    K kind;
    WorkspaceSection section;
    std::optional<ScreenDetailTab> screen_tab;
    std::optional<RecordingDetailTab> recording_tab;
  };
  const Case kCases[] = {
      {AnalysisSourceClass::image, K::recognition, WorkspaceSection::screen,
       ScreenDetailTab::original, std::nullopt},
      {AnalysisSourceClass::video, K::translation, WorkspaceSection::screen,
       ScreenDetailTab::translation, std::nullopt},
      {AnalysisSourceClass::image, K::summary, WorkspaceSection::screen, ScreenDetailTab::summary,
       std::nullopt},
      {AnalysisSourceClass::video, K::assemble_video, WorkspaceSection::screen,
       ScreenDetailTab::preview, std::nullopt},
      {AnalysisSourceClass::audio, K::summary, WorkspaceSection::recording, std::nullopt,
       RecordingDetailTab::summary},
      {AnalysisSourceClass::audio, K::transcription, WorkspaceSection::recording, std::nullopt,
       RecordingDetailTab::transcript},
      {AnalysisSourceClass::audio, K::save_audio, WorkspaceSection::recording, std::nullopt,
       RecordingDetailTab::audio},
  };
  for (const Case& c : kCases) {
    WorkspaceModel workspace;
    workspace.set_section(WorkspaceSection::manual);
    workspace.set_screen_tab(ScreenDetailTab::summary);
    workspace.set_recording_tab(RecordingDetailTab::transcript);
    workspace.open("owner", c.source, c.kind);
    EXPECT_EQ(workspace.section(), c.section);
    if (c.screen_tab) {
      EXPECT_EQ(workspace.screen_tab(), *c.screen_tab);
      EXPECT_EQ(workspace.selected_screen_id(), "owner");
    }
    if (c.recording_tab) {
      EXPECT_EQ(workspace.recording_tab(), *c.recording_tab);
      EXPECT_EQ(workspace.selected_recording_id(), "owner");
    }
  }
  WorkspaceModel workspace;
  workspace.open("owner", AnalysisSourceClass::manual, K::summary);
  EXPECT_EQ(workspace.section(), WorkspaceSection::recording);
  EXPECT_FALSE(workspace.selected_screen_id());
}

// ---------------------------------------------------------------------------------------------
// The composer's draft

TEST(Composer, TheDraftComesFromTheAnalysisDefaultsOrTheScreenSettings) {
  bridge::AnalysisSettings defaults = initial_analysis_defaults();
  defaults.language = bridge::RecognitionLanguage::english;
  defaults.summary_template_id = "meeting";
  defaults.include_source_text = false;
  defaults.summary_inference = {"claude", "opus", std::nullopt, bridge::InferenceSpeed::standard};
  bridge::ScreenSettings settings = bridge::default_screen_settings_record();
  settings.summary_scope = bridge::SummaryScope::cumulative;
  settings.template_id = "speech";
  settings.translation_inference = {"codex", "gpt", "low", bridge::InferenceSpeed::fast};
  settings.summary_inference = {"opencode", "kimi", std::nullopt, bridge::InferenceSpeed::fast};
  settings.translation_options.wording = bridge::TranslationWording::source;
  struct Case {
    AIKind kind;
    bool recording;
    bridge::InferenceSelection inference;
  };
  const Case kCases[] = {
      {AIKind::summary, true, defaults.summary_inference},
      {AIKind::summary, false, settings.summary_inference},
      {AIKind::translation, true, settings.translation_inference},
      {AIKind::translation, false, settings.translation_inference},
      {AIKind::transcription, true,
       {"apple", "apple.speech.transcription", std::nullopt, bridge::InferenceSpeed::standard}},
      {AIKind::recognition, false,
       {"apple", "apple.vision.text-recognition", std::nullopt, bridge::InferenceSpeed::standard}},
  };
  for (const Case& c : kCases) {
    const AnalysisDraft draft =
        compose_analysis_draft("d", "o", "t", c.kind, c.recording, defaults, settings);
    EXPECT_EQ(draft.inference, c.inference);
    EXPECT_EQ(draft.source, c.recording ? ArtifactContract::audio : ArtifactContract::image);
    EXPECT_EQ(draft.language, c.recording ? bridge::RecognitionLanguage::english
                                          : bridge::RecognitionLanguage::japanese);
    EXPECT_EQ(draft.template_id, c.recording ? "meeting" : "speech");
    EXPECT_EQ(draft.include_source_text, !c.recording);
    EXPECT_EQ(draft.scope,
              c.recording ? bridge::SummaryScope::current : bridge::SummaryScope::cumulative);
    EXPECT_EQ(draft.translation_options, settings.translation_options);
    EXPECT_EQ(draft.translation_context, TranslationContext{});
  }
}

// ---------------------------------------------------------------------------------------------
// The root model over a real engine: sheets, settings, navigation and overlapping syncs.

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    ASSERT_TRUE(dir_.isValid());
    factory_ = std::make_shared<testing::FakeFactory>();
    factory_->set_microphones({{"mic-1", "Built-in", 1, true}});
  }

  std::unique_ptr<AppModel> started() {
    auto model = std::make_unique<AppModel>(SettingsStore(dir_.filePath("settings.json")),
                                            testing::engine_startup(dir_, factory_));
    run(model->start());
    // The start-up's recovery and the refresh after it end before a test sets the library's
    // items (a loaded machine takes longer than the short play below); the poll's next full
    // refresh is seconds away.
    EXPECT_TRUE(testing::pass_until([&] { return !model->recovering(); }));
    testing::play(*factory_, std::chrono::milliseconds(300));
    return model;
  }

  static bridge::CaptureItem awaiting(std::string id) {
    bridge::CaptureItem pending =
        item(std::move(id), bridge::CaptureKind::snapshot,
             bridge::MediaRetentionState::awaiting_decision);
    pending.retention = bridge::RetentionState::awaiting_decision;
    return pending;
  }

  void TearDown() override {
    if (model_) {
      EXPECT_TRUE(run(model_->prepare_for_termination()));
    }
  }

  QTemporaryDir dir_;
  std::shared_ptr<testing::FakeFactory> factory_;
  std::unique_ptr<AppModel> model_;
};

TEST_F(ShellTest, SettingsOpenOnlyWhenNothingIsInTheWayAndTheApplicationScopeFollows) {
  model_ = started();
  ASSERT_TRUE(model_->is_ready());
  AppModel& model = *model_;
  const AppCommandDispatcher menus =
      menu_dispatcher(std::nullopt, std::nullopt, model.application_command_scope());
  // No focused scope holds the submit command.
  EXPECT_FALSE(menus.is_available(AppCommandRequest::submit_manual_input()));

  model.library().apply_items({awaiting("c")});
  ASSERT_TRUE(model.library().decision());
  EXPECT_FALSE(menus.is_available(AppCommandRequest::open_settings(SettingsPage::general)));
  EXPECT_FALSE(model.open_settings(SettingsPage::general, std::nullopt));
  EXPECT_FALSE(model.workspace().modal());

  model.library().clear_decision();
  model.library().apply_items({});
  model.workspace().set_capture_settings(CaptureSettingsKind::video);
  EXPECT_TRUE(run(menus.perform(AppCommandRequest::open_settings(SettingsPage::general))));
  EXPECT_EQ(model.workspace().modal(), WorkspaceModal::settings(SettingsPage::general, std::nullopt));
  EXPECT_EQ(model.presented_settings(), (SettingsSheetSnapshot{SettingsPage::general, std::nullopt}));
  EXPECT_TRUE(model.library().presentation_paused());
  EXPECT_FALSE(model.workspace().capture_settings());

  model.begin_termination_request();
  EXPECT_FALSE(menus.is_available(AppCommandRequest::open_settings(SettingsPage::general)));
}

TEST_F(ShellTest, TheManualScopeActsOnlyInAnUncoveredManualSection) {
  model_ = started();
  AppModel& model = *model_;
  const AppCommandScope scope = model.manual_command_scope();
  EXPECT_FALSE(scope.is_active());  // the recording section is shown
  model.workspace().set_section(WorkspaceSection::manual);
  EXPECT_TRUE(scope.is_active());
  struct Case {
    const char* name;
    std::function<void(AppModel&)> cover;
    std::function<void(AppModel&)> uncover;
  };
  const Case kCases[] = {
      {"job status", [](AppModel& m) { m.workspace().set_show_job_status(true); },
       [](AppModel& m) { m.workspace().set_show_job_status(false); }},
      {"capture settings",
       [](AppModel& m) { m.workspace().set_capture_settings(CaptureSettingsKind::recording); },
       [](AppModel& m) { m.workspace().set_capture_settings(std::nullopt); }},
      {"a sheet", [](AppModel& m) { m.workspace().set_modal(WorkspaceModal::analysis("x")); },
       [](AppModel& m) { m.workspace().set_modal(std::nullopt); }},
      {"a question", [](AppModel& m) { m.library().apply_items({awaiting("q")}); },
       [](AppModel& m) {
         m.library().clear_decision();
         m.library().apply_items({});
       }},
  };
  for (const Case& c : kCases) {
    c.cover(model);
    EXPECT_FALSE(scope.is_active()) << c.name;
    c.uncover(model);
    EXPECT_TRUE(scope.is_active()) << c.name;
  }
  const AppCommandDispatcher page({scope});
  EXPECT_TRUE(page.is_available(AppCommandRequest::new_manual_input()));
  model.manual().set_activity(ManualActivity::importing);
  EXPECT_FALSE(page.is_available(AppCommandRequest::new_manual_input()));
}

TEST_F(ShellTest, TheComposerOpensOnlyWithoutAQuestionAndASubmissionClosesItsOwnSheet) {
  model_ = started();
  AppModel& model = *model_;
  model.library().apply_items({awaiting("c")});
  model.present_analysis_composer("r", "Talk", AIKind::summary, true);
  EXPECT_FALSE(model.composer().draft());
  EXPECT_FALSE(model.workspace().modal());
  model.library().clear_decision();
  model.library().apply_items({});

  int sent = 0;
  bool succeed = true;
  model.composer().send =
      [&](bridge::AnalysisRequest) -> QCoro::Task<bridge::EngineResult<AnalysisPlan>> {
    ++sent;
    if (!succeed) co_return std::unexpected(bridge::EngineFailure::failed("refused"));
    co_return AnalysisPlan{};
  };

  // A screen capture's summary, shown: its displayed scope becomes the draft's.
  bridge::ScreenSettings settings = model.screen().settings();
  settings.summary_scope = bridge::SummaryScope::cumulative;
  model.screen().set_settings(settings);
  run(model.screen().select_screen("s"));
  model.workspace().set_capture_settings(CaptureSettingsKind::video);
  model.present_analysis_composer("s", "Screen", AIKind::summary, false);
  ASSERT_TRUE(model.composer().draft());
  const std::string id = model.composer().draft()->id;
  EXPECT_EQ(model.workspace().modal(), WorkspaceModal::analysis(id));
  EXPECT_TRUE(model.library().presentation_paused());
  EXPECT_FALSE(model.workspace().capture_settings());

  succeed = false;  // a failed submission leaves the sheet open
  run(model.submit_analysis());
  EXPECT_EQ(model.workspace().modal(), WorkspaceModal::analysis(id));
  EXPECT_TRUE(model.composer().error());
  succeed = true;
  // The refresh after the submission drops the unlisted capture, so the scope is caught as set.
  bool shown_cumulative = false;
  // The fixture's model outlives this body: the watch must end with it.
  QObject watching;
  QObject::connect(&model.screen(), &ScreenCaptureModel::changed, &watching, [&] {
    shown_cumulative |=
        model.screen().displayed_summary_scope() == bridge::SummaryScope::cumulative;
  });
  run(model.submit_analysis());
  EXPECT_EQ(sent, 2);
  EXPECT_FALSE(model.workspace().modal());
  EXPECT_TRUE(shown_cumulative);

  // Replaced by the settings sheet before the submission returns: the settings stay.
  model.present_analysis_composer("r", "Talk", AIKind::transcription, true);
  EXPECT_EQ(model.composer().draft()->inference.model, "apple.speech.transcription");
  model.workspace().set_modal(WorkspaceModal::settings(SettingsPage::summary, std::nullopt));
  run(model.submit_analysis());
  EXPECT_EQ(model.workspace().modal(),
            WorkspaceModal::settings(SettingsPage::summary, std::nullopt));
}

TEST_F(ShellTest, ARefusedQuitBringsBackTheSettingsSheetOrTheNextQuestion) {
  model_ = started();
  AppModel& model = *model_;
  ASSERT_TRUE(model.open_settings(SettingsPage::capture, CaptureSettingsKind::screenshot));
  model.begin_termination_request();
  // The window closes the sheet for the quit; its dismissal does not resume the questions.
  model.workspace().set_modal(std::nullopt);
  model.library().apply_items({awaiting("c")});
  model.handle_modal_dismissal();
  EXPECT_TRUE(model.library().presentation_paused());
  EXPECT_FALSE(model.library().decision());
  model.cancel_termination();
  EXPECT_FALSE(model.termination_requested());
  EXPECT_EQ(model.workspace().modal(),
            WorkspaceModal::settings(SettingsPage::capture, CaptureSettingsKind::screenshot));
  EXPECT_TRUE(model.library().presentation_paused());

  // With no sheet open at the request, the library presents its pending question.
  model.workspace().set_modal(std::nullopt);
  model.settings_sheet_dismissed();
  model.library().clear_decision();
  model.library().set_presentation_paused(true);
  model.begin_termination_request();
  model.cancel_termination();
  EXPECT_FALSE(model.library().presentation_paused());
  EXPECT_EQ(model.library().decision()->id, "c");
}

TEST_F(ShellTest, OverlappingSyncsLeaveTheTabOfMissingMediaAndASyncWhileClosingChangesNothing) {
  model_ = started();
  AppModel& model = *model_;
  model.workspace().set_selected_recording_id("r");
  model.workspace().set_recording_tab(RecordingDetailTab::audio);
  model.library().apply_items(
      {item("r", bridge::CaptureKind::audio, bridge::MediaRetentionState::discarded)});
  // The first sync is still reading when the second starts; the last one decides.
  auto first = model.sync_selection();
  auto second = model.sync_selection();
  run(std::move(first));
  run(std::move(second));
  EXPECT_EQ(model.workspace().recording_tab(), RecordingDetailTab::transcript);

  model.workspace().set_recording_tab(RecordingDetailTab::audio);
  auto closing = model.prepare_for_termination();
  run(model.sync_selection());
  EXPECT_EQ(model.workspace().recording_tab(), RecordingDetailTab::audio);
  EXPECT_TRUE(run(std::move(closing)));
  model_.reset();
}

TEST_F(ShellTest, OpeningAJobEntryNeedsATargetTheLibraryListsAndNotClosing) {
  model_ = started();
  AppModel& model = *model_;
  model.workspace().set_show_job_status(true);
  bridge::JobActivityEntry entry;
  entry.kind = bridge::JobActivityKind::summary;
  EXPECT_FALSE(run(model.open_activity_entry(entry)));  // no target
  entry.target = bridge::JobActivityTarget{"nobody", bridge::AnalysisSourceClass::audio};
  EXPECT_FALSE(run(model.open_activity_entry(entry)));  // not listed
  entry.target->source = bridge::AnalysisSourceClass::manual;
  EXPECT_FALSE(run(model.open_activity_entry(entry)));  // no such manual input
  EXPECT_TRUE(model.workspace().show_job_status());
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::recording);

  // A recording the library lists opens on the summary tab and closes the popover.
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  const std::string id = *model.recording().recording_id();
  testing::play(*factory_, std::chrono::milliseconds(300));
  run(model.toggle_capture());
  model.workspace().set_selected_recording_id(std::nullopt);
  entry.target = bridge::JobActivityTarget{id, bridge::AnalysisSourceClass::audio};
  // The manual editor busy with an import keeps its section.
  model.workspace().set_section(WorkspaceSection::manual);
  model.manual().set_activity(ManualActivity::importing);
  EXPECT_FALSE(run(model.open_activity_entry(entry)));
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::manual);
  model.manual().set_activity(ManualActivity::idle);
  EXPECT_TRUE(run(model.open_activity_entry(entry)));
  EXPECT_EQ(model.workspace().selected_recording_id(), id);
  EXPECT_EQ(model.workspace().recording_tab(), RecordingDetailTab::summary);
  EXPECT_FALSE(model.workspace().show_job_status());
}

// ---------------------------------------------------------------------------------------------
// Update activity, the recording's start hook, microphones, playback guards, sleep and quit.

TEST_F(ShellTest, EveryScreenAndManualActivityHoldsAnUpdateBack) {
  model_ = started();
  AppModel& model = *model_;
  ASSERT_TRUE(model.update_activity().is_idle());
  ScreenCaptureModel& screen = model.screen();
  ManualInputModel& manual = model.manual();
  struct Case {
    const char* name;
    std::function<void(bool)> set;
    bool capturing;  // else editing
  };
  const Case kCases[] = {
      {"a screen capture stopping", [&](bool on) { screen.set_stopping(on); }, true},
      {"the current screen being captured",
       [&](bool on) { screen.set_acquiring_current_screen(on); }, true},
      {"the editor saving", [&](bool on) { manual.set_editor_saving(on); }, false},
      {"an import",
       [&](bool on) { manual.set_activity(on ? ManualActivity::importing : ManualActivity::idle); },
       false},
      {"the history loading", [&](bool on) { manual.set_history_loading(on); }, false},
  };
  for (const Case& c : kCases) {
    c.set(true);
    const UpdateActivity busy = model.update_activity();
    EXPECT_EQ(busy.is_capturing, c.capturing) << c.name;
    EXPECT_EQ(busy.is_editing, !c.capturing) << c.name;
    EXPECT_FALSE(busy.is_idle()) << c.name;
    c.set(false);
    EXPECT_TRUE(model.update_activity().is_idle()) << c.name;
  }
  // A submission or a deletion in the editor does not hold an update back.
  manual.set_activity(ManualActivity::submitting);
  EXPECT_TRUE(model.update_activity().is_idle());
  manual.set_activity(ManualActivity::idle);
}

TEST_F(ShellTest, ARecordingStartStopsPlaybackAndClearsTheWaveformAndAFailedStartDoesToo) {
  bridge::RecordingSnapshot shown;
  shown.id = "r";
  shown.state = bridge::RecordingState::ready;
  AppModel model(SettingsStore(dir_.filePath("settings.json")), AppStartupDependencies{
      [this] { return std::filesystem::path(dir_.filePath("library").toStdString()); },
      [](const std::filesystem::path&) -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
        return std::unexpected(bridge::EngineFailure::failed("no engine"));
      },
      factory_});
  model.waveform().load(&shown, false);
  ASSERT_EQ(model.waveform().owner_id(), "r");
  ASSERT_TRUE(model.recording().before_start);
  run(model.recording().before_start());
  EXPECT_FALSE(model.waveform().owner_id());
  EXPECT_FALSE(model.waveform().desired());

  model.waveform().load(&shown, false);
  run(model.start());  // fails: the teardown leaves no waveform either
  ASSERT_TRUE(model.error_message());
  EXPECT_FALSE(model.waveform().owner_id());
  EXPECT_FALSE(model.waveform().desired());
}

TEST_F(ShellTest, TheScreenMicrophoneStartsAsTheFirstListedAndAChoiceStays) {
  model_ = started();
  AppModel& model = *model_;
  EXPECT_EQ(model.screen().microphone_uid(), "mic-1");
  EXPECT_EQ(SettingsStore(dir_.filePath("settings.json")).string("screen.microphone"), "mic-1");
  struct Case {
    const char* name;
    std::string chosen;
    std::vector<MicrophoneDevice> listed;
    std::string kept;
  };
  const Case kCases[] = {
      {"a choice whose device went away", "gone", {{"mic-2", "USB", 2, true}}, "gone"},
      {"no choice and nothing listed", "", {}, ""},
      {"no choice and two listed", "", {{"mic-3", "A", 3, false}, {"mic-4", "B", 4, true}},
       "mic-3"},
  };
  for (const Case& c : kCases) {
    model.screen().set_microphone_uid(c.chosen);
    factory_->set_microphones(c.listed);
    model.reload_microphones();
    EXPECT_EQ(model.screen().microphone_uid(), c.kept) << c.name;
    EXPECT_EQ(SettingsStore(dir_.filePath("settings.json")).string("screen.microphone"),
              QString::fromStdString(c.kept))
        << c.name;
  }
}

TEST_F(ShellTest, NothingPlaysWhoseMediaIsGoneOrBeingDiscardedAndASegmentPlaysItsSourcesTrack) {
  model_ = started();
  AppModel& model = *model_;
  model.recording().set_mode(RecordingMode::both);
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  const std::string id = *model.recording().recording_id();
  testing::play(*factory_, std::chrono::milliseconds(400));
  run(model.toggle_capture());
  ASSERT_TRUE(testing::play_until(*factory_, [&] {
    const auto& all = model.recording().recordings();
    return all.size() == 1 && all[0].state == bridge::RecordingState::ready;
  }));
  const bridge::RecordingSnapshot recording = model.recording().recordings()[0];
  const bridge::CaptureItem listed = *model.library().item(id);

  bridge::CaptureItem discarded = listed;
  discarded.media_retention = bridge::MediaRetentionState::discarded;
  model.library().apply_items({discarded});
  run(model.play_recording(recording, bridge::TrackKind::mix, 0));
  EXPECT_FALSE(model.playback().target());
  model.library().apply_items({listed});
  model.library().set_deleting(id, true);
  run(model.play_recording(recording, bridge::TrackKind::mix, 0));
  EXPECT_FALSE(model.playback().target());
  model.library().set_deleting(id, false);

  bridge::TranscriptSegment segment;
  segment.source = bridge::AudioSource::system_audio;
  segment.start_frame = 96000;
  model.workspace().set_selected_recording_id(std::nullopt);
  run(model.play_segment(segment));  // nothing selected
  EXPECT_FALSE(model.playback().target());
  model.workspace().set_selected_recording_id(id);
  run(model.play_segment(segment));
  EXPECT_EQ(model.playback().target(), (PlaybackTarget{id, bridge::TrackKind::system_audio}));
  run(model.playback().stop());
}

TEST_F(ShellTest, TheCaptureButtonShowsANewInputInTheManualSectionThatIsStoredOnlyOnceTyped) {
  model_ = started();
  AppModel& model = *model_;
  model.workspace().set_section(WorkspaceSection::manual);
  const std::size_t before = model.manual().items().size();
  const std::uint64_t focus = model.manual().focus_input_request();
  run(model.toggle_capture());
  run(model.toggle_capture());
  // An empty new draft is reused: no input reaches the library until something is typed.
  EXPECT_EQ(model.manual().focus_input_request(), focus + 2);
  EXPECT_FALSE(model.manual().current_input_id());
  EXPECT_EQ(testing::answer_of(model.client()->manual_inputs())->size(), before);
  model.manual().set_body("Notes");
  EXPECT_TRUE(run(model.manual().save_draft()));
  ASSERT_TRUE(model.manual().current_input_id());
  EXPECT_EQ(testing::answer_of(model.client()->manual_inputs())->size(), before + 1);
  EXPECT_FALSE(model.recording().recording_id());
}

TEST_F(ShellTest, SleepEndsTheRunningRecordingAndEvenBeforeStartUpDoesNothingElse) {
  AppModel idle(SettingsStore(dir_.filePath("idle.json")), AppStartupDependencies{});
  run(idle.system_will_sleep());
  EXPECT_FALSE(idle.client());

  model_ = started();
  AppModel& model = *model_;
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  testing::play(*factory_, std::chrono::milliseconds(300));
  run(model.system_will_sleep());
  EXPECT_FALSE(model.recording().recording_id());
  EXPECT_TRUE(testing::play_until(*factory_, [&] {
    const auto& all = model.recording().recordings();
    return all.size() == 1 && all[0].state == bridge::RecordingState::ready;
  }));
}

TEST_F(ShellTest, ASecondQuitWhileOneIsPreparedIsRefusedAndACommitLeavesTheModelClosed) {
  model_ = started();
  AppModel& model = *model_;
  model.library().apply_items({awaiting("c")});
  ASSERT_TRUE(model.library().decision());
  auto first = model.prepare_for_termination();
  EXPECT_TRUE(model.is_closing());
  EXPECT_TRUE(model.manual().closing());
  EXPECT_TRUE(model.library().closing());
  EXPECT_FALSE(model.library().decision());
  EXPECT_FALSE(run(model.prepare_for_termination()));
  EXPECT_TRUE(run(std::move(first)));
  EXPECT_FALSE(model.is_ready());
  EXPECT_TRUE(model.is_closing());
  EXPECT_FALSE(run(model.prepare_for_termination()));  // after the commit too
  model.library().present_next_decision();
  EXPECT_FALSE(model.library().decision());
  model_.reset();
}

TEST(ManualTermination, AQuitClosesTheModelOnceAndARefusalOpensItAgain) {
  testing::core_application();
  ManualInputModel manual;
  EXPECT_TRUE(run(manual.prepare_for_termination()));
  EXPECT_TRUE(manual.closing());
  EXPECT_FALSE(run(manual.prepare_for_termination()));
  manual.cancel_termination();
  EXPECT_FALSE(manual.closing());
  EXPECT_TRUE(run(manual.prepare_for_termination()));
}

TEST(Progress, OnlyARecordingsSummaryOrAScreenCapturesTranslationOrSummaryFollowsItsProgress) {
  testing::core_application();
  struct Case {
    WorkspaceSection section;
    RecordingDetailTab recording_tab;
    ScreenDetailTab screen_tab;
    const char* owner;
    bool shown;
  };
  const Case kCases[] = {
      {WorkspaceSection::recording, RecordingDetailTab::summary, ScreenDetailTab::preview, "r", true},
      {WorkspaceSection::recording, RecordingDetailTab::summary, ScreenDetailTab::summary, "s", false},
      {WorkspaceSection::recording, RecordingDetailTab::transcript, ScreenDetailTab::summary, "r",
       false},
      {WorkspaceSection::recording, RecordingDetailTab::audio, ScreenDetailTab::summary, "r", false},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::translation, "s", true},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::summary, "s", true},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::original, "s", false},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::preview, "s", false},
      {WorkspaceSection::screen, RecordingDetailTab::summary, ScreenDetailTab::summary, "r", false},
      {WorkspaceSection::manual, RecordingDetailTab::summary, ScreenDetailTab::summary, "r", false},
  };
  for (const Case& c : kCases) {
    WorkspaceModel workspace;
    workspace.set_section(c.section);
    workspace.set_recording_tab(c.recording_tab);
    workspace.set_screen_tab(c.screen_tab);
    workspace.set_selected_recording_id(std::string("r"));
    workspace.set_selected_screen_id(std::string("s"));
    EXPECT_EQ(progress_shown(workspace, c.owner), c.shown)
        << static_cast<int>(c.section) << " " << c.owner;
  }
}

TEST_F(ShellTest, ProgressOfTheOwnerOnScreenIsRefreshedAndAnyOtherOrAnyWhileClosingIsDropped) {
  model_ = started();
  AppModel& model = *model_;
  WorkspaceModel& workspace = model.workspace();
  workspace.set_section(WorkspaceSection::recording);
  workspace.set_recording_tab(RecordingDetailTab::summary);
  workspace.set_selected_recording_id(std::string("r"));
  model.handle_progress(std::nullopt);
  model.handle_progress(std::string("other"));
  EXPECT_FALSE(model.progress_refreshing());
  EXPECT_EQ(model.progress_refreshes(), 0U);
  model.handle_progress(std::string("r"));  // reads the recording's analysis again
  EXPECT_EQ(model.progress_refreshes(), 1U);
  EXPECT_TRUE(testing::pass_until([&] { return !model.progress_refreshing(); }));
  // Switching to the summary of another recording does not replay its dropped progress.
  workspace.set_selected_recording_id(std::string("other"));
  testing::pass_time(std::chrono::milliseconds(50));
  EXPECT_EQ(model.progress_refreshes(), 1U);

  workspace.set_section(WorkspaceSection::screen);
  workspace.set_screen_tab(ScreenDetailTab::translation);
  workspace.set_selected_screen_id(std::string("s"));
  // Nothing runs between the choice and the progress: a full refresh would reconcile the choice
  // away, as the library lists no "s".
  model.handle_progress(std::string("s"));  // reads the capture's snapshot again
  EXPECT_EQ(model.progress_refreshes(), 2U);
  EXPECT_TRUE(testing::pass_until([&] { return !model.progress_refreshing(); }));
  workspace.set_screen_tab(ScreenDetailTab::original);
  model.handle_progress(std::string("s"));
  EXPECT_EQ(model.progress_refreshes(), 2U);

  workspace.set_screen_tab(ScreenDetailTab::summary);
  auto closing = model.prepare_for_termination();
  model.handle_progress(std::string("s"));
  EXPECT_FALSE(model.progress_refreshing());
  EXPECT_TRUE(run(std::move(closing)));
  EXPECT_EQ(model.progress_refreshes(), 2U);
  model_.reset();
}

TEST_F(ShellTest, TheScreenHooksClearTheWaveformSelectTheNewCaptureAndRefreshLikeTheLibrarys) {
  model_ = started();
  AppModel& model = *model_;
  bridge::RecordingSnapshot shown;
  shown.id = "r";
  shown.state = bridge::RecordingState::ready;
  model.waveform().load(&shown, false);
  ASSERT_EQ(model.waveform().owner_id(), "r");
  ASSERT_TRUE(model.screen().before_start && model.screen().did_change &&
              model.screen().did_create && model.library().did_change);
  run(model.screen().before_start());
  EXPECT_FALSE(model.waveform().owner_id());
  // A capture just made is in the library's list by the time it is selected, so a refresh of
  // another capture ending next keeps the selection on it.
  const std::optional<bridge::CaptureItem> made =
      testing::finished_screenshot(*model.client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(made);
  ASSERT_FALSE(model.library().item(made->id));
  run(model.screen().did_create(made->id));
  EXPECT_EQ(model.workspace().selected_screen_id(), made->id);
  EXPECT_TRUE(model.library().item(made->id));
  run(model.refresh_owner("another"));
  EXPECT_EQ(model.workspace().selected_screen_id(), made->id);
  // The next capture made takes the selection in its turn. It is a real one: the refreshes the
  // engine's events for the first start may still end after it, and they keep only a selection
  // the library lists.
  const std::optional<bridge::CaptureItem> next =
      testing::finished_screenshot(*model.client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(next);
  run(model.screen().did_create(next->id));
  EXPECT_EQ(model.workspace().selected_screen_id(), next->id);
  // Each hook reads the capture it names again, which keeps only a selection the library lists
  // (else the newest saved capture is selected). A refresh of the shell's own that began
  // meanwhile supersedes the hook's, and reconciles in its place.
  const bridge::CaptureItem* first = model.library().item(made->id);
  const bridge::CaptureItem* second = model.library().item(next->id);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->retention, second->retention);
  const bool second_newer = second->created_at_ms > first->created_at_ms ||
                            (second->created_at_ms == first->created_at_ms && second->id < first->id);
  const std::optional<std::string> fallback =
      first->retention == bridge::RetentionState::saved
          ? std::optional(second_newer ? next->id : made->id)
          : std::nullopt;
  const auto falls_back = [&] { return model.workspace().selected_screen_id() == fallback; };
  model.workspace().set_selected_screen_id(std::string("s1"));
  run(model.screen().did_change("s1"));
  EXPECT_TRUE(testing::pass_until(falls_back));
  model.workspace().set_selected_screen_id(std::string("s2"));
  run(model.library().did_change("s2"));
  EXPECT_TRUE(testing::pass_until(falls_back));
}

}  // namespace
}  // namespace pellix::app
