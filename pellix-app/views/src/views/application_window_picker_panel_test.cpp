// The application window picker on the test's own X display: it lists the test's own windows
// under their application with their titles, captures thumbnails of the cards in view showing
// the windows' colours, and Choose answers the chosen window's target while Cancel answers none.
// The screen target picker's "window" mode shows the same cards for every application's windows;
// on Wayland the portal's chooser stands in for them, or the picker says the desktop has none.

#include "views/application_window_picker_panel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAccessible>
#include <QCoro/QCoroTask>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "models/capture_preview.h"
#include "models/screen_capture_model.h"
#include "models/testing/scripted_windows.h"
#include "platform/screen/testing/listing_screen_backend.h"
#include "platform/screen/testing/screen_test_support.h"
#include "platform/screen/window_preview_provider.h"
#include "views/screen_target_picker.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::spin_until;
namespace screen = platform::screen;

// A top-level window filled with one flat colour, so a pixel taken from its thumbnail or from a
// drawn card can be compared with a known value.
class PickerTestWindow : public QWidget {
 public:
  // Title, palette and geometry are all set before show(), so the window is listed under its final
  // title and first appears in its final colour and size.
  PickerTestWindow(const QString& title, QColor colour, QRect geometry) {
    setWindowTitle(title);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colour);
    setPalette(palette);
    setGeometry(geometry);
    show();
  }
};

class ApplicationWindowPickerTest : public ::testing::Test {
 protected:
  // The application object has to exist before any widget is made. Capturing real windows needs an
  // X display, so other Qt platforms skip the test; a skip or a failed assertion here keeps the
  // test body from running, which is why the tests use backend_ unchecked.
  void SetUp() override {
    testing::application();
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
    auto backend = screen::make_session_backend();
    ASSERT_TRUE(backend) << backend.error();
    backend_ = *backend;
  }

  // The test's own windows are listed: the provider leaves out no process.
  std::shared_ptr<screen::WindowPreviewProviding> provider() {
    return std::make_shared<screen::NativeWindowPreviewProvider>(backend_, 0);
  }

  // Keeps done apart from target because an empty target has two readings: not answered yet, or
  // answered with none. Only done tells them apart.
  struct Selection {
    bool done = false;
    std::optional<screen::TargetPointer> target;
  };
  // Starts running at the call and goes on after the caller drops the returned task, so select()
  // is already under way when run() returns. The coroutine holds references to panel and
  // selection; both must live until done is set.
  static QCoro::Task<> run(ApplicationWindowPickerPanel& panel,
                           std::shared_ptr<screen::WindowPreviewProviding> provider,
                           Selection& selection) {
    auto selecting = panel.select(std::move(provider));
    selection.target = co_await selecting;
    selection.done = true;
  }

  // Like run(), but for the picker: answer stays empty until select_target() has answered,
  // whatever the outcome, so has_value() means finished and not successful.
  static QCoro::Task<> pick(ScreenTargetPicker& picker, ScreenTargetRequest request,
                            std::optional<TargetSelection>& answer) {
    auto selecting = picker.select_target(request);
    answer = co_await selecting;
  }

  std::shared_ptr<screen::ScreenBackend> backend_;
};

