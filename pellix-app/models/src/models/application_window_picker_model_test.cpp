// The window picker's model over the scripted window source, whose thumbnails answer only when
// the test lets them.

#include "models/application_window_picker_model.h"

#include <gtest/gtest.h>

#include "capture/testing/event_loop.h"
#include "models/testing/scripted_windows.h"

namespace pellix::app {
namespace {

using screen::CaptureWindowCandidate;
using screen::CaptureWindowCatalog;
using screen::CaptureWindowKey;
using testing::pass_until;
using testing::run;
using testing::ScriptedWindows;

// The key is split over two arguments: the tests later name a window by application and then id,
// so window(3, 10, ...) is looked up as {10, 3}.
CaptureWindowCandidate window(std::uint32_t id, std::int32_t application, std::string name,
                              std::string title) {
  return {id, application, std::move(name), std::move(title)};
}

// The entries stand in neither the applications' nor the windows' expected order, so a test that
// finds them sorted shows the model's own sorting. Applications 9 and 10 share the name Notes, and
// windows 4 and 2 share the title Diary, which makes both tie-breaks visible.
const CaptureWindowCatalog kCatalog{{
    window(7, 9, "Notes", "Shopping"),
    window(3, 10, "Notes", "Work"),
    window(4, 10, "Notes", "Diary"),
    window(2, 10, "Notes", "Diary"),
    window(5, 21, "notes", "Lower"),
    window(6, 22, "Safari", "Start page"),
}};

class PickerModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    windows_ = std::make_shared<ScriptedWindows>();
    windows_->catalogs = {kCatalog};
    model_ = std::make_unique<ApplicationWindowPickerModel>(windows_);
    // The lambda holds the fixture and reads model_ at the moment of the call, so it follows that
    // model's count and must not be called once model_ is gone.
    windows_->running_workers = [this] { return static_cast<int>(model_->workers_running()); };
  }
  void TearDown() override {
    // Whatever still waits is answered, so that close() can end.
    windows_->answer_all(false);
    // A test may have closed the model already, through a confirmation or by itself, so close()
    // has to end on a closed model too.
    run(model_->close());
  }

  // Shared with the model, so a test can change the script and answer captures while the model is
  // using the source. Declared before model_, it is released after it.
  std::shared_ptr<ScriptedWindows> windows_;
  std::unique_ptr<ApplicationWindowPickerModel> model_;
};

TEST_F(PickerModelTest, ListsApplicationsInThePickersOrderAndWindowsByTitleThenId) {
  run(model_->reload());
  std::vector<std::pair<std::int32_t, std::ptrdiff_t>> order;
  for (const auto& choice : model_->applications())
    order.emplace_back(choice.id, choice.window_count);
  // Equal titles by the id's text (10 before 9), upper case before lower.
  const std::vector<std::pair<std::int32_t, std::ptrdiff_t>> expected = {
      {10, 3}, {9, 1}, {22, 1}, {21, 1}};
  EXPECT_EQ(order, expected);
  // Nothing was chosen by hand: the reload takes the first application of the sorted list.
  EXPECT_EQ(model_->application_id(), 10);
  std::vector<std::uint32_t> ids;
  for (const auto& w : model_->windows()) ids.push_back(w.id);
  // Both Diary windows come before Work, and of the two the lower id is first: 2, 4, 3.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 4, 3}));
  EXPECT_EQ(model_->icons().size(), 1U);
  EXPECT_FALSE(model_->can_confirm());

  struct Case {
    int offset;
    std::uint32_t expected;
  };
  // From no selection the first; then held at both ends.
  const Case kMoves[] = {{1, 2}, {-1, 2}, {1, 4}, {5, 3}, {1, 3}, {-2, 2}};
  // The moves walk the list 2, 4, 3 and carry on from each other: +1 from nothing gives 2, -1
  // stays at 2, +1 gives 4, +5 is cut to the last, 3, +1 stays there, and -2 returns to 2.
  // Reordering the cases changes what they expect.
  for (const Case& move : kMoves) {
    model_->move_selection(move.offset);
    // An assertion that ends the test, since the next line dereferences the key.
    ASSERT_TRUE(model_->selected_key());
    EXPECT_EQ(model_->selected_key()->window_id, move.expected) << "offset " << move.offset;
  }
  EXPECT_TRUE(model_->can_confirm());

  // Switching applications drops the selection; none, unknown or the same id change nothing.
  model_->select_application(std::nullopt);
  model_->select_application(99);
  model_->select_application(10);
  EXPECT_TRUE(model_->selected_key());
  // Application 22 has the single window 6, and it is not selected on the user's behalf.
  model_->select_application(22);
  EXPECT_FALSE(model_->selected_key());
  EXPECT_EQ(model_->windows().size(), 1U);
}

