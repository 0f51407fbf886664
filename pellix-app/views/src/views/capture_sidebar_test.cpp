// The sidebar over a real engine on the test's X display: each section lists its own items, a
// running recording on top of the recordings, a screenshot waiting for its decision under
// "undecided" among the screen captures, the manual inputs under the "new" button, each
// appearing as it is made; a row clicked selects its item, and a selection made elsewhere is
// shown; the delete of the context menu asks, Return keeps the capture and only the Delete button
// removes it; the group titles come from the tables of the window's language.

#include "views/capture_sidebar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/testing/engine_models.h"
#include "pellix_testing/recording_library.h"
#include "views/main_window.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::answer_of;
using testing::spin_until;

class CaptureSidebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::application();
    devices_ = std::make_shared<testing::FakeFactory>();
    devices_->set_microphones({{"mic-1", "Built-in", 1, true}});
  }

  // Shows the sidebar at a sidebar's width and starts the engine; whether it became ready.
  static bool show_started(CaptureSidebar& sidebar, AppModel& model) {
    sidebar.resize(260, 600);
    sidebar.show();
    model.start();
    return spin_until([&] { return model.is_ready(); });
  }

  // The group titles shown, top to bottom.
  static QStringList headers(const CaptureSidebar& sidebar) {
    QStringList shown;
    auto& rows = const_cast<CaptureSidebar&>(sidebar).rows();
    for (int row = 0; row < rows.rowCount(); ++row) {
      shown << rows.index(row, 0).data(Qt::DisplayRole).toString();
    }
    return shown;
  }

  static QMessageBox* open_alert() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box && box->objectName() == "captureSidebarDeleteAlert" && box->isVisible()) return box;
    }
    return nullptr;
  }

  // Opens the row's context menu and triggers its delete entry.
  static void choose_delete(CaptureSidebar& sidebar, const std::string& id) {
    QMenu* menu = sidebar.open_menu(id);
    ASSERT_TRUE(menu);
    auto* remove = menu->findChild<QAction*>("captureSidebarDelete");
    ASSERT_TRUE(remove);
    ASSERT_TRUE(remove->isEnabled());
    remove->trigger();
    menu->close();
  }

  // Starts a recording of the microphone that is kept without a question once it stops; its
  // id, empty when none started.
  static std::string start_kept_recording(AppModel& model) {
    model.library().update_save_behavior(bridge::SaveBehavior::save);
    testing::run(model.library().wait_for_behavior_writer());
    model.recording().set_mode(RecordingMode::microphone);
    model.recording().selection_changed();
    testing::run(model.toggle_capture());
    return model.recording().recording_id().value_or("");
  }

  QTemporaryDir dir_;
  std::shared_ptr<testing::FakeFactory> devices_;
};

