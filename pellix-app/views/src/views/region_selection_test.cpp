// The region overlay on a real X display: a drag answers the display and the rectangle in that
// display's coordinates, up to its last row and column, a region too small is refused with its
// message and the overlay stays, Escape and a right click cancel once, and no display means no
// overlay. Under a window manager that keeps a panel's strip, and on a tiling Wayland compositor
// (the screen tests' headless sway), the overlay covers the whole display and moves no window.

#include "views/region_selection.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "models/capture_preview.h"
#include "models/screen_capture_model.h"
#include "platform/screen/testing/grim_picture.h"
#include "platform/screen/testing/wayland_test_support.h"
#include "platform/screen/testing/window_manager.h"
#include "platform/screen/wayland_backend.h"
#include "views/screen_target_picker.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

struct Answer {
  std::optional<RegionResult> result;
};

QCoro::Task<> select_into(RegionSelectionController& controller,
                          std::vector<RegionDisplay> displays, Answer& run) {
  run.result = co_await controller.select(std::move(displays));
}

// Two displays side by side on the test's one X screen.
std::vector<RegionDisplay> two_displays() {
  const QRect whole = QGuiApplication::primaryScreen()->geometry();
  const int half = whole.width() / 2;
  return {{41, QRect(whole.x(), whole.y(), half, whole.height()), {}},
          {42, QRect(whole.x() + half, whole.y(), whole.width() - half, whole.height()), {}}};
}

void drag(QWidget* view, QPoint from, QPoint to) {
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(view, (from + to) / 2);
  QTest::mouseMove(view, to);
  QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
}

TEST(RegionSelection, ADragAnswersItsDisplayAndTheRectangleFromThatDisplaysCorner) {
  testing::application();
  struct Case {
    const char* name;
    QPoint from;
    QPoint to;
    QRectF expected;
  };
  // The second display's overlay, in its own coordinates; a drag past its edge is clipped.
  const int width = two_displays()[1].geometry.width();
  const int height = two_displays()[1].geometry.height();
  const Case kCases[] = {
      {"down-right", {100, 200}, {300, 400}, QRectF(100, 200, 200, 200)},
      {"up-left", {300, 400}, {100, 250}, QRectF(100, 250, 200, 150)},
      {"past the edge",
       {width - 50, height - 40},
       {width + 80, height + 90},
       QRectF(width - 50, height - 40, 50, 40)},
      {"exactly the smallest", {10, 10}, {18, 18}, QRectF(10, 10, 8, 8)},
      // The pointer stops on the last pixel: the region then holds it.
      {"to the last pixel",
       {width - 100, height - 60},
       {width - 1, height - 1},
       QRectF(width - 100, height - 60, 100, 60)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RegionSelectionController controller(DisplayLanguage::english);
    Answer run;
    auto task = select_into(controller, two_displays(), run);
    ASSERT_EQ(controller.views().size(), 2U);
    for (const auto& view : controller.views()) {
      EXPECT_TRUE(view->isVisible());
      EXPECT_EQ(view->instruction()->text(), "Drag to select a region. Press Esc to cancel.");
    }
    const QPointer<RegionSelectionView> first = controller.views()[0];
    const QPointer<RegionSelectionView> second = controller.views()[1];
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second));
    drag(second, c.from, c.to);
    ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
    ASSERT_TRUE(run.result->has_value());
    EXPECT_EQ((*run.result)->display_id, 42U);
    EXPECT_EQ((*run.result)->rect, c.expected);
    // Every overlay closes with the answer.
    EXPECT_TRUE(controller.views().empty());
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_TRUE(!second || !second->isVisible());
  }
}

TEST(RegionSelection, ARegionTooSmallIsRefusedWithItsMessageAndTheNextDragCounts) {
  testing::application();
  RegionSelectionController controller(DisplayLanguage::english);
  Answer run;
  auto task = select_into(controller, two_displays(), run);
  ASSERT_FALSE(controller.views().empty());
  const QPointer<RegionSelectionView> view = controller.views()[0];
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));

  // A click without a drag (zero size), then a flick of 7 points one way.
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  drag(view, QPoint(60, 60), QPoint(67, 160));
  testing::spin(std::chrono::milliseconds(100));
  EXPECT_FALSE(run.result);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->isVisible());
  EXPECT_FALSE(view->finished());
  EXPECT_EQ(view->instruction()->text(),
            "The selected region is too small. Drag a larger one, or press Esc to cancel.");

  drag(view, QPoint(60, 60), QPoint(160, 90));
  ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ((*run.result)->display_id, 41U);
  EXPECT_EQ((*run.result)->rect, QRectF(60, 60, 100, 30));
}