// The "window" mode: every application's windows as cards at once, in the applications' order,
// each with its own thumbnail, whichever application the model would have chosen.
TEST_F(PickerModelTest, WithEveryWindowInScopeAllWindowsAreCardsWithTheirThumbnails) {
  // A second model over the same source. The fixture's model_ is never loaded here, and
  // running_workers still counts model_'s workers, so this test asks the new model itself.
  ApplicationWindowPickerModel every(windows_, WindowPickerScope::every_window);
  run(every.reload());
  std::vector<std::uint32_t> ids;
  for (const auto& w : every.windows()) ids.push_back(w.id);
  // The applications' order 10, 9, 22, 21 with their windows sorted inside it: 2, 4, 3, then 7,
  // then 6, then 5.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 4, 3, 7, 6, 5}));
  // Neither window belongs to application 10, the one a per-application picker would have opened
  // on. Two requests fit the limit of captures, so neither has to wait for the other's answer.
  every.update_visibility({21, 5}, true);
  every.update_visibility({9, 7}, true);
  ASSERT_TRUE(windows_->answer({21, 5}, true));
  ASSERT_TRUE(windows_->answer({9, 7}, true));
  // The answers reach the model through the event loop, so the thumbnails are looked at once both
  // workers have ended.
  ASSERT_TRUE(pass_until([&] { return every.workers_running() == 0; }));
  for (const CaptureWindowKey key : {CaptureWindowKey{21, 5}, CaptureWindowKey{9, 7}}) {
    ASSERT_TRUE(every.thumbnails().contains(key)) << key.window_id;
    EXPECT_TRUE(std::holds_alternative<screen::ScreenImage>(every.thumbnails().at(key)));
  }
  every.select({22, 6});
  EXPECT_TRUE(every.can_confirm());
  // TearDown closes model_ alone; this local model has to be closed before it goes out of scope.
  run(every.close());
}

TEST_F(PickerModelTest, AtMostTwoThumbnailsAreCapturedAndAConfirmationWaitsForThem) {
  run(model_->reload());
  for (std::uint32_t id : {2U, 4U, 3U}) model_->update_visibility({10, id}, true);
  // Three cards are in view but two captures run, for the first two asked for, 2 and 4. Window 3
  // waits its turn.
  EXPECT_EQ(model_->workers_running(), 2U);
  EXPECT_TRUE(windows_->pending.contains({10, 2}));
  EXPECT_TRUE(windows_->pending.contains({10, 4}));
  // A card that never came into view gets nothing; the third starts when a slot frees.
  ASSERT_TRUE(windows_->answer({10, 2}, true));
  ASSERT_TRUE(pass_until([&] { return windows_->pending.contains({10, 3}); }));
  EXPECT_TRUE(std::holds_alternative<screen::ScreenImage>(model_->thumbnails().at({10, 2})));
  // A refused capture still leaves an entry, ThumbnailUnavailable, so the card can tell a failure
  // from a thumbnail not yet there.
  ASSERT_TRUE(windows_->answer({10, 3}, false));
  // The one worker left is window 4's, kept unanswered on purpose for the confirmation below.
  ASSERT_TRUE(pass_until([&] { return model_->workers_running() == 1; }));
  EXPECT_TRUE(std::holds_alternative<ThumbnailUnavailable>(model_->thumbnails().at({10, 3})));

  auto made = screen::make_display_target({1, "screen", {0, 0, 64, 48}, 1, true});
  windows_->target_answer = made;
  // The selected window is the one still being captured, and it can be confirmed without its
  // thumbnail.
  model_->select({10, 4});
  auto confirming = model_->confirm();
  // Gives the confirmation time to run up to its wait; without this pause the zero below would
  // prove little.
  testing::pass_time(std::chrono::milliseconds(50));
  EXPECT_EQ(windows_->target_calls, 0) << "the target was asked for while a capture ran";
  // Ends the last capture, which is what lets the confirmation go on to ask for the target.
  ASSERT_TRUE(windows_->answer({10, 4}, true));
  auto confirmed = run(std::move(confirming));
  EXPECT_EQ(windows_->workers_at_target, 0);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, made);
  // A confirmation that yields a target also closes the model and empties its catalog.
  EXPECT_TRUE(model_->closed());
  EXPECT_TRUE(model_->catalog().windows.empty());
}