// In the window: Ctrl+1..3 choose the section, and the sidebar lists that section's items with
// its groups only; a recording runs on top of the recordings, a screenshot waits under undecided
// among the screen captures, the manual inputs are one list under the "new" button. Each row's
// menu holds its section's entries.
TEST_F(CaptureSidebarTest, EachSectionListsItsOwnItemsWithItsGroupsAndMenus) {
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, devices_));
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(sidebar);
  bridge::EngineClient& client = *model.client();

  // A screenshot left for the decision, a manual input, and a running recording.
  const auto shot = testing::finished_screenshot(client, bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  // Its question is put off for this run: the screenshot stays undecided.
  ASSERT_TRUE(spin_until([&] { return model.library().decision().has_value(); }));
  model.library().later();
  auto input = answer_of(client.create_manual_input());
  ASSERT_TRUE(input);
  bridge::ManualInputUpdate update;
  update.revision = input->revision;
  update.title = "Meeting notes";
  ASSERT_TRUE(answer_of(client.update_manual_input(input->id, update)));
  const std::string recording = start_kept_recording(model);
  ASSERT_FALSE(recording.empty());

  // A context menu that just closed may have left the window inactive, and a shortcut reaches
  // only the active window.
  const auto press = [&](Qt::Key key) {
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, key, Qt::ControlModifier);
  };
  const auto menu_entries = [&](const std::string& id) {
    QStringList names;
    QMenu* menu = sidebar->open_menu(id);
    if (!menu) return names;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) {
        names << action->objectName() + (action->isEnabled() ? "" : "(disabled)");
      }
    }
    menu->close();
    return names;
  };
  struct Case {
    Qt::Key key;
    WorkspaceSection section;
    const char* list;
    std::string listed;
    QStringList headers;
    QStringList menu;
  };
  const Case kCases[] = {
      {Qt::Key_2, WorkspaceSection::recording, "captureLibrary", recording, {"Recording"},
       {"captureSidebarDelete(disabled)"}},
      {Qt::Key_3, WorkspaceSection::screen, "captureLibrary", shot->id, {"Undecided"},
       {"captureSidebarReview", "captureSidebarDelete"}},
      {Qt::Key_1, WorkspaceSection::manual, "manualLibrary", input->id, {"Meeting notes"},
       {"captureSidebarDelete"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(raw_value(c.section));
    press(c.key);
    ASSERT_TRUE(spin_until([&] { return model.workspace().section() == c.section; }));
    ASSERT_TRUE(spin_until([&] {
      return sidebar->rows().index_of(c.listed).isValid() && sidebar->rows().entry_count() == 1;
    })) << headers(*sidebar).join(',').toStdString();
    EXPECT_EQ(sidebar->list()->objectName(), c.list);
    // Top-level rows: the group titles, or in the manual section the inputs themselves.
    EXPECT_EQ(headers(*sidebar), c.headers);
    EXPECT_EQ(sidebar->new_button()->isVisible(), c.section == WorkspaceSection::manual);
    EXPECT_EQ(menu_entries(c.listed), c.menu);
  }
  // The manual input's date, and the "new" button starts a new draft.
  EXPECT_FALSE(
      sidebar->rows().index_of(input->id).data(CaptureSidebarModel::CaptionRole).toString().isEmpty());
  ASSERT_TRUE(spin_until([&] { return sidebar->new_button()->isEnabled(); }));
  const std::uint64_t focus = model.manual().focus_input_request();
  sidebar->new_button()->click();
  EXPECT_TRUE(spin_until([&] { return model.manual().focus_input_request() == focus + 1; }));
  // With the settings sheet up the button rests while the list works.
  model.workspace().set_modal(WorkspaceModal::settings(SettingsPage::general, std::nullopt));
  EXPECT_TRUE(spin_until([&] { return !sidebar->new_button()->isEnabled(); }));
  EXPECT_TRUE(sidebar->list()->isEnabled());
  model.workspace().set_modal(std::nullopt);
  EXPECT_TRUE(spin_until([&] { return sidebar->new_button()->isEnabled(); }));

  // A click on a manual row opens it; back in the screen section a click selects the capture.
  QTreeView* list = sidebar->list();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(sidebar->rows().index_of(input->id)).center());
  EXPECT_TRUE(spin_until([&] { return model.manual().current_input_id() == input->id; }));
  EXPECT_EQ(list->currentIndex(), sidebar->rows().index_of(input->id));
  press(Qt::Key_3);
  ASSERT_TRUE(spin_until([&] { return sidebar->rows().index_of(shot->id).isValid(); }));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(sidebar->rows().index_of(shot->id)).center());
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::screen);
  EXPECT_EQ(model.workspace().selected_screen_id(), shot->id);
  EXPECT_EQ(list->currentIndex(), sidebar->rows().index_of(shot->id));

  // The recording stops and is kept: it moves from the running group to today's, and the
  // recording section shows it there, selected when selected elsewhere.
  model.workspace().set_selected_recording_id(recording);
  press(Qt::Key_2);
  testing::play(*devices_, std::chrono::milliseconds(600));
  testing::run(model.toggle_capture());
  ASSERT_TRUE(spin_until([&] {
    return sidebar->rows().index_of(recording).data(CaptureSidebarModel::GroupRole).toInt() ==
           static_cast<int>(SidebarGroup::today);
  })) << headers(*sidebar).join(',').toStdString();
  EXPECT_EQ(headers(*sidebar), (QStringList{"Today"}));
  EXPECT_TRUE(spin_until([&] { return list->currentIndex() == sidebar->rows().index_of(recording); }));
  // Tomorrow, today's recordings are yesterday's.
  sidebar->rows().set_clock([] { return QDateTime::currentDateTime().addDays(1); });
  EXPECT_EQ(headers(*sidebar), (QStringList{"Yesterday"}));
  sidebar->rows().set_clock([] { return QDateTime::currentDateTime(); });
  // Nobody answers the undecided screenshot's question at this quit.
  window.quit_for_session();
  EXPECT_TRUE(spin_until([&] { return !window.isVisible(); }));
}