TEST(RegionSelection, EscapeARightClickOrAControlClickCancelsOnceAndClosesEveryOverlay) {
  testing::application();
  enum class Way { escape, right_click, control_click };
  for (const Way way : {Way::escape, Way::right_click, Way::control_click}) {
    RegionSelectionController controller(DisplayLanguage::japanese);
    Answer run;
    int cancels = 0;
    auto task = select_into(controller, two_displays(), run);
    ASSERT_EQ(controller.views().size(), 2U);
    const QPointer<RegionSelectionView> view = controller.views()[1];
    EXPECT_EQ(view->instruction()->text(),
              "ドラッグして範囲を選択します。Esc キーでキャンセルします。");
    QObject::connect(view, &RegionSelectionView::cancelled, [&] { ++cancels; });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    switch (way) {
      case Way::escape:
        QTest::keyClick(view, Qt::Key_Escape);
        QTest::keyClick(view, Qt::Key_Escape);
        break;
      case Way::right_click:
        QTest::mouseClick(view, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
        break;
      case Way::control_click:
        QTest::mouseClick(view, Qt::LeftButton, Qt::ControlModifier, QPoint(20, 20));
        break;
    }
    ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
    ASSERT_FALSE(run.result->has_value());
    EXPECT_TRUE(run.result->error().cancelled);
    EXPECT_LE(cancels, 1);
    EXPECT_TRUE(controller.views().empty());
  }
}

TEST(RegionSelection, WithoutADisplayItFailsAtOnceInTheWindowsLanguageAndOpensNothing) {
  testing::application();
  struct Case {
    DisplayLanguage language;
    const char* message;
  };
  const Case kCases[] = {{DisplayLanguage::english, "No displays available"},
                         {DisplayLanguage::japanese, "使用できるディスプレイがありません"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    RegionSelectionController controller(c.language);
    Answer run;
    auto task = select_into(controller, {}, run);
    ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
    ASSERT_FALSE(run.result->has_value());
    EXPECT_FALSE(run.result->error().cancelled);
    EXPECT_EQ(run.result->error().message, c.message);
    EXPECT_TRUE(controller.views().empty());
  }
}

// Where `window` lies on the screen, as the X server has it.
QRect placed_on_screen(xcb_connection_t* connection, xcb_window_t window) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  auto* geometry =
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
  auto* moved = xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
  QRect rect;
  if (geometry && moved)
    rect = QRect(moved->dst_x, moved->dst_y, geometry->width, geometry->height);
  std::free(geometry);  // NOLINT: malloc'd by XCB
  std::free(moved);     // NOLINT
  return rect;
}

// A panel across the top of an X display, as a desktop's: a dock window whose strut the window
// manager keeps out of its work area.
class TopPanel {
 public:
  TopPanel(const std::string& display, std::uint32_t height) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0,
                      screen->width_in_pixels, static_cast<std::uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &dock);
    const std::uint32_t strut[] = {0, 0, height, 0};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_STRUT"),
                        XCB_ATOM_CARDINAL, 32, 4, strut);
    const std::uint32_t partial[] = {0, 0, height, 0, 0, 0, 0, 0, 0, screen->width_in_pixels - 1u,
                                     0, 0};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_STRUT_PARTIAL"),
                        XCB_ATOM_CARDINAL, 32, 12, partial);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
  }
  ~TopPanel() { xcb_disconnect(connection_); }
  TopPanel(const TopPanel&) = delete;
  TopPanel& operator=(const TopPanel&) = delete;

  // The top of the manager's work area (_NET_WORKAREA's first), -1 when it names none.
  int work_area_top() {
    auto* reply = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, root_, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    int top = -1;
    if (reply && xcb_get_property_value_length(reply) >= 16) {
      top = static_cast<int>(static_cast<const std::uint32_t*>(xcb_get_property_value(reply))[1]);
    }
    std::free(reply);  // NOLINT: malloc'd by XCB
    return top;
  }
  QRect placed(xcb_window_t window) { return placed_on_screen(connection_, window); }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);  // NOLINT: malloc'd by XCB
    return atom;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
};

