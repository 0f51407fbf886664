#include "platform/screen/x11_backend.h"

#include <gtest/gtest.h>
#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/screen/testing/screen_test_support.h"
#include "platform/screen/testing/window_manager.h"
#include "platform/screen/window_preview_provider.h"

namespace pellix::platform::screen {
namespace {

using namespace testing;

// A display or region target, and where its pictures' origin is on the display.
struct PlacedTarget {
  const char* name;
  TargetPointer target;
  std::int32_t dx;
  std::int32_t dy;
};

// `target` with the windows of `process` left out of its pictures.
NativeScreenTarget leaving_out(const NativeScreenTarget& target, std::int32_t process) {
  ScreenContent content = target.content();
  content.left_out_process = process;
  return NativeScreenTarget(content, target.target(), target.width(), target.height());
}

// Two windows of the test pattern, the second covering the lower right of the first.
class X11BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = CoveredDesktop::open(server_, covered_, cover_);
    ASSERT_TRUE(desktop_->ready()) << "Xvfb or the test windows did not come up";
  }
  static void TearDownTestSuite() { delete desktop_; }
  void SetUp() override {
    auto backend = make_x11_backend(server_->display());
    ASSERT_TRUE(backend) << backend.error();
    backend_ = *backend;
    auto displays = backend_->displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_FALSE(displays->empty());
    display_ = displays->front();
  }

  TargetPointer window_target(const TestWindow& window) {
    return test_window_target(*backend_, window);
  }

  static CoveredDesktop* desktop_;
  static XServer* server_;
  static TestWindow* covered_;
  static TestWindow* cover_;
  std::shared_ptr<ScreenBackend> backend_;
  DisplayInfo display_;
};

CoveredDesktop* X11BackendTest::desktop_ = nullptr;
XServer* X11BackendTest::server_ = nullptr;
TestWindow* X11BackendTest::covered_ = nullptr;
TestWindow* X11BackendTest::cover_ = nullptr;

TEST_F(X11BackendTest, ListsTheDisplayAndTheWindowsWithTitlesApplicationsAndProcesses) {
  EXPECT_EQ(display_.bounds, (ScreenRect{0, 0, 1280, 900}));
  EXPECT_NE(display_.id, 0U);
  auto windows = backend_->windows();
  ASSERT_TRUE(windows) << windows.error();
  std::vector<CaptureWindowCandidate> candidates;
  for (const WindowInfo& window : *windows) {
    if (auto candidate = candidate_from(window, 0)) candidates.push_back(*candidate);
  }
  const TestWindow* expected[] = {covered_, cover_};
  const char* titles[] = {"Covered window", "Covering window"};
  const char* applications[] = {"PellixPatternA", "PellixPatternB"};
  for (int i = 0; i < 2; ++i) {
    const auto found =
        std::ranges::find(candidates, expected[i]->window_id(), &CaptureWindowCandidate::id);
    ASSERT_NE(found, candidates.end()) << titles[i];
    EXPECT_EQ(found->title, titles[i]);
    EXPECT_EQ(found->application_name, applications[i]);
    EXPECT_EQ(found->application_id, expected[i]->process_id());
  }
  // Bottom of the stacking order first.
  EXPECT_LT(std::ranges::find(candidates, covered_->window_id(), &CaptureWindowCandidate::id),
            std::ranges::find(candidates, cover_->window_id(), &CaptureWindowCandidate::id));
  // A process never lists its own windows.
  for (const WindowInfo& window : *windows) {
    EXPECT_FALSE(candidate_from(window, covered_->process_id()) &&
                 window.id == covered_->window_id());
  }
}

