// The shell's decisions: commands and their scopes, the restore of the screen section's kept
// choices, the selection sync and the composer's draft.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include "capture/testing/event_loop.h"
#include "models/app_command.h"
#include "models/app_model.h"
#include "models/selection_sync.h"
#include "models/testing/engine_models.h"
#include "models/testing/shell_fixture.h"

namespace pellix::app::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// Commands

struct Calls {
  // Queries are counted apart from runs, so a test can tell a handler that was merely asked from
  // one that was performed.
  int enabled = 0;
  int performed = 0;
};

// Builds a handler that counts its use in calls. The counters are held by reference, so they must
// outlive every scope and dispatcher that holds the handler, while enabled is copied and stays
// fixed for the handler's life.
AppCommandHandler handler(AppCommandID id, Calls& calls, bool enabled = true) {
  return AppCommandHandler{id,
                           [&calls, enabled](const AppCommandRequest&) {
                             // The query is counted before the answer is given, so a refusal
                             // counts as well.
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
  // The second scope is active and enabled in every case, so it could always act. That makes
  // visible that an inactive or disabled first scope ends the search: "first inactive" expects 0
  // and 0 performed, and only "first without the command" reaches the second with 0 and 1.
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
    // The counters are declared before the dispatcher in the loop body, so they are destroyed
    // after it, as the references in the handlers require.
    Calls first;
    Calls second;
    std::vector<AppCommandHandler> first_handlers;
    // The first scope holds another command in every case. In the last case it is therefore active
    // and not empty, and is passed over only because it lacks the requested command.
    first_handlers.push_back(handler(AppCommandID::new_manual_input, first));
    if (c.first_holds) {
      first_handlers.push_back(handler(AppCommandID::submit_manual_input, first, c.first_enabled));
    }
    // The flag is copied into a local so that the scope's predicate can capture it by value.
    const bool active = c.first_active;
    const AppCommandDispatcher dispatcher({
        AppCommandScope(std::move(first_handlers), [active] { return active; }),
        AppCommandScope({handler(AppCommandID::submit_manual_input, second)}, [] { return true; }),
    });
    EXPECT_EQ(dispatcher.is_available(submit), c.available) << c.name;
    // perform() reports whether the command ran, so its result must agree with the availability
    // just read.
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
  // The predicate of the scope sets this flag and also answers that the scope is active. The flag
  // staying false shows that a scope without the command is skipped before its predicate is
  // consulted.
  bool asked = false;
  const AppCommandDispatcher dispatcher({AppCommandScope(
      {handler(AppCommandID::open_settings, calls)}, [&asked] { return asked = true; })});
  // resolve() and perform() are both tried before the flag is checked, so neither path may consult
  // the scope.
  EXPECT_FALSE(dispatcher.resolve(AppCommandRequest::submit_manual_input()));
  EXPECT_FALSE(run(dispatcher.perform(AppCommandRequest::submit_manual_input())));
  EXPECT_FALSE(asked);
  // Both counters only go up, so a sum of zero means that each of them is zero.
  EXPECT_EQ(calls.enabled + calls.performed, 0);
}

TEST(Commands, AHandlerDisabledBeforeThePerformIsNotPerformed) {
  testing::core_application();
  // The handler built here captures the flag by reference, unlike the shared helper, so its answer
  // can change after the dispatcher has been built.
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
  // perform() has to ask the handler again. Relying on the earlier availability answer would run a
  // command that has since been disabled.
  EXPECT_FALSE(run(dispatcher.perform(request)));
  EXPECT_EQ(performed, 0);
}

TEST(Commands, RequestsCompareByPageAndFocusAndCarryTheirTitlesAndShortcuts) {
  using R = AppCommandRequest;
  // Equality covers the page as well as the focus: two requests for the capture page differ when
  // one focuses on video and the other on screenshot.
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
  // A command without a shortcut, such as new_manual_input, is expected to give an empty key
  // sequence, not to be left out.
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
      // Every title key needs a text in both languages. The key is printed on failure, because the
      // loops alone would not tell which one lacks it.
      EXPECT_TRUE(has_text(c.title.table, c.title.key, language)) << c.title.key.toStdString();
    }
  }
}

