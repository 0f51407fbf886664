// The capture library, the screen section's selection and the shell's hooks around them, over a
// real engine in a temporary folder with real screenshots made through the engine client: the
// keep-or-discard questions, discards (twice, racing the quit, of an unknown id), the questions
// at quit, superseded snapshot reads and models that go away while they wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <QAbstractItemModelTester>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include "app/localization.h"
#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "models/capture_sidebar_model.h"
#include "models/testing/engine_models.h"
#include "pellix_testing/recording_library.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using bridge::CaptureItem;
using bridge::MediaRetentionState;
using bridge::SaveBehavior;
using testing::pass_until;
using testing::run;

using testing::answer_of;

QCoro::Task<ShutdownChoice> answered(ShutdownChoice choice) { co_return choice; }

// The user answers only once the start-up under way has ended.
QCoro::Task<ShutdownChoice> cancelled_after_start_up(QPointer<AppModel> model) {
  while (model && model->is_initializing()) {
    auto sleeping = QCoro::sleepFor(std::chrono::milliseconds(10));
    co_await sleeping;
  }
  co_return ShutdownChoice::cancel();
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    ASSERT_TRUE(dir_.isValid());
    factory_ = std::make_shared<testing::FakeFactory>();
  }
  void TearDown() override {
    if (model_ && !model_->is_closing()) {
      model_->library().shutdown_choice = [](CaptureItem) {
        return answered(ShutdownChoice::save(false));
      };
      EXPECT_TRUE(run(model_->prepare_for_termination()));
    }
    model_.reset();
  }

  AppModel& started() {
    model_ = std::make_unique<AppModel>(SettingsStore(dir_.filePath("settings.json")),
                                        testing::engine_startup(dir_, factory_));
    run(model_->start());
    EXPECT_TRUE(model_->is_ready());
    return *model_;
  }
  bridge::EngineClient& client() { return *model_->client(); }
  CaptureLibraryModel& library() { return model_->library(); }

  // A finished one-pixel screenshot; with the save behaviour "ask" it awaits its decision.
  std::string screenshot() {
    auto made = testing::finished_screenshot(client(), bindings::testing::kOnePixelPng);
    EXPECT_TRUE(made);
    // Items made in one millisecond would be ordered by id, not by age.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return made ? made->id : std::string();
  }
  std::optional<CaptureItem> engine_item(const std::string& id) {
    auto items = answer_of(client().capture_items());
    EXPECT_TRUE(items);
    for (const CaptureItem& item : *items) {
      if (item.id == id) return item;
    }
    return std::nullopt;
  }
  void ask() { ASSERT_TRUE(answer_of(client().set_save_behavior(SaveBehavior::ask))); }
  // Refreshes until the library lists every id: a refresh the engine's own events started may
  // overtake the test's, and only the newest applies.
  void listed(std::initializer_list<std::string> ids) {
    run(model_->refresh());
    ASSERT_TRUE(pass_until([&] {
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return library().item(id); });
    }));
  }

  QTemporaryDir dir_;
  std::shared_ptr<testing::FakeFactory> factory_;
  std::unique_ptr<AppModel> model_;
};

TEST_F(LibraryTest, QuestionsOpenOldestFirstLaterPostponesAndAnswersReachTheEngine) {
  started();
  ask();
  const std::string first = screenshot();
  const std::string second = screenshot();
  const std::string third = screenshot();
  listed({first, second, third});
  ASSERT_TRUE(library().decision());
  EXPECT_EQ(library().decision()->id, first);
  EXPECT_TRUE(library().keep_capture());
  EXPECT_FALSE(library().remember_choice());

  // Later: the next opens at once, and the postponed one does not come back by itself.
  library().later();
  ASSERT_TRUE(library().decision());
  EXPECT_EQ(library().decision()->id, second);
  run(library().refresh());
  EXPECT_EQ(library().decision()->id, second);

  // Keep, remembered: the engine keeps it and the save behaviour follows; the next opens.
  library().set_keep_capture(true);
  library().set_remember_choice(true);
  run(library().confirm_decision());
  EXPECT_EQ(engine_item(second)->media_retention, MediaRetentionState::saved);
  EXPECT_EQ(library().save_behavior(), SaveBehavior::save);
  ASSERT_TRUE(library().decision());
  EXPECT_EQ(library().decision()->id, third);
  EXPECT_TRUE(library().keep_capture());  // every question opens on keep

  // Discard: the shell retires the item around the engine's answer and releases it after.
  std::vector<std::string> retired_meanwhile;
  auto hook = library().before_discard;
  library().before_discard = [&, hook](CaptureItem item) {
    retired_meanwhile.push_back(item.id);
    return hook(std::move(item));
  };
  library().set_keep_capture(false);
  run(library().confirm_decision());
  EXPECT_EQ(retired_meanwhile, std::vector<std::string>{third});
  EXPECT_FALSE(bridge::keeps_media(engine_item(third)->media_retention));
  EXPECT_FALSE(model_->playback().retired().contains(third));
  EXPECT_FALSE(model_->waveform().is_retired(third));
  EXPECT_FALSE(library().decision());

  // The postponed one opens again through review, with keep selected.
  library().present_decision(*library().item(first));
  EXPECT_EQ(library().decision()->id, first);
  EXPECT_TRUE(library().keep_capture());
}

