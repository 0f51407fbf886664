/*
 * Checks the arithmetic and selection rules behind capture targets: frame sizes, region cut-outs,
 * point-to-pixel ratios, window filtering, list order and thumbnail sizes. Most tests walk a table
 * of inputs and expected results, and the loops print the failing case. Displays and windows are
 * plain records made by hand, so the expected values follow from the numbers in each test.
 */
#include "platform/screen/screen_target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/screen/screen_backend.h"
#include "platform/screen/window_catalog.h"
#include "platform/screen/window_preview_provider.h"

namespace pellix::platform::screen {
namespace {

TEST(ScreenTarget, PixelSizesAreEvenAtLeastTwoAndAtMost3840OnTheLongerSide) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double width, height, scale;
    PixelSize expected;
  };
  // 801 x 601 at 1.5 is 1201.5 x 901.5, cut to 1201 x 901 and then to even sides, 1200 x 900. 3000
  // x 1 at 2 is 6000 x 2; scaling by 0.64 leaves a height of 1.28, which is raised back to 2. A
  // zero, negative or non-finite input gives 0 x 0.
  const Case kCases[] = {
      {1440, 900, 2, {2880, 1800}},    {2560, 1440, 2, {3840, 2160}}, {5120, 2880, 1, {3840, 2160}},
      {1000.5, 333.3, 1, {1000, 332}}, {801, 601, 1.5, {1200, 900}},  {1, 1, 1, {2, 2}},
      {3000, 1, 2, {3840, 2}},         {0, 100, 1, {0, 0}},           {100, -5, 1, {0, 0}},
      {kInf, 100, 1, {0, 0}},          {100, kNaN, 1, {0, 0}},        {100, 100, 0, {0, 0}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NativeScreenTarget::pixel_size(c.width, c.height, c.scale), c.expected)
        << c.width << " x " << c.height << " at " << c.scale;
  }
}

TEST(ScreenTarget, ARegionCutsItsRectangleAndTheRateFollowsTheRequest) {
  const DisplayInfo display{7, "HDMI-1", {1920, 0, 1280, 1024}, 1, false};
  const TargetPointer whole = make_display_target(display);
  EXPECT_EQ(whole->target().kind, ScreenTargetKind::display);
  EXPECT_EQ(whole->target().display_id, 7U);
  EXPECT_EQ(whole->target().title, "HDMI-1");
  // The display sits at x = 1920 in the root window, but a target's rect is relative to its own
  // display and so starts at 0, 0.
  EXPECT_EQ(whole->target().rect, (ScreenRect{0, 0, 1280, 1024}));
  EXPECT_EQ(whole->stream_configuration(true).source_rect, std::nullopt);
  EXPECT_EQ(whole->stream_configuration(true).minimum_frame_interval_ns, kFullRateIntervalNs);
  EXPECT_EQ(whole->stream_configuration(false).minimum_frame_interval_ns, kReducedRateIntervalNs);
  EXPECT_EQ(whole->stream_configuration(false).queue_depth, 3U);

  // Odd sides on purpose: the frame shrinks to 300 x 200, while the source rectangle below keeps
  // its 301 x 201.
  const TargetPointer region = make_region_target(display, {10, 20, 301, 201});
  EXPECT_EQ(region->target().kind, ScreenTargetKind::region);
  EXPECT_EQ(region->width(), 300U);
  EXPECT_EQ(region->height(), 200U);
  EXPECT_EQ(region->stream_configuration(true).source_rect, (ScreenRect{10, 20, 301, 201}));
  EXPECT_EQ(region->content().display_bounds, display.bounds);
}

// Wayland's window road: the portal's chooser names the window only when the capture starts.
TEST(ScreenTarget, APortalWindowIsSizedForItsDisplayAndLeavesTheChoiceToThePortal) {
  // A portrait display at scale 2, so swapped sides or a forgotten scale would show: 240 x 320
  // points become 480 x 640 pixels.
  const DisplayInfo turned{3, "HEADLESS-1", {0, 0, 240, 320}, 2, true};
  const TargetPointer window = make_portal_window_target(turned);
  EXPECT_EQ(window->target().kind, ScreenTargetKind::window);
  EXPECT_EQ(window->target().display_id, 0U);
  EXPECT_EQ(window->target().window_id, std::nullopt);
  EXPECT_EQ(window->target().title, screen_text("screenTarget.window"));
  EXPECT_EQ(window->content().kind, ScreenContent::Kind::window);
  EXPECT_EQ(window->width(), 480U);
  EXPECT_EQ(window->height(), 640U);
  EXPECT_EQ(window->stream_configuration(true).source_rect, std::nullopt);
}

