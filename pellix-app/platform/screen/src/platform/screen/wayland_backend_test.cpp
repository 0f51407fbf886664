// The Wayland backend through a desktop portal: a headless sway with the pattern window
// full-screen on its one output, PipeWire carrying the frames, and the coordinators, the H.264
// codec and an engine library in a temporary folder behind it. The portal is the real one
// (xdg-desktop-portal with its wlroots backend sharing the output without asking), or the tests'
// own (screen_fake_portal) that shares a PipeWire source of the same pattern, or of the
// compositor's own pixels on an output of scale 2 (turned a quarter or not), or refuses. These
// tests run inside test_tools/wayland_session.sh (ctest: platform_screen_wayland_*) and skip
// anywhere else.

#include "platform/screen/wayland_backend.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "capture/testing/event_loop.h"
#include "platform/media/native_codecs.h"
#include "platform/media/native_video_stream.h"
#include "platform/screen/pipewire_stream.h"
#include "platform/screen/portal_request.h"
#include "platform/screen/portal_screencast.h"
#include "platform/screen/screen_capture_coordinator.h"
#include "platform/screen/testing/pipewire_test_source.h"
#include "platform/screen/testing/screen_road_support.h"
#include "platform/screen/testing/screen_test_support.h"
#include "platform/screen/testing/wayland_test_support.h"