TEST_F(X11BackendTest, AScreenshotOfACoveredWindowShowsTheWholeWindowAndItsPngTheSamePixels) {
  const TargetPointer target = window_target(*covered_);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->width(), 400U);
  EXPECT_EQ(target->height(), 300U);
  std::optional<ScreenImage> shot;
  std::string why;
  // The part under the covering window is the application's own picture once it repainted.
  ASSERT_TRUE(wait_until([&] {
    auto image = backend_->screenshot(*target, target->stream_configuration(false));
    if (!image) {
      why = image.error();
      return false;
    }
    shot = *image;
    return rgb_of(*image).shows_pattern(0, 0, 0, 400, 300, 0, &why);
  })) << why;
  EXPECT_EQ(shot->width, 400U);
  EXPECT_EQ(shot->height, 300U);

  // The display's picture shows the covering window over it.
  const TargetPointer whole = make_display_target(display_);
  auto screen = backend_->screenshot(*whole, whole->stream_configuration(false));
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_TRUE(rgb_of(*screen).shows_pattern(1, 300, 250, 400, 300, 0, &why)) << why;

  auto png = png_data(*shot);
  ASSERT_TRUE(png) << png.error();
  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&read, png->data(), png->size()));
  read.format = PNG_FORMAT_RGB;
  RgbPicture decoded{0, static_cast<int>(read.width), static_cast<int>(read.height), {}};
  decoded.rgb.resize(PNG_IMAGE_SIZE(read));
  ASSERT_TRUE(png_image_finish_read(&read, nullptr, decoded.rgb.data(), 0, nullptr));
  EXPECT_EQ(decoded.rgb, rgb_of(*shot).rgb);
}

// A display's screenshot leaves one process's windows out: where its window is, the picture
// shows what that window covers on screen, and black where no window is.
TEST_F(X11BackendTest, ADisplayScreenshotLeavesTheWindowsOfTheLeftOutProcessOut) {
  const TargetPointer whole = make_display_target(display_);
  const NativeScreenTarget without = leaving_out(*whole, cover_->process_id());
  auto shot = backend_->screenshot(without, without.stream_configuration(false));
  ASSERT_TRUE(shot) << shot.error();
  struct Spot {
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t expected;
    const char* what;
    // Just outside the app's window, where a compositing manager draws its shadow.
    bool beside = false;
  };
  // The covered window is at 100, 100 and the covering one at 300, 250, both 400 x 300.
  const Spot kSpots[] = {
      {450, 350, pattern_colour(0, 400, 300, 350, 250), "the covered window, under the other"},
      {350, 300, pattern_colour(0, 400, 300, 250, 200), "the covered window, under the other"},
      {200, 200, pattern_colour(0, 400, 300, 100, 100), "the covered window, never covered"},
      {650, 500, 0x000000, "under the left-out window, no window"},
  };
  for (const Spot& spot : kSpots) {
    EXPECT_TRUE(near(shot->rgb(spot.x, spot.y), spot.expected, 12))
        << spot.what << " at " << spot.x << "," << spot.y << ": " << std::hex
        << shot->rgb(spot.x, spot.y);
  }
  // Left in, the covering window shows where it is.
  auto plain = backend_->screenshot(*whole, whole->stream_configuration(false));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(near(plain->rgb(450, 350), pattern_colour(1, 400, 300, 150, 100), 12));
}