TEST_F(CaptureSidebarTest, DeleteAsksAndReturnKeepsOnlyTheButtonDeletes) {
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, nullptr));
  model.workspace().set_section(WorkspaceSection::screen);
  CaptureSidebar sidebar(model, DisplayLanguage::english);
  ASSERT_TRUE(show_started(sidebar, model));
  const auto shot = testing::finished_screenshot(*model.client(), bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  ASSERT_TRUE(spin_until([&] { return sidebar.rows().index_of(shot->id).isValid(); }));

  choose_delete(sidebar, shot->id);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = open_alert()) != nullptr; }));
  EXPECT_EQ(box->text(), "Delete this capture?");
  // Wide enough for its whole title, which the title bar follows with the application's name.
  QFont bold = box->font();
  bold.setBold(true);
  EXPECT_GT(box->width(),
            QFontMetrics(bold).horizontalAdvance(box->windowTitle() + QStringLiteral(" \u2014 ") +
                                                 QGuiApplication::applicationDisplayName()));
  QTest::keyClick(box, Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return open_alert() == nullptr; }));
  EXPECT_FALSE(model.library().is_deleting(shot->id));
  testing::spin(std::chrono::milliseconds(200));
  EXPECT_TRUE(sidebar.rows().index_of(shot->id).isValid());
  ASSERT_TRUE(model.library().item(shot->id));

  choose_delete(sidebar, shot->id);
  ASSERT_TRUE(spin_until([&] { return (box = open_alert()) != nullptr; }));
  QTest::keyClick(box, Qt::Key_Escape);
  ASSERT_TRUE(spin_until([&] { return open_alert() == nullptr; }));
  EXPECT_TRUE(sidebar.rows().index_of(shot->id).isValid());

  choose_delete(sidebar, shot->id);
  ASSERT_TRUE(spin_until([&] { return (box = open_alert()) != nullptr; }));
  auto* confirm = box->findChild<QPushButton*>("captureSidebarDeleteConfirm");
  ASSERT_TRUE(confirm);
  confirm->click();
  EXPECT_FALSE(sidebar.rows().index_of(shot->id).isValid());
  ASSERT_TRUE(spin_until([&] {
    const bridge::CaptureItem* item = model.library().item(shot->id);
    return !model.library().is_deleting(shot->id) &&
           (!item || item->retention == bridge::RetentionState::discarded);
  }));
  EXPECT_FALSE(sidebar.rows().index_of(shot->id).isValid());
}

// Kept, a capture moves from the undecided group to its day, and the selection goes with it
// instead of landing on the row that took its place.
TEST_F(CaptureSidebarTest, AKeptCaptureStaysSelectedAsItMovesToItsDay) {
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, nullptr));
  model.workspace().set_section(WorkspaceSection::screen);
  CaptureSidebar sidebar(model, DisplayLanguage::english);
  ASSERT_TRUE(show_started(sidebar, model));
  bridge::EngineClient& client = *model.client();
  const auto older = testing::finished_screenshot(client, bindings::testing::kOnePixelPng);
  const auto newer = testing::finished_screenshot(client, bindings::testing::kOnePixelPng);
  ASSERT_TRUE(older && newer);
  for (const auto* kept : {&*newer, &*older}) {
    SCOPED_TRACE(kept == &*newer ? "the first row" : "the last row");
    ASSERT_TRUE(spin_until([&] { return sidebar.rows().index_of(kept->id).isValid(); }));
    QTreeView* list = sidebar.list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualRect(sidebar.rows().index_of(kept->id)).center());
    ASSERT_EQ(model.workspace().selected_screen_id(), kept->id);
    ASSERT_TRUE(answer_of(client.resolve_media_retention(kept->id, true, false)));
    ASSERT_TRUE(spin_until([&] {
      return sidebar.rows().index_of(kept->id).data(CaptureSidebarModel::GroupRole).toInt() ==
             static_cast<int>(SidebarGroup::today);
    })) << headers(sidebar).join(',').toStdString();
    EXPECT_EQ(model.workspace().selected_screen_id(), kept->id);
    EXPECT_EQ(list->currentIndex(), sidebar.rows().index_of(kept->id));
  }
}