namespace pellix::platform::screen {
namespace {

namespace fs = std::filesystem;
using app::testing::pass_time;
using app::testing::pass_until;
using app::testing::run;
using namespace testing;

// "real", "share", "cast", "mirror", "window-crop", "window-sized" or "refuse".
std::string portal_mode() {
  const char* mode = std::getenv("PELLIX_WAYLAND_FAKE_PORTAL_MODE");
  return mode != nullptr && *mode != 0 ? mode : "real";
}

// xdg-desktop-portal-wlr 0.7 reads frames only from a compositor that renders on a GPU: under
// the pixman renderer (no /dev/dri) it turns every cast down, saying so in its log.
bool real_portal_cannot_cast() {
  const char* root = std::getenv("PELLIX_WAYLAND_ROOT");
  if (root == nullptr) return false;
  std::ifstream log(fs::path(root) / "portal-wlr.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str().find("unable to receive a valid format") != std::string::npos;
}
constexpr const char* kRealPortalCannotCast =
    "xdg-desktop-portal-wlr cannot read this compositor's frames without a GPU (pixman renderer); "
    "the share portal's run covers the capture";

class WaylandRoad : public ScreenRoadFixture {
 protected:
  static void SetUpTestSuite() {
    if (wayland_test_output().empty()) return;
    app::testing::core_application();
    window_ = new WaylandPatternWindow(0);
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }

  void SetUp() override {
    if (wayland_test_output().empty()) {
      GTEST_SKIP() << "runs inside test_tools/wayland_session.sh (ctest platform_screen_wayland)";
    }
    ASSERT_TRUE(window_ && window_->ready()) << "the pattern window did not come up";
    auto backend = make_wayland_backend(
        {}, {[this](PortalSource source) { return tokens_[source]; },
             [this](PortalSource source, const std::string& token) { tokens_[source] = token; }});
    ASSERT_TRUE(backend) << backend.error();
    open_road(*backend);
    auto displays = backend_->displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 1U);
  }
  void TearDown() override { close_road(); }

  ScreenVideoRequest request(TargetPointer target) {
    ScreenVideoRequest request;
    request.target = std::move(target);
    return request;
  }

  // Records `target` for a while; the capture's id, or none when it did not start (cannot_cast_
  // then says whether the real portal turned it down for want of a GPU).
  std::optional<std::string> record(TargetPointer target) {
    auto started = run(coordinator_->start(request(std::move(target))));
    if (!started.result) {
      cannot_cast_ = portal_mode() == "real" && real_portal_cannot_cast();
      EXPECT_TRUE(cannot_cast_) << app::description(started.result.error());
      return std::nullopt;
    }
    pass_time(std::chrono::milliseconds(2500));
    auto stopped = run(coordinator_->stop());
    EXPECT_TRUE(stopped.result && *stopped.result);
    return started.result->id;
  }

  // A video of the whole output at its pixel size, upright, with the window's counter going on.
  void expect_pattern_video(const std::string& path) {
    const VideoFacts video = decode_video(path);
    EXPECT_EQ(video.width, output_.pixel_width());
    EXPECT_EQ(video.height, output_.pixel_height());
    ASSERT_GE(video.pictures.size(), 30U);
    const RgbPicture& last = video.pictures.back();
    std::string why;
    EXPECT_TRUE(last.shows_pattern(0, 0, 0, output_.pixel_width(), output_.pixel_height(), 3, &why))
        << why;
    EXPECT_GT(last.counter(0, 0, output_.scale),
              video.pictures[video.pictures.size() / 4].counter(0, 0, output_.scale));
  }

  // The item once the engine has settled it.
  std::optional<bridge::CaptureItem> settled(const std::string& id) {
    std::optional<bridge::CaptureItem> item;
    pass_until(
        [&] {
          auto read = client_->capture_item(id).result();
          if (read) item = *read;
          return read && read->state != bridge::ScreenState::capturing &&
                 read->state != bridge::ScreenState::finalizing;
        },
        std::chrono::seconds(20));
    return item;
  }

  static std::string last_restore_token() {
    return portal_property(QStringLiteral("org.freedesktop.portal.ScreenCast"),
                           QStringLiteral("PellixLastRestoreToken"))
        .toString()
        .toStdString();
  }

  static WaylandPatternWindow* window_;
  std::map<PortalSource, std::string> tokens_;
  bool cannot_cast_ = false;
  const WaylandTestOutputSize output_ = wayland_test_output_size();
};

WaylandPatternWindow* WaylandRoad::window_ = nullptr;

TEST_F(WaylandRoad, ListsTheCompositorsOutputAndNoWindows) {
  EXPECT_EQ(display_.name, wayland_test_output());
  // In points, turned as the output is.
  EXPECT_EQ(display_.bounds, (ScreenRect{0, 0, static_cast<double>(output_.width),
                                         static_cast<double>(output_.height)}));
  EXPECT_EQ(display_.scale, output_.scale);
  EXPECT_NE(display_.id, 0U);
  EXPECT_EQ(backend_->kind(), BackendKind::wayland_portal);
  // Windows are chosen in the portal's dialog: a Wayland client can list none.
  auto windows = backend_->windows();
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->empty());
}

TEST_F(WaylandRoad, AScreenshotThroughThePortalShowsTheWindowAndARegionItsPart) {
  if (portal_mode() == "refuse") GTEST_SKIP() << "the refusing portal shares nothing";
  const TargetPointer whole = make_display_target(display_);
  const int width = output_.pixel_width();
  const int height = output_.pixel_height();
  EXPECT_EQ(whole->width(), static_cast<std::uint32_t>(width));
  EXPECT_EQ(whole->height(), static_cast<std::uint32_t>(height));
  std::string why;
  // The window may still be settling into full screen.
  bool refused = false;
  ASSERT_TRUE(wait_until([&] {
    auto shot = backend_->screenshot(*whole, whole->stream_configuration(false));
    if (!shot) {
      why = shot.error();
      // Without a Screenshot interface the picture comes from a cast.
      refused = portal_mode() == "real" && real_portal_cannot_cast();
      return refused;
    }
    if (shot->width != static_cast<std::uint32_t>(width) ||
        shot->height != static_cast<std::uint32_t>(height)) {
      why = "a picture of " + std::to_string(shot->width) + "x" + std::to_string(shot->height);
      return false;
    }
    return rgb_of(*shot).shows_pattern(0, 0, 0, width, height, 3, &why);
  })) << why;
  if (refused) GTEST_SKIP() << kRealPortalCannotCast;

  // The lower right quarter, in points: only the fourth colour.
  const int middle = kPatternTop + (output_.height - kPatternTop) / 2;
  const ScreenRect quarter{output_.width / 2.0, static_cast<double>(middle), output_.width / 2.0,
                           static_cast<double>(output_.height - middle)};
  const TargetPointer region = make_region_target(display_, quarter);
  auto shot = backend_->screenshot(*region, region->stream_configuration(false));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, static_cast<std::uint32_t>(quarter.width * output_.scale));
  EXPECT_EQ(shot->height, static_cast<std::uint32_t>(quarter.height * output_.scale));
  const std::uint32_t centre = shot->rgb(shot->width / 2, shot->height / 2);
  EXPECT_TRUE(near(centre, kPatterns[0][3], 3)) << std::hex << centre;
  // The file the portal saved for these requests went once Pellix held its copy.
  const char* portal = std::getenv("PELLIX_WAYLAND_PORTAL_PID");
  const char* root = std::getenv("PELLIX_WAYLAND_ROOT");
  if (portal && root && std::getenv("PELLIX_WAYLAND_FAKE_PORTAL") && portal_mode() != "cast") {
    const fs::path saved =
        fs::path(root) / ("pellix-fake-screenshot-" + std::string(portal) + ".png");
    EXPECT_FALSE(fs::exists(saved)) << saved;
  }
}

