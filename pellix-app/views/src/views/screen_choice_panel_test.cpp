// The choice panel and the roads of the screen target picker that use the displays: the panel
// waits for the user's pick (Return alone takes nothing) and shows its empty state with no entry;
// the display road takes a single display at once, asks the displays again at every turn and at
// Choose, and brings the panel back saying so when the chosen display went away; the region road
// looks the dragged display up again after the drag. Targets are named in the window's language.

#include "views/screen_choice_panel.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "models/capture_preview.h"
#include "models/screen_capture_model.h"
#include "platform/screen/testing/listing_screen_backend.h"
#include "views/region_selection.h"
#include "views/screen_target_picker.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::spin_until;
namespace screen = platform::screen;

// Starts a request and stores its answer when it comes. A QCoro task runs at once up to its first
// suspension, so the panel is already shown when this returns; the tests drop the task and it
// carries on by itself. `panel` and `answer` are references and have to outlive the request.
QCoro::Task<> ask_choice(ScreenChoicePanel& panel, std::vector<screen::ScreenChoice> choices,
                         std::optional<ScreenChoiceResult>& answer) {
  auto asking =
      panel.select(screen_text("screenTarget.display"), std::move(choices), false, std::nullopt);
  answer = co_await asking;
}

TEST(ScreenChoicePanel, WithoutEntriesItShowsItsEmptyStateAndRefreshAndCancelStillAnswer) {
  testing::application();
  const ScreenChoiceResult::Kind kPresses[] = {ScreenChoiceResult::Kind::refresh,
                                               ScreenChoiceResult::Kind::cancelled};
  // A new panel for each button: refresh and cancel both have to work with the list hidden and
  // Choose disabled.
  for (const auto press : kPresses) {
    ScreenChoicePanel panel(DisplayLanguage::japanese);
    std::optional<ScreenChoiceResult> answer;
    ask_choice(panel, {}, answer);
    ASSERT_TRUE(panel.isVisible());
    auto* empty = panel.findChild<QLabel*>("screenChoiceEmpty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), QStringLiteral("いまキャプチャできるものがありません。"));
    EXPECT_FALSE(panel.findChild<QListWidget*>("screenTargetChoices")->isVisible());
    EXPECT_FALSE(panel.findChild<QPushButton*>("screenChoiceChoose")->isEnabled());
    EXPECT_FALSE(panel.findChild<QPushButton*>("screenChoiceBack")->isVisible());
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("ディスプレイ"));
    panel
        .findChild<QPushButton*>(press == ScreenChoiceResult::Kind::refresh ? "screenChoiceRefresh"
                                                                            : "screenChoiceCancel")
        ->click();
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->kind, press);
    EXPECT_FALSE(panel.isVisible());
  }
}

TEST(ScreenChoicePanel, ReturnTakesNothingUntilAnEntryIsPickedAndClosingCancelsOnce) {
  testing::application();
  ScreenChoicePanel panel(DisplayLanguage::english);
  std::optional<ScreenChoiceResult> answer;
  ask_choice(panel, {{"11", "HDMI-1 (1920 × 1080)", {}}, {"12", "DP-2 (2560 × 1440)", "right"}},
             answer);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  auto* list = panel.findChild<QListWidget*>("screenTargetChoices");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("HDMI-1 (1920 × 1080)"));
  EXPECT_EQ(list->item(1)->text(), QStringLiteral("DP-2 (2560 × 1440)\nright"));
  auto* choose = panel.findChild<QPushButton*>("screenChoiceChoose");
  EXPECT_FALSE(choose->isEnabled());
  // Choose is the dialog's default button but still disabled, so this Return has nothing to click.
  // processEvents() gives a wrong answer time to arrive before the check.
  QTest::keyClick(&panel, Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_FALSE(answer.has_value()) << "Return chose an entry the user never picked";
  // Setting the row from code also selects it, which enables Choose; the same Return then answers
  // with the id of row 1, "12".
  list->setCurrentRow(1);
  EXPECT_TRUE(choose->isEnabled());
  QTest::keyClick(&panel, Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (ScreenChoiceResult{ScreenChoiceResult::Kind::chosen, "12"}));

  // The close button cancels, and the request answers once.
  answer.reset();
  ask_choice(panel, {{"11", "HDMI-1", {}}}, answer);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  panel.close();
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, ScreenChoiceResult::Kind::cancelled);
  // No request is open any more, so finish() returns at its first line and the stored answer stays
  // cancelled.
  panel.finish({ScreenChoiceResult::Kind::refresh, {}});
  EXPECT_EQ(answer->kind, ScreenChoiceResult::Kind::cancelled);
}

