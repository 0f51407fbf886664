#pragma once

// The screen side's one interface to the display system, with a backend per kind of session:
// X11 through XCB (displays from RandR, windows from the EWMH client list, frames by MIT-SHM,
// single windows through Composite so a covered window is still captured, the cursor by XFixes)
// and, on Wayland, the desktop portal's ScreenCast and Screenshot. Everything above this header
// is the same for both.
//
// The listing and screenshot calls block on the display server: call them off the GUI thread.
// A backend object may be used from several threads at once.

#include <QObject>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen/screen_image.h"
#include "platform/screen/screen_target.h"

namespace pellix::platform::screen {

enum class BackendKind : std::uint8_t { x11, wayland_portal };
// "x11" or "wayland-portal".
std::string_view raw_value(BackendKind kind);

// The failure of a backend call, worded for the user (the engine keeps it as a capture's error).
template <class T>
using ScreenResult = std::expected<T, std::string>;

inline constexpr const char* kContentUnavailableText = "The selected screen content is unavailable";
inline constexpr const char* kDisplayServerLostText =
    "The connection to the display server was lost";
inline constexpr const char* kNoDisplayServerText = "No display server could be reached";
inline constexpr const char* kEmptyRegionText = "The selected region is empty";
// The user declined the desktop portal's sharing dialog. Not a silent cancel: the desktop is
// where screen capture is allowed, so the window says that it was refused there.
inline constexpr const char* kScreenSharingDeclinedText =
    "Screen sharing was declined in the desktop's dialog";
bool is_sharing_declined(const std::string& error);

// Qt places windows and reads the pointer in its device-independent pixels. A display's points
// are, on X11, the root window's pixels (Qt's times its device pixel ratio) and, on Wayland, the
// compositor's points, which are Qt's own whatever the output's scale: dividing those again by
// a ratio of 2 would put the region overlay on a quarter of the output.
double display_points_per_qt_pixel(BackendKind kind, double device_pixel_ratio);

// One top-level window of another application, as the display server lists it.
struct WindowInfo {
  std::uint32_t id = 0;          // the client window
  std::int32_t process_id = 0;   // _NET_WM_PID; 0 when the window does not say
  std::string application_name;  // WM_CLASS's class, else its instance name
  std::string title;             // _NET_WM_NAME, else WM_NAME; may be empty
  ScreenRect frame;              // root-window pixels
  bool viewable = false;         // mapped, and all its ancestors too
  bool normal = false;           // a normal application window (no dock, menu, desktop...)
  bool operator==(const WindowInfo&) const = default;
};

// A running capture of one target. Frames arrive on the stream's own thread; each is a complete
// picture of the content at its own size (a region already cut out), pointing into the stream's
// buffers: a frame the receiver still holds is never written again, and the stream skips a
// capture when all its buffers are held.
class ScreenStream {
 public:
  virtual ~ScreenStream() = default;
  // Ends the stream's thread; no callback runs once it returns. Never from a callback.
  virtual void stop() = 0;
  // Frames delivered and frames skipped (all buffers held, or the server was late) so far.
  virtual std::uint64_t frames_delivered() const = 0;
  virtual std::uint64_t frames_skipped() const = 0;
  // The size of the pictures the stream delivers (the latest's; before the first, the size the
  // stream agreed on), where the content's own size is known only once it streams (a window the
  // desktop's chooser picked); none where the target's size is the pictures' size.
  virtual std::optional<PixelSize> picture_size() const { return std::nullopt; }
};

struct StreamCallbacks {
  std::function<void(ScreenImage frame)> frame;
  // The content can no longer be captured (window closed, display gone, server lost); called
  // once per distinct reason. The stream keeps trying until it is stopped.
  std::function<void(std::string reason)> failed;
};

class ScreenBackend {
 public:
  virtual ~ScreenBackend() = default;
  virtual BackendKind kind() const = 0;

  virtual ScreenResult<std::vector<DisplayInfo>> displays() = 0;
  // Top-level client windows, bottom of the stacking order first; the caller filters.
  virtual ScreenResult<std::vector<WindowInfo>> windows() = 0;
  // The window's icon (_NET_WM_ICON), the size closest above `side` pixels; none when it has
  // none.
  virtual std::optional<ScreenImage> window_icon(std::uint32_t window_id, std::uint32_t side) = 0;
  // The window's content size in pixels now; none when it is gone.
  virtual std::optional<ScreenRect> window_frame(std::uint32_t window_id) = 0;
  // Whether single windows can be captured at all; a Wayland portal may share monitors only.
  // Blocks on the display system like the listing calls.
  virtual bool captures_windows() { return true; }
  // Calls `changed` on this thread's event loop whenever captures_windows() may answer otherwise
  // (a desktop portal that appeared on the session bus, went, or was replaced), for as long as
  // the returned watch lives; it must go on the thread that made it. None where the answer
  // cannot change. A watch waits for the display system's word and never polls.
  virtual std::unique_ptr<QObject> watch_window_offer(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }

  // One picture of the target's content at its own size (a region cut out, the cursor drawn
  // when asked); the encoder or the caller scales it.
  virtual ScreenResult<ScreenImage> screenshot(const NativeScreenTarget& target,
                                               const StreamConfiguration& configuration) = 0;
  virtual ScreenResult<std::unique_ptr<ScreenStream>> start_stream(
      const NativeScreenTarget& target, const StreamConfiguration& configuration,
      StreamCallbacks callbacks) = 0;
};

// What the session offers: X11 when DISPLAY is set and the session is not Wayland (or Wayland
// has no WAYLAND_DISPLAY), the portal on Wayland. None when neither applies.
struct SessionEnvironment {
  std::string session_type;     // XDG_SESSION_TYPE
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string x11_display;      // DISPLAY
};
SessionEnvironment process_session_environment();
std::optional<BackendKind> backend_for(const SessionEnvironment& session);

// What a desktop portal's session shares. A restore token brings back the very source it was
// given for, whatever kind is asked next, so each kind keeps its own.
enum class PortalSource : unsigned char { monitor, window };

// Where the desktop portal's restore tokens are kept between sessions (the settings), so that the
// portal may share the same content again without asking. Called on the backend's worker
// threads; either function may be empty.
struct PortalTokenKeeper {
  std::function<std::string(PortalSource)> load;
  std::function<void(PortalSource, const std::string&)> save;
};

// The backend of this session; fails with kNoDisplayServerText (and why) when none can start.
// `tokens` serves the Wayland backend only.
ScreenResult<std::shared_ptr<ScreenBackend>> make_session_backend(
    const SessionEnvironment& session = process_session_environment(),
    PortalTokenKeeper tokens = {});

}  // namespace pellix::platform::screen