TEST(SettingsNavigation, PagesReadOnlyFromTheirNamesAndEverySettingsSheetIsOneSheet) {
  for (const SettingsPage page : kSettingsPages) {
    // A round trip through the stored name must return the same page, so a page added to
    // kSettingsPages needs both directions of the mapping.
    EXPECT_EQ(settings_page(raw_value(page)), page);
    for (const auto language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      EXPECT_TRUE(has_text(title(page).table, title(page).key, language));
    }
  }
  // Names are matched by exact case, so a capitalised name gives no page instead of a near match.
  EXPECT_FALSE(settings_page("General"));
  EXPECT_FALSE(settings_page(""));
  // The identity ignores page and focus, so moving between settings pages remains the same sheet.
  // An analysis sheet takes its identity from its id, so two drafts are two sheets.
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
  // Each call opens a store on the same file, so stored values would carry over from one case to
  // the next unless the file is removed first.
  SettingsStore store() { return SettingsStore(dir_.filePath("settings.json")); }
  // The directory is deleted together with the fixture, and the settings file with it.
  QTemporaryDir dir_;
  // Every model in these tests is given a pointer to this member, which outlives them because they
  // are locals of the test body.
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
    // The text expected under the video key once the model exists. It names the mode in use, so it
    // can differ from what the case stored.
    const char* video_written;
  };
  // A key that is present but does not read still hides its fallback. With "tab" under the video
  // key and "window" under the older key, the result is region and not window. The older key
  // supplies the mode only when the video key is absent, and it never affects the screenshot mode,
  // which stays region in both cases.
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
    // The file is removed before the store is opened on it, so that each case starts with nothing
    // but its own values.
    QFile::remove(dir_.filePath("settings.json"));
    SettingsStore preferences = store();
    for (const auto& [key, value] : c.stored) preferences.set(key, value);
    // Both values are read before the model is built, because its constructor writes to the store.
    // They stay optional so that a key that was absent must also remain absent.
    const std::optional<QString> legacy = preferences.string("screen.target");
    const std::optional<QString> microphone = preferences.string("screen.microphone");
    // Construction does the whole restore, reading the choices and writing them back, so
    // everything below can be checked without a further call.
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
    // For the screenshot target and the audio only the presence of a value is checked. The exact
    // text is compared for the video target.
    EXPECT_TRUE(preferences.string("screen.screenshot.target")) << c.name;
    EXPECT_TRUE(preferences.string("screen.audio")) << c.name;
    // For the case that stores "window" under the older key, that value must still be there after
    // the video key has received its own "window".
    EXPECT_EQ(preferences.string("screen.target"), legacy) << c.name;
    EXPECT_EQ(preferences.string("screen.microphone"), microphone) << c.name;
  }
}