TEST_F(CaptureSidebarTest, GroupTitlesComeFromTheTablesOfTheWindowsLanguage) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    CaptureLibraryModel library;
    ManualInputModel manual;
    WorkspaceModel workspace;
    workspace.set_section(WorkspaceSection::screen);
    std::vector<bridge::CaptureItem> items(4);
    const QDateTime now = QDateTime::currentDateTime();
    const std::pair<bridge::ScreenState, bridge::MediaRetentionState> kinds[] = {
        {bridge::ScreenState::capturing, bridge::MediaRetentionState::temporary},
        {bridge::ScreenState::ready, bridge::MediaRetentionState::awaiting_decision},
        {bridge::ScreenState::ready, bridge::MediaRetentionState::saved},
        {bridge::ScreenState::ready, bridge::MediaRetentionState::saved},
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].id = "c" + std::to_string(i);
      items[i].state = kinds[i].first;
      items[i].media_retention = kinds[i].second;
      items[i].retention = bridge::RetentionState::saved;
      items[i].created_at_ms =
          static_cast<std::uint64_t>(now.addDays(i == 3 ? -9 : 0).toMSecsSinceEpoch());
    }
    library.apply_items(items);
    CaptureSidebarModel rows(library, manual, workspace, language);
    const TextRef kTitles[] = {
        text_ref("Workspace", "workspace.active"), text_ref("Screen", "captureRetention.unsaved"),
        text_ref("Workspace", "workspace.today"), text_ref("Workspace", "workspace.earlier")};
    ASSERT_EQ(rows.rowCount(), static_cast<int>(std::size(kTitles)));
    for (int row = 0; row < rows.rowCount(); ++row) {
      const TextRef& title = kTitles[row];
      EXPECT_TRUE(has_text(title.table, title.key, language));
      EXPECT_EQ(rows.index(row, 0).data(Qt::DisplayRole).toString(), resolve_text(title, language));
    }
    EXPECT_EQ(rows.index_of("c1").data(CaptureSidebarModel::CaptionRole).toString(),
              resolve_text(text_ref("Screen", "captureRetention.review"), language));
  }
}

// A library of some hundreds of captures written straight into its tables: `recordings` saved
// recordings, `screenshots` saved screenshots and `inputs` manual inputs.
void fill_sidebar_library(const QTemporaryDir& dir, int recordings, int screenshots,
                          int inputs = 0) {
  const std::filesystem::path library = dir.filePath("library").toStdString();
  std::filesystem::create_directories(library);
  constexpr auto kEnvironment = records::AppEnvironment::dev;
  ASSERT_TRUE(recordings == 0 || sample_library::fill_library(library, recordings, kEnvironment));
  ASSERT_TRUE(sample_library::add_captures_and_inputs(library, screenshots, inputs, kEnvironment));
}

// Each id listed, over all groups, sorted.
std::vector<std::string> sidebar_ids(CaptureSidebar& sidebar) {
  std::vector<std::string> ids;
  for (const SidebarGroup group : sidebar.rows().groups()) {
    for (const SidebarEntry& entry : sidebar.rows().rows(group)) ids.push_back(entry.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The user turns to the screen captures as soon as the recordings' first rows show: the screen
// section's own first page is listed before the whole library has come, and the whole library
// then lists every capture.
TEST_F(CaptureSidebarTest, ASectionChosenDuringTheStartListsItsFirstPageBeforeTheWholeLibrary) {
  constexpr int kScreenshots = 150;
  fill_sidebar_library(dir_, 150, kScreenshots);
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, devices_));
  model.workspace().set_section(WorkspaceSection::recording);
  CaptureSidebar sidebar(model, DisplayLanguage::english);
  sidebar.resize(260, 600);
  sidebar.show();
  std::optional<bool> whole_when_switched;
  std::optional<bool> whole_when_shown;
  std::size_t first_shown = 0;
  // After the sidebar's own: the recordings' rows are listed when the section changes.
  QObject::connect(&model.library(), &CaptureLibraryModel::changed, &sidebar, [&] {
    if (whole_when_switched || sidebar.rows().entry_count() == 0) return;
    whole_when_switched = model.library().loaded();
    model.workspace().set_section(WorkspaceSection::screen);
  });
  QObject::connect(&sidebar.rows(), &QAbstractItemModel::rowsInserted, &sidebar, [&] {
    if (!whole_when_switched || whole_when_shown) return;
    if (sidebar.rows().section() != WorkspaceSection::screen) return;
    whole_when_shown = model.library().loaded();
    first_shown = sidebar.rows().entry_count();
  });
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready() && model.library().loaded(); }));
  ASSERT_TRUE(whole_when_switched);
  EXPECT_FALSE(*whole_when_switched);
  ASSERT_TRUE(whole_when_shown);
  EXPECT_FALSE(*whole_when_shown);
  EXPECT_EQ(first_shown, kSidebarPageItems);
  EXPECT_EQ(sidebar.rows().section(), WorkspaceSection::screen);
  EXPECT_EQ(sidebar.rows().entry_count(), static_cast<std::size_t>(kScreenshots));
}

