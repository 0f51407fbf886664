// The capture sidebar over a real engine on the test's X display: a running recording on top, a
// screenshot waiting for its decision under "undecided", a manual input with the kept captures
// of its day, each appearing as it is made; a row clicked selects its capture in the workspace,
// and a selection made elsewhere is shown; the delete of the context menu asks, Return keeps
// the capture and only the Delete button removes it; the group titles come from the tables of
// the window's language.

#include "views/capture_sidebar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/testing/engine_models.h"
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

  QTemporaryDir dir_;
  std::shared_ptr<testing::FakeFactory> devices_;
};

TEST_F(CaptureSidebarTest, GroupsFollowTheLibraryAndTheSelectionGoesBothWays) {
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, devices_));
  CaptureSidebar sidebar(model, DisplayLanguage::english);
  ASSERT_TRUE(show_started(sidebar, model));
  EXPECT_TRUE(headers(sidebar).isEmpty());
  bridge::EngineClient& client = *model.client();

  // A screenshot left for the decision, and a manual input.
  const auto shot = testing::finished_screenshot(client, bindings::testing::kOnePixelPng);
  ASSERT_TRUE(shot);
  auto input = answer_of(client.create_manual_input());
  ASSERT_TRUE(input);
  bridge::ManualInputUpdate update;
  update.revision = input->revision;
  update.title = "Meeting notes";
  ASSERT_TRUE(answer_of(client.update_manual_input(input->id, update)));
  ASSERT_TRUE(spin_until([&] {
    return sidebar.rows().index_of(shot->id).isValid() &&
           sidebar.rows().index_of(input->id).isValid();
  })) << headers(sidebar).join(',').toStdString();
  EXPECT_EQ(headers(sidebar), (QStringList{"Undecided", "Today"}));
  EXPECT_EQ(sidebar.rows().index_of(input->id).data(Qt::DisplayRole).toString(), "Meeting notes");
  EXPECT_EQ(sidebar.rows().index_of(shot->id).data(CaptureSidebarModel::CaptionRole).toString(),
            "Review");

  // From here a finished capture is kept without a question.
  model.library().update_save_behavior(bridge::SaveBehavior::save);
  testing::run(model.library().wait_for_behavior_writer());

  // A recording runs: it is on top, under its own group, and cannot be deleted.
  model.recording().set_mode(RecordingMode::microphone);
  model.recording().selection_changed();
  testing::run(model.toggle_capture());
  ASSERT_TRUE(model.recording().recording_id());
  const std::string recording = *model.recording().recording_id();
  ASSERT_TRUE(spin_until([&] { return sidebar.rows().index_of(recording).isValid(); }));
  EXPECT_EQ(headers(sidebar), (QStringList{"Recording", "Undecided", "Today"}));
  const QModelIndex running = sidebar.rows().index_of(recording);
  EXPECT_EQ(running.parent().row(), 0);
  EXPECT_EQ(running.row(), 0);
  QMenu* menu = sidebar.open_menu(recording);
  ASSERT_TRUE(menu);
  ASSERT_TRUE(menu->findChild<QAction*>("captureSidebarDelete"));
  EXPECT_FALSE(menu->findChild<QAction*>("captureSidebarDelete")->isEnabled());
  menu->close();
  testing::play(*devices_, std::chrono::milliseconds(600));
  testing::run(model.toggle_capture());

  // Saved, it is today's.
  ASSERT_TRUE(spin_until([&] {
    return sidebar.rows().index_of(recording).data(CaptureSidebarModel::GroupRole).toInt() ==
           static_cast<int>(SidebarGroup::today);
  })) << headers(sidebar).join(',').toStdString();

  // Tomorrow, today's captures are yesterday's.
  sidebar.rows().set_clock([] { return QDateTime::currentDateTime().addDays(1); });
  EXPECT_EQ(headers(sidebar), (QStringList{"Undecided", "Yesterday"}));
  sidebar.rows().set_clock([] { return QDateTime::currentDateTime(); });

  // A click on a row selects its capture in its section...
  QTreeView* list = sidebar.list();
  const QModelIndex screenshot_row = sidebar.rows().index_of(shot->id);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(screenshot_row).center());
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::screen);
  EXPECT_EQ(model.workspace().selected_screen_id(), shot->id);
  // ...and a selection made elsewhere is shown.
  model.workspace().set_selected_recording_id(recording);
  model.workspace().set_section(WorkspaceSection::recording);
  EXPECT_EQ(list->currentIndex(), sidebar.rows().index_of(recording));
  EXPECT_TRUE(list->selectionModel()->isSelected(sidebar.rows().index_of(recording)));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(sidebar.rows().index_of(input->id)).center());
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::manual);
  EXPECT_TRUE(spin_until([&] { return model.manual().current_input_id() == input->id; }));
  EXPECT_EQ(list->currentIndex(), sidebar.rows().index_of(input->id));
}

TEST_F(CaptureSidebarTest, DeleteAsksAndReturnKeepsOnlyTheButtonDeletes) {
  AppModel model(SettingsStore(dir_.filePath("settings.json")),
                 testing::engine_startup(dir_, nullptr));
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

}  // namespace
}  // namespace pellix::app