// A recording stopped while the save behaviour is "ask" is asked about as soon as it is saved,
// in the same run, with keep selected.
TEST_F(LibraryTest, ARecordingSavedUnderAskIsAskedAboutAtOnceWithKeepSelected) {
  factory_->set_microphones({{"mic-1", "Built-in", 1, true}});
  AppModel& model = started();
  ask();
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  const std::string id = *model.recording().recording_id();
  testing::play(*factory_, std::chrono::milliseconds(600));
  run(model.toggle_capture());
  ASSERT_TRUE(testing::play_until(
      *factory_, [&] { return library().decision() && library().decision()->id == id; }));
  EXPECT_EQ(engine_item(id)->media_retention, MediaRetentionState::awaiting_decision);
  EXPECT_TRUE(library().keep_capture());
  run(library().confirm_decision());
  EXPECT_EQ(engine_item(id)->media_retention, MediaRetentionState::saved);
  EXPECT_FALSE(library().decision());
}

TEST_F(LibraryTest, TheSaveBehaviourShowsAtOnceAndTheNewestOfABurstIsWrittenLast) {
  started();
  library().update_save_behavior(SaveBehavior::save);
  library().update_save_behavior(SaveBehavior::discard);
  library().update_save_behavior(SaveBehavior::ask);
  EXPECT_EQ(library().save_behavior(), SaveBehavior::ask);
  EXPECT_TRUE(library().is_saving_behavior());
  // A refresh under way leaves the local value alone.
  auto refreshing = library().refresh();
  run(library().wait_for_behavior_writer());
  run(std::move(refreshing));
  EXPECT_FALSE(library().is_saving_behavior());
  EXPECT_EQ(library().save_behavior(), SaveBehavior::ask);
  EXPECT_EQ(answer_of(client().save_behavior()).value(), SaveBehavior::ask);
  EXPECT_FALSE(library().error());

  // Without an engine the value stays shown and the failure says why.
  CaptureLibraryModel detached;
  detached.update_save_behavior(SaveBehavior::discard);
  run(detached.wait_for_behavior_writer());
  EXPECT_EQ(detached.save_behavior(), SaveBehavior::discard);
  ASSERT_TRUE(detached.error());
  EXPECT_EQ(detached.error()->details, localized("Audio", "engineMessage.engineUnavailable"));
}

TEST_F(LibraryTest, ASecondDiscardOfTheSameItemIsIgnoredAndAnUnknownIdFailsVisibly) {
  started();
  const std::string id = screenshot();
  listed({id});
  const CaptureItem item = *library().item(id);
  int before = 0;
  int finished = 0;
  auto hook = library().before_discard;
  library().before_discard = [&, hook](CaptureItem i) {
    ++before;
    return hook(std::move(i));
  };
  auto finished_hook = library().finished_discard;
  library().finished_discard = [&, finished_hook](CaptureItem i) {
    ++finished;
    finished_hook(std::move(i));
  };
  // The second press while the first runs does nothing; the item is hidden meanwhile.
  auto first = library().discard(item);
  EXPECT_TRUE(library().is_deleting(id));
  EXPECT_TRUE(library().visible_items(WorkspaceSection::screen).empty());
  run(library().discard(item));
  run(std::move(first));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(library().is_deleting(id));
  EXPECT_FALSE(library().error()) << library().error()->message.key.toStdString() << " "
                                  << library().error()->details.value_or("").toStdString();
  EXPECT_FALSE(model_->playback().retired().contains(id));
  ASSERT_TRUE(pass_until([&] { return !library().item(id); })) << "still listed";

  // Once ended, discarding the same item again changes nothing and reports nothing.
  run(library().discard(item));
  EXPECT_FALSE(library().error());
  EXPECT_FALSE(engine_item(id));

  // An id the engine never made: its discard fails, the failure shows, and the retired ids are
  // released again.
  CaptureItem stranger = item;
  stranger.id = "../../etc";
  run(library().discard(stranger));
  ASSERT_TRUE(library().error());
  EXPECT_EQ(library().error()->message, text_ref("App", "presentationIssue.invalidInput"));
  EXPECT_FALSE(library().is_deleting(stranger.id));
  EXPECT_FALSE(model_->playback().retired().contains(stranger.id));
}