TEST_F(RestoreTest, AStoredSettingThatDoesNotReadFallsBackAloneAndIsReplaced) {
  // Writes settings as JSON text with the keys used for storing. It serves both as the input of a
  // case and as the text expected in the store afterwards.
  auto stored_settings = [](const bridge::ScreenSettings& s) {
    return QString::fromStdString(to_json(s, bridge::SettingsKeys::stored).dump());
  };
  bridge::ScreenSettings english(bridge::RecognitionLanguage::english, false, true,
                                 bridge::SummaryScope::cumulative, "meeting");
  english.translation_inference = {"codex", "gpt", "high", bridge::InferenceSpeed::fast};
  // on_device copies this choice and must lose it to the rule, while the plain stored settings
  // must keep it.
  english.translation_options.english_variant = bridge::EnglishVariant::united_kingdom;
  // The on-device translator takes no options: the settings rule resets them.
  bridge::ScreenSettings on_device = english;
  on_device.translation_inference = bridge::apple_translation_default();
  // on_device is what gets stored and on_device_ruled is what must be read back. They differ in
  // the translation options alone.
  bridge::ScreenSettings on_device_ruled = on_device;
  on_device_ruled.translation_options = {};
  // One bad member falls back alone; the others are kept.
  auto with_member = [&](const bridge::ScreenSettings& s, const char* name, const char* value) {
    // The record is serialised whole and a single member is then overwritten, so the text remains
    // valid JSON with one bad value. The value is written as a string, which makes it the wrong
    // type for a boolean member such as translate.
    auto json = to_json(s, bridge::SettingsKeys::stored);
    json[name] = value;
    return QString::fromStdString(json.dump());
  };
  bridge::ScreenSettings english_current = english;
  // The good record holds cumulative. The unknown "weekly" must give current, and not the
  // cumulative that was there before, while the template "meeting" and the other members are kept.
  english_current.summary_scope = bridge::SummaryScope::current;
  // A member that does not read takes the default, and automatic work is off by default.
  bridge::ScreenSettings english_untranslated = english;
  english_untranslated.translate = false;
  struct Case {
    const char* name;
    // A JSON value rather than a string, so that a case can also store something that is not text,
    // such as the number 12.
    QJsonValue stored;
    bridge::ScreenSettings expected;
  };
  // The size of the fallback depends on what fails. One bad member costs only that member, whereas
  // text that is no JSON, a value that is no text, or the engine's key spelling gives the unchosen
  // settings as a whole.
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
    // The value must be in place before the model is built, since the constructor is what reads
    // it.
    preferences.set("screen.analysis", c.stored);
    ScreenCaptureModel model(preferences, &preview_);
    EXPECT_EQ(model.settings(), c.expected) << c.name;
    // The store must end up with the settings in use, even where it held a number or broken text,
    // so the next start reads a complete record.
    EXPECT_EQ(preferences.string("screen.analysis"), stored_settings(c.expected)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Selection sync decisions

TEST(SelectionSync, AScreenPageLeavesATabWhoseMediaIsGone) {
  testing::core_application();
  using bridge::MediaRetentionState;
  using T = ScreenDetailTab;
  // The inputs are the state of the media, whether the original source can still be read, and
  // whether there is a result to translate from; the last two fields say where the page ends up
  // and whether it gets a preview.
  struct Case {
    const char* name;
    MediaRetentionState media;
    bool source_available;
    bool translated;
    T tab;
    T expected;
    bool previewed;
  };
  // Preview depends on the media and original on the source. Discarded media with its source
  // available stays on original; without the source it moves on. A page that must leave goes to
  // translation if there is a result and to summary otherwise, and summary itself needs neither.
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
    // A fresh workspace and library for each case keep the tab and the deletion marks of one case
    // out of the next.
    WorkspaceModel workspace;
    workspace.set_section(WorkspaceSection::screen);
    workspace.set_screen_tab(c.tab);
    CaptureLibraryModel library;
    // An empty result is enough for a translated case, because only its presence matters here.
    ScreenSnapshot snapshot{item("s", bridge::CaptureKind::screen, c.media, c.source_available),
                            c.translated ? std::optional(records::ScreenResult{}) : std::nullopt};
    // The tab is read from the returned outcome and not from the workspace, whose own tab was set
    // above as the input.
    const SelectionOutcome outcome = settle_selection(workspace, library, snapshot);
    EXPECT_EQ(outcome.screen_tab, c.expected) << c.name;
    EXPECT_EQ(outcome.preview.has_value(), c.previewed) << c.name;
  }
}

TEST(SelectionSync, ThePreviewLoadsOnlyAKeptCaptureNotBeingDeletedOnThePreviewTab) {
  testing::core_application();
  // No tab is set here, so the first expectation relies on a new workspace starting on the preview
  // tab.
  WorkspaceModel workspace;
  workspace.set_section(WorkspaceSection::screen);
  CaptureLibraryModel library;
  const ScreenSnapshot kept{item("s", bridge::CaptureKind::screen, bridge::MediaRetentionState::saved),
                            std::nullopt};
  // This is the case that does load. Each check after it changes one condition, and the deletion
  // mark is taken back before the next, so a refusal has a single cause.
  EXPECT_EQ(settle_selection(workspace, library, kept).preview, kept.item);
  library.set_deleting("s", true);
  EXPECT_FALSE(settle_selection(workspace, library, kept).preview);
  library.set_deleting("s", false);
  ScreenSnapshot discarded = kept;
  // The retention of the capture itself is changed while its media state remains saved, so that
  // alone must be enough to stop the preview.
  discarded.item.retention = bridge::RetentionState::discarded;
  EXPECT_FALSE(settle_selection(workspace, library, discarded).preview);
  EXPECT_FALSE(settle_selection(workspace, library, std::nullopt).preview);
  // The snapshot is still a kept capture, but a section other than the screen section has no use
  // for its preview.
  workspace.set_section(WorkspaceSection::recording);
  EXPECT_FALSE(settle_selection(workspace, library, kept).preview);
}

TEST(SelectionSync, ARecordingWithoutMediaLeavesTheAudioTabAndShowsNoWaveform) {
  testing::core_application();
  using bridge::MediaRetentionState;
  using T = RecordingDetailTab;
  struct Case {
    const char* name;
    // An absent value is kept apart from a discarded one: an unlisted recording gives no ground
    // for leaving the audio tab.
    std::optional<MediaRetentionState> media;  // none: the library does not list it
    T tab;
    T expected;
    std::optional<std::string> waveform;
  };
  // Only known loss of the media moves the tab. An unlisted recording on the audio tab stays there
  // and still gets waveform "r", just like a saved one, while a discarded one goes to the
  // transcript and gets none. On the other tabs nothing moves and no waveform is chosen, even for
  // saved media.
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
    // An unlisted case leaves the library empty instead of applying an item with some neutral
    // state.
    if (c.media) library.apply_items({item("r", bridge::CaptureKind::audio, *c.media)});
    EXPECT_EQ(settle_selection(workspace, library, std::nullopt).recording_tab, c.expected)
        << c.name;
    // The two false arguments mean that no capture is active and the application is not closing,
    // so the tab and the media alone decide.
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
    // Holding off is separate from having no recording: the choice still names it and only says
    // that it must not be read now.
    bool held_off;
  };
  // The first row is the free case, and each following row sets exactly one reason to hold off, so
  // each reason is shown to be enough by itself.
  const Case kCases[] = {{false, false, false, false},
                         {true, false, false, true},
                         {false, true, false, true},
                         {false, false, true, true}};
  for (const Case& c : kCases) {
    // The mark is set on every pass, with false as well as true, because the library is shared by
    // all rows.
    library.set_deleting("r", c.deleting);
    EXPECT_EQ(choose_waveform(workspace, library, c.active, c.closing),
              (WaveformChoice{"r", c.held_off}));
  }
  // The last row leaves "r" marked as being deleted. Outside the recording section the choice must
  // still be the empty one, so that mark may not show through as held off.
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
    // Each row fills just one of the two tabs, and the filled one also selects which selected id
    // is checked below.
    std::optional<ScreenDetailTab> screen_tab;
    std::optional<RecordingDetailTab> recording_tab;
  };
  // The source class picks the section, with image and video sharing the screen section, and the
  // kind picks the tab within it. A summary therefore leads to a different section for audio than
  // for an image, and the jobs that make media, assemble_video and save_audio, lead to the tabs
  // that show it.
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
    // No row expects the manual section, so the section check can pass only if open() has moved
    // the workspace.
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
  // A manual source has no place in this navigation: the workspace stays in its starting section
  // and selects no screen capture.
  workspace.open("owner", AnalysisSourceClass::manual, K::summary);
  EXPECT_EQ(workspace.section(), WorkspaceSection::recording);
  EXPECT_FALSE(workspace.selected_screen_id());
}

