// The capture sidebar's rows: which group each capture lands in, for every state and retention;
// what a row's caption and context menu offer; a change of one capture of thousands announcing
// that one row (and the tree staying what a fresh build of it would be); and a row chosen in
// the sidebar selecting it in the workspace, and the other way round.

#include "models/capture_sidebar_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "capture/testing/event_loop.h"
#include "models/capture_library_model.h"
#include "models/manual_input_model.h"
#include "models/workspace_model.h"

namespace pellix::app {
namespace {

using bridge::MediaRetentionState;
using bridge::RetentionState;
using bridge::ScreenState;

// Noon on a fixed day, local time.
QDateTime sidebar_test_noon() { return QDateTime(QDate(2026, 3, 10), QTime(12, 0)); }

std::uint64_t sidebar_test_at(const QDateTime& at) {
  return static_cast<std::uint64_t>(at.toMSecsSinceEpoch());
}

bridge::CaptureItem sidebar_test_item(std::string id, bridge::CaptureKind kind, std::uint64_t at,
                                      ScreenState state = ScreenState::ready,
                                      RetentionState retention = RetentionState::saved,
                                      MediaRetentionState media = MediaRetentionState::saved) {
  bridge::CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.title = "Capture " + item.id;
  item.created_at_ms = at;
  item.state = state;
  item.retention = retention;
  item.media_retention = media;
  return item;
}

TEST(CaptureSidebarGroups, EveryStateAndRetentionFallsIntoItsGroupOrNone) {
  const QDateTime noon = sidebar_test_noon();
  const SidebarDays days = sidebar_days(noon);
  const std::uint64_t today = sidebar_test_at(noon);
  const std::uint64_t midnight_plus = sidebar_test_at(QDateTime(noon.date(), QTime(0, 1)));
  const std::uint64_t late_yesterday =
      sidebar_test_at(QDateTime(noon.date().addDays(-1), QTime(23, 59)));
  const std::uint64_t last_week = sidebar_test_at(noon.addDays(-7));
  const std::uint64_t tomorrow = sidebar_test_at(noon.addDays(1));
  using G = SidebarGroup;
  struct Case {
    ScreenState state;
    RetentionState retention;
    MediaRetentionState media;
    std::uint64_t at;
    std::optional<G> group;
  };
  const Case kCases[] = {
      {ScreenState::capturing, RetentionState::temporary, MediaRetentionState::temporary, today,
       G::active},
      {ScreenState::finalizing, RetentionState::saved, MediaRetentionState::saved, last_week,
       G::active},
      // Running wins over a decision already asked for.
      {ScreenState::capturing, RetentionState::awaiting_decision,
       MediaRetentionState::awaiting_decision, today, G::active},
      {ScreenState::ready, RetentionState::awaiting_decision,
       MediaRetentionState::awaiting_decision, last_week, G::unsaved},
      {ScreenState::ready, RetentionState::saved, MediaRetentionState::saved, midnight_plus,
       G::today},
      {ScreenState::failed, RetentionState::saved, MediaRetentionState::saved, late_yesterday,
       G::yesterday},
      {ScreenState::needs_recovery, RetentionState::saved, MediaRetentionState::discarded,
       last_week, G::earlier},
      // A clock set back: a date after today is earlier.
      {ScreenState::ready, RetentionState::saved, MediaRetentionState::saved, tomorrow, G::earlier},
      {ScreenState::ready, RetentionState::temporary, MediaRetentionState::temporary, today,
       std::nullopt},
      {ScreenState::ready, RetentionState::discarded, MediaRetentionState::discarded, today,
       std::nullopt},
      {ScreenState::ready, RetentionState::awaiting_decision, MediaRetentionState::saved, today,
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SidebarEntry entry;
    entry.state = c.state;
    entry.retention = c.retention;
    entry.media_retention = c.media;
    entry.created_at_ms = c.at;
    EXPECT_EQ(sidebar_group(entry, days), c.group)
        << static_cast<int>(c.state) << " " << static_cast<int>(c.retention) << " "
        << static_cast<int>(c.media) << " " << c.at;
  }
}

TEST(CaptureSidebarMenu, EntriesFollowTheDecisionTheFailureAndWhetherItRuns) {
  using A = SidebarAction;
  struct Case {
    SidebarEntryKind kind;
    ScreenState state;
    MediaRetentionState media;
    std::vector<A> actions;
    bool delete_enabled;
  };
  const Case kCases[] = {
      {SidebarEntryKind::screen,
       ScreenState::capturing,
       MediaRetentionState::awaiting_decision,
       {A::review, A::remove},
       false},
      {SidebarEntryKind::audio,
       ScreenState::finalizing,
       MediaRetentionState::temporary,
       {A::remove},
       false},
      {SidebarEntryKind::screen,
       ScreenState::failed,
       MediaRetentionState::saved,
       {A::retry, A::remove},
       true},
      {SidebarEntryKind::snapshot,
       ScreenState::needs_recovery,
       MediaRetentionState::saved,
       {A::retry, A::remove},
       true},
      {SidebarEntryKind::audio,
       ScreenState::ready,
       MediaRetentionState::awaiting_decision,
       {A::review, A::remove},
       true},
      {SidebarEntryKind::manual,
       ScreenState::ready,
       MediaRetentionState::saved,
       {A::remove},
       true},
  };
  for (const Case& c : kCases) {
    SidebarEntry entry;
    entry.kind = c.kind;
    entry.state = c.state;
    entry.media_retention = c.media;
    const auto menu = sidebar_menu(entry);
    std::vector<A> actions;
    for (const auto& item : menu) actions.push_back(item.action);
    EXPECT_EQ(actions, c.actions) << static_cast<int>(c.kind) << " " << static_cast<int>(c.state);
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu.back().enabled, c.delete_enabled);
    for (const auto& item : menu) {
      EXPECT_TRUE(has_text(item.label.table, item.label.key, DisplayLanguage::english));
      EXPECT_TRUE(has_text(item.label.table, item.label.key, DisplayLanguage::japanese));
    }
  }
}

class CaptureSidebarModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    for (int i = 0; i < 2000; ++i) {
      // Two a day, going back a thousand days from noon today.
      items_.push_back(
          sidebar_test_item("c" + std::to_string(10000 + i),
                            i % 3 ? bridge::CaptureKind::audio : bridge::CaptureKind::screen,
                            sidebar_test_at(sidebar_test_noon().addSecs(-43200 * i))));
    }
    library_.apply_items(items_);
  }