// Two displays side by side: kRight starts at x 640, where the 640 wide kLeft ends.
const screen::DisplayInfo kLeft{11, "HDMI-1", {0, 0, 640, 900}, 1, true};
const screen::DisplayInfo kRight{12, "DP-2", {640, 0, 640, 900}, 1, false};

// Drives a ScreenTargetPicker over a backend whose displays the test sets. A test calls open() and
// then pick(), presses the panel's buttons and reads the result through chosen() or answer_.
// Members are destroyed in reverse order, so the picker goes before the model and window it was
// given, and the model before its preview.
class DisplayRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::application();
    window_ = std::make_unique<QWidget>();
  }

  void open(DisplayLanguage language) {
    // The old picker was built on the model that emplace() below destroys, so it has to go first.
    picker_.reset();
    screen_model_.emplace(SettingsStore(dir_.filePath("screen.json")), &preview_);
    screen_model_->set_backend(backend_);
    picker_.emplace(*screen_model_, language, window_.get());
  }
  void pick(ScreenTargetRequest request) {
    // The lambda takes parameters instead of captures: captures live in the closure, which is gone
    // when pick() returns while the coroutine may still be suspended. The references passed in
    // point to fixture members and stay valid.
    auto selecting = [](ScreenTargetPicker& picker, ScreenTargetRequest request,
                        std::optional<TargetSelection>& answer) -> QCoro::Task<> {
      auto chosen = picker.select_target(request);
      answer = co_await chosen;
    };
    // Clears the previous answer, so a later wait cannot end on it.
    answer_.reset();
    selecting(*picker_, request, answer_);
  }
  // The panel up with `count` entries; its list.
  QListWidget* panel_with(int count) {
    ScreenChoicePanel* panel = picker_->choices();
    auto* list = panel->findChild<QListWidget*>("screenTargetChoices");
    // The entries of an answered request stay in the list until the next select(), so the count
    // alone could match too early; waiting() shows that a request is open. EXPECT is used because
    // ASSERT needs a void function.
    EXPECT_TRUE(spin_until([&] { return panel->waiting() && list->count() == count; }))
        << "entries: " << list->count();
    return list;
  }
  void press(const char* button) { picker_->choices()->findChild<QPushButton*>(button)->click(); }
  // Waits for the answer and returns the target held through answer_, so use the reference before
  // the next pick(). On an error or a timeout it records a failure and returns an empty target,
  // which lets the test go on to its other checks.
  const screen::NativeScreenTarget& chosen() {
    EXPECT_TRUE(spin_until([&] { return answer_.has_value(); }));
    static const screen::NativeScreenTarget none({}, {}, 0, 0);
    if (!answer_ || !answer_->result) {
      ADD_FAILURE() << (answer_ ? answer_->result.error().message : std::string("no answer"));
      return none;
    }
    return **answer_->result;
  }

  QTemporaryDir dir_;
  CapturePreview preview_;
  std::unique_ptr<QWidget> window_;
  // An X11 session whose displays the test plugs and unplugs.
  std::shared_ptr<screen::testing::ListingScreenBackend> backend_ =
      std::make_shared<screen::testing::ListingScreenBackend>(screen::BackendKind::x11);
  std::optional<ScreenCaptureModel> screen_model_;
  std::optional<ScreenTargetPicker> picker_;
  std::optional<TargetSelection> answer_;
};

TEST_F(DisplayRoadTest, TheOnlyDisplayIsTakenAtOnceAndNamedInTheWindowsLanguage) {
  backend_->plug({kLeft});
  open(DisplayLanguage::japanese);
  pick(ScreenTargetRequest::display);
  // No button is pressed: with one display listed, the answer comes without a pick. The title
  // leaves out the display's name, unlike "Display (DP-2)" in the test with two.
  const screen::NativeScreenTarget& target = chosen();
  EXPECT_EQ(target.target().display_id, 11U);
  EXPECT_EQ(target.target().title, "ディスプレイ");
  EXPECT_FALSE(picker_->choices()->isVisible());
}