TEST_F(ApplicationWindowPickerTest, ItListsTheTestsWindowsWithThumbnailsAndAnswersTheChosenOne) {
  PickerTestWindow red(QStringLiteral("Picker red window"), QColor(220, 30, 30),
                       QRect(20, 20, 320, 200));
  PickerTestWindow blue(QStringLiteral("Picker blue window"), QColor(30, 40, 210),
                        QRect(400, 20, 320, 200));
  // Both windows must be on the display before the provider lists windows, or the cards looked for
  // below could be missing.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&red));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&blue));

  ApplicationWindowPickerPanel panel(DisplayLanguage::english);
  Selection selection;
  run(panel, provider(), selection);
  ASSERT_TRUE(panel.selecting());
  ApplicationWindowPickerModel* model = panel.model();
  ASSERT_TRUE(model);
  // Checking the list as well as is_loading() keeps the wait from passing before the first listing
  // has brought in an application.
  ASSERT_TRUE(spin_until([&] { return !model->is_loading() && !model->applications().empty(); }));
  auto* applications = panel.findChild<QListWidget*>("screenPickerApplications");
  ASSERT_TRUE(applications);
  // The test's application, chosen in the list as a user would.
  const std::int32_t own = getpid();
  // Each row carries its application id under Qt::UserRole, and on this platform that id is the
  // process id, so getpid() finds the test's own row. The value -1 marks a row not found and must
  // not reach setCurrentRow().
  int own_row = -1;
  for (int i = 0; i < applications->count(); ++i) {
    if (applications->item(i)->data(Qt::UserRole).toInt() == own) own_row = i;
  }
  ASSERT_GE(own_row, 0) << "the test's own application is not listed";
  applications->setCurrentRow(own_row);
  // The click travels from the list to the model; waiting for the model's own id ensures that the
  // cards examined next belong to this application.
  ASSERT_TRUE(spin_until([&] { return model->application_id() == own; }));

  auto* cards = panel.findChild<QListWidget*>("screenPickerWindowPreviews");
  ASSERT_TRUE(cards);
  int blue_row = -1;
  int red_row = -1;
  ASSERT_TRUE(spin_until([&] {
    // The list may be refilled between two passes, so rows found earlier are forgotten and both
    // must be found in the same pass.
    blue_row = -1;
    red_row = -1;
    for (int i = 0; i < cards->count(); ++i) {
      const QString text = cards->item(i)->text();
      if (text.startsWith("Picker blue window")) blue_row = i;
      if (text.startsWith("Picker red window")) red_row = i;
    }
    return blue_row >= 0 && red_row >= 0;
  }));
  // The cards in view get thumbnails of the windows' own pixels.
  ASSERT_TRUE(spin_until([&] {
    // Thumbnails are keyed by application id and window id, the latter read from the card's
    // Qt::UserRole + 1. An entry may be absent, or hold something other than an image, so both are
    // checked before std::get and at() are used below.
    const auto found =
        model->thumbnails().find({own, cards->item(blue_row)->data(Qt::UserRole + 1).toUInt()});
    return found != model->thumbnails().end() &&
           std::holds_alternative<screen::ScreenImage>(found->second);
  }));
  const auto& thumbnail = std::get<screen::ScreenImage>(
      model->thumbnails().at({own, cards->item(blue_row)->data(Qt::UserRole + 1).toUInt()}));
  // The pixel is packed with red in bits 16 to 23 and blue in bits 0 to 7. For the blue window
  // (30, 40, 210) the tolerance of 12 accepts red from 18 to 42 and blue from 198 to 222.
  const std::uint32_t centre = thumbnail.rgb(thumbnail.width / 2, thumbnail.height / 2);
  EXPECT_NEAR(static_cast<int>((centre >> 16) & 0xff), 30, 12);
  EXPECT_NEAR(static_cast<int>(centre & 0xff), 210, 12);
  // The model having an image does not yet mean the card shows it, so the icons are awaited
  // separately before anything is drawn.
  ASSERT_TRUE(spin_until([&] { return !cards->item(blue_row)->icon().isNull(); }));
  ASSERT_TRUE(spin_until([&] { return !cards->item(red_row)->icon().isNull(); }));
  // Every card is drawn as a thumbnail of readable size with its title under it.
  struct Card {
    int row;
    QRgb colour;
  };
  const Card kCards[] = {{blue_row, qRgb(30, 40, 210)}, {red_row, qRgb(220, 30, 30)}};
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  // Lets pending layout and paint events run, so that the grabbed image and the item rectangles
  // describe the same arrangement.
  QCoreApplication::processEvents();
  const QImage drawn = cards->viewport()->grab().toImage();
  for (const Card& card : kCards) {
    SCOPED_TRACE(cards->item(card.row)->text().toStdString());
    // The rectangle is in viewport coordinates, as is the grabbed image, so its corners index the
    // pixels directly. A card may reach past the visible part, hence the extra bounds on the
    // loops.
    const QRect place = cards->visualItemRect(cards->item(card.row));
    EXPECT_GE(place.width(), 200);
    EXPECT_GE(place.height(), 170);
    // A full 224 x 140 thumbnail has 31360 pixels and the check asks for more than 19800, about 63
    // per cent. That leaves room for scaled edges but fails a thumbnail that is cropped or drawn
    // small.
    int coloured = 0;
    int dark_below = 0;
    // Only the lowest quarter of the card is searched for the title: a card 200 high with its top
    // at 0 is searched from y = 150.
    const int text_top = place.top() + place.height() * 3 / 4;
    for (int y = place.top(); y <= place.bottom() && y < drawn.height(); ++y) {
      for (int x = place.left(); x <= place.right() && x < drawn.width(); ++x) {
        const QRgb pixel = drawn.pixel(x, y);
        if (std::abs(qRed(pixel) - qRed(card.colour)) < 30 &&
            std::abs(qGreen(pixel) - qGreen(card.colour)) < 30 &&
            std::abs(qBlue(pixel) - qBlue(card.colour)) < 30) {
          ++coloured;
        }
        if (y >= text_top && qGray(pixel) < 110) ++dark_below;
      }
    }
    // A 320 x 200 window fills a 224 x 140 thumbnail.
    EXPECT_GT(coloured, 180 * 110) << "the thumbnail is not drawn whole";
    EXPECT_GT(dark_below, 40) << "no title is drawn under the thumbnail";
  }

  cards->setCurrentRow(blue_row);
  auto* choose = panel.findChild<QPushButton*>("screenPickerChoose");
  ASSERT_TRUE(choose);
  // Choose becomes enabled only after the selected row has reached the model; clicking a disabled
  // button would do nothing and the wait for the answer would fail.
  ASSERT_TRUE(spin_until([&] { return choose->isEnabled(); }));
  choose->click();
  choose->click();  // a second press starts no second confirmation
  ASSERT_TRUE(spin_until([&] { return selection.done; }));
  ASSERT_TRUE(selection.target.has_value());
  EXPECT_EQ((*selection.target)->target().title, "Picker blue window");
  EXPECT_EQ((*selection.target)->width(), 320U);
  // Once answered, the panel is hidden and has let go of its model, so the raw model pointer and
  // the thumbnail reference taken above must not be used from here on.
  EXPECT_FALSE(panel.isVisible());
  EXPECT_FALSE(panel.selecting());
  EXPECT_EQ(panel.model(), nullptr);
}