// The region overlay is placed, and answers, in Qt's pixels.
TEST(ScreenTarget, QtPixelsAreTheRootWindowsOverTheRatioOnX11AndTheCompositorsPointsOnWayland) {
  struct Case {
    BackendKind kind;
    double device_pixel_ratio;
    double points;
  };
  // On X11 the ratio itself is expected, with 1 in place of a ratio of 0; on Wayland the answer is
  // 1 whatever the ratio.
  const Case kCases[] = {{BackendKind::x11, 1, 1},
                         {BackendKind::x11, 2, 2},
                         {BackendKind::x11, 0, 1},
                         {BackendKind::wayland_portal, 2, 1},
                         {BackendKind::wayland_portal, 1, 1}};
  for (const Case& c : kCases) {
    EXPECT_EQ(display_points_per_qt_pixel(c.kind, c.device_pixel_ratio), c.points)
        << raw_value(c.kind) << " at " << c.device_pixel_ratio;
  }
}

TEST(WindowCatalog, ApplicationsOrderByTitleThenByTheTextOfTheirId) {
  const CaptureApplicationChoice notes10{10, "Notes", 1};
  const CaptureApplicationChoice notes9{9, "Notes", 1};
  const CaptureApplicationChoice safari{3, "Safari", 1};
  const CaptureApplicationChoice lower{1, "notes", 1};
  const CaptureApplicationChoice negative{-1, "Notes", 1};
  // Equal titles are ordered by the id as text, so "10" comes before "9", and "-1" before "10"
  // because the minus sign sorts before digits.
  EXPECT_TRUE(application_before(notes10, notes9));
  EXPECT_FALSE(application_before(notes9, notes10));
  // Titles compare by character code, which puts the capital S before the small n.
  EXPECT_TRUE(application_before(safari, lower));
  EXPECT_TRUE(application_before(negative, notes10));
  // An element must not come before itself, or the order could not be used for sorting.
  EXPECT_FALSE(application_before(notes10, notes10));
  // Keys ignore the title; candidates do not.
  const CaptureWindowCandidate a{1, 2, "App", "One"};
  const CaptureWindowCandidate b{1, 2, "App", "Two"};
  EXPECT_NE(a, b);
  EXPECT_EQ(a.key(), b.key());
  // Equal keys must hash alike for unordered containers to find them.
  EXPECT_EQ(std::hash<CaptureWindowKey>{}(a.key()), std::hash<CaptureWindowKey>{}(b.key()));
}

TEST(WindowCatalog, OnlyOtherApplicationsNormalViewableWindowsAreCandidates) {
  // The listed base case; each variant below changes one field, so each condition has to reject a
  // window by itself. The 1 passed to candidate_from() stands for this process, which is why
  // process_id = 1 makes a window "own".
  const WindowInfo normal{5, 42, "Editor", "notes.txt", {0, 0, 300, 200}, true, true};
  struct Case {
    const char* name;
    WindowInfo window;
    bool listed;
  };
  WindowInfo own = normal;
  own.process_id = 1;
  WindowInfo hidden = normal;
  hidden.viewable = false;
  WindowInfo dock = normal;
  dock.normal = false;
  WindowInfo flat = normal;
  flat.frame.height = 0;
  const Case kCases[] = {{"normal", normal, true},
                         {"own", own, false},
                         {"hidden", hidden, false},
                         {"dock", dock, false},
                         {"empty", flat, false}};
  for (const Case& c : kCases)
    EXPECT_EQ(candidate_from(c.window, 1).has_value(), c.listed) << c.name;
  WindowInfo untitled = normal;
  untitled.title.clear();
  // A missing title does not drop the window; the candidate gets some non-empty title instead.
  EXPECT_FALSE(candidate_from(untitled, 1)->title.empty());

  // The target carries the window's id and size, with display id 0 and a rect that starts at 0, 0.
  const TargetPointer target = make_window_target(normal, *candidate_from(normal, 1));
  EXPECT_EQ(target->target().kind, ScreenTargetKind::window);
  EXPECT_EQ(target->target().display_id, 0U);
  EXPECT_EQ(target->target().window_id, 5U);
  EXPECT_EQ(target->target().rect, (ScreenRect{0, 0, 300, 200}));
  EXPECT_EQ(target->target().title, "notes.txt");
}

TEST(WindowCatalog, ThumbnailsFitIn640AndAreNeverEnlarged) {
  struct Case {
    double width, height;
    PixelSize expected;
  };
  // The longer side is brought down to 640 and the other follows: 2000 x 10 scales by 0.32 to a
  // height of 3.2, cut to 3. Odd sides are fine here, as in 640 x 213, unlike in capture frames.
  // 300 x 200 already fits and stays as it is, and a zero, negative or NaN side gives 1 x 1.
  const Case kCases[] = {{1280, 800, {640, 400}},   {300, 200, {300, 200}}, {2000, 10, {640, 3}},
                         {1000, 333, {640, 213}},   {0, 10, {1, 1}},        {-1, 10, {1, 1}},
                         {std::nan(""), 10, {1, 1}}};
  for (const Case& c : kCases) {
    EXPECT_EQ(thumbnail_size(c.width, c.height), c.expected) << c.width << " x " << c.height;
  }
}

}  // namespace
}  // namespace pellix::platform::screen