TEST_F(WaylandRoad, ADisplayCaptureIsSavedAsAnH264VideoOfTheOutputWithTheWindowsColours) {
  if (portal_mode() == "refuse") GTEST_SKIP() << "the refusing portal shares nothing";
  const auto recorded = record(make_display_target(display_));
  if (cannot_cast_) GTEST_SKIP() << kRealPortalCannotCast;
  ASSERT_TRUE(recorded);
  EXPECT_GT(coordinator_->frames_delivered(), 10U);
  const auto item = settled(*recorded);
  ASSERT_TRUE(item && item->video_path);
  EXPECT_FALSE(item->error) << *item->error;
  expect_pattern_video(*item->video_path);
  // The portal's token is kept, and the next session hands it back.
  if (portal_mode() != "real") {
    EXPECT_EQ(tokens_[PortalSource::monitor], "fake-restore-token-1");
    EXPECT_EQ(tokens_[PortalSource::window], "");
    auto again = run(coordinator_->start(request(make_display_target(display_))));
    ASSERT_TRUE(again.result) << app::description(again.result.error());
    (void)run(coordinator_->stop());
    EXPECT_EQ(last_restore_token(), "fake-restore-token-1");
  }
}

// A portal given a token shares again what that token was for, whatever is asked (KDE's does):
// each kind is handed its own token only, and a stream of another kind than asked is refused,
// never cut as if it were the asked one, and its token forgotten.
TEST_F(WaylandRoad, ARestoreTokenServesOnlyItsOwnKindAndAnotherKindSharedIsRefused) {
  if (portal_mode() == "refuse" || portal_mode() == "real") {
    GTEST_SKIP() << "runs against the tests' sharing portal";
  }
  const TargetPointer window = make_portal_window_target(display_);
  ASSERT_TRUE(record(window));
  EXPECT_EQ(tokens_[PortalSource::window], "fake-restore-token-2");
  const ScreenRect half{0, 0, display_.bounds.width / 2, display_.bounds.height / 2};
  const auto region = record(make_region_target(display_, half));
  ASSERT_TRUE(region);
  EXPECT_EQ(last_restore_token(), "") << "a window's token was handed to a region";
  EXPECT_EQ(tokens_[PortalSource::monitor], "fake-restore-token-1");
  ASSERT_TRUE(record(window));
  EXPECT_EQ(last_restore_token(), "fake-restore-token-2");

  // A token that brings back a window where a display is asked.
  tokens_[PortalSource::monitor] = "fake-restore-token-2";
  auto started = run(coordinator_->start(request(make_display_target(display_))));
  ASSERT_FALSE(started.result);
  EXPECT_EQ(app::description(started.result.error()), kOtherSourceSharedText);
  EXPECT_FALSE(coordinator_->telemetry().item_id);
  EXPECT_EQ(tokens_[PortalSource::monitor], "");
  EXPECT_EQ(tokens_[PortalSource::window], "fake-restore-token-2");
}

// The portal's chooser picks the window; xdg-desktop-portal-wlr 0.7 shares monitors only, and
// then a window capture and a window screenshot say so before any dialog.
TEST_F(WaylandRoad, AWindowIsPickedInThePortalsChooserOrTheDesktopSaysItOffersNone) {
  if (portal_mode() == "refuse") GTEST_SKIP() << "the refusing portal shares nothing";
  const TargetPointer window = make_portal_window_target(display_);
  EXPECT_EQ(window->target().kind, ScreenTargetKind::window);
  EXPECT_FALSE(window->target().window_id);
  EXPECT_EQ(window->width(), static_cast<std::uint32_t>(output_.pixel_width()));
  EXPECT_EQ(window->height(), static_cast<std::uint32_t>(output_.pixel_height()));
  const bool offered = backend_->captures_windows();
  EXPECT_EQ(offered, portal_mode() != "real" || portal_offers_windows());
  if (!offered) {
    auto started = run(coordinator_->start(request(window)));
    ASSERT_FALSE(started.result);
    EXPECT_EQ(app::description(started.result.error()), kNoWindowCaptureText);
    auto shot = backend_->screenshot(*window, window->stream_configuration(false));
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), kNoWindowCaptureText);
    return;
  }
  const auto recorded = record(window);
  if (cannot_cast_) GTEST_SKIP() << kRealPortalCannotCast;
  ASSERT_TRUE(recorded);
  if (portal_mode() != "real") {
    EXPECT_EQ(portal_property(QStringLiteral("org.freedesktop.portal.ScreenCast"),
                              QStringLiteral("PellixLastSourceTypes"))
                  .toUInt(),
              2U)
        << "the portal was not asked for a window";
  }
  const auto item = settled(*recorded);
  ASSERT_TRUE(item && item->video_path);
  EXPECT_FALSE(item->error) << *item->error;
  ASSERT_TRUE(item->target);
  EXPECT_EQ(item->target->kind, ScreenTargetKind::window);
  expect_pattern_video(*item->video_path);

  // A window's picture is a frame of a cast, never the whole desktop's screenshot.
  auto shot = backend_->screenshot(*window, window->stream_configuration(false));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, static_cast<std::uint32_t>(output_.pixel_width()));
  std::string why;
  EXPECT_TRUE(
      rgb_of(*shot).shows_pattern(0, 0, 0, output_.pixel_width(), output_.pixel_height(), 3, &why))
      << why;
}