TEST_F(ApplicationWindowPickerTest, CancelAndASecondSelectionAnswerNone) {
  ApplicationWindowPickerPanel panel(DisplayLanguage::english);
  Selection first;
  run(panel, provider(), first);
  Selection second;
  run(panel, provider(), second);
  ASSERT_TRUE(spin_until([&] { return second.done; }));
  EXPECT_FALSE(second.target.has_value());
  // Both selections would end with an empty target, so done is what shows that the immediate none
  // went to the second call only.
  EXPECT_FALSE(first.done) << "the running selection is left alone";
  auto* cancel = panel.findChild<QPushButton*>("screenPickerCancel");
  ASSERT_TRUE(cancel);
  cancel->click();
  ASSERT_TRUE(spin_until([&] { return first.done; }));
  EXPECT_FALSE(first.target.has_value());
  EXPECT_FALSE(panel.isVisible());
}

// Another process's window, as a user would pick it: among the thumbnails of every
// application's windows, with no application to choose first.
TEST_F(ApplicationWindowPickerTest, TheWindowModeShowsEveryWindowAsACardAndAnswersTheChosenOne) {
  // The size 400 x 260 and the last argument, 1, are repeated in the pattern_colour() call below;
  // change them together or the expected colour no longer matches.
  screen::testing::TestWindow other(qEnvironmentVariable("DISPLAY").toStdString(),
                                    "PellixPickerOther", "Picker pattern window", 60, 300, 400, 260,
                                    1);
  ASSERT_TRUE(other.ready());
  QTemporaryDir dir;
  CapturePreview preview;
  // The settings live in a temporary directory, so the test neither reads nor changes the user's
  // own. The preview is declared before the model that holds its address and is therefore
  // destroyed after it.
  ScreenCaptureModel screen_model(SettingsStore(dir.filePath("screen.json")), &preview);
  screen_model.set_backend(backend_);
  QWidget window;
  ScreenTargetPicker picker(screen_model, DisplayLanguage::english, &window);
  std::optional<TargetSelection> answer;
  pick(picker, ScreenTargetRequest::window, answer);

  ApplicationWindowPickerPanel* panel = picker.application_windows();
  // model() is null until a selection runs, so it is tested before is_loading() is called on it.
  ASSERT_TRUE(spin_until(
      [&] { return panel->isVisible() && panel->model() && !panel->model()->is_loading(); }));
  auto* applications = panel->findChild<QListWidget*>("screenPickerApplications");
  ASSERT_TRUE(applications);
  EXPECT_FALSE(applications->isVisible());
  auto* cards = panel->findChild<QListWidget*>("screenPickerWindowPreviews");
  ASSERT_TRUE(cards);
  int row = -1;
  ASSERT_TRUE(spin_until([&] {
    for (int i = 0; i < cards->count(); ++i) {
      // Matches by window id, since other windows on the display could carry the same title.
      if (cards->item(i)->data(Qt::UserRole + 1).toUInt() == other.window_id()) row = i;
    }
    return row >= 0;
  }));
  EXPECT_TRUE(cards->item(row)->text().startsWith("Picker pattern window\nPellixPickerOther"))
      << cards->item(row)->text().toStdString();
  // Its card shows the window's own pixels: the pattern's lower right quadrant.
  const screen::CaptureWindowKey key{static_cast<std::int32_t>(other.process_id()),
                                     other.window_id()};
  ASSERT_TRUE(spin_until([&] {
    const auto found = panel->model()->thumbnails().find(key);
    return found != panel->model()->thumbnails().end() &&
           std::holds_alternative<screen::ScreenImage>(found->second);
  }));
  const auto& thumbnail = std::get<screen::ScreenImage>(panel->model()->thumbnails().at(key));
  // Three quarters across and seven eighths down lies well inside the quadrant, away from edges
  // where scaling mixes colours. The same fractions of the full window give (300, 227), 260 * 7 /
  // 8 being 227 in integers.
  const std::uint32_t at_x = thumbnail.width * 3 / 4;
  const std::uint32_t at_y = thumbnail.height * 7 / 8;
  EXPECT_TRUE(screen::testing::near(
      thumbnail.rgb(at_x, at_y),
      screen::testing::pattern_colour(1, 400, 260, 400 * 3 / 4, 260 * 7 / 8), 12));

  cards->setCurrentRow(row);
  auto* choose = panel->findChild<QPushButton*>("screenPickerChoose");
  ASSERT_TRUE(choose);
  ASSERT_TRUE(spin_until([&] { return choose->isEnabled(); }));
  choose->click();
  // The outer optional says that the picker has answered; the result inside it says whether that
  // answer is a target or an error.
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->result.has_value()) << answer->result.error().message;
  EXPECT_EQ((*answer->result)->target().title, "Picker pattern window");
  EXPECT_EQ((*answer->result)->content().window_id, other.window_id());
  EXPECT_FALSE(panel->isVisible());
}