TEST(RegionSelection, TheOverlayCoversTheWholeDisplayPastAWindowManagersPanel) {
  testing::application();
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs Xvfb";
  const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
  platform::screen::testing::WindowManager manager(display, platform::screen::testing::kXfwm4);
  if (!manager.installed()) GTEST_SKIP() << "xfwm4 is not installed (scripts/debian-packages.txt)";
  ASSERT_TRUE(manager.running());
  TopPanel panel(display, 27);
  ASSERT_TRUE(testing::spin_until([&] { return panel.work_area_top() == 27; }))
      << "the window manager kept no strip for the panel";

  const QRect whole = QGuiApplication::primaryScreen()->geometry();
  RegionSelectionController controller(DisplayLanguage::english);
  Answer run;
  auto task = select_into(controller, {{7, whole, {}}}, run);
  ASSERT_EQ(controller.views().size(), 1U);
  const QPointer<RegionSelectionView> view = controller.views()[0];
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  testing::spin(std::chrono::milliseconds(300));
  EXPECT_EQ(panel.placed(static_cast<xcb_window_t>(view->winId())), whole);
  drag(view, QPoint(40, 3), QPoint(whole.width() - 1, whole.height() - 1));
  ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ((*run.result)->rect, QRectF(40, 3, whole.width() - 40, whole.height() - 3));
}

// A tiling manager (i3, its bar at the bottom) tiles every new window beside the others: the
// overlay still covers the whole display, bar and all, and the window already there keeps its
// tile, so a drag saves the region under it.
TEST(RegionSelection, UnderATilingWindowManagerTheOverlayCoversTheDisplayAndMovesNoTile) {
  testing::application();
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs Xvfb";
  const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
  platform::screen::testing::WindowManager manager(display, platform::screen::testing::kI3);
  if (!manager.installed()) GTEST_SKIP() << "i3 is not installed (scripts/debian-packages.txt)";
  ASSERT_TRUE(manager.running());
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(connection), 0);
  const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> closing(connection,
                                                                               xcb_disconnect);
  const auto placed = [&](const QWidget* window) {
    return placed_on_screen(connection, static_cast<xcb_window_t>(window->winId()));
  };
  const QRect whole = QGuiApplication::primaryScreen()->geometry();
  QLabel beside(QStringLiteral("Pellix"));
  beside.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&beside));
  const auto tile = [&] { return placed(&beside); };
  // Tiled to the whole workspace, inside its border and title, and above i3's bar once the bar
  // (a program of its own, started after the manager) has taken its strip.
  ASSERT_TRUE(testing::spin_until([&] {
    const QRect at = tile();
    return at.width() > whole.width() - 10 && at.height() > whole.height() / 2 &&
           at.bottom() < whole.bottom() - 10;
  })) << "i3 did not tile the window: "
      << tile().x() << "," << tile().y() << " " << tile().width() << "x" << tile().height();
  const QRect tiled = tile();

  RegionSelectionController controller(DisplayLanguage::english);
  Answer run;
  auto task = select_into(controller, {{7, whole, {}}}, run);
  ASSERT_EQ(controller.views().size(), 1U);
  const QPointer<RegionSelectionView> view = controller.views()[0];
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  testing::spin(std::chrono::milliseconds(500));
  EXPECT_EQ(placed(view), whole);
  EXPECT_EQ(tile(), tiled);
  const QPoint from(whole.width() / 2 + 20, 100);
  const QPoint to(whole.width() - 20, whole.height() - 1);
  drag(view, from, to);
  ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
  ASSERT_TRUE(run.result->has_value());
  // To the drag's end point, and through the display's last row where the drag ends on it.
  EXPECT_EQ((*run.result)->rect,
            QRectF(from.x(), from.y(), to.x() - from.x(), whole.height() - from.y()));
  EXPECT_EQ(tile(), tiled);
}

// What the session's sway says of its windows (swaymsg's tree); null when it cannot be asked.
nlohmann::json sway_tree() {
  std::FILE* pipe = popen("swaymsg -t get_tree -r", "r");
  if (pipe == nullptr) return nullptr;
  std::string text;
  char buffer[4096];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, read);
  }
  pclose(pipe);
  return nlohmann::json::parse(text, nullptr, false);
}

// The focused window's rectangle in sway's tree.
std::optional<QRect> sway_focused(const nlohmann::json& node) {
  if (!node.is_object()) return std::nullopt;
  if (node.value("focused", false) && node.contains("pid")) {
    const auto& r = node["rect"];
    return QRect(r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0));
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (!node.contains(children)) continue;
    for (const auto& child : node[children]) {
      if (auto found = sway_focused(child)) return found;
    }
  }
  return std::nullopt;
}