TEST_F(LibraryTest, ADiscardOfTheSelectedCaptureForgetsItsSelectionAndRetiresItsSound) {
  AppModel& model = started();
  const std::string id = screenshot();
  listed({id});
  model.workspace().set_section(WorkspaceSection::screen);
  model.workspace().set_selected_screen_id(id);
  run(model.sync_selection());
  ASSERT_TRUE(model.screen().snapshot());
  EXPECT_EQ(model.screen().snapshot()->item.id, id);

  // The capture's sound is retired together with it.
  CaptureItem item = *library().item(id);
  item.audio_recording_id = "0d1b4c9e-0000-4000-8000-00000000000a";
  std::set<std::string> retired_at_discard;
  auto hook = library().after_discard;
  library().after_discard = [&, hook](std::string discarded) {
    retired_at_discard = model.playback().retired();
    return hook(std::move(discarded));
  };
  run(library().discard(item));
  EXPECT_EQ(retired_at_discard, (std::set<std::string>{id, *item.audio_recording_id}));
  EXPECT_TRUE(model.playback().retired().empty());
  EXPECT_FALSE(model.waveform().is_retired(*item.audio_recording_id));
  EXPECT_FALSE(model.screen().selected_screen_id());
  EXPECT_FALSE(model.screen().snapshot());
  EXPECT_FALSE(model.screen().preview().owner());
}

TEST_F(LibraryTest, AtQuitEveryUndecidedCaptureIsAskedAboutOldestFirst) {
  AppModel& model = started();
  // Kept at once: never asked about.
  ASSERT_TRUE(answer_of(client().set_save_behavior(SaveBehavior::save)));
  const std::string decided = screenshot();
  ask();
  const std::string kept = screenshot();
  const std::string dropped = screenshot();
  const std::string postponed = screenshot();
  listed({decided, kept, dropped, postponed});
  ASSERT_EQ(library().item(decided)->media_retention, MediaRetentionState::saved);
  // Postponed during the run; asked about at quit all the same.
  while (library().decision()) library().later();
  std::vector<std::string> asked;
  std::vector<std::string> discarded;
  const ShutdownChoice answers[] = {ShutdownChoice::save(true), ShutdownChoice::discard(false),
                                    ShutdownChoice::save(false)};
  library().shutdown_choice = [&](CaptureItem item) {
    const ShutdownChoice answer = answers[asked.size()];
    asked.push_back(item.id);
    return answered(answer);
  };
  auto hook = library().before_discard;
  library().before_discard = [&, hook](CaptureItem item) {
    discarded.push_back(item.id);
    return hook(std::move(item));
  };
  EXPECT_TRUE(run(model.prepare_for_termination()));
  EXPECT_EQ(asked, (std::vector<std::string>{kept, dropped, postponed}));
  EXPECT_EQ(discarded, std::vector<std::string>{dropped});
  EXPECT_FALSE(model.is_ready());

  // The next run finds the answers in the library.
  model_.reset();
  started();
  EXPECT_EQ(engine_item(kept)->media_retention, MediaRetentionState::saved);
  EXPECT_FALSE(bridge::keeps_media(engine_item(dropped)->media_retention));
  EXPECT_EQ(engine_item(postponed)->media_retention, MediaRetentionState::saved);
  EXPECT_EQ(engine_item(decided)->media_retention, MediaRetentionState::saved);
  EXPECT_EQ(answer_of(client().save_behavior()).value(), SaveBehavior::save);
}

TEST_F(LibraryTest, CancellingAtQuitRollsBackAndTheNextQuitAsksAgain) {
  AppModel& model = started();
  ask();
  const std::string first = screenshot();
  const std::string second = screenshot();
  listed({first, second});
  int asked = 0;
  library().shutdown_choice = [&](CaptureItem) {
    // The first is discarded, then the user cancels.
    return answered(asked++ == 0 ? ShutdownChoice::discard(false) : ShutdownChoice::cancel());
  };
  EXPECT_FALSE(run(model.prepare_for_termination()));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(model.is_closing());
  EXPECT_FALSE(model.recording().is_closing());
  EXPECT_FALSE(library().closing());
  EXPECT_FALSE(model.screen().closing());
  EXPECT_TRUE(model.is_ready());
  EXPECT_TRUE(model.client());
  // The answer given before the cancel holds; the other still waits, and the engine still runs.
  EXPECT_FALSE(bridge::keeps_media(engine_item(first)->media_retention));
  EXPECT_EQ(engine_item(second)->media_retention, MediaRetentionState::awaiting_decision);
  run(model.refresh());
  ASSERT_TRUE(pass_until([&] { return library().decision().has_value(); }));
  EXPECT_EQ(library().decision()->id, second);

  // The next quit asks about the one left, and goes on.
  std::vector<std::string> again;
  library().shutdown_choice = [&](CaptureItem item) {
    again.push_back(item.id);
    return answered(ShutdownChoice::save(false));
  };
  EXPECT_TRUE(run(model.prepare_for_termination()));
  EXPECT_EQ(again, std::vector<std::string>{second});
}