// What a card says, to the eye and to assistive technologies: the window's title as its name and
// its application as its description, selected when the model's selection is it, a placeholder
// for an application without an icon, and "No preview" only while its preview is unavailable
// (the card is kept when Refresh lists the same windows, and a later capture may succeed).
TEST(ApplicationWindowPickerCards, NameTheWindowAndItsApplicationAndFollowThePreview) {
  testing::application();
  auto windows = std::make_shared<testing::ScriptedWindows>();
  windows->with_icons = {};
  // An entry gives the window id first and the application id second, while a key has them the
  // other way round: {3, 10, ...} becomes the key {10, 3} and the identifier
  // "screenPickerWindow-10-3".
  windows->catalogs = {{{{3, 10, "Ledger", "Budget sheet"}, {4, 10, "Ledger", "Notes"}}}};
  ApplicationWindowPickerPanel panel(DisplayLanguage::english);
  // Everything comes in as a parameter because a coroutine keeps its parameters in its own frame,
  // while captures would stay in the lambda object.
  auto selecting = [](ApplicationWindowPickerPanel& panel,
                      std::shared_ptr<screen::WindowPreviewProviding> provider,
                      bool& done) -> QCoro::Task<> {
    auto selection = panel.select(std::move(provider));
    co_await selection;
    done = true;
  };
  bool done = false;
  selecting(panel, windows, done);
  auto* cards = panel.findChild<QListWidget*>("screenPickerWindowPreviews");
  auto* applications = panel.findChild<QListWidget*>("screenPickerApplications");
  ASSERT_TRUE(cards && applications);
  // The scripted provider leaves each preview pending until the test answers it, so both requests
  // can be counted here and settled one by one.
  ASSERT_TRUE(spin_until([&] { return cards->count() == 2 && windows->pending.size() == 2; }))
      << cards->count() << " cards, " << windows->pending.size() << " previews asked for";
  ASSERT_EQ(applications->count(), 1);
  EXPECT_FALSE(applications->item(0)->icon().isNull()) << "no placeholder for a missing icon";
  const screen::CaptureWindowKey budget{10, 3};
  // No order of the cards is assumed: budget is in row 0 or 1, and 1 - row is the other card.
  const int row = cards->item(0)->data(Qt::UserRole + 1).toUInt() == 3 ? 0 : 1;
  QListWidgetItem* card = cards->item(row);
  EXPECT_EQ(card->data(ApplicationWindowPickerPanel::kCardIdentifierRole).toString(),
            "screenPickerWindow-10-3");

  ASSERT_TRUE(windows->answer(budget, false));
  ASSERT_TRUE(spin_until([&] { return card->text().contains("No preview"); }));
  EXPECT_FALSE(card->icon().isNull()) << "no placeholder for a missing icon";

  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(cards);
  ASSERT_TRUE(list);
  // Looks the child up anew on each call, so no accessible interface is held while the list
  // changes. It answers null when no child has the name, hence the assertion before its first use.
  const auto element = [&]() -> QAccessibleInterface* {
    for (int i = 0; i < list->childCount(); ++i) {
      QAccessibleInterface* child = list->child(i);
      if (child && child->text(QAccessible::Name) == "Budget sheet") return child;
    }
    return nullptr;
  };
  ASSERT_TRUE(element());
  EXPECT_EQ(element()->text(QAccessible::Description), "Ledger");
  EXPECT_FALSE(element()->state().selected);
  cards->setCurrentRow(row);
  ASSERT_TRUE(spin_until([&] { return panel.model()->selected_key() == budget; }));
  EXPECT_TRUE(element()->state().selected);
  EXPECT_FALSE(cards->item(1 - row)->isSelected());

  // Refreshed, the same windows keep their cards; this time the capture succeeds.
  auto* refresh = panel.findChild<QPushButton*>("screenPickerRefresh");
  ASSERT_TRUE(refresh);
  // Settles the outstanding preview before Refresh, so that a pending request for budget
  // afterwards comes from the new load.
  windows->answer_all(true);
  ASSERT_TRUE(spin_until([&] { return refresh->isEnabled(); }));
  refresh->click();
  ASSERT_TRUE(spin_until([&] { return windows->pending.contains(budget); }));
  // The same item at the same row shows that the card was reused, and that the card pointer may
  // still be read below.
  ASSERT_EQ(cards->item(row), card);
  ASSERT_TRUE(windows->answer(budget, true));
  ASSERT_TRUE(spin_until([&] {
    const auto found = panel.model()->thumbnails().find(budget);
    return found != panel.model()->thumbnails().end() &&
           std::holds_alternative<screen::ScreenImage>(found->second);
  }));
  EXPECT_EQ(card->text(), "Budget sheet");
  EXPECT_TRUE(element()->state().selected);

  windows->answer_all(false);
  panel.finish(std::nullopt);
  ASSERT_TRUE(spin_until([&] {
    // select() returns only when nothing is in flight, so finish() alone may not end it. Previews
    // are answered on every pass in case another was requested, and done must be set before the
    // locals it refers to go away.
    windows->answer_all(false);
    return done;
  }));
}