  std::unique_ptr<CaptureSidebarModel> make_model() {
    auto model = std::make_unique<CaptureSidebarModel>(library_, manual_, workspace_,
                                                       DisplayLanguage::english);
    model->set_clock(sidebar_test_noon);
    return model;
  }

  // The model holds what a model built afresh over the same sources holds.
  void expect_fresh(const CaptureSidebarModel& model) {
    const auto fresh = make_model();
    ASSERT_EQ(model.groups(), fresh->groups());
    for (SidebarGroup group : fresh->groups()) {
      EXPECT_EQ(model.rows(group), fresh->rows(group)) << static_cast<int>(group);
    }
  }

  std::vector<bridge::CaptureItem> items_;
  CaptureLibraryModel library_;
  ManualInputModel manual_;
  WorkspaceModel workspace_;
};

TEST_F(CaptureSidebarModelTest, OneChangedCaptureAnnouncesOnlyItsRowAndTheTreeStaysWhole) {
  workspace_.set_section(WorkspaceSection::recording);
  const auto model = make_model();
  QAbstractItemModelTester tester(model.get(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  using G = SidebarGroup;
  EXPECT_EQ(model->groups(), (std::vector<G>{G::today, G::yesterday, G::earlier}));
  QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(model.get(), &QAbstractItemModel::modelReset);

  // A title changes deep in the list: one row says so.
  items_[1501].title = "Renamed";
  library_.apply_items(items_);
  ASSERT_EQ(changed.size(), 1);
  const auto index = changed.front().front().value<QModelIndex>();
  EXPECT_EQ(index.data(Qt::DisplayRole).toString(), "Renamed");
  EXPECT_EQ(index, model->index_of("c11501"));
  EXPECT_TRUE(inserted.isEmpty());
  EXPECT_TRUE(removed.isEmpty());

  // A screen capture of another section changes: nothing here moves.
  changed.clear();
  items_[1500].title = "Elsewhere";
  library_.apply_items(items_);
  EXPECT_TRUE(changed.isEmpty());

  // A recording starts: the running group comes on top with it, nothing else moves.
  items_.insert(items_.begin(),
                sidebar_test_item("new", bridge::CaptureKind::audio,
                                  sidebar_test_at(sidebar_test_noon()), ScreenState::capturing,
                                  RetentionState::temporary, MediaRetentionState::temporary));
  library_.apply_items(items_);
  EXPECT_EQ(model->groups(), (std::vector<G>{G::active, G::today, G::yesterday, G::earlier}));
  ASSERT_EQ(inserted.size(), 1);
  EXPECT_FALSE(inserted.front().front().value<QModelIndex>().isValid());
  EXPECT_TRUE(changed.isEmpty());
  expect_fresh(*model);

  // It stops and waits for a decision, then is kept: it moves group by group.
  items_.front().state = ScreenState::ready;
  items_.front().retention = RetentionState::awaiting_decision;
  items_.front().media_retention = MediaRetentionState::awaiting_decision;
  library_.apply_items(items_);
  EXPECT_EQ(model->groups(), (std::vector<G>{G::unsaved, G::today, G::yesterday, G::earlier}));
  EXPECT_EQ(model->data(model->index_of("new"), CaptureSidebarModel::CaptionRole).toString(),
            "Review");
  expect_fresh(*model);
  items_.front().retention = RetentionState::saved;
  items_.front().media_retention = MediaRetentionState::saved;
  inserted.clear();
  library_.apply_items(items_);
  EXPECT_EQ(model->groups(), (std::vector<G>{G::today, G::yesterday, G::earlier}));
  // One row came into today.
  ASSERT_EQ(inserted.size(), 1);
  EXPECT_TRUE(inserted.front().front().value<QModelIndex>().isValid());
  expect_fresh(*model);

  // A discard in progress hides the item at once; a discarded one is not listed.
  library_.set_deleting("c10601", true);
  EXPECT_FALSE(model->index_of("c10601").isValid());
  items_[1000].retention = RetentionState::discarded;
  library_.apply_items(items_);
  EXPECT_FALSE(model->index_of(items_[1000].id).isValid());
  expect_fresh(*model);
  EXPECT_TRUE(reset.isEmpty());
}

// The library's order is the engine's, not the sidebar's: whichever way it lists the items, a
// change of one of them, listed or not, is announced at that one row, or at none.
TEST_F(CaptureSidebarModelTest, OneChangedCaptureIsAnnouncedAtItsRowInAnyOrderOfTheLibrary) {
  workspace_.set_section(WorkspaceSection::recording);
  enum class Order { newest_first, oldest_first, interleaved };
  for (const Order order : {Order::newest_first, Order::oldest_first, Order::interleaved}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::vector<bridge::CaptureItem> items = items_;
    if (order == Order::oldest_first) std::reverse(items.begin(), items.end());
    if (order == Order::interleaved) {
      std::stable_partition(items.begin(), items.end(),
                            [&](const auto& item) { return (&item - items.data()) % 2 == 0; });
    }
    // One recording discarded: listed in no group, it is still followed.
    std::size_t discarded = 7;
    while (items[discarded].kind != bridge::CaptureKind::audio) ++discarded;
    items[discarded].retention = RetentionState::discarded;
    library_.apply_items(items);
    const auto model = make_model();
    QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
    for (const std::size_t at : {std::size_t{1}, std::size_t{1001}, items.size() - 1}) {
      if (items[at].kind != bridge::CaptureKind::audio) continue;
      changed.clear();
      items[at].title = "Renamed " + std::to_string(at);
      library_.apply_items(items);
      ASSERT_EQ(changed.size(), 1) << at;
      const auto index = changed.front().front().value<QModelIndex>();
      EXPECT_EQ(index, model->index_of(items[at].id));
      EXPECT_EQ(index.data(Qt::DisplayRole).toString(), QString::fromStdString(items[at].title));
    }
    changed.clear();
    items[discarded].title = "Renamed while discarded";
    library_.apply_items(items);
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_TRUE(inserted.isEmpty());
    EXPECT_TRUE(removed.isEmpty());
    expect_fresh(*model);
    // Seen as it was renamed: kept again, it comes back under its new title.
    items[discarded].retention = RetentionState::saved;
    library_.apply_items(items);
    EXPECT_EQ(model->data(model->index_of(items[discarded].id), Qt::DisplayRole).toString(),
              "Renamed while discarded");
    expect_fresh(*model);
  }
}

// Each section lists its own items only: recordings, then screenshots and videos, then the manual
// inputs as one list without groups in the engine's order; the list follows the section shown and
// the manual inputs as they change.
TEST_F(CaptureSidebarModelTest, EachSectionListsItsOwnItems) {
  const std::uint64_t noon = sidebar_test_at(sidebar_test_noon());
  items_ = {
      sidebar_test_item("audio", bridge::CaptureKind::audio, noon),
      sidebar_test_item("shot", bridge::CaptureKind::snapshot, noon - 1000),
      sidebar_test_item("video", bridge::CaptureKind::screen, noon - 2000),
  };
  library_.apply_items(items_);
  // Older first on purpose: the list keeps the engine's order and sorts nothing itself.
  manual_.set_items({ManualInput{"m2", "Later", noon - 5000}, ManualInput{"m1", "", noon}});
  workspace_.set_section(WorkspaceSection::recording);
  const auto model = make_model();
  QAbstractItemModelTester tester(model.get(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  const auto listed = [&] {
    std::vector<std::string> ids;
    for (int top = 0; top < model->rowCount(); ++top) {
      const QModelIndex row = model->index(top, 0);
      if (const SidebarEntry* entry = model->entry(row)) ids.push_back(entry->id);
      for (int child = 0; child < model->rowCount(row); ++child) {
        ids.push_back(model->entry(model->index(child, 0, row))->id);
      }
    }
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(listed(), (Ids{"audio"}));
  EXPECT_EQ(model->groups(), (std::vector<SidebarGroup>{SidebarGroup::today}));
  workspace_.set_section(WorkspaceSection::screen);
  EXPECT_EQ(listed(), (Ids{"shot", "video"}));
  workspace_.set_section(WorkspaceSection::manual);
  EXPECT_EQ(listed(), (Ids{"m2", "m1"}));
  EXPECT_TRUE(model->groups().empty());
  EXPECT_EQ(model->entry_count(), 2u);
  EXPECT_EQ(model->index_of("m1").data(Qt::DisplayRole).toString(), "Untitled");
  EXPECT_FALSE(model->index_of("audio").isValid());
  // A change of the library leaves the manual list as it is; a new input comes in its place.
  QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
  items_[0].title = "Renamed";
  library_.apply_items(items_);
  EXPECT_TRUE(changed.isEmpty());
  manual_.set_items({ManualInput{"m3", "New", noon + 1000}, ManualInput{"m2", "Later", noon - 5000},
                     ManualInput{"m1", "", noon}});
  EXPECT_EQ(listed(), (Ids{"m3", "m2", "m1"}));
  ASSERT_EQ(inserted.size(), 1);
  EXPECT_EQ(inserted.front().at(1).toInt(), 0);
  manual_.set_items({ManualInput{"m3", "New", noon + 1000}, ManualInput{"m1", "", noon}});
  EXPECT_EQ(listed(), (Ids{"m3", "m1"}));
  workspace_.set_section(WorkspaceSection::recording);
  EXPECT_EQ(listed(), (Ids{"audio"}));
  EXPECT_EQ(model->index_of("audio").data(Qt::DisplayRole).toString(), "Renamed");
}

TEST_F(CaptureSidebarModelTest, CaptionsShowTheTimeTheDurationAndTheDateOnlyBeforeYesterday) {
  items_ = {
      sidebar_test_item("shot", bridge::CaptureKind::snapshot,
                        sidebar_test_at(sidebar_test_noon())),
      sidebar_test_item("empty", bridge::CaptureKind::audio, sidebar_test_at(sidebar_test_noon())),
      sidebar_test_item("hour", bridge::CaptureKind::screen,
                        sidebar_test_at(sidebar_test_noon().addDays(-30)), ScreenState::failed),
  };
  items_[2].duration_ns = 3'600'000'000'000ULL;
  library_.apply_items(items_);
  manual_.set_items({ManualInput{"m1", "", sidebar_test_at(sidebar_test_noon().addDays(-1))}});
  workspace_.set_section(WorkspaceSection::screen);
  const auto model = make_model();
  const auto role = [&](const char* id, int r) { return model->data(model->index_of(id), r); };
  EXPECT_EQ(role("shot", CaptureSidebarModel::DurationRole).toString(), "");
  EXPECT_EQ(role("hour", CaptureSidebarModel::DurationRole).toString(), "1:00:00");
  EXPECT_TRUE(role("hour", CaptureSidebarModel::ProblemRole).toBool());
  EXPECT_FALSE(role("shot", CaptureSidebarModel::ProblemRole).toBool());
  EXPECT_EQ(role("shot", CaptureSidebarModel::CaptionRole).toString(), "12:00 PM");
  const QString earlier = role("hour", CaptureSidebarModel::CaptionRole).toString();
  EXPECT_TRUE(earlier.startsWith("2/8/26")) << earlier.toStdString();
  EXPECT_TRUE(earlier.endsWith("12:00 PM")) << earlier.toStdString();
  workspace_.set_section(WorkspaceSection::recording);
  EXPECT_EQ(role("empty", CaptureSidebarModel::DurationRole).toString(), "00:00");
  // A manual input is listed untitled when it has no title, with the date of its latest change.
  workspace_.set_section(WorkspaceSection::manual);
  EXPECT_EQ(role("m1", Qt::DisplayRole).toString(), "Untitled");
  EXPECT_EQ(role("m1", CaptureSidebarModel::CaptionRole).toString(), "3/9/26");
  EXPECT_FALSE(role("m1", CaptureSidebarModel::GroupRole).isValid());
  EXPECT_EQ(role("m1", CaptureSidebarModel::DurationRole).toString(), "");
}

TEST_F(CaptureSidebarModelTest, ChoosingARowSelectsItInItsSectionAndTheSelectionIsReadBack) {
  manual_.set_items({ManualInput{"m1", "Notes", sidebar_test_at(sidebar_test_noon())}});
  workspace_.set_section(WorkspaceSection::recording);
  const auto model = make_model();
  const SidebarEntry audio = *model->entry(model->index_of("c10001"));
  model->select(audio);
  EXPECT_EQ(workspace_.section(), WorkspaceSection::recording);
  EXPECT_EQ(workspace_.selected_recording_id(), "c10001");
  EXPECT_EQ(model->selected_id(), "c10001");
  workspace_.set_section(WorkspaceSection::screen);
  const SidebarEntry screen = *model->entry(model->index_of("c10003"));
  model->select(screen);
  EXPECT_EQ(workspace_.section(), WorkspaceSection::screen);
  EXPECT_EQ(workspace_.selected_screen_id(), "c10003");
  // The recording's selection stays for when its section comes back.
  EXPECT_EQ(workspace_.selected_recording_id(), "c10001");
  workspace_.set_section(WorkspaceSection::recording);
  EXPECT_EQ(model->selected_id(), "c10001");
  workspace_.set_section(WorkspaceSection::manual);
  EXPECT_EQ(model->selected_id(), std::nullopt);
}

}  // namespace
}  // namespace pellix::app