TEST_F(LibraryTest, AQuitRefusedDuringStartUpLeavesTheApplicationStarted) {
  // A capture an earlier run left undecided, with nobody there to ask at its quit.
  started();
  ask();
  const std::string id = screenshot();
  listed({id});
  library().shutdown_choice = nullptr;
  EXPECT_TRUE(run(model_->prepare_for_termination()));
  model_.reset();

  model_ = std::make_unique<AppModel>(SettingsStore(dir_.filePath("settings.json")),
                                      testing::engine_startup(dir_, factory_));
  AppModel& model = *model_;
  library().shutdown_choice = [&model](CaptureItem) {
    return cancelled_after_start_up(QPointer<AppModel>(&model));
  };
  // The start-up is suspended in its first refresh when the quit comes, and ends while the
  // question is up: it shuts its engine down, as the quit was going on then.
  auto starting = model.start();
  EXPECT_FALSE(run(model.prepare_for_termination()));
  run(std::move(starting));
  ASSERT_TRUE(pass_until([&] { return model.is_ready(); }));
  EXPECT_FALSE(model.is_closing());
  EXPECT_FALSE(model.is_initializing());
  ASSERT_TRUE(model.client());
  listed({id});
  EXPECT_EQ(engine_item(id)->media_retention, MediaRetentionState::awaiting_decision);
}

TEST_F(LibraryTest, ADiscardRacingTheQuitSettlesBeforeTheEngineShutsDown) {
  AppModel& model = started();
  const std::string id = screenshot();
  listed({id});
  auto discarding = library().discard(*library().item(id));
  EXPECT_TRUE(run(model.prepare_for_termination()));
  run(std::move(discarding));
  // Whatever the order, the next run reads a library in which the capture is gone or discarded.
  model_.reset();
  started();
  const auto item = engine_item(id);
  EXPECT_TRUE(!item || !bridge::keeps_media(item->media_retention));
}

TEST_F(LibraryTest, ASupersededSnapshotReadIsDroppedAndAnUnknownCaptureFailsVisibly) {
  started();
  const std::string first = screenshot();
  const std::string second = screenshot();
  // A section of its own over the engine: the root model's refreshes follow the workspace's
  // selection, which this test leaves alone.
  CapturePreview preview;
  ScreenCaptureModel screen(SettingsStore(dir_.filePath("screen.json")), &preview);
  screen.attach(&client());
  // The first read is still under way when the selection moves on: only the second shows.
  auto selecting_first = screen.select_screen(first);
  auto selecting_second = screen.select_screen(second);
  run(std::move(selecting_first));
  run(std::move(selecting_second));
  ASSERT_TRUE(screen.snapshot());
  EXPECT_EQ(screen.snapshot()->item.id, second);
  EXPECT_FALSE(screen.error());
  // Two reads of the same selection: the later one decides.
  auto reading = screen.load_snapshot();
  run(screen.load_snapshot());
  run(std::move(reading));
  EXPECT_EQ(screen.snapshot()->item.id, second);
  // The progress refresh keeps the snapshot of the selection; the engine's progress document
  // reads as the snapshot's progress does.
  auto progress = answer_of(client().ai_progress(second));
  ASSERT_TRUE(progress) << progress.error().message();
  EXPECT_TRUE(progress->previews.empty());
  EXPECT_EQ(progress->revision, screen.snapshot()->progress.revision);
  run(screen.refresh_snapshot());
  EXPECT_EQ(screen.snapshot()->item.id, second);

  run(screen.select_screen("4f2c0d6e-0000-4000-8000-000000000000"));
  EXPECT_FALSE(screen.snapshot());
  // The engine's kind names the failure; the section's own headline stands for the rest.
  ASSERT_TRUE(screen.error());
  EXPECT_EQ(screen.error()->message, text_ref("App", "presentationIssue.notFound"));
  // Forgetting a capture that is not selected changes nothing of the selection.
  run(screen.forget_capture(second));
  EXPECT_TRUE(screen.selected_screen_id());
  run(screen.select_screen(std::nullopt));
  EXPECT_FALSE(screen.error());
}