// The start reads the shown section's first page before anything else of the library, the other
// section's only once that one has come, and the whole library after both: the first screen's
// rows wait for nothing else, a section chosen during the start has its rows at hand, and every
// list ends complete.
TEST_F(CaptureSidebarTest, TheStartListsTheShownSectionFirstThenTheOtherThenTheWholeLibrary) {
  constexpr std::size_t kRecordings = 150;
  constexpr std::size_t kScreenshots = 120;
  constexpr std::size_t kInputs = 7;
  fill_sidebar_library(dir_, kRecordings, kScreenshots, kInputs);
  struct Case {
    WorkspaceSection shown;
    WorkspaceSection other;
    std::size_t listed;
  };
  const Case kCases[] = {
      {WorkspaceSection::recording, WorkspaceSection::screen, kRecordings},
      {WorkspaceSection::screen, WorkspaceSection::recording, kScreenshots},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listed);
    AppModel model(SettingsStore(dir_.filePath("settings.json")),
                   testing::engine_startup(dir_, devices_));
    model.workspace().set_section(c.shown);
    CaptureSidebar sidebar(model, DisplayLanguage::english);
    sidebar.resize(260, 600);
    sidebar.show();
    const CaptureLibraryModel& library = model.library();
    // What had come when the shown section's page came (the other's page, the whole list), and
    // whether the whole list had come when the other section's page came.
    std::optional<std::pair<bool, bool>> at_shown;
    std::optional<bool> whole_at_other;
    std::size_t first_rows = 0;
    // After the sidebar's own: its rows are those of the pages read so far.
    QObject::connect(&library, &CaptureLibraryModel::changed, &sidebar, [&] {
      if (!at_shown && (library.page_read(c.shown) || library.loaded())) {
        at_shown = std::pair(library.page_read(c.other), library.loaded());
        first_rows = sidebar.rows().entry_count();
      }
      if (!whole_at_other && (library.page_read(c.other) || library.loaded())) {
        whole_at_other = library.loaded();
      }
    });
    model.start();
    ASSERT_TRUE(spin_until([&] { return model.is_ready() && library.loaded(); }));
    ASSERT_TRUE(at_shown);
    EXPECT_FALSE(at_shown->first);
    EXPECT_FALSE(at_shown->second);
    EXPECT_EQ(first_rows, kSidebarPageItems);
    ASSERT_TRUE(whole_at_other);
    EXPECT_FALSE(*whole_at_other);
    EXPECT_EQ(sidebar.rows().section(), c.shown);
    EXPECT_EQ(sidebar.rows().entry_count(), c.listed);
    EXPECT_EQ(library.items().size(), kRecordings + kScreenshots);
    EXPECT_EQ(model.recording().recordings().size(), kRecordings);
    EXPECT_EQ(model.manual().items().size(), kInputs);
    ASSERT_TRUE(testing::run(model.prepare_for_termination()));
  }
}