// A window video is the window's size and shows the window alone, whether the desktop sends the
// window in a buffer of the monitor's size with its place in the crop metadata (mutter) or as a
// stream of the window's own size (KWin).
TEST_F(WaylandRoad, AWindowVideoIsTheWindowsOwnSizeAndShowsTheWindowAlone) {
  const std::string mode = portal_mode();
  if (mode != "window-crop" && mode != "window-sized") {
    GTEST_SKIP() << "runs against the tests' portal sharing a window stream of its own";
  }
  const bool cropped = mode == "window-crop";
  // A video's sides are even: the odd last column or row is dropped.
  const int width = (cropped ? kFakeCroppedWindowWidth : kFakeSizedWindowWidth) & ~1;
  const int height = (cropped ? kFakeCroppedWindowHeight : kFakeSizedWindowHeight) & ~1;
  const auto recorded = record(make_portal_window_target(display_));
  ASSERT_TRUE(recorded);
  const auto item = settled(*recorded);
  ASSERT_TRUE(item && item->video_path);
  EXPECT_FALSE(item->error) << *item->error;
  const VideoFacts video = decode_video(*item->video_path);
  EXPECT_EQ(video.width, width);
  EXPECT_EQ(video.height, height);
  ASSERT_GE(video.pictures.size(), 30U);
  const RgbPicture& last = video.pictures.back();
  // The window's colours are far from black: a dark pixel is a border around it.
  std::size_t dark = 0;
  for (int y = 0; y < last.height; ++y) {
    for (int x = 0; x < last.width; ++x) dark += last.luma(x, y) < 40 ? 1 : 0;
  }
  EXPECT_LE(dark, static_cast<std::size_t>(last.width * last.height / 1000))
      << dark << " of " << last.width * last.height << " pixels are black";
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    const int x = (quadrant % 2 == 0 ? 1 : 3) * last.width / 4;
    const int y = (quadrant < 2 ? 1 : 3) * last.height / 4;
    EXPECT_TRUE(near(last.at(x, y), kPatterns[1][quadrant], 6))
        << std::hex << last.at(x, y) << " at quadrant " << quadrant;
  }
}