// sway tiles every new window beside the others unless it floats or goes full screen: the
// overlay covers the output at its origin, comes to the front, and the window beside keeps its
// tile.
TEST(RegionSelectionOnWayland, TheOverlayCoversTheOutputAndMovesNoTiledWindow) {
  if (platform::screen::testing::wayland_test_output().empty()) {
    GTEST_SKIP() << "runs inside test_tools/wayland_session.sh (ctest views_region_wayland)";
  }
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("wayland"));
  QWidget main;
  main.setWindowTitle("pellix-main");
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  testing::spin(std::chrono::milliseconds(300));
  const QSize tiled = main.size();
  const QRect output = QGuiApplication::primaryScreen()->geometry();
  ASSERT_EQ(tiled, output.size()) << "the only window fills its tile";

  RegionSelectionController controller(DisplayLanguage::english);
  Answer run;
  auto task = select_into(controller, {{3, output, {}}}, run);
  ASSERT_EQ(controller.views().size(), 1U);
  const QPointer<RegionSelectionView> view = controller.views()[0];
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  testing::spin(std::chrono::milliseconds(500));
  EXPECT_EQ(main.size(), tiled) << "the main window was tiled again beside the overlay";
  EXPECT_EQ(view->size(), output.size());
  EXPECT_EQ(sway_focused(sway_tree()), std::optional(QRect(QPoint(0, 0), output.size())));
  drag(view, QPoint(output.width() - 100, 20), QPoint(output.width() - 1, output.height() - 1));
  ASSERT_TRUE(testing::spin_until([&] { return run.result.has_value(); }));
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ((*run.result)->rect, QRectF(output.width() - 100, 20, 100, output.height() - 20));
}

// sway draws nothing under a full-screen window, and no Wayland client may grab the screen: the
// overlay shows the picture the portal took just before it opened, dimmed, where it would show a
// black screen; the region is still the one dragged.
TEST(RegionSelectionOnWayland, TheOverlayShowsThePortalsPictureOfTheScreenUnderIt) {
  if (platform::screen::testing::wayland_test_output().empty()) {
    GTEST_SKIP() << "runs inside test_tools/wayland_session.sh (ctest views_region_wayland)";
  }
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("wayland"));
  // The screen under the overlay: a window of one known colour over the whole output.
  const QColor colour(0x3C, 0xB4, 0x50);
  QWidget main;
  main.setWindowTitle("pellix-main");
  QPalette palette = main.palette();
  palette.setColor(QPalette::Window, colour);
  main.setPalette(palette);
  main.setAutoFillBackground(true);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  testing::spin(std::chrono::milliseconds(500));

  auto backend = platform::screen::make_wayland_backend({}, {});
  ASSERT_TRUE(backend) << backend.error();
  QTemporaryDir dir;
  CapturePreview preview;
  ScreenCaptureModel model(SettingsStore(dir.filePath("screen.json")), &preview);
  model.set_backend(*backend);
  ScreenTargetPicker picker(model, DisplayLanguage::english, &main);
  std::optional<TargetSelection> answer;
  auto picking = [](ScreenTargetPicker& picker,
                    std::optional<TargetSelection>& answer) -> QCoro::Task<> {
    auto selecting = picker.select_target(ScreenTargetRequest::region);
    answer = co_await selecting;
  }(picker, answer);
  ASSERT_TRUE(testing::spin_until(
      [&] {
        return answer.has_value() ||
               (picker.region_picker() && !picker.region_picker()->views().empty());
      },
      std::chrono::seconds(20)));
  ASSERT_FALSE(answer.has_value());
  const QPointer<RegionSelectionView> view = picker.region_picker()->views().front();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  testing::spin(std::chrono::milliseconds(500));

  const QImage seen = platform::screen::testing::grim_output_picture();
  ASSERT_FALSE(seen.isNull()) << "grim cannot read the output";
  // Away from the instruction at the top left: the colour under a quarter's dimming.
  const auto dimmed = [](int channel) { return channel * (255 - 64) / 255; };
  const QColor want(dimmed(colour.red()), dimmed(colour.green()), dimmed(colour.blue()));
  for (const QPoint at : {QPoint(seen.width() / 2, seen.height() * 3 / 4),
                          QPoint(seen.width() - 20, seen.height() - 20)}) {
    const QColor got = seen.pixelColor(at);
    EXPECT_LE(std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                  std::abs(got.blue() - want.blue()),
              9)
        << "the overlay shows " << got.name().toStdString() << " at " << at.x() << "," << at.y()
        << " over " << colour.name().toStdString();
  }
  drag(view, QPoint(100, 120), QPoint(300, 260));
  ASSERT_TRUE(testing::spin_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->result.has_value()) << answer->result.error().message;
  const platform::screen::TargetPointer& target = *answer->result;
  EXPECT_EQ(target->target().rect, (platform::screen::ScreenRect{100, 120, 200, 140}));
}

}  // namespace
}  // namespace pellix::app