// What the picker sees of a Wayland session: the compositor's one output, at scale 2 and turned a
// quarter, and a portal that shares windows or monitors only. No other application's windows.
TEST(ScreenTargetPickerOnWayland, TheWindowRoadsLeaveTheChoiceToThePortalOrSayThereIsNone) {
  testing::application();
  const ScreenTargetRequest kRequests[] = {ScreenTargetRequest::window,
                                           ScreenTargetRequest::application};
  // Two portals times two requests make four runs, each with its own model and picker so that no
  // answer carries over.
  for (const bool offers : {true, false}) {
    for (const ScreenTargetRequest request : kRequests) {
      SCOPED_TRACE(std::string(offers ? "windows offered, " : "monitors only, ") +
                   (request == ScreenTargetRequest::window ? "window" : "application"));
      QTemporaryDir dir;
      CapturePreview preview;
      ScreenCaptureModel screen_model(SettingsStore(dir.filePath("screen.json")), &preview);
      screen_model.set_backend(std::make_shared<screen::testing::ListingScreenBackend>(
          screen::BackendKind::wayland_portal,
          std::vector<screen::DisplayInfo>{{5, "HEADLESS-1", {0, 0, 240, 320}, 2, true}}, offers));
      QWidget window;
      ScreenTargetPicker picker(screen_model, DisplayLanguage::english, &window);
      std::optional<TargetSelection> answer;
      auto selecting = [](ScreenTargetPicker& picker, ScreenTargetRequest request,
                          std::optional<TargetSelection>& answer) -> QCoro::Task<> {
        auto chosen = picker.select_target(request);
        answer = co_await chosen;
      };
      selecting(picker, request, answer);
      ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
      // No list of ours opens: a Wayland client could fill it with nothing.
      EXPECT_FALSE(picker.application_windows()->isVisible());
      if (!offers) {
        ASSERT_FALSE(answer->result.has_value());
        // The error must not count as a cancellation: the user gave up nothing, and the message
        // has to be shown.
        EXPECT_FALSE(answer->result.error().cancelled());
        EXPECT_EQ(answer->result.error().message,
                  "This desktop offers no window capture. Record a region instead.");
        continue;
      }
      ASSERT_TRUE(answer->result.has_value()) << answer->result.error().message;
      const screen::TargetPointer& target = *answer->result;
      EXPECT_EQ(target->target().kind, screen::ScreenTargetKind::window);
      // Both requests end in a target of kind window without an id, since the choice of the window
      // is left to the portal.
      EXPECT_EQ(target->target().window_id, std::nullopt);
      // Frames at the output's pixels, turned as it is.
      EXPECT_EQ(target->width(), 480U);
      // The output's 240 x 320 is already its turned size; at scale 2 that makes 480 x 640, with
      // width and height not swapped again.
      EXPECT_EQ(target->height(), 640U);
    }
  }
}

}  // namespace
}  // namespace pellix::app