TEST_F(WaylandRoad, ARefusedSharingDialogIsADeclinedSharingAndLeavesNothingBehind) {
  if (portal_mode() != "refuse") GTEST_SKIP() << "runs against the refusing portal";
  const TargetPointer whole = make_display_target(display_);
  auto started = run(coordinator_->start(request(whole)));
  ASSERT_FALSE(started.result);
  EXPECT_TRUE(app::is_sharing_declined(started.result.error()))
      << app::description(started.result.error());
  EXPECT_FALSE(coordinator_->telemetry().item_id);
  // Pellix asks the Screenshot portal for no dialog: its "cancelled" declined nothing, it is a
  // failure of the portal's that no retry mends.
  auto shot = run(coordinator_->take_screenshot(whole, bridge::default_screen_settings_record(),
                                                std::make_shared<ScreenRequestControl>()));
  ASSERT_FALSE(shot.result);
  EXPECT_FALSE(app::is_sharing_declined(shot.result.error()));
  EXPECT_EQ(app::description(shot.result.error()), kPortalScreenshotFailedText);
  // Neither left an item in the library.
  auto items = client_->capture_items().result();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

// Last: it ends the portal's backend for the rest of the session.
TEST_F(WaylandRoad, SharingThatEndsStopsTheCaptureSayingSoAndKeepsWhatWasCaptured) {
  if (portal_mode() == "refuse") GTEST_SKIP() << "the refusing portal shares nothing";
  const char* portal = std::getenv("PELLIX_WAYLAND_PORTAL_PID");
  ASSERT_NE(portal, nullptr);
  auto started = run(coordinator_->start(request(make_display_target(display_))));
  if (!started.result && portal_mode() == "real" && real_portal_cannot_cast()) {
    GTEST_SKIP() << kRealPortalCannotCast;
  }
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  pass_time(std::chrono::milliseconds(1500));
  // The sharing ends, as when the user stops it from the desktop.
  kill(static_cast<pid_t>(std::atoi(portal)), SIGTERM);
  ASSERT_TRUE(pass_until([&] { return !coordinator_->telemetry().item_id; }));
  EXPECT_EQ(coordinator_->telemetry().error.value_or(""), kSharingEndedText);
  const auto item = settled(started.result->id);
  ASSERT_TRUE(item);
  EXPECT_NE(item->error.value_or("").find(kSharingEndedText), std::string::npos)
      << item->error.value_or("");
  ASSERT_TRUE(item->video_path) << "what was captured is lost";
  EXPECT_EQ(decode_video(*item->video_path).width, output_.pixel_width());
}

// A display cast that never sends a picture (KWin's virtual output) makes no video: the stop says
// so and leaves nothing in the library, also where new captures wait for a keep decision.
class WaylandSilentCast : public WaylandRoad {};

TEST_F(WaylandSilentCast, AVideoOfACastThatSendsNoPictureLeavesNoItem) {
  if (portal_mode() != "silent") {
    GTEST_SKIP() << "runs with the tests' silent portal (ctest platform_screen_wayland_silent)";
  }
  ASSERT_TRUE(client_->set_save_behavior(bridge::SaveBehavior::ask).result());
  auto started = run(coordinator_->start(request(make_display_target(display_))));
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  pass_time(std::chrono::milliseconds(2000));
  auto stopped = run(coordinator_->stop());
  EXPECT_EQ(coordinator_->frames_delivered(), 0U);
  ASSERT_FALSE(stopped.result);
  EXPECT_EQ(app::description(stopped.result.error()), media::kNoScreenFramesText);
  auto items = client_->capture_items().result();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty()) << items->size() << " items kept";
}

// Whether the portal offers single windows is told again whenever its name on the session bus
// changes hands: the monitors-only portal the session started goes, one that offers windows comes
// after it, and goes too. Nothing is asked while nothing changes.
TEST(WaylandPortalOffer, AWatchTellsEachTimeThePortalGoesOrComesAndTheOfferIsReadAnew) {
  const char* portal = std::getenv("PELLIX_WAYLAND_PORTAL_PID");
  const char* fake_portal = std::getenv("PELLIX_WAYLAND_FAKE_PORTAL");
  if (wayland_test_output().empty() || portal_mode() != "monitors" || !portal || !fake_portal) {
    GTEST_SKIP() << "runs inside test_tools/wayland_session.sh with the tests' monitors-only "
                    "portal (ctest platform_screen_wayland_monitors)";
  }
  app::testing::core_application();
  auto backend = make_wayland_backend({}, {});
  ASSERT_TRUE(backend) << backend.error();
  int told = 0;
  const std::unique_ptr<QObject> watch = (*backend)->watch_window_offer([&] { ++told; });
  ASSERT_TRUE(watch);
  EXPECT_FALSE((*backend)->captures_windows());
  pass_time(std::chrono::milliseconds(300));
  EXPECT_EQ(told, 0);

  kill(static_cast<pid_t>(std::atoi(portal)), SIGTERM);
  ASSERT_TRUE(pass_until([&] { return told == 1; }));
  EXPECT_FALSE((*backend)->captures_windows());
  const pid_t sharing = bridge::testing::BoundChild({fake_portal, "share"}).start();
  ASSERT_GT(sharing, 0);
  ASSERT_TRUE(pass_until([&] { return told == 2; }));
  EXPECT_TRUE((*backend)->captures_windows()) << "the new portal's offer was not read";
  bridge::testing::end_child(sharing);
  ASSERT_TRUE(pass_until([&] { return told == 3; }));
  EXPECT_FALSE((*backend)->captures_windows());
}

}  // namespace
}  // namespace pellix::platform::screen