// A display's or a region's video leaves the process's windows out as its screenshots do: from
// the first frame on, no frame shows the left-out window, and once the window under it has
// repainted its own picture, the frames show that window where the left-out one is.
TEST_F(X11BackendTest, ADisplayOrRegionStreamLeavesTheWindowsOfTheLeftOutProcessOut) {
  const PlacedTarget kCases[] = {
      {"display", make_display_target(display_), 0, 0},
      {"region", make_region_target(display_, {250, 200, 500, 400}), 250, 200},
  };
  struct Spot {
    std::int32_t x;  // on the display
    std::int32_t y;
    std::uint32_t under;  // what the left-out window covers there
  };
  // The covered window is at 100, 100 and the covering one at 300, 250, both 400 x 300.
  const Spot kSpots[] = {
      {450, 350, pattern_colour(0, 400, 300, 350, 250)},
      {350, 300, pattern_colour(0, 400, 300, 250, 200)},
      {650, 500, 0x000000},
  };
  for (const PlacedTarget& test : kCases) {
    const NativeScreenTarget without = leaving_out(*test.target, cover_->process_id());
    std::mutex lock;
    int frames = 0;
    int whole = 0;  // frames showing every spot as it is under the window
    std::vector<std::string> leaks;
    auto stream = backend_->start_stream(
        without, without.stream_configuration(true),
        {[&](ScreenImage frame) {
           bool all = true;
           std::vector<std::string> leaked;
           for (const Spot& spot : kSpots) {
             const std::uint32_t shown = frame.rgb(static_cast<std::uint32_t>(spot.x - test.dx),
                                                   static_cast<std::uint32_t>(spot.y - test.dy));
             const bool under = near(shown, spot.under, 12);
             all = all && under;
             // Black is what a window not repainted yet is drawn as; never the window itself.
             if (!under && !near(shown, 0x000000, 12)) {
               std::ostringstream said;
               said << spot.x << "," << spot.y << ": " << std::hex << shown;
               leaked.push_back(said.str());
             }
           }
           std::lock_guard hold(lock);
           ++frames;
           whole += all ? 1 : 0;
           leaks.insert(leaks.end(), leaked.begin(), leaked.end());
         },
         {}});
    ASSERT_TRUE(stream) << test.name << ": " << stream.error();
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard hold(lock);
      return whole >= 10;
    })) << test.name
        << ": " << whole << " of " << frames << " frames show what is under";
    (*stream)->stop();
    EXPECT_TRUE(leaks.empty()) << test.name << ": " << leaks.front();
  }
  // Once the streams ended, the display shows the window again.
  const TargetPointer whole = make_display_target(display_);
  auto plain = backend_->screenshot(*whole, whole->stream_configuration(false));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(near(plain->rgb(450, 350), pattern_colour(1, 400, 300, 150, 100), 12));
}

// A wallpaper as the desktop's setters leave it: the root window's background, named in
// _XROOTPMAP_ID; or, not `named`, a plain colour as "xsetroot -solid" sets it, the root's
// background alone. Kept while this object (its connection) lives.
class TestWallpaper {
 public:
  TestWallpaper(const std::string& display, std::uint32_t rgb, bool named = true) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const char name[] = "_XROOTPMAP_ID";
    auto* atom = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
    ready_ = atom != nullptr;
    if (named) {
      const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
      xcb_create_pixmap(connection_, screen->root_depth, pixmap, screen->root,
                        screen->width_in_pixels, screen->height_in_pixels);
      const xcb_gcontext_t gc = xcb_generate_id(connection_);
      xcb_create_gc(connection_, gc, pixmap, XCB_GC_FOREGROUND, &rgb);
      const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
      xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &all);
      xcb_change_window_attributes(connection_, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
      if (atom) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen->root, atom->atom,
                            XCB_ATOM_PIXMAP, 32, 1, &pixmap);
      }
    } else {
      xcb_change_window_attributes(connection_, screen->root, XCB_CW_BACK_PIXEL, &rgb);
      if (atom) xcb_delete_property(connection_, screen->root, atom->atom);
    }
    std::free(atom);  // NOLINT: malloc'd by XCB
    xcb_clear_area(connection_, 0, screen->root, 0, 0, 0, 0);
    ready_ = ready_ && xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_),
                                                 nullptr) != nullptr;
  }
  ~TestWallpaper() { xcb_disconnect(connection_); }
  TestWallpaper(const TestWallpaper&) = delete;
  TestWallpaper& operator=(const TestWallpaper&) = delete;
  bool ready() const { return ready_; }

 private:
  xcb_connection_t* connection_ = nullptr;
  bool ready_ = false;
};

// The desktop the left-out tests run on: no window manager, or one that puts every window into
// a frame of its own; nullptr for none.
using X11BackendLeftOut = ::testing::TestWithParam<const WindowManagerKind*>;

