#pragma once

// One XCB connection with what every X11 screen call needs: the root window, the atoms of the
// window listing, the extensions and the pictures of a drawable. Not thread-safe: each stream
// has a connection of its own, listing and screenshots share one under a lock.

#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_image.h"

namespace pellix::platform::screen::x11 {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }  // NOLINT: XCB replies are malloc'd
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// A rectangle of the root window in pixels, with whole coordinates.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool empty() const { return width == 0 || height == 0; }
  bool operator==(const PixelRect&) const = default;
};

PixelRect intersect(const PixelRect& a, const PixelRect& b);

// A mapped window straight under the root (a window manager's frame, or an unmanaged client).
struct TopLevel {
  xcb_window_t id = 0;
  PixelRect outer;   // border included, as its picture covers it
  bool own = false;  // it holds a window of the process asked about
};

// A shared-memory segment the server writes pictures into. The mapping stays until the last
// image made from it is gone, even when the connection closed first.
class ShmSegment {
 public:
  ShmSegment(std::uint8_t* address, std::size_t size, xcb_shm_seg_t id)
      : address_(address), size_(size), id_(id) {}
  ~ShmSegment() { shmdt(address_); }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::uint8_t* address() const { return address_; }
  std::size_t size() const { return size_; }
  xcb_shm_seg_t id() const { return id_; }

 private:
  std::uint8_t* address_;
  std::size_t size_;
  xcb_shm_seg_t id_;
};

class Connection {
 public:
  // Connects to DISPLAY (or `display`); fails with kNoDisplayServerText and the reason.
  static ScreenResult<std::unique_ptr<Connection>> open(const char* display = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* raw() const { return connection_; }
  xcb_window_t root() const { return root_; }
  PixelRect root_rect();
  // The server went away or the connection broke.
  bool broken() const { return xcb_connection_has_error(connection_) != 0; }

  bool has_shm() const { return shm_; }
  bool has_composite() const { return composite_; }
  bool has_xfixes() const { return xfixes_; }
  bool has_randr() const { return randr_; }
  // A compositing manager draws the screen (it owns _NET_WM_CM_Sn): it may paint beyond a
  // window's frame, a shadow around it.
  bool composited();

  ScreenResult<std::vector<DisplayInfo>> displays();
  ScreenResult<std::vector<WindowInfo>> windows();
  std::optional<ScreenImage> window_icon(xcb_window_t window, std::uint32_t side);
  // The client window's content in root pixels (its border excluded); none when it is gone.
  std::optional<PixelRect> window_rect(xcb_window_t window);
  bool window_viewable(xcb_window_t window);
  // Whether each top-level holds a window of the process asked about, by window id.
  using OwnWindows = std::unordered_map<xcb_window_t, bool>;
  // The viewable top-level windows, bottom of the stack first; `own` marks those holding a window
  // whose _NET_WM_PID is `process`. With `known`, what it says of a window is believed (a window
  // keeps its client) and it is left holding what this call found.
  std::vector<TopLevel> top_levels(std::int32_t process, OwnWindows* known = nullptr);

  // Composite keeps the window's own picture, so a covered window can still be read. Redirects
  // are counted: the last release gives the window back to the server.
  bool redirect(xcb_window_t window);
  void unredirect(xcb_window_t window);
  // A pixmap holding the redirected window's picture now; 0 when it cannot be had. Free it with
  // free_pixmap.
  xcb_pixmap_t window_pixmap(xcb_window_t window);
  void free_pixmap(xcb_pixmap_t pixmap);
  // The desktop's wallpaper as its setter names it on the root window (_XROOTPMAP_ID, else the
  // older ESETROOT_PMAP_ID): a pixmap in root coordinates, owned by that setter. 0 when none is
  // named.
  xcb_pixmap_t root_background();
  // What the server paints over `rect` of the root window where no window is: the root's own
  // background, however it was set (a named wallpaper, a plain colour, a tile). None while a
  // compositing manager draws the screen, which paints the desktop itself.
  std::optional<ScreenImage> root_painting(const PixelRect& rect);

  // A picture of the drawable's rectangle (drawable coordinates), through the segment when one
  // is given and big enough, else through the socket. None when the drawable is gone or the
  // rectangle is outside it.
  std::optional<ScreenImage> grab(xcb_drawable_t drawable, const PixelRect& rect,
                                  const std::shared_ptr<ShmSegment>& segment = nullptr);
  // A new segment of at least `bytes`; none without MIT-SHM or when it cannot be made.
  std::shared_ptr<ShmSegment> make_segment(std::size_t bytes);
  // Draws the pointer (XFixes) into `image`, which shows `area` of the root window.
  void draw_cursor(ScreenImage& image, const PixelRect& area);

  // Screen-change notifications of RandR arrive as events; true when one came since last asked.
  void watch_screen_changes();
  bool screen_changed();

 private:
  Connection(xcb_connection_t* connection, int screen);
  xcb_atom_t atom(const char* name);
  std::optional<std::string> text_property(xcb_window_t window, xcb_atom_t property);
  std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property,
                                       std::uint32_t max_length = 1 << 20);
  bool holds_process(xcb_window_t window, xcb_atom_t pid, std::int32_t process, int depth);

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  int screen_ = 0;
  std::uint8_t root_depth_ = 0;
  bool shm_ = false;
  bool composite_ = false;
  bool xfixes_ = false;
  bool randr_ = false;
  std::uint8_t randr_event_base_ = 0;
  bool screen_changed_ = false;
  std::vector<std::pair<xcb_window_t, int>> redirected_;
};

}  // namespace pellix::platform::screen::x11