// While the whole library is on its way the list holds the pages read: scrolled to its end, it
// brings the next page, until every capture of the section is listed once.
TEST_F(CaptureSidebarTest, ScrollingToTheEndOfAListReadByPagesBringsTheRestEachOnce) {
  constexpr int kScreenshots = 330;
  fill_sidebar_library(dir_, 0, kScreenshots);
  AppStartupDependencies startup = testing::engine_startup(dir_, devices_);
  auto client = startup.make_client(startup.directory());
  ASSERT_TRUE(client);
  // The model is never started: its library reads from the client here, page by page only.
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, devices_));
  model.workspace().set_section(WorkspaceSection::screen);
  CaptureSidebar sidebar(model, DisplayLanguage::english);
  sidebar.resize(260, 600);
  sidebar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
  model.library().attach(client->get());
  testing::run(model.library().read_first_page(WorkspaceSection::screen, kSidebarPageItems));
  ASSERT_EQ(sidebar.rows().entry_count(), kSidebarPageItems);
  // A first screen far from the list's end asks for nothing more.
  QTest::qWait(1);
  EXPECT_EQ(sidebar.rows().entry_count(), kSidebarPageItems);
  EXPECT_TRUE(sidebar.rows().more_to_list());
  QTreeView* list = sidebar.list();
  EXPECT_TRUE(spin_until([&] {
    list->scrollToBottom();
    return !sidebar.rows().more_to_list();
  }));
  std::vector<std::string> expected;
  for (int i = 0; i < kScreenshots; ++i) {
    expected.push_back(sample_library::recording_uuid(1'000'000 + i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sidebar_ids(sidebar), expected);
  EXPECT_FALSE(model.library().loaded());
  model.library().attach(nullptr);
  EXPECT_TRUE(testing::finishes((*client)->shutdown(), "the engine's shutdown"));
}


// Clicks the row of `id`, scrolled into view first.
void click_sidebar_entry(CaptureSidebar& sidebar, const std::string& id) {
  QTreeView* list = sidebar.list();
  const QModelIndex row = sidebar.rows().index_of(id);
  ASSERT_TRUE(row.isValid()) << id;
  list->scrollTo(row, QAbstractItemView::PositionAtCenter);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(row).center());
}

// The selected capture deleted halfway down a long list: the list stays where it was, the rows
// around the deleted one still in view, and the selection goes to the newest saved capture
// without the list jumping to it.
TEST_F(CaptureSidebarTest, ADeleteLeavesTheListWhereItWasAndSelectsTheNewestSavedCapture) {
  constexpr int kScreenshots = 300;
  fill_sidebar_library(dir_, 0, kScreenshots);
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, devices_));
  model.workspace().set_section(WorkspaceSection::screen);
  CaptureSidebar sidebar(model, DisplayLanguage::english);
  ASSERT_TRUE(show_started(sidebar, model));
  ASSERT_TRUE(spin_until([&] {
    return model.library().loaded() &&
           sidebar.rows().entry_count() == static_cast<std::size_t>(kScreenshots);
  }));
  // Newest first: the one stored last heads the list.
  const auto stored = [](int i) { return sample_library::recording_uuid(1'000'000 + i); };
  const std::string newest = stored(kScreenshots - 1);
  const std::string chosen = stored(kScreenshots / 2);
  const std::string next = stored(kScreenshots / 2 - 1);
  click_sidebar_entry(sidebar, chosen);
  ASSERT_EQ(model.workspace().selected_screen_id(), chosen);
  QTreeView* list = sidebar.list();
  const int scrolled = list->verticalScrollBar()->value();
  ASSERT_GT(scrolled, 0);

  choose_delete(sidebar, chosen);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = open_alert()) != nullptr; }));
  auto* confirm = box->findChild<QPushButton*>("captureSidebarDeleteConfirm");
  ASSERT_TRUE(confirm);
  confirm->click();
  ASSERT_TRUE(spin_until([&] {
    return !model.library().is_deleting(chosen) && !model.library().item(chosen) &&
           model.workspace().selected_screen_id() == newest;
  }));
  ASSERT_TRUE(spin_until([&] { return list->currentIndex() == sidebar.rows().index_of(newest); }));
  EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
  EXPECT_TRUE(list->viewport()->rect().intersects(
      list->visualRect(sidebar.rows().index_of(next))));
  EXPECT_FALSE(sidebar.rows().index_of(chosen).isValid());
}

