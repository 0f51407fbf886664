/*
 * Speaks to an X server over one XCB connection: lists displays and windows, reads pixels of
 * windows and pixmaps, and keeps count of the windows it has redirected off screen. The
 * constructor probes the extensions once, and the flags it sets decide later which route a method
 * takes or whether it gives up. A null reply can mean a vanished window or a lost server, so
 * displays() and windows() ask broken() before and after their work. Screen pixels come through
 * grab(), by shared memory from make_segment() or over the socket. A covered window is read by
 * redirect(), window_pixmap() and grab(), then given back with free_pixmap() and unredirect().
 */
#include "platform/screen/x11_connection.h"

#include <signal.h>
#include <sys/ipc.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace pellix::platform::screen::x11 {

namespace {

// Wraps the raw pointer of an XCB reply or error, null included, so callers test the result like a
// bool. For the checked requests below the sense is reversed: null means the request succeeded.
template <class T>
Reply<T> take(T* reply) {
  return Reply<T>(reply);
}

// Blends one premultiplied ARGB pixel over a BGRX one.
void blend(std::uint8_t* bgr, std::uint32_t argb) {
  // The source is premultiplied, so only the background is scaled. With alpha 128, source 100 and
  // background 200, keep is 127 and the channel becomes 100 + 200 * 127 / 255 = 199. The clamp
  // catches a source channel larger than its alpha, and the fourth byte of the pixel stays as it
  // was.
  const std::uint32_t alpha = argb >> 24;
  if (alpha == 0) return;
  const std::uint32_t keep = 255 - alpha;
  const std::uint32_t source[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
  for (int c = 0; c < 3; ++c) {
    bgr[c] =
        static_cast<std::uint8_t>(std::min<std::uint32_t>(source[c] + bgr[c] * keep / 255, 255));
  }
}

// XCB writes to its socket without MSG_NOSIGNAL: a write after the X server went away must end in
// the connection's error, which the capture reports, not in the signal's default action, which
// ends the whole process. A disposition the program chose itself is left alone.
void x11_ignore_broken_pipes() {
  // The signal disposition belongs to the whole process, so it is looked at once, on the first
  // open(), however many connections follow.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

// Works in 64 bits because x + width can exceed a 32-bit integer. For 400 x 300 rectangles at
// 100,100 and 300,250 the edges are 300, 250, 500 and 400, which gives 200 x 150 at 300,250.
// Rectangles that merely touch give the empty rectangle.
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
          static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// A null `display` makes XCB read DISPLAY itself; the same variable is read again for the message,
// so the user sees which display was tried.
ScreenResult<std::unique_ptr<Connection>> Connection::open(const char* display) {
  x11_ignore_broken_pipes();
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display, &screen);
  // xcb_connect returns an object even when it fails, so the error has to be asked for and the
  // failed object still has to be disconnected.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    const char* name = display != nullptr ? display : std::getenv("DISPLAY");
    return std::unexpected(std::string(kNoDisplayServerText) +
                           " (DISPLAY=" + (name != nullptr ? name : "") + ")");
  }
  return std::unique_ptr<Connection>(new Connection(connection, screen));
}

// Picks the root window of the screen that xcb_connect chose, then asks for each extension's
// version. For Composite and XFixes the query is also required by the protocol: a client states
// its version before it uses them.
Connection::Connection(xcb_connection_t* connection, int screen)
    : connection_(connection), screen_(screen) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  root_depth_ = it.data->root_depth;