// The app's window over other windows and over the bare desktop: a display's or a region's
// screenshot shows, where that window stood, what lies beneath it: a pattern window, a window of
// words that paints only when it is exposed, and the wallpaper. Never a black box. So do the
// frames of a display's or a region's video, once the windows beneath have repainted. Nothing of
// that window stays: a compositing manager's shadow around it neither.
TEST_P(X11BackendLeftOut, AScreenshotShowsWhatLiesBeneathTheLeftOutWindow) {
  XServer server;
  ASSERT_TRUE(server.running());
  std::optional<WindowManager> manager;
  const WindowManagerKind* kind = GetParam();
  if (kind) {
    manager.emplace(server.display(), *kind);
    if (!manager->installed()) {
      GTEST_SKIP() << "the window manager " << kind->name
                   << " is not installed (scripts/debian-packages.txt)";
    }
    ASSERT_TRUE(manager->running()) << kind->name << " did not take the display";
  }
  TestWindow pattern(server, "PellixPatternA", "Pattern", 100, 100, 400, 300, 0);
  TestWindow words(server.display(), "PellixWords", "Words", 600, 100, 500, 400, 0,
                   "Quarterly budget");
  ASSERT_TRUE(pattern.ready() && words.ready());
  // The app's window, standing over parts of both and of the bare desktop.
  TestWindow own(server, "PellixOwn", "Own window", 400, 250, 400, 400, 1);
  ASSERT_TRUE(own.ready());
  auto backend = make_x11_backend(server.display());
  ASSERT_TRUE(backend) << backend.error();
  auto displays = (*backend)->displays();
  ASSERT_TRUE(displays && !displays->empty());
  const PlacedTarget kCases[] = {
      {"display", make_display_target(displays->front()), 0, 0},
      {"region", make_region_target(displays->front(), {350, 200, 500, 500}), 350, 200},
  };
  // A window manager places each window's content below its title bar: the spots on windows
  // are taken from where the windows are.
  const auto place = [&](const TestWindow& window) {
    const auto frame = (*backend)->window_frame(window.window_id());
    EXPECT_TRUE(frame) << window.window_id();
    return frame.value_or(ScreenRect{});
  };
  const ScreenRect pattern_at = place(pattern);
  const ScreenRect words_at = place(words);
  const ScreenRect own_at = place(own);
  struct Desktop {
    const char* what;
    std::uint32_t rgb;
    bool named;
  };
  const Desktop kDesktops[] = {{"a named wallpaper", 0x3366aa, true},
                               {"a plain colour", 0x2e8b57, false}};
  struct Spot {
    std::int32_t x;  // on the display
    std::int32_t y;
    std::uint32_t expected;
    const char* what;
    // Just outside the app's window, where a compositing manager draws its shadow.
    bool beside = false;
  };
  for (const Desktop& desktop : kDesktops) {
    SCOPED_TRACE(desktop.what);
    // A compositing manager draws the desktop itself; what it draws where the root is named no
    // wallpaper is its own affair.
    if (!desktop.named && kind && kind->composites) continue;
    TestWallpaper wallpaper(server.display(), desktop.rgb, desktop.named);
    ASSERT_TRUE(wallpaper.ready());
    const Spot kSpots[] = {
        {static_cast<std::int32_t>(pattern_at.x) + 350,
         static_cast<std::int32_t>(pattern_at.y) + 250, pattern_colour(0, 400, 300, 350, 250),
         "the pattern window"},
        {static_cast<std::int32_t>(words_at.x) + 40, static_cast<std::int32_t>(words_at.y) + 200,
         0xffffff, "the window of words, beside its letters"},
        {600, 600, desktop.rgb, "the desktop"},
        {820, 600, desktop.rgb, "the desktop, beside the window"},
        {static_cast<std::int32_t>(own_at.x) - 5,
         static_cast<std::int32_t>(own_at.y + own_at.height) - 30, desktop.rgb,
         "the desktop just left of the window", true},
        {static_cast<std::int32_t>(own_at.x + own_at.width / 2),
         static_cast<std::int32_t>(own_at.y + own_at.height) + 4, desktop.rgb,
         "the desktop just below the window", true},
        {static_cast<std::int32_t>(own_at.x + own_at.width) + 5,
         static_cast<std::int32_t>(own_at.y + own_at.height) - 30, desktop.rgb,
         "the desktop just right of the window", true},
    };
    for (const Spot& spot : kSpots) {
      const bool beneath = spot.x >= own_at.x && spot.x < own_at.x + own_at.width &&
                           spot.y >= own_at.y && spot.y < own_at.y + own_at.height;
      ASSERT_TRUE(beneath || spot.beside || spot.x > own_at.x + own_at.width + 10)
          << spot.what << " at " << spot.x << "," << spot.y
          << " is neither under the app's window nor clear of it";
    }
    const auto missed = [&](const ScreenImage& image, const PlacedTarget& test) {
      std::ostringstream said;
      for (const Spot& spot : kSpots) {
        const std::uint32_t shown = image.rgb(static_cast<std::uint32_t>(spot.x - test.dx),
                                              static_cast<std::uint32_t>(spot.y - test.dy));
        // A shadow only darkens the desktop by a few levels.
        if (!near(shown, spot.expected, spot.beside ? 3 : 12)) {
          said << spot.what << " at " << spot.x << "," << spot.y << ": " << std::hex << shown
               << std::dec << "; ";
        }
      }
      return said.str();
    };
    for (const PlacedTarget& test : kCases) {
      SCOPED_TRACE(test.name);
      const NativeScreenTarget without = leaving_out(*test.target, own.process_id());
      auto shot = (*backend)->screenshot(without, without.stream_configuration(false));
      ASSERT_TRUE(shot) << shot.error();
      EXPECT_EQ(missed(*shot, test), "");

      std::mutex lock;
      std::string last;
      bool whole = false;
      auto stream = (*backend)->start_stream(without, without.stream_configuration(true),
                                             {[&](ScreenImage frame) {
                                                const std::string said = missed(frame, test);
                                                std::lock_guard hold(lock);
                                                last = said;
                                                whole = whole || said.empty();
                                              },
                                              {}});
      ASSERT_TRUE(stream) << stream.error();
      const bool shown = wait_until([&] {
        std::lock_guard hold(lock);
        return whole;
      });
      (*stream)->stop();
      EXPECT_TRUE(shown) << "no frame shows what lies beneath; the last: " << last;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, X11BackendLeftOut,
                         ::testing::Values(nullptr, &kOpenbox, &kXfwm4),
                         [](const ::testing::TestParamInfo<const WindowManagerKind*>& info) {
                           return std::string(info.param ? info.param->name : "none");
                         });

TEST_F(X11BackendTest, ARegionStreamDeliversTheRegionsPixelsAtItsRate) {
  // The covering window's top-left corner with its counter, from display coordinates.
  const TargetPointer target = make_region_target(display_, {280, 230, 300, 160});
  std::mutex lock;
  std::vector<RgbPicture> frames;
  std::vector<std::string> failures;
  auto stream = backend_->start_stream(*target, target->stream_configuration(true),
                                       {[&](ScreenImage frame) {
                                          std::lock_guard hold(lock);
                                          if (frames.size() < 40) frames.push_back(rgb_of(frame));
                                        },
                                        [&](std::string reason) {
                                          std::lock_guard hold(lock);
                                          failures.push_back(reason);
                                        }});
  ASSERT_TRUE(stream) << stream.error();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard hold(lock);
    return frames.size() >= 30;
  }));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  (*stream)->stop();
  EXPECT_TRUE(failures.empty());
  // 30 frames take about a second at 30 a second; never much less.
  EXPECT_GT(seconds, 0.8);
  std::lock_guard hold(lock);
  for (const RgbPicture& frame : frames) {
    ASSERT_EQ(frame.width, 300);
    ASSERT_EQ(frame.height, 160);
  }
  EXPECT_GT(frames.back().counter(20, 20), frames.front().counter(20, 20));
  std::string why;
  // The covering window's upper left quadrant, seen through the region.
  EXPECT_TRUE(near(frames.back().at(20 + 100, 20 + 70), pattern_colour(1, 400, 300, 100, 70), 0));
}