// A recording started while the list is scrolled down heads the list, selected, under its
// group's title: both are scrolled into view.
TEST_F(CaptureSidebarTest, ANewRecordingSelectedAtTheTopShowsItsGroupTitleToo) {
  constexpr int kRecordings = 300;
  fill_sidebar_library(dir_, kRecordings, 0);
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, devices_));
  model.workspace().set_section(WorkspaceSection::recording);
  CaptureSidebar sidebar(model, DisplayLanguage::english);
  ASSERT_TRUE(show_started(sidebar, model));
  ASSERT_TRUE(spin_until([&] {
    return model.library().loaded() &&
           sidebar.rows().entry_count() == static_cast<std::size_t>(kRecordings);
  }));
  click_sidebar_entry(sidebar, sample_library::recording_uuid(kRecordings / 2));
  QTreeView* list = sidebar.list();
  ASSERT_GT(list->verticalScrollBar()->value(), 0);

  model.recording().set_mode(RecordingMode::microphone);
  model.recording().selection_changed();
  testing::run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  const std::string id = *model.recording().recording_id();
  ASSERT_TRUE(spin_until([&] {
    const QModelIndex row = sidebar.rows().index_of(id);
    return row.isValid() && list->currentIndex() == row;
  }));
  const QModelIndex row = sidebar.rows().index_of(id);
  EXPECT_EQ(row.row(), 0);
  EXPECT_EQ(row.parent().row(), 0);
  const QRect shown = list->viewport()->rect();
  EXPECT_TRUE(shown.contains(list->visualRect(row.parent())));
  EXPECT_TRUE(shown.contains(list->visualRect(row)));
  testing::play(*devices_, std::chrono::milliseconds(300));
  testing::run(model.toggle_capture());
  EXPECT_FALSE(model.recording().recording_id());
}

// What a screen reader hears of the list's row titled `title`: its name and its description, as
// the list's accessible tree gives them; none when no row bears that name.
std::optional<std::pair<QString, QString>> sidebar_row_heard(QTreeView* list, const QString& title) {
  std::function<std::optional<std::pair<QString, QString>>(QAccessibleInterface*, int)> walk =
      [&](QAccessibleInterface* at, int depth) -> std::optional<std::pair<QString, QString>> {
    if (!at || depth > 3) return std::nullopt;
    for (int i = 0; i < at->childCount(); ++i) {
      QAccessibleInterface* child = at->child(i);
      if (!child) continue;
      if (child->text(QAccessible::Name) == title) {
        return std::pair{child->text(QAccessible::Name), child->text(QAccessible::Description)};
      }
      if (auto found = walk(child, depth + 1)) return found;
    }
    return std::nullopt;
  };
  return walk(QAccessible::queryAccessibleInterface(list), 0);
}

// A kept recording whose file went from the library: its row says which file is missing where
// the length stood, and a screen reader hears where it was looked for, in the window's language;
// with the file back, the row is whole again.
TEST_F(CaptureSidebarTest, AKeptRecordingWhoseFileIsGoneSaysSoInItsRowUntilItIsBack) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language_code(language).toStdString());
    QTemporaryDir dir;
    AppModel model(SettingsStore(dir.filePath("settings.json")),
                   testing::engine_startup(dir, devices_));
    model.workspace().set_section(WorkspaceSection::recording);
    CaptureSidebar sidebar(model, language);
    ASSERT_TRUE(show_started(sidebar, model));
    bridge::EngineClient& client = *model.client();
    const std::string id = start_kept_recording(model);
    ASSERT_FALSE(id.empty());
    testing::play(*devices_, std::chrono::milliseconds(600));
    testing::run(model.toggle_capture());
    std::optional<bridge::RecordingSnapshot> saved;
    ASSERT_TRUE(spin_until([&] {
      auto read = answer_of(client.recording(id));
      if (read && read->state == bridge::RecordingState::ready && !read->tracks.empty()) {
        saved = *read;
      }
      const bridge::CaptureItem* item = model.library().item(id);
      return saved && item && item->state == bridge::ScreenState::ready &&
             sidebar.rows().index_of(id).isValid();
    }));
    const QString title = sidebar.rows().index_of(id).data(Qt::DisplayRole).toString();
    const std::string path = saved->tracks.front().path;
    const QString file = QString::fromStdString(path);
    const QString said =
        resolve_text(text_ref("Media", "recordingPlayer.fileMissing", {file}), language);
    const QString marker = resolve_text(
        text_ref("Media", "recordingPlayer.fileMissingMarker", {QFileInfo(file).fileName()}),
        language);
    QTreeView* list = sidebar.list();
    const QImage whole = list->viewport()->grab().toImage();

    ASSERT_TRUE(std::filesystem::remove(path));
    testing::run(model.refresh());
    ASSERT_TRUE(spin_until([&] {
      const auto heard = sidebar_row_heard(list, title);
      return heard && heard->second == said;
    })) << said.toStdString();
    const QModelIndex row = sidebar.rows().index_of(id);
    EXPECT_EQ(row.data(CaptureSidebarModel::DurationRole).toString(), marker);
    EXPECT_TRUE(row.data(Qt::ToolTipRole).toString().contains(said));
    EXPECT_NE(list->viewport()->grab().toImage(), whole);
    sidebar.grab().save(dir.filePath("missing-file.png"));

    std::ofstream(path) << "back";
    testing::run(model.refresh());
    ASSERT_TRUE(spin_until([&] {
      const auto heard = sidebar_row_heard(list, title);
      return heard && heard->second.isEmpty();
    }));
    EXPECT_NE(sidebar.rows().index_of(id).data(CaptureSidebarModel::DurationRole).toString(),
              marker);
  }
}