TEST_F(DisplayRoadTest, AChosenDisplayIsTakenAsItIsAtChooseAndOneUnpluggedBringsThePanelBack) {
  backend_->plug({kLeft, kRight});
  open(DisplayLanguage::english);
  pick(ScreenTargetRequest::display);
  QListWidget* list = panel_with(2);
  EXPECT_EQ(picker_->choices()->windowTitle(), QStringLiteral("Display"));
  EXPECT_FALSE(picker_->choices()->findChild<QLabel*>("screenChoiceMessage")->isVisible());
  list->setCurrentRow(1);
  // Unplugged while the panel is up: the list it shows is no longer the truth.
  backend_->plug({kLeft});
  // Only a rise in this count is checked, not how many times one Choose asks the backend.
  const int asked = backend_->asked();
  press("screenChoiceChoose");
  list = panel_with(1);
  EXPECT_GT(backend_->asked(), asked);
  auto* message = picker_->choices()->findChild<QLabel*>("screenChoiceMessage");
  EXPECT_TRUE(message->isVisible());
  EXPECT_EQ(message->text(),
            QStringLiteral("The selected display or window is no longer available."));
  EXPECT_FALSE(answer_.has_value()) << "the one display left was taken without asking";
  // Plugged back in with more room: the display is captured as it is now.
  screen::DisplayInfo wider = kRight;
  wider.bounds.width = 1280;
  backend_->plug({kLeft, wider});
  press("screenChoiceRefresh");
  list = panel_with(2);
  list->setCurrentRow(1);
  press("screenChoiceChoose");
  const screen::NativeScreenTarget& target = chosen();
  EXPECT_EQ(target.target().display_id, 12U);
  // 1280 and not the 640 the display had when it was first listed: the target follows the latest
  // displays.
  EXPECT_EQ(target.target().rect.width, 1280);
  EXPECT_EQ(target.target().title, "Display (DP-2)");
  EXPECT_FALSE(picker_->choices()->isVisible());
}

TEST_F(DisplayRoadTest, NoDisplayShowsTheEmptyPanelAndRefreshAsksAgain) {
  open(DisplayLanguage::english);
  pick(ScreenTargetRequest::display);
  panel_with(0);
  EXPECT_TRUE(picker_->choices()->findChild<QLabel*>("screenChoiceEmpty")->isVisible());
  EXPECT_FALSE(picker_->choices()->findChild<QPushButton*>("screenChoiceChoose")->isEnabled());
  backend_->plug({kRight});
  press("screenChoiceRefresh");
  // The refresh finds one display, which is taken at once, so no row is picked here.
  EXPECT_EQ(chosen().target().display_id, 12U);

  // Cancel answers as a cancel, not a failure.
  backend_->plug({});
  pick(ScreenTargetRequest::display);
  panel_with(0);
  press("screenChoiceCancel");
  ASSERT_TRUE(spin_until([&] { return answer_.has_value(); }));
  ASSERT_FALSE(answer_->result.has_value());
  EXPECT_TRUE(answer_->result.error().cancelled());
}

TEST_F(DisplayRoadTest, TheRegionRoadLooksTheDisplayUpAgainAfterTheDrag) {
  // The listed display gets the real primary screen's size, since the drag below is made on a real
  // view.
  const QRect whole = QGuiApplication::primaryScreen()->geometry();
  const screen::DisplayInfo only{
      21, "screen", {0, 0, double(whole.width()), double(whole.height())}, 1, true};
  // The same drag runs twice, each time with a new model and picker from open(); only the second
  // pass removes the display.
  for (const bool unplugged : {false, true}) {
    SCOPED_TRACE(unplugged ? "unplugged during the drag" : "still there");
    backend_->plug({only});
    open(DisplayLanguage::japanese);
    pick(ScreenTargetRequest::region);
    // Each condition guards the next: the region picker, its views and the first view may not be
    // there yet.
    ASSERT_TRUE(spin_until([&] {
      return picker_->region_picker() && !picker_->region_picker()->views().empty() &&
             picker_->region_picker()->views()[0] &&
             picker_->region_picker()->views()[0]->isVisible();
    }));
    QWidget* view = picker_->region_picker()->views()[0];
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    // Unplugged after the view is up but before the mouse goes down, so the display was there when
    // the request began.
    if (unplugged) backend_->plug({});
    // Drags from (40, 50) to (240, 150), an area of 200 by 100. The checks below cover the kind,
    // display and title, not the rectangle.
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(40, 50));
    QTest::mouseMove(view, QPoint(100, 100));
    QTest::mouseMove(view, QPoint(240, 150));
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(240, 150));
    ASSERT_TRUE(spin_until([&] { return answer_.has_value(); }));
    if (unplugged) {
      ASSERT_FALSE(answer_->result.has_value());
      // A display that went away is a failure with a message, unlike Cancel. On this road it ends
      // the request, where the display road shows the panel again.
      EXPECT_FALSE(answer_->result.error().cancelled());
      EXPECT_EQ(answer_->result.error().message,
                "選択したディスプレイまたはウインドウは利用できなくなりました。");
      continue;
    }
    ASSERT_TRUE(answer_->result.has_value()) << answer_->result.error().message;
    const screen::NativeScreenTarget& target = **answer_->result;
    EXPECT_EQ(target.target().kind, screen::ScreenTargetKind::region);
    EXPECT_EQ(target.target().display_id, 21U);
    EXPECT_EQ(target.target().title, "範囲");
  }
}

}  // namespace
}  // namespace pellix::app