TEST_F(X11BackendTest, AnEmptyRegionIsRefusedWithItsMessage) {
  const ScreenRect kRegions[] = {
      {10, 10, 0, 100}, {10, 10, 100, 0}, {10, 10, -50, 40}, {10, 10, 40, -50}, {10, 10, 0.5, 0.5}};
  for (const ScreenRect& region : kRegions) {
    const TargetPointer target = make_region_target(display_, region);
    auto shot = backend_->screenshot(*target, target->stream_configuration(false));
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), kEmptyRegionText);
    auto stream = backend_->start_stream(*target, target->stream_configuration(true), {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), kEmptyRegionText);
  }
}

// A stream's content going away: the reason comes once through the failure callback.
struct FailureLog {
  std::mutex lock;
  std::vector<std::string> reasons;
  std::atomic<int> frames{0};
  StreamCallbacks callbacks() {
    return {[this](ScreenImage) { ++frames; },
            [this](std::string reason) {
              std::lock_guard hold(lock);
              reasons.push_back(std::move(reason));
            }};
  }
  bool has(const std::string& reason) {
    std::lock_guard hold(lock);
    return std::ranges::find(reasons, reason) != reasons.end();
  }
};

TEST_F(X11BackendTest, AWindowThatClosesMidCaptureReportsItsContentUnavailable) {
  TestWindow closing(*server_, "PellixPatternC", "Closing window", 700, 100, 200, 150, 0);
  ASSERT_TRUE(closing.ready());
  const TargetPointer target = window_target(closing);
  ASSERT_TRUE(target);
  FailureLog log;
  auto stream =
      backend_->start_stream(*target, target->stream_configuration(true), log.callbacks());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(wait_until([&] { return log.frames > 3; }));
  closing.close();
  EXPECT_TRUE(wait_until([&] { return log.has(kContentUnavailableText); }));
  (*stream)->stop();
  // A window that is gone cannot be started on.
  auto again = backend_->start_stream(*target, target->stream_configuration(true), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kContentUnavailableText);
}