// Three saved recordings a minute apart, newest first, as a refresh reads them.
std::vector<bridge::CaptureItem> painted_recordings() {
  const auto now = static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch());
  std::vector<bridge::CaptureItem> items;
  for (int i = 0; i < 3; ++i) {
    bridge::CaptureItem item;
    item.id = "capture-" + std::to_string(i);
    item.kind = bridge::CaptureKind::audio;
    item.title = "Standup " + std::to_string(i);
    item.created_at_ms = now - static_cast<std::uint64_t>(i) * 60'000ULL;
    item.duration_ns = 65'000'000'000ULL;
    item.state = bridge::ScreenState::ready;
    item.retention = bridge::RetentionState::saved;
    item.media_retention = bridge::MediaRetentionState::saved;
    items.push_back(std::move(item));
  }
  return items;
}

// The sidebar's list over `model`, shown and painted.
std::unique_ptr<CaptureSidebar> shown_sidebar(AppModel& model) {
  auto sidebar = std::make_unique<CaptureSidebar>(model, DisplayLanguage::english);
  sidebar->resize(260, 400);
  sidebar->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(sidebar.get()));
  return sidebar;
}

QImage painted_list(CaptureSidebar& sidebar) {
  return sidebar.list()->viewport()->grab().toImage();
}

// The rows are kept as painted from one paint to the next, yet a row whose capture changed after
// it was painted shows the change, exactly as a sidebar painting it for the first time shows it,
// whatever of the row changed.
TEST_F(CaptureSidebarTest, ARowChangedAfterItWasPaintedShowsItsChange) {
  struct Case {
    const char* change;
    void (*apply)(bridge::CaptureItem&);
  };
  const Case kCases[] = {
      {"title", [](bridge::CaptureItem& item) { item.title = "Renamed standup"; }},
      {"duration", [](bridge::CaptureItem& item) { item.duration_ns = 754'000'000'000ULL; }},
      {"failed", [](bridge::CaptureItem& item) { item.state = bridge::ScreenState::failed; }},
      {"file missing",
       [](bridge::CaptureItem& item) { item.missing_files = {"/lost/recordings/r1/mix.m4a"}; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.change);
    QTemporaryDir dir;
    AppModel model(SettingsStore(dir.filePath("settings.json")), {});
    model.workspace().set_section(WorkspaceSection::recording);
    std::vector<bridge::CaptureItem> items = painted_recordings();
    model.library().apply_items(items);
    auto sidebar = shown_sidebar(model);
    const QImage before = painted_list(*sidebar);
    ASSERT_EQ(before, painted_list(*sidebar));

    c.apply(items[1]);
    model.library().apply_items(items);
    QApplication::processEvents();
    const QImage after = painted_list(*sidebar);
    sidebar.reset();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, painted_list(*shown_sidebar(model)));
  }
}

}  // namespace
}  // namespace pellix::app