  // Every picture is read as 32 bits a pixel; a server that stores the root's depth otherwise
  // (16-bit displays) gets no fast path and no pictures.
  bool packed = false;
  // Depth and bits per pixel are separate things: a depth of 24 can be stored in 32 or in 24 bits,
  // and only the server's format list tells which.
  for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(connection_)); f.rem > 0;
       xcb_format_next(&f)) {
    if (f.data->depth == root_depth_ && f.data->bits_per_pixel == 32) packed = true;
  }
  // A depth of 0 is the mark for "no pictures": grab() refuses on it, and root_painting() through
  // grab().
  if (!packed) root_depth_ = 0;

  auto shm =
      take(xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr));
  // An answer shows only that the server speaks the extension. Whether it can reach this process's
  // memory is found out by the attach in make_segment().
  shm_ = shm != nullptr;
  auto composite = take(xcb_composite_query_version_reply(
      connection_, xcb_composite_query_version(connection_, 0, 4), nullptr));
  // Version 0.2 is the first with NameWindowPixmap, which window_pixmap() needs.
  composite_ =
      composite != nullptr && (composite->major_version > 0 || composite->minor_version >= 2);
  auto xfixes = take(xcb_xfixes_query_version_reply(
      connection_, xcb_xfixes_query_version(connection_, 4, 0), nullptr));
  xfixes_ = xfixes != nullptr;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
  if (randr != nullptr && randr->present != 0) {
    auto version = take(xcb_randr_query_version_reply(
        connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
    // CRTCs and outputs, which displays() walks, came with RandR 1.2.
    randr_ = version != nullptr && (version->major_version > 1 || version->minor_version >= 2);
    // The server assigns event numbers to extensions at run time, so screen_changed() has to
    // compare against this base and not against constants.
    randr_event_base_ = randr->first_event;
  }
}

// One request per window is enough whatever its count, because redirect() sends only one for the
// first user and merely counts the others.
Connection::~Connection() {
  for (const auto& [window, count] : redirected_) {
    xcb_composite_unredirect_window(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  xcb_disconnect(connection_);
}

// Costs a round trip on each call. The 0 asks the server to create an unknown atom, so
// XCB_ATOM_NONE comes back only when the request failed, not when nobody uses the name.
xcb_atom_t Connection::atom(const char* name) {
  auto reply = take(xcb_intern_atom_reply(
      connection_,
      xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Asks the server each time, because the setup data XCB holds dates from the connect and the root
// changes size with the display configuration. A failure gives an empty rectangle, which
// displays() reports as a lost server.
PixelRect Connection::root_rect() {
  auto geometry =
      take(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr));
  if (!geometry) return {};
  return {0, 0, geometry->width, geometry->height};
}

// The length counts 32-bit units, so at most 16384 bytes are read and longer text is cut. The
// bytes come back unconverted with their NULs, which the splitting of WM_CLASS in windows() relies
// on.
std::optional<std::string> Connection::text_property(xcb_window_t window, xcb_atom_t property) {
  auto reply = take(xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
      nullptr));
  // A property that does not exist still gets a reply, with type NONE and format 0; it must not
  // pass for an empty text.
  if (!reply || reply->format != 8 || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return std::string(value, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

// `max_length` counts values, not bytes. An absent property, a failed request and a property of
// another format all give an empty vector, so callers cannot tell them apart.
std::vector<std::uint32_t> Connection::cardinals(xcb_window_t window, xcb_atom_t property,
                                                 std::uint32_t max_length) {
  auto reply = take(xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, max_length),
      nullptr));
  if (!reply || reply->format != 32) return {};
  const auto* value = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes, hence the division: 12 bytes are three values.
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
  return std::vector<std::uint32_t>(value, value + count);
}

// Lists one display for each CRTC that shows something, falling back to the root window as a
// single display.
ScreenResult<std::vector<DisplayInfo>> Connection::displays() {
  if (broken()) return std::unexpected(kDisplayServerLostText);
  std::vector<DisplayInfo> result;
  if (randr_) {
    // The "current" request returns the configuration the server already knows; the plain one may
    // probe the outputs, which can be slow.
    auto resources = take(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
    auto primary = take(xcb_randr_get_output_primary_reply(
        connection_, xcb_randr_get_output_primary(connection_, root_), nullptr));
    // Without this reply the list stays empty and the fallback below takes over.
    if (resources) {
      const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
      const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
      for (int i = 0; i < count; ++i) {
        auto crtc = take(xcb_randr_get_crtc_info_reply(
            connection_,
            xcb_randr_get_crtc_info(connection_, crtcs[i], resources->config_timestamp), nullptr));
        // A CRTC without a mode is switched off and shows no part of the screen.
        if (!crtc || crtc->mode == XCB_NONE || crtc->width == 0 || crtc->height == 0) continue;
        DisplayInfo display{
            .id = crtcs[i],
            .name = {},
            .bounds = {static_cast<double>(crtc->x), static_cast<double>(crtc->y),
                       static_cast<double>(crtc->width), static_cast<double>(crtc->height)},
            .scale = 1,
            .primary = false};
        const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
        const int output_count = xcb_randr_get_crtc_info_outputs_length(crtc.get());
        for (int o = 0; o < output_count; ++o) {
          // Mirrored outputs share one CRTC, so the primary test runs for each output, before the
          // `continue` that skips the name lookup once a name is found. Swapping the two would
          // miss a primary output listed second.
          if (primary && outputs[o] == primary->output) display.primary = true;
          if (!display.name.empty()) continue;
          auto output = take(xcb_randr_get_output_info_reply(
              connection_,
              xcb_randr_get_output_info(connection_, outputs[o], resources->config_timestamp),
              nullptr));
          if (!output) continue;
          display.name.assign(
              reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
              static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
        }
        result.push_back(std::move(display));
      }
    }
  }
  if (result.empty()) {
    // A server without RandR outputs is one display: the whole root window.
    const PixelRect root = root_rect();
    if (root.empty()) return std::unexpected(kDisplayServerLostText);
    result.push_back(DisplayInfo{
        .id = root_,
        .name = {},
        .bounds = {0, 0, static_cast<double>(root.width), static_cast<double>(root.height)},
        .scale = 1,
        .primary = true});
  }
  // A connection lost during the loop makes replies null and CRTCs drop out; this check keeps such
  // a shortened list from passing as complete.
  if (broken()) return std::unexpected(kDisplayServerLostText);
  return result;
}

// The position in the geometry is relative to the parent, often a window manager's frame, so the
// window's own 0,0 is translated to the root instead. A client at 5,25 inside a borderless frame
// at 100,100 comes out at 105,125. The size leaves out the window's border. A window that goes
// away between the two requests gives nullopt.
std::optional<PixelRect> Connection::window_rect(xcb_window_t window) {
  auto geometry =
      take(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  if (!geometry) return std::nullopt;
  auto origin = take(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
  if (!origin) return std::nullopt;
  return PixelRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

// Viewable means that the window and all its ancestors are mapped, so a mapped client inside an
// unmapped frame gives false, as does a window that is gone.
bool Connection::window_viewable(xcb_window_t window) {
  auto attributes = take(xcb_get_window_attributes_reply(
      connection_, xcb_get_window_attributes(connection_, window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Takes the clients from the window manager's list, or from the root's children when there is
// none, then gathers each one's properties. The stacking list and the root's children both run
// from bottom to top.
ScreenResult<std::vector<WindowInfo>> Connection::windows() {
  if (broken()) return std::unexpected(kDisplayServerLostText);
  const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  const xcb_atom_t net_name = atom("_NET_WM_NAME");
  const xcb_atom_t net_pid = atom("_NET_WM_PID");
  const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t type_normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
  const xcb_atom_t type_dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");

  std::vector<xcb_window_t> clients;
  bool managed = false;
  // The property's presence is taken as the sign of a window manager. If its lists are both empty,
  // `managed` stays false and the root's children are used after all.
  if (!cardinals(root_, check, 1).empty()) {
    auto stacking = cardinals(root_, atom("_NET_CLIENT_LIST_STACKING"));
    // This list is in the order the windows were first mapped, not in stacking order.
    if (stacking.empty()) stacking = cardinals(root_, atom("_NET_CLIENT_LIST"));
    clients.assign(stacking.begin(), stacking.end());
    managed = !clients.empty();
  }
  if (!managed) {
    // No window manager lists the clients: the top-level windows are the root's children, and
    // those that name their class are the applications'.
    auto tree =
        take(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
    if (!tree) return std::unexpected(kDisplayServerLostText);
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    clients.assign(children, children + count);
  }

  std::vector<WindowInfo> result;
  for (xcb_window_t window : clients) {
    auto attributes = take(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr));
    if (!attributes) continue;  // gone meanwhile
    const auto wm_class = text_property(window, XCB_ATOM_WM_CLASS);
    // Among bare root children a missing class marks a window to skip; for a client the manager
    // lists, it only leaves the application name unset.
    if (!managed && !wm_class) continue;
    WindowInfo info;
    info.id = window;
    if (wm_class) {
      // "instance\0class\0": the class names the application.
      const std::string& raw = *wm_class;
      // For "term\0Term\0" the split is at 4: the instance is "term", the rest "Term\0" is cut at
      // its NUL to "Term". Without any NUL the whole text is the instance and serves as the name.
      const std::size_t split = raw.find('\0');
      const std::string instance = raw.substr(0, split);
      std::string klass = split == std::string::npos ? std::string{} : raw.substr(split + 1);
      if (const std::size_t end = klass.find('\0'); end != std::string::npos) klass.resize(end);
      info.application_name = klass.empty() ? instance : klass;
    }
    // The UTF-8 title comes first; the older WM_NAME stands in when that one is absent or empty.
    info.title = text_property(window, net_name).value_or(std::string{});
    if (info.title.empty())
      info.title = text_property(window, XCB_ATOM_WM_NAME).value_or(std::string{});
    // The process id is what the client wrote on its own window; without it the field keeps its
    // default.
    if (const auto pid = cardinals(window, net_pid, 1); !pid.empty()) {
      info.process_id = static_cast<std::int32_t>(pid[0]);
    }
    if (const auto rect = window_rect(window)) {
      info.frame = {static_cast<double>(rect->x), static_cast<double>(rect->y),
                    static_cast<double>(rect->width), static_cast<double>(rect->height)};
    }
    info.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    const auto types = cardinals(window, type, 64);
    // Menus and tooltips are usually override-redirect, and input-only windows have no pixels. A
    // window that states no type counts as normal; one that lists several needs only one of the
    // two accepted types.
    info.normal = attributes->override_redirect == 0 &&
                  attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT &&
                  (types.empty() || std::ranges::any_of(types, [&](std::uint32_t t) {
                     return t == type_normal || t == type_dialog;
                   }));
    result.push_back(std::move(info));
  }
  if (broken()) return std::unexpected(kDisplayServerLostText);
  return result;
}

// Picks the smallest icon whose longer edge is at least `side`, or the largest one if none reaches
// it. With side 48 and icons of 16, 128 and 64, the choice moves from 16 to 128 to 64. Returns
// nullopt when the property holds no complete icon.
std::optional<ScreenImage> Connection::window_icon(xcb_window_t window, std::uint32_t side) {
  const auto data = cardinals(window, atom("_NET_WM_ICON"));
  // Width, height, then width * height ARGB pixels; several sizes one after the other.
  std::size_t best = data.size();
  // best == data.size() stands for "none chosen yet", an index no icon can start at.
  std::uint32_t best_width = 0;
  std::uint32_t best_height = 0;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const std::uint32_t w = data[at];
    const std::uint32_t h = data[at + 1];
    // The product is taken in 64 bits so that huge sizes cannot wrap to a small count and pass the
    // bounds check. A zero size or pixels running past the end stop the walk, and an icon found
    // earlier is still used.
    const std::uint64_t count = std::uint64_t{w} * h;
    if (w == 0 || h == 0 || at + 2 + count > data.size()) break;
    const bool better =
        best == data.size() ||
        (std::max(w, h) >= side && (std::max(best_width, best_height) < side ||
                                    std::max(w, h) < std::max(best_width, best_height))) ||
        (std::max(best_width, best_height) < side &&
         std::max(w, h) > std::max(best_width, best_height));
    if (better) {
      best = at;
      best_width = w;
      best_height = h;
    }
    // Steps over the two size words and the pixels to the next icon's width.
    at += 2 + count;
  }
  if (best == data.size()) return std::nullopt;
  const std::size_t bytes = std::size_t{best_width} * best_height * 4;
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[bytes]);
  // Shifts put the bytes in blue, green, red, alpha order whatever the machine's byte order:
  // 0x80FF0010 becomes 10 00 FF 80. The alpha is copied without multiplying the colours by it.
  for (std::size_t i = 0; i < std::size_t{best_width} * best_height; ++i) {
    const std::uint32_t argb = data[best + 2 + i];
    pixels[i * 4 + 0] = static_cast<std::uint8_t>(argb);
    pixels[i * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
    pixels[i * 4 + 2] = static_cast<std::uint8_t>(argb >> 16);
    pixels[i * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  // The image's pointer shares ownership with the array pointer, so the pixels live as long as any
  // copy of the image and are released as an array.
  return ScreenImage{.pixels = std::shared_ptr<const std::uint8_t>(pixels, pixels.get()),
                     .size = bytes,
                     .width = best_width,
                     .height = best_height,
                     .stride = best_width * 4};
}

// Searches depth first and stops at the first match; `depth` is how many levels below `window` are
// still looked at. Each window visited costs at least one round trip, which is why top_levels()
// remembers the results. A window that vanishes during the search counts as not matching.
bool Connection::holds_process(xcb_window_t window, xcb_atom_t pid, std::int32_t process,
                               int depth) {
  if (const auto owner = cardinals(window, pid, 1);
      !owner.empty() && static_cast<std::int32_t>(owner[0]) == process) {
    return true;
  }
  // A window manager's frame holds the client a level or two down.
  if (depth == 0) return false;
  auto tree = take(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) {
    if (holds_process(children[i], pid, process, depth - 1)) return true;
  }
  return false;
}

// Returns the viewable children of the root from bottom to top, marking those that hold a window
// of `process`; 0 marks none. `known` carries the verdicts from one call to the next and is not
// keyed by process, so one map must serve one process only. If the tree cannot be read, the map is
// left untouched.
std::vector<TopLevel> Connection::top_levels(std::int32_t process, OwnWindows* known) {
  std::vector<TopLevel> result;
  auto tree = take(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
  if (!tree) return result;
  const xcb_atom_t pid = atom("_NET_WM_PID");
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Every question goes out before the first answer is read: one wait for the server instead
  // of two a window, which a video pays each frame.
  std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> asked;
  asked.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    asked.emplace_back(xcb_get_window_attributes(connection_, children[i]),
                       xcb_get_geometry(connection_, children[i]));
  }
  OwnWindows still_there;
  for (int i = 0; i < count; ++i) {
    const xcb_window_t window = children[i];
    auto attributes =
        take(xcb_get_window_attributes_reply(connection_, asked[std::size_t(i)].first, nullptr));
    // Both answers are fetched before either is judged, since a reply nobody collects stays queued
    // in XCB.
    auto geometry = take(xcb_get_geometry_reply(connection_, asked[std::size_t(i)].second, nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || !geometry) {
      continue;
    }
    // The geometry's size excludes the border while its position is the border's outer corner.
    // With a border of 2, a 400 x 300 window covers 404 x 304. These are children of the root, so
    // the position needs no translation.
    const std::uint32_t border = 2U * geometry->border_width;
    bool own = false;
    if (process != 0) {
      // A known window is not searched again while it stays viewable. Once unmapped it drops out
      // of the map and is searched anew when it returns.
      own = known && known->contains(window) ? known->at(window)
                                             : holds_process(window, pid, process, 3);
      still_there.emplace(window, own);
    }
    result.push_back(
        {window, {geometry->x, geometry->y, geometry->width + border, geometry->height + border},
         own});
  }
  // Ids of windows that are gone may come back for others.
  if (known) *known = std::move(still_there);
  return result;
}

// Has the server keep the window's full contents off screen while it still draws them on the
// screen. Only the first user sends the request: two streams of one window give a count of 2. Each
// call that returned true needs one unredirect().
bool Connection::redirect(xcb_window_t window) {
  if (!composite_) return false;
  for (auto& [redirected, count] : redirected_) {
    if (redirected == window) {
      ++count;
      return true;
    }
  }
  // The checked form waits for the server's verdict, so a refused window is never entered in the
  // list.
  auto error = take(
      xcb_request_check(connection_, xcb_composite_redirect_window_checked(
                                         connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
  if (error) return false;
  redirected_.emplace_back(window, 1);
  return true;
}

// Ends the redirect when the last user lets go; a window not in the list is ignored.
void Connection::unredirect(xcb_window_t window) {
  for (auto it = redirected_.begin(); it != redirected_.end(); ++it) {
    if (it->first != window) continue;
    if (--it->second == 0) {
      xcb_composite_unredirect_window(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      // Without the flush the request could sit in XCB's buffer until some later call sends it.
      xcb_flush(connection_);
      redirected_.erase(it);
    }
    // Erasing invalidated the iterator, so the loop must not go on.
    return;
  }
}

// Gives a name to the off-screen picture of a window, which must be redirected and viewable. The
// server allocates a new picture when the window is resized, and the old name keeps the old one,
// so it has to be named again then. The caller frees the result; 0 means failure, and
// free_pixmap() accepts it.
xcb_pixmap_t Connection::window_pixmap(xcb_window_t window) {
  const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
  auto error = take(xcb_request_check(
      connection_, xcb_composite_name_window_pixmap_checked(connection_, window, pixmap)));
  return error ? 0 : pixmap;
}

void Connection::free_pixmap(xcb_pixmap_t pixmap) {
  if (pixmap != 0) xcb_free_pixmap(connection_, pixmap);
}

// The pixmap belongs to whoever set the wallpaper: it must not be freed here, and it can disappear
// at any time. 0 means that no wallpaper is named.
xcb_pixmap_t Connection::root_background() {
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    const xcb_atom_t property = atom(name);
    if (property == XCB_ATOM_NONE) continue;
    auto reply = take(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, property, XCB_ATOM_PIXMAP, 0, 1),
        nullptr));
    // A property of another type than PIXMAP comes back without its value, so the length check
    // rejects it before the read.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) continue;
    const auto pixmap = *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(reply.get()));
    if (pixmap != XCB_NONE) return pixmap;
  }
  return 0;
}

// A compositing manager announces itself by owning a selection named after the screen,
// _NET_WM_CM_S0 for screen 0.
bool Connection::composited() {
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen_);
  const xcb_atom_t selection = atom(name.c_str());
  if (selection == XCB_ATOM_NONE) return false;
  auto owner = take(xcb_get_selection_owner_reply(
      connection_, xcb_get_selection_owner(connection_, selection), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

std::optional<ScreenImage> Connection::root_painting(const PixelRect& rect) {
  // The sizes are checked here because they are narrowed to 16 bits for the request below.
  if (!composite_ || rect.empty() || rect.width > 0x7FFF || rect.height > 0x7FFF) {
    return std::nullopt;
  }
  // A window of ours over the rectangle whose background is its parent's, the root's: the server
  // paints it as it paints the bare desktop. Redirected by hand, it is painted into a picture of
  // its own and never onto the screen: no one sees it, no window under it is exposed, and no
  // window manager manages it (it is override-redirect besides).
  const xcb_window_t window = xcb_generate_id(connection_);
  // The values must stand in the order of their mask bits, lowest first: background pixmap, then
  // override-redirect.
  const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, 1};
  auto failed = take(xcb_request_check(
      connection_,
      xcb_create_window_checked(
          connection_, XCB_COPY_FROM_PARENT, window, root_, static_cast<std::int16_t>(rect.x),
          static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
          static_cast<std::uint16_t>(rect.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values)));
  if (failed) return std::nullopt;
  std::optional<ScreenImage> painting;
  // A compositing manager redirects every window by hand itself, so the server refuses this one:
  // mapped, it would be drawn on the screen.
  failed =
      take(xcb_request_check(connection_, xcb_composite_redirect_window_checked(
                                              connection_, window, XCB_COMPOSITE_REDIRECT_MANUAL)));
  if (!failed) {
    // Mapping comes only after the redirect succeeded. It needs no wait, as the server handles one
    // connection's requests in order and has painted the background before it serves the grab.
    xcb_map_window(connection_, window);
    painting = grab(window, {0, 0, rect.width, rect.height});
  }
  // Reached whether or not the redirect worked, so the window does not stay behind; its redirect
  // ends with it.
  xcb_destroy_window(connection_, window);
  xcb_flush(connection_);
  return painting;
}

// Makes memory that the server writes pictures into directly. Null is an ordinary result, for
// instance with a server on another machine: grab() takes a null segment and reads over the
// socket.
std::shared_ptr<ShmSegment> Connection::make_segment(std::size_t bytes) {
  if (!shm_ || bytes == 0) return nullptr;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* address = shmat(id, nullptr, 0);
  // shmat reports failure as -1, not as null. Nothing is attached yet, so the id is removed by
  // hand.
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  const xcb_shm_seg_t segment = xcb_generate_id(connection_);
  // The checked request returns only once the server has attached or refused, so the removal that
  // follows cannot overtake it. The last argument, 0, asks for a writable attachment.
  auto error =
      take(xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, id, 0)));
  // Marked for removal at once: the segment goes with the last detach, also after a crash.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    // After a refusal this is the last detach, and with the removal already marked it frees the
    // memory.
    shmdt(address);
    return nullptr;
  }
  // The first touch of each page of a fresh mapping faults, which costs (far more in some
  // virtual machines than on bare metal): taken here, on the thread that grabs, instead of on the
  // first reader of each picture, the video's frame clock.
  std::memset(address, 0, bytes);
  return std::make_shared<ShmSegment>(static_cast<std::uint8_t*>(address), bytes, segment);
}

// Reads `rect`, in the drawable's own coordinates, as 32-bit pixels. The rectangle must lie within
// the drawable, or the server answers with an error and the result is nullopt.
std::optional<ScreenImage> Connection::grab(xcb_drawable_t drawable, const PixelRect& rect,
                                            const std::shared_ptr<ShmSegment>& segment) {
  if (rect.empty() || root_depth_ == 0) return std::nullopt;
  const std::size_t bytes = std::size_t{rect.width} * rect.height * 4;
  // 1280 x 900 pixels need 4608000 bytes; a smaller segment is passed over without an error in
  // favour of the socket.
  if (segment && segment->size() >= bytes) {
    auto reply = take(xcb_shm_get_image_reply(
        connection_,
        xcb_shm_get_image(connection_, drawable, static_cast<std::int16_t>(rect.x),
                          static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                          static_cast<std::uint16_t>(rect.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment->id(), 0),
        nullptr));
    // The constructor checked the root's depth only, and a window or pixmap may have another, so
    // the depth is checked per picture.
    if (!reply || (reply->depth != 24 && reply->depth != 32)) return std::nullopt;
    // The image points into the segment and keeps it alive, but does not copy it: the next grab
    // into the same segment overwrites this picture.
    return ScreenImage{.pixels = std::shared_ptr<const std::uint8_t>(segment, segment->address()),
                       .size = bytes,
                       .width = rect.width,
                       .height = rect.height,
                       .stride = rect.width * 4};
  }
  // The pixels lie inside the reply itself, so the image shares ownership of the whole reply
  // instead of copying them.
  auto reply = std::shared_ptr<xcb_get_image_reply_t>(
      xcb_get_image_reply(
          connection_,
          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable,
                        static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                        static_cast<std::uint16_t>(rect.width),
                        static_cast<std::uint16_t>(rect.height), ~0U),
          nullptr),
      [](xcb_get_image_reply_t* p) { std::free(p); });  // NOLINT: malloc'd by XCB
  if (!reply || (reply->depth != 24 && reply->depth != 32)) return std::nullopt;
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  // Guards readers against running past the end when the server sent fewer bytes than 4 a pixel.
  if (length < bytes) return std::nullopt;
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  return ScreenImage{.pixels = std::shared_ptr<const std::uint8_t>(reply, data),
                     .size = length,
                     .width = rect.width,
                     .height = rect.height,
                     .stride = rect.width * 4};
}

// Draws the pointer into a picture of `area`, given in root coordinates, at one image pixel per
// screen pixel. Without XFixes or a cursor reply the picture stays as it is.
void Connection::draw_cursor(ScreenImage& image, const PixelRect& area) {
  if (!xfixes_ || !image.usable()) return;
  auto cursor = take(xcb_xfixes_get_cursor_image_reply(
      connection_, xcb_xfixes_get_cursor_image(connection_), nullptr));
  if (!cursor) return;
  const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
  // The cursor's position is that of its hot spot, so the hot spot's offset is taken off to find
  // the corner. A pointer at 500,400 with hot spot 4,4 over an area at 300,250 starts at 196,146.
  const std::int64_t left = std::int64_t{cursor->x} - cursor->xhot - area.x;
  const std::int64_t top = std::int64_t{cursor->y} - cursor->yhot - area.y;
  // Only pictures this connection made and nobody else holds yet are drawn into.
  auto* pixels = const_cast<std::uint8_t*>(image.pixels.get());
  for (std::int64_t r = 0; r < cursor->height; ++r) {
    const std::int64_t y = top + r;
    // A cursor partly outside the area is clipped pixel by pixel; its corner may well be negative.
    if (y < 0 || y >= image.height) continue;
    for (std::int64_t c = 0; c < cursor->width; ++c) {
      const std::int64_t x = left + c;
      if (x < 0 || x >= image.width) continue;
      blend(pixels + y * image.stride + x * 4, argb[r * cursor->width + c]);
    }
  }
}

// Must be called before screen_changed() can report anything, since the server sends these events
// only to clients that ask. The flush makes the request take effect now.
void Connection::watch_screen_changes() {
  if (!randr_) return;
  xcb_randr_select_input(connection_, root_,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
  xcb_flush(connection_);
}

// Empties the event queue without blocking and tells whether the display layout changed since the
// last call. Several changes count as one, and reading clears the flag. Other events are discarded
// too, so nothing else on this connection can wait for events of its own.
bool Connection::screen_changed() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    // The top bit only marks events sent by another client and is masked off before the
    // comparison.
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
        type == randr_event_base_ + XCB_RANDR_NOTIFY) {
      screen_changed_ = true;
    }
    std::free(event);  // NOLINT: malloc'd by XCB
  }
  const bool changed = screen_changed_;
  screen_changed_ = false;
  return changed;
}

}  // namespace pellix::platform::screen::x11