TEST_F(PickerModelTest, AWindowGoneAtConfirmationSaysSoAndTheListIsReadAgain) {
  CaptureWindowCatalog later = kCatalog;
  later.windows.erase(later.windows.begin() + 1);  // window 3 closed
  // The first catalog serves the reload below, the second the reading that follows the failed
  // confirmation.
  windows_->catalogs = {kCatalog, later};
  run(model_->reload());
  model_->select({10, 3});
  auto confirmed = run(model_->confirm());
  EXPECT_FALSE(confirmed);
  // Unlike a successful confirmation, a failed one leaves the picker open for another choice.
  EXPECT_FALSE(model_->closed());
  EXPECT_FALSE(model_->selected_key());
  ASSERT_TRUE(model_->issue());
  EXPECT_EQ(model_->issue()->message, picker_target_unavailable_headline());
  // Application 10 had three windows; two are left, which shows that the second catalog was read.
  EXPECT_EQ(model_->windows().size(), 2U);
  // A reload of its own clears the message.
  run(model_->reload());
  EXPECT_FALSE(model_->issue());
}

TEST_F(PickerModelTest, AFailedListingEmptiesTheListsAndShowsTheLoadFailure) {
  run(model_->reload());
  model_->select({10, 2});
  // Set after a good load and a selection, so that the failing reload has something to empty.
  windows_->fail_load = true;
  run(model_->reload());
  EXPECT_TRUE(model_->catalog().windows.empty());
  EXPECT_FALSE(model_->application_id());
  EXPECT_FALSE(model_->selected_key());
  ASSERT_TRUE(model_->issue());
  EXPECT_EQ(model_->issue()->message, picker_load_failed_headline());
  // The source's own words go into the details, under the headline. Missing details compare as an
  // empty text and fail the check without being dereferenced.
  EXPECT_EQ(model_->issue()->details.value_or(""), "listing refused");
}

TEST_F(PickerModelTest, CloseWaitsForACaptureInFlightAndDropsItsAnswer) {
  run(model_->reload());
  model_->update_visibility({10, 2}, true);
  ASSERT_EQ(model_->workers_running(), 1U);
  bool closed = false;
  // The model and the flag are passed as parameters, not captured: a coroutine copies its
  // parameters into its frame, while captures live in the lambda object, a temporary that is gone
  // after this statement, before the coroutine resumes.
  auto closing = [](ApplicationWindowPickerModel* model, bool* done) -> QCoro::Task<> {
    auto waiting = model->close();
    co_await waiting;
    *done = true;
  }(model_.get(), &closed);
  testing::pass_time(std::chrono::milliseconds(50));
  // The capture of window 2 is unanswered, so close() must still be waiting.
  EXPECT_FALSE(closed);
  ASSERT_TRUE(windows_->answer({10, 2}, true));
  ASSERT_TRUE(pass_until([&] { return closed; }));
  // The capture succeeded, yet its image is not kept, because the answer came after closing had
  // begun.
  EXPECT_TRUE(model_->thumbnails().empty());
  // Nothing more is done once closed.
  run(model_->reload());
  // The source could still list kCatalog; the closed model takes nothing from it.
  EXPECT_TRUE(model_->catalog().windows.empty());
}

}  // namespace
}  // namespace pellix::app