TEST_F(LibraryTest, WithoutACaptureSourceTheControlsSayScreenCaptureIsUnavailable) {
  AppModel& model = started();
  ScreenCaptureModel& screen = model.screen();
  EXPECT_TRUE(screen.can_capture());
  model.workspace().set_section(WorkspaceSection::screen);
  run(model.toggle_capture());
  ASSERT_TRUE(screen.video_error());
  EXPECT_EQ(screen.video_error()->message,
            text_ref("Screen", "screenControls.sourceUnavailable"));
  run(model.toggle_screenshot());
  ASSERT_TRUE(screen.screenshot_error());
  EXPECT_EQ(screen.screenshot_error()->message,
            text_ref("Screen", "screenControls.sourceUnavailable"));
  EXPECT_EQ(screen.video_phase(), ScreenCapturePhase::idle);
  EXPECT_EQ(screen.screenshot_phase(), ScreenCapturePhase::idle);
  // While the section shuts down nothing is asked for, and after reactivation it is again.
  run(screen.stop_for_shutdown());
  EXPECT_FALSE(screen.can_capture());
  run(screen.reactivate());
  EXPECT_TRUE(screen.can_capture());
  run(model.system_will_sleep());
  EXPECT_FALSE(screen.is_cancelling_screenshot());
}

