/*
 * Negotiates a screen cast with the desktop portal over D-Bus and keeps its session open for the
 * object's lifetime. Opening is a chain in fixed order: CreateSession yields a session handle,
 * SelectSources and Start take that handle, and Start's results fill the stream list and the
 * restore token. The handle is also what the later request for the PipeWire descriptor and the
 * closing call in the destructor go by. Each failing step returns a PortalFailure and ends the
 * chain.
 */
#include "platform/screen/portal_screencast.h"

#include <fcntl.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>

namespace pellix::platform::screen {

namespace {

const QString kScreenCastInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");

// Source types and cursor modes of the ScreenCast interface.
constexpr unsigned kCastMonitor = 1;
constexpr unsigned kCastWindow = 2;
constexpr unsigned kCursorHidden = 1;
constexpr unsigned kCursorEmbedded = 2;
// Keep the permission until it is revoked: the token then survives the application.
constexpr unsigned kPersistUntilRevoked = 2;

// Accepts the handle as a D-Bus object path or as a plain string. A missing or unrelated value
// comes out empty, which open() treats as a failed request.
QString cast_session_handle(const QVariant& value) {
  if (value.canConvert<QDBusObjectPath>()) {
    const QString path = qvariant_cast<QDBusObjectPath>(value).path();
    if (!path.isEmpty()) return path;
  }
  return value.toString();
}

// The "streams" result, a(ua{sv}): node ids with their properties.
std::vector<PortalCastStream> cast_streams(const QVariant& value) {
  std::vector<PortalCastStream> streams;
  if (!value.canConvert<QDBusArgument>()) return streams;
  // Const matters here: it selects QDBusArgument's reading overloads, where a non-const object
  // would pick beginStructure() for writing.
  const QDBusArgument argument = qvariant_cast<QDBusArgument>(value);
  argument.beginArray();
  while (!argument.atEnd()) {
    PortalCastStream stream;
    QVariantMap properties;
    argument.beginStructure();
    // Extraction follows the wire order of (ua{sv}), node id first, and each begin needs its
    // matching end before the next element can be read.
    argument >> stream.node >> properties;
    argument.endStructure();
    const QVariant size = properties.value(QStringLiteral("size"));
    // The size is itself a structure, so it arrives as a nested QDBusArgument. Without it width
    // and height stay 0.
    if (size.canConvert<QDBusArgument>()) {
      const QDBusArgument pair = qvariant_cast<QDBusArgument>(size);
      pair.beginStructure();
      pair >> stream.width >> stream.height;
      pair.endStructure();
    }
    // A missing property converts to 0, which open() takes as "kind not told".
    stream.source_type = properties.value(QStringLiteral("source_type")).toUInt();
    streams.push_back(stream);
  }
  argument.endArray();
  return streams;
}

}  // namespace

bool portal_offers_windows() {
  // The property is a bit mask: 3 & 2 gives 2, so windows are offered, while 1 & 2 gives 0. An
  // invalid value also reads as 0.
  return (portal_property(kScreenCastInterface, QStringLiteral("AvailableSourceTypes")).toUInt() &
          kCastWindow) != 0;
}

PortalResult<std::unique_ptr<PortalScreenCast>> PortalScreenCast::open(
    const PortalCastOptions& options) {
  // Checked before the window offer, so that an absent portal is reported as unavailable and not
  // as lacking window capture.
  const unsigned version = portal_interface_version(kScreenCastInterface);
  if (version == 0) return std::unexpected(PortalFailure{false, kPortalUnavailableText});
  if (options.window && !portal_offers_windows()) {
    return std::unexpected(PortalFailure{false, kNoWindowCaptureText});
  }

  auto created =
      portal_request(kScreenCastInterface, QStringLiteral("CreateSession"), {},
                     {{QStringLiteral("session_handle_token"), QStringLiteral("pellix_session")}});
  if (!created) return std::unexpected(created.error());
  const QString session = cast_session_handle(created->value(QStringLiteral("session_handle")));
  if (session.isEmpty()) return std::unexpected(PortalFailure{false, kPortalFailedText});
  // From here on the session closes with the object, whatever fails next.
  std::unique_ptr<PortalScreenCast> cast(new PortalScreenCast(session));

  const unsigned cursor_modes =
      portal_property(kScreenCastInterface, QStringLiteral("AvailableCursorModes")).toUInt();
  QVariantMap select{{QStringLiteral("types"), options.window ? kCastWindow : kCastMonitor},
                     {QStringLiteral("multiple"), false}};
  const unsigned cursor = options.shows_cursor ? kCursorEmbedded : kCursorHidden;
  // The mode is sent only if its bit is offered. With modes 1 and the pointer wanted, 1 & 2 is 0,
  // so the key is left out and the portal's default applies.
  if ((cursor_modes & cursor) != 0) select.insert(QStringLiteral("cursor_mode"), cursor);
  // persist_mode and restore_token exist from version 4 of the interface on.
  if (version >= 4) {
    select.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
    if (!options.restore_token.empty()) {
      select.insert(QStringLiteral("restore_token"), QString::fromStdString(options.restore_token));
    }
  }
  auto selected = portal_request(kScreenCastInterface, QStringLiteral("SelectSources"),
                                 {QVariant::fromValue(QDBusObjectPath(session))}, select);
  if (!selected) return std::unexpected(selected.error());

  auto started = portal_request(kScreenCastInterface, QStringLiteral("Start"),
                                {QVariant::fromValue(QDBusObjectPath(session)), QString()}, {});
  if (!started) return std::unexpected(started.error());
  cast->streams_ = cast_streams(started->value(QStringLiteral("streams")));
  cast->restore_token_ = started->value(QStringLiteral("restore_token")).toString().toStdString();
  // Must precede front() below, which is undefined on an empty vector.
  if (cast->streams_.empty()) return std::unexpected(PortalFailure{false, kPortalFailedText});
  const unsigned asked = options.window ? kCastWindow : kCastMonitor;
  const std::uint32_t shared = cast->streams_.front().source_type;
  // A window asked for (2) but a monitor reported (1) is refused, and returning destroys `cast`,
  // which closes the session. A reported 0 passes, since nothing contradicts the request.
  if (shared != 0 && shared != asked) {
    return std::unexpected(PortalFailure{false, kOtherSourceSharedText});
  }
  return cast;
}

PortalScreenCast::~PortalScreenCast() {
  // The session's own object path is the call's target. NoBlock sends Close without waiting for a
  // reply, so destruction neither stalls nor learns of an error.
  QDBusConnection::sessionBus().call(
      QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), session_,
                                     QStringLiteral("org.freedesktop.portal.Session"),
                                     QStringLiteral("Close")),
      QDBus::NoBlock);
}

PortalResult<int> PortalScreenCast::open_pipewire_remote() const {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath), kScreenCastInterface,
      QStringLiteral("OpenPipeWireRemote"));
  call.setArguments({QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap{}});
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::unexpected(PortalFailure{false, kPortalFailedText});
  }
  // The duplicate made from this stays open after the reply is gone. It is numbered 3 or higher,
  // clear of the standard streams, and is not inherited across exec. An invalid descriptor and a
  // failed fcntl both give -1.
  const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().front());
  // The message's descriptor closes with it.
  const int fd = descriptor.isValid() ? fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
  if (fd < 0) return std::unexpected(PortalFailure{false, kPortalFailedText});
  return fd;
}

}  // namespace pellix::platform::screen
