/*
 * Builds and sends the X11 messages that move a launch's startup id onto an existing window. The
 * id is parsed for its time and escaped into a removal text by two functions that need no
 * connection; take_over_startup feeds both results to the X server. It sets the window's property
 * first, then requests activation, then broadcasts the removal, and the server handles one
 * connection's requests in that order. Nothing is cached between calls, so each atom lookup waits
 * for a reply.
 */
#include "startup_notification.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pellix::app {
namespace {

// Creates the atom if the server has none by that name (the 0 argument). Without a reply the
// result is XCB_ATOM_NONE.
xcb_atom_t startup_atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);  // NOLINT: malloc'd by XCB
  return atom;
}

xcb_window_t startup_root(xcb_connection_t* connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The protocol sends a message to the root in 20-byte pieces, its closing NUL included: the
// first piece under _NET_STARTUP_INFO_BEGIN, the rest under _NET_STARTUP_INFO, to every client
// that watches the root's properties (the launcher does).
void send_startup_message(xcb_connection_t* connection, const QByteArray& message) {
  const xcb_window_t root = startup_root(connection);
  const xcb_atom_t begin = startup_atom(connection, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = startup_atom(connection, "_NET_STARTUP_INFO");
  // Counts the closing NUL: a 25-character message has length 26 and goes out as pieces of 20 and
  // 6 bytes.
  const qsizetype length = message.size() + 1;
  for (qsizetype sent = 0; sent < length; sent += 20) {
    // Zeroed for each piece, so the bytes after a short last piece are 0.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    event.window = root;
    event.type = sent == 0 ? begin : more;
    const qsizetype piece = std::min<qsizetype>(20, length - sent);
    // constData() ends with the NUL the message counts.
    std::memcpy(event.data.data8, message.constData() + sent, static_cast<std::size_t>(piece));
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                   reinterpret_cast<const char*>(&event));
  }
}

}  // namespace

xcb_timestamp_t startup_id_time(const QByteArray& startup_id) {
  // The last "_TIME" counts, since the text before it may hold the same word: "a_TIME1_TIME250"
  // gives 250.
  const qsizetype at = startup_id.lastIndexOf("_TIME");
  if (at < 0) return XCB_CURRENT_TIME;
  bool read = false;
  const qulonglong time = startup_id.mid(at + 5).toULongLong(&read);
  // Parsed as 64 bits, then checked against the 32-bit timestamp: 4294967296 falls back to
  // XCB_CURRENT_TIME instead of wrapping to a small time, as do missing or non-digit characters.
  return read && time <= 0xffffffffULL ? static_cast<xcb_timestamp_t>(time) : XCB_CURRENT_TIME;
}

QByteArray startup_removal(const QByteArray& startup_id) {
  const bool plain = std::none_of(startup_id.begin(), startup_id.end(),
                                  [](char c) { return c == ' ' || c == '"' || c == '\\'; });
  if (plain) return "remove: ID=" + startup_id;
  // An id a"b becomes remove: ID="a\"b"; a space needs only the surrounding quotes.
  QByteArray quoted = "remove: ID=\"";
  for (const char c : startup_id) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

void take_over_startup(xcb_connection_t* connection, xcb_window_t window,
                       const QByteArray& startup_id) {
  if (connection == nullptr || window == XCB_WINDOW_NONE || startup_id.isEmpty()) return;
  const xcb_atom_t utf8 = startup_atom(connection, "UTF8_STRING");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                      startup_atom(connection, "_NET_STARTUP_ID"), utf8, 8,
                      static_cast<std::uint32_t>(startup_id.size()), startup_id.constData());
  // Source 1, an application's request: the manager weighs it by the time given, the launch's.
  xcb_client_message_event_t activate{};
  activate.response_type = XCB_CLIENT_MESSAGE;
  activate.format = 32;
  activate.window = window;
  activate.type = startup_atom(connection, "_NET_ACTIVE_WINDOW");
  activate.data.data32[0] = 1;
  activate.data.data32[1] = startup_id_time(startup_id);
  const xcb_window_t root = startup_root(connection);
  // Goes to the root, where the window manager listens through these masks; the event's window
  // field names the window to activate.
  xcb_send_event(connection, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&activate));
  send_startup_message(connection, startup_removal(startup_id));
  // XCB buffers requests, and no reply is awaited after the last messages, so without this they
  // could stay unsent.
  xcb_flush(connection);
}

}  // namespace pellix::app