// ---------------------------------------------------------------------------------------------
// The composer's draft

TEST(Composer, TheDraftComesFromTheAnalysisDefaultsOrTheScreenSettings) {
  // The defaults and the screen settings are given different values for summary model, template
  // and the like, so a draft that read from the wrong one of the two would fail the checks below.
  bridge::AnalysisSettings defaults = initial_analysis_defaults();
  defaults.language = bridge::RecognitionLanguage::english;
  defaults.summary_template_id = "meeting";
  defaults.include_source_text = false;
  defaults.summary_inference = {"claude", "opus", std::nullopt, bridge::InferenceSpeed::standard};
  // The language is left as this record has it. The drafts for screen captures are expected in
  // Japanese, against the English set in the defaults above.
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
  // Only the summary model depends on the source: a recording takes it from the defaults and a
  // screen capture from its settings. Translation takes the screen settings in both cases, since
  // the analysis defaults are not used for it. Transcription and recognition have fixed Apple
  // models that neither input changes.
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
    // A recording follows the defaults, where the flag was set to false, while a draft for a
    // screen capture includes the source text.
    EXPECT_EQ(draft.include_source_text, !c.recording);
    // The cumulative scope in the screen settings must not leak into a recording's draft, which
    // covers the current one.
    EXPECT_EQ(draft.scope,
              c.recording ? bridge::SummaryScope::current : bridge::SummaryScope::cumulative);
    // The options come from the screen settings for recordings too, in line with the translation
    // model above, whereas the context starts out empty for every draft.
    EXPECT_EQ(draft.translation_options, settings.translation_options);
    EXPECT_EQ(draft.translation_context, TranslationContext{});
  }
}
}  // namespace
}  // namespace pellix::app::testing