TEST(X11BackendServer, AServerThatGoesAwayMidCaptureReportsTheLostConnection) {
  XServer server("640x480x24");
  ASSERT_TRUE(server.running());
  auto backend = make_x11_backend(server.display());
  ASSERT_TRUE(backend) << backend.error();
  auto displays = (*backend)->displays();
  ASSERT_TRUE(displays && !displays->empty());
  const TargetPointer target = make_display_target(displays->front());
  FailureLog log;
  auto stream =
      (*backend)->start_stream(*target, target->stream_configuration(true), log.callbacks());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(wait_until([&] { return log.frames > 3; }));
  server.stop();
  EXPECT_TRUE(wait_until([&] { return log.has(kDisplayServerLostText); }));
  (*stream)->stop();
  auto listed = (*backend)->windows();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kDisplayServerLostText);
  // Tests beside this one start servers of their own and may be given the number this one
  // freed; a number no test starts shows a display with no server as well.
  auto none = make_x11_backend(":4093");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with(kNoDisplayServerText));
}

// What a test leaves on the display (here the root window's name) is still there for the next
// client once every client has gone: the server does not reset between tests.
TEST(X11BackendServer, TheTestServerKeepsItsStateOnceItsLastClientHasGone) {
  XServer server("640x480x24");
  ASSERT_TRUE(server.running());
  const std::string mark = "kept across clients";
  const auto connected = [&] {
    xcb_connection_t* connection = xcb_connect(server.display().c_str(), nullptr);
    EXPECT_EQ(xcb_connection_has_error(connection), 0) << "no connection to " << server.display();
    return connection;
  };
  const auto root_of = [](xcb_connection_t* connection) {
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  };
  xcb_connection_t* first = connected();
  xcb_change_property(first, XCB_PROP_MODE_REPLACE, root_of(first), XCB_ATOM_WM_NAME,
                      XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(mark.size()), mark.data());
  // A round trip: the change is in before the connection closes.
  free(xcb_get_input_focus_reply(first, xcb_get_input_focus(first), nullptr));
  xcb_disconnect(first);
  // Several clients in turn: a server that resets does so once the one before has gone, which
  // it may notice only after the next has connected.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    xcb_connection_t* next = connected();
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        next, xcb_get_property(next, 0, root_of(next), XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256),
        nullptr);
    ASSERT_NE(reply, nullptr);
    const std::string read(static_cast<const char*>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    free(reply);
    xcb_disconnect(next);
    EXPECT_EQ(read, mark) << "round " << round;
  }
}

}  // namespace
}  // namespace pellix::platform::screen