TEST_F(LibraryTest, ModelsDestroyedWhileTheyWaitLeaveNothingBehind) {
  started();
  ask();
  const std::string first = screenshot();
  const std::string second = screenshot();
  listed({first, second});
  model_->workspace().set_selected_screen_id(second);
  // Work left waiting on the engine client when the models go: a discard, a snapshot read, a
  // sleep's stops and refresh, and a quit waiting on the user's answer.
  library().discard(*library().item(first));
  model_->screen().select_screen(second);
  model_->system_will_sleep();
  library().shutdown_choice = [](CaptureItem) {
    return answered(ShutdownChoice::cancel());
  };
  model_->prepare_for_termination();
  model_.reset();
  // What the gone work waited for arrives now.
  testing::pass_time(std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

bridge::CaptureItem listed_item(std::string id, bridge::CaptureKind kind, std::uint64_t created,
                                bridge::RetentionState retention = bridge::RetentionState::saved) {
  bridge::CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.created_at_ms = created;
  item.retention = retention;
  return item;
}

TEST(CaptureLibrarySections, EachSectionListsItsKindsNewestFirstWithoutDiscardedOrDeletingOnes) {
  using bridge::CaptureKind;
  CaptureLibraryModel library;
  bridge::CaptureItem child = listed_item("child", CaptureKind::audio, 9);
  child.parent_id = "v";
  library.apply_items({listed_item("a1", CaptureKind::audio, 1),
                       listed_item("a2", CaptureKind::audio, 5),
                       listed_item("s2", CaptureKind::snapshot, 3),
                       listed_item("s1", CaptureKind::screen, 3),
                       listed_item("gone", CaptureKind::screen, 8, bridge::RetentionState::discarded),
                       listed_item("asked", CaptureKind::snapshot, 2,
                                   bridge::RetentionState::awaiting_decision),
                       child});
  library.set_deleting("a1", true);
  struct Case {
    WorkspaceSection section;
    std::vector<std::string> ids;
  };
  const Case kCases[] = {
      {WorkspaceSection::recording, {"a2"}},
      {WorkspaceSection::screen, {"s1", "s2", "asked"}},  // equal times by ascending id
      {WorkspaceSection::manual, {}},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> ids;
    for (const auto* item : library.visible_items(c.section)) ids.push_back(item->id);
    EXPECT_EQ(ids, c.ids) << static_cast<int>(c.section);
  }
  EXPECT_FALSE(library.item("child"));  // an item with a parent is never held
}

// A list's first screen is a page of the newest items of its section, read before the whole
// list; the whole list then takes its place and holds every item, none lost. The page's reads
// refuse a bad page size and an unknown cursor, and page after page hand out every item once.
TEST_F(LibraryTest, AFirstPageShowsTheNewestUntilTheWholeListComesWithEveryItem) {
  started();
  const std::vector<std::string> ids = {screenshot(), screenshot(), screenshot()};
  CaptureLibraryModel fresh;
  fresh.attach(&client());
  ManualInputModel manual;
  WorkspaceModel workspace;
  workspace.set_section(WorkspaceSection::screen);
  CaptureSidebarModel rows(fresh, manual, workspace, DisplayLanguage::english);
  EXPECT_EQ(rows.entry_count(), 0u);
  run(fresh.read_first_page(WorkspaceSection::screen, 2));
  EXPECT_FALSE(fresh.loaded());
  EXPECT_TRUE(fresh.page_read(WorkspaceSection::screen));
  EXPECT_FALSE(fresh.page_read(WorkspaceSection::recording));
  EXPECT_EQ(rows.entry_count(), 2u);
  EXPECT_TRUE(rows.index_of(ids[2]).isValid());
  EXPECT_TRUE(rows.index_of(ids[1]).isValid());
  // Another section's page is not this section's list.
  workspace.set_section(WorkspaceSection::recording);
  EXPECT_EQ(rows.entry_count(), 0u);
  workspace.set_section(WorkspaceSection::screen);
  EXPECT_EQ(rows.entry_count(), 2u);
  run(fresh.refresh());
  EXPECT_TRUE(fresh.loaded());
  EXPECT_TRUE(fresh.page_items(WorkspaceSection::screen).empty());
  EXPECT_EQ(rows.entry_count(), 3u);
  for (const std::string& id : ids) EXPECT_TRUE(rows.index_of(id).isValid()) << id;
  // Once the whole list is there, a late first page changes nothing.
  run(fresh.read_first_page(WorkspaceSection::screen, 1));
  EXPECT_TRUE(fresh.page_items(WorkspaceSection::screen).empty());
  EXPECT_EQ(rows.entry_count(), 3u);

  const std::vector<bridge::CaptureKind> kinds = {bridge::CaptureKind::snapshot,
                                                  bridge::CaptureKind::screen};
  struct Case {
    std::uint64_t limit;
    std::optional<std::string> cursor;
  };
  const Case kRefused[] = {{0, std::nullopt}, {1001, std::nullopt}, {2, "nope"}, {2, "-3"}};
  for (const Case& c : kRefused) {
    auto page = answer_of(client().capture_item_page(kinds, c.limit, c.cursor));
    ASSERT_FALSE(page) << c.limit;
    EXPECT_EQ(page.error().kind(), bridge::EngineFailureKind::invalid_input);
  }
  std::vector<std::string> paged;
  std::optional<std::string> cursor;
  for (int round = 0; round < 5; ++round) {
    auto page = answer_of(client().capture_item_page(kinds, 2, cursor));
    ASSERT_TRUE(page);
    for (const auto& item : page->items) paged.push_back(item.id);
    cursor = page->next;
    if (!cursor) break;
  }
  EXPECT_EQ(paged, (std::vector<std::string>{ids[2], ids[1], ids[0]}));
}

// A library model of its own over the engine's client, not yet read, listed by a sidebar in the
// screen section.
struct ScreenListing {
  explicit ScreenListing(bridge::EngineClient& client) {
    library.attach(&client);
    workspace.set_section(WorkspaceSection::screen);
  }
  CaptureLibraryModel library;
  ManualInputModel manual;
  WorkspaceModel workspace;
  CaptureSidebarModel rows{library, manual, workspace, DisplayLanguage::english};
};

// Before the whole list has come, a section is listed page by page to its end, every item once:
// one made meanwhile comes first, one discarded meanwhile goes (from a page read or one still to
// come), and one of a later page that its own event listed early is not listed again when its
// page comes. The whole list then takes the pages' place with the same items.
TEST_F(LibraryTest, PagesListASectionToItsEndEveryItemOnceWithTheChangesMadeMeanwhile) {
  constexpr int kStored = 260;
  const std::filesystem::path folder = dir_.filePath("library").toStdString();
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(
      sample_library::add_captures_and_inputs(folder, kStored, 0, records::AppEnvironment::dev));
  started();
  ScreenListing listing(client());
  CaptureLibraryModel& fresh = listing.library;
  CaptureSidebarModel& rows = listing.rows;
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const auto stored = [](int i) { return sample_library::recording_uuid(1'000'000 + i); };

  run(fresh.read_first_page(WorkspaceSection::screen, kSidebarPageItems));
  ASSERT_EQ(rows.entry_count(), kSidebarPageItems);
  EXPECT_TRUE(rows.more_to_list());
  EXPECT_TRUE(rows.index_of(stored(kStored - 1)).isValid());  // the newest

  const std::string made = screenshot();
  run(fresh.refresh_item(made));
  const std::string discarded_read = stored(kStored - 3);
  const std::string discarded_later = stored(5);
  const std::string listed_early = stored(10);
  for (const std::string& id : {discarded_read, discarded_later}) {
    ASSERT_TRUE(answer_of(client().discard_capture(id))) << id;
    run(fresh.refresh_item(id));
  }
  run(fresh.refresh_item(listed_early));
  EXPECT_TRUE(rows.index_of(made).isValid());
  EXPECT_TRUE(rows.index_of(listed_early).isValid());
  EXPECT_FALSE(rows.index_of(discarded_read).isValid());

  for (int pages = 0; rows.more_to_list() && pages < kStored; ++pages) {
    run(fresh.read_next_page(WorkspaceSection::screen, kSidebarPageItems));
  }
  EXPECT_FALSE(fresh.loaded());
  const auto listed_ids = [&rows] {
    std::vector<std::string> ids;
    for (const SidebarGroup group : rows.groups()) {
      for (const SidebarEntry& entry : rows.rows(group)) ids.push_back(entry.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<std::string> expected;
  for (int i = 0; i < kStored; ++i) {
    if (stored(i) != discarded_read && stored(i) != discarded_later) expected.push_back(stored(i));
  }
  expected.push_back(made);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_ids(), expected);

  run(fresh.refresh());
  ASSERT_TRUE(fresh.loaded());
  EXPECT_FALSE(rows.more_to_list());
  EXPECT_EQ(listed_ids(), expected);
}


// In a library of several pages per section, one capture's delete, keep or discard reads that
// capture again and never lists the library: every list (the section's items, the sidebar's rows,
// the recordings) shows the others and not a deleted one, and the AI side is read again.
TEST_F(LibraryTest, OneCapturesChangeReadsThatCaptureAloneAndEveryListFollows) {
  constexpr int kRecordings = 150;
  constexpr int kStored = 150;
  const std::filesystem::path folder = dir_.filePath("library").toStdString();
  std::filesystem::create_directories(folder);
  constexpr auto kEnvironment = records::AppEnvironment::dev;
  ASSERT_TRUE(sample_library::fill_library(folder, kRecordings, kEnvironment));
  ASSERT_TRUE(sample_library::add_captures_and_inputs(folder, kStored, 0, kEnvironment));
  AppModel& model = started();
  ask();
  const std::string kept = screenshot();
  const std::string dropped = screenshot();
  listed({kept, dropped});
  library().later();
  ASSERT_TRUE(pass_until([&] { return !model.recovering() && model.poll_sleeping(); }));
  CaptureSidebarModel rows(library(), model.manual(), model.workspace(), DisplayLanguage::english);
  int overviews = 0;
  // The model outlives this body: the count's connection must end with it.
  QObject counting;
  QObject::connect(&model.activity(), &AIActivityModel::changed, &counting, [&] { ++overviews; });
  const bridge::EngineClient::LibraryReads reads = client().library_reads();

  enum class Change { remove, keep, discard };
  struct Case {
    const char* name;
    std::string id;
    Change change;
    WorkspaceSection section;
  };
  const Case kCases[] = {
      {"a recording deleted", sample_library::recording_uuid(7), Change::remove,
       WorkspaceSection::recording},
      {"a screenshot deleted", sample_library::recording_uuid(1'000'000 + 7), Change::remove,
       WorkspaceSection::screen},
      {"an undecided screenshot kept", kept, Change::keep, WorkspaceSection::screen},
      {"an undecided screenshot's media discarded", dropped, Change::discard,
       WorkspaceSection::screen},
  };
  const auto lists = [](const auto& listed, const std::string& id) {
    return std::any_of(listed.begin(), listed.end(), [&](const auto& row) { return row->id == id; });
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    model.workspace().set_section(c.section);
    const std::size_t shown = library().visible_items(c.section).size();
    std::vector<bridge::RecordingSnapshot> recordings_left = model.recording().recordings();
    std::erase_if(recordings_left, [&](const auto& recording) { return recording.id == c.id; });
    const std::size_t recordings = model.recording().recordings().size();
    const int overviews_before = overviews;
    const CaptureItem* item = library().item(c.id);
    ASSERT_TRUE(item);
    if (c.change == Change::remove) {
      run(library().discard(*item));
    } else {
      library().present_decision(*item);
      library().set_keep_capture(c.change == Change::keep);
      run(library().confirm_decision());
    }
    EXPECT_FALSE(library().error());
    const bool gone = c.change == Change::remove;
    const auto visible = library().visible_items(c.section);
    EXPECT_EQ(lists(visible, c.id), !gone);
    EXPECT_EQ(visible.size(), gone ? shown - 1 : shown);
    EXPECT_EQ(rows.index_of(c.id).isValid(), !gone);
    EXPECT_EQ(rows.entry_count(), visible.size());
    const auto& listed = model.recording().recordings();
    EXPECT_FALSE(std::any_of(listed.begin(), listed.end(),
                             [&](const auto& recording) { return recording.id == c.id; }));
    EXPECT_EQ(listed.size(),
              gone && c.section == WorkspaceSection::recording ? recordings - 1 : recordings);
    EXPECT_EQ(listed, recordings_left) << "every other recording stays as it was, where it was";
    // Every item is found by its id where it now stands, the changed one too.
    const auto& items = library().items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      ASSERT_EQ(library().item(items[i].id), &items[i]) << i;
    }
    EXPECT_GT(overviews, overviews_before);
    if (c.change == Change::keep) {
      EXPECT_EQ(library().item(c.id)->media_retention, MediaRetentionState::saved);
    } else if (c.change == Change::discard) {
      EXPECT_FALSE(bridge::keeps_media(library().item(c.id)->media_retention));
    }
  }
  // The engine's own announcements of the changes read their captures alone too.
  ASSERT_TRUE(pass_until([&] { return model.poll_sleeping(); }));
  testing::pass_time(std::chrono::milliseconds(500));
  EXPECT_EQ(client().library_reads().listings, reads.listings);
  EXPECT_GT(client().library_reads().rows, reads.rows);
  EXPECT_EQ(model.recording().recordings().size(), static_cast<std::size_t>(kRecordings - 1));
}

// A kept recording whose file went from the library: its row names the file, and says where it
// was looked for to a screen reader and in its tooltip, in both languages, by every read of the
// library (the whole list, a page, the item alone); once the file is back, the row is whole.
TEST_F(LibraryTest, AKeptRecordingWhoseFileIsGoneIsListedSoUntilItIsBack) {
  namespace fs = std::filesystem;
  factory_->set_microphones({{"mic-1", "Built-in", 1, true}});
  AppModel& model = started();
  ASSERT_TRUE(answer_of(client().set_save_behavior(SaveBehavior::save)));
  CaptureSidebarModel english(library(), model.manual(), model.workspace(),
                              DisplayLanguage::english);
  CaptureSidebarModel japanese(library(), model.manual(), model.workspace(),
                               DisplayLanguage::japanese);
  run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  const std::string id = *model.recording().recording_id();
  testing::play(*factory_, std::chrono::milliseconds(600));
  run(model.toggle_capture());
  std::optional<bridge::RecordingSnapshot> saved;
  ASSERT_TRUE(testing::play_until(*factory_, [&] {
    auto read = answer_of(client().recording(id));
    if (read && read->state == bridge::RecordingState::ready && !read->tracks.empty()) {
      saved = *read;
    }
    return saved && english.index_of(id).isValid();
  }));
  const std::string path = saved->tracks.front().path;
  const QString name = QFileInfo(QString::fromStdString(path)).fileName();
  run(model.refresh());
  ASSERT_TRUE(library().item(id));
  EXPECT_TRUE(library().item(id)->missing_files.empty());
  // The row as a whole recording shows it: its length.
  const QString whole = format_elapsed(static_cast<double>(library().item(id)->duration_ns) / 1e9);
  ASSERT_TRUE(pass_until([&] {
    return english.data(english.index_of(id), CaptureSidebarModel::DurationRole).toString() ==
           whole;
  }));

  ASSERT_NO_THROW(fs::rename(path, path + ".aside"));
  run(model.refresh());
  const auto described = [&](CaptureSidebarModel& rows) {
    return rows.data(rows.index_of(id), Qt::AccessibleDescriptionRole).toString();
  };
  ASSERT_TRUE(pass_until([&] {
    const CaptureItem* item = library().item(id);
    return item && !item->missing_files.empty() && !described(english).isEmpty() &&
           !described(japanese).isEmpty();
  }));
  EXPECT_EQ(library().item(id)->missing_files, std::vector<std::string>{path});
  for (CaptureSidebarModel* rows : {&english, &japanese}) {
    const DisplayLanguage language =
        rows == &english ? DisplayLanguage::english : DisplayLanguage::japanese;
    SCOPED_TRACE(language_code(language).toStdString());
    const QModelIndex row = rows->index_of(id);
    ASSERT_TRUE(row.isValid());
    EXPECT_EQ(
        rows->data(row, CaptureSidebarModel::DurationRole).toString(),
        resolve_text(text_ref("Media", "recordingPlayer.fileMissingMarker", {name}), language));
    const QString said = resolve_text(
        text_ref("Media", "recordingPlayer.fileMissing", {QString::fromStdString(path)}), language);
    EXPECT_EQ(rows->data(row, Qt::AccessibleDescriptionRole).toString(), said);
    EXPECT_TRUE(rows->data(row, Qt::ToolTipRole).toString().contains(said));
  }
  auto page = answer_of(client().capture_item_page({bridge::CaptureKind::audio}, 10, std::nullopt));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1U);
  EXPECT_EQ(page->items[0].missing_files, std::vector<std::string>{path});
  auto alone = answer_of(client().capture_item(id));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->missing_files, std::vector<std::string>{path});

  // Back, and read again by the item's own refresh.
  ASSERT_NO_THROW(fs::rename(path + ".aside", path));
  run(library().refresh_item(id));
  ASSERT_TRUE(pass_until([&] {
    const CaptureItem* item = library().item(id);
    return item && item->missing_files.empty() && described(english).isEmpty();
  }));
  EXPECT_EQ(english.data(english.index_of(id), CaptureSidebarModel::DurationRole).toString(),
            whole);
}

}  // namespace
}  // namespace pellix::app
