/*
 * Turns a portal method, whose real answer arrives as a later D-Bus signal, into a blocking call
 * that returns a result or a PortalFailure. The request subscribes to Response at a predicted
 * path, sends the call, moves the subscription if the reply names another path, then runs a local
 * event loop until the receiver's slot or a timer ends it. A receiver on the stack carries the
 * answer, so the subscription is dropped before the function returns. Property reads are plain
 * blocking calls on the same session bus, and a watcher reports changes of the portal's owner.
 */
#include "platform/screen/portal_request.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>
#include <QUuid>
#include <atomic>

namespace pellix::platform::screen {

namespace {

constexpr const char* kPortalRequestInterface = "org.freedesktop.portal.Request";
// Response codes of org.freedesktop.portal.Request.
constexpr unsigned kPortalResponseSuccess = 0;
// 1: the user cancelled the dialog, which for a sharing dialog is declining to share; 2: the
// interaction ended some other way (a portal failure).
constexpr unsigned kPortalResponseDeclined = 1;

// The counter keeps tokens distinct within the process, even when several threads ask at once. The
// first one is pellix1_ plus eight hex digits; letters, digits and underscores are all an object
// path element may hold.
QString portal_request_token() {
  static std::atomic<unsigned> sequence{0};
  return QStringLiteral("pellix%1_%2")
      .arg(++sequence)
      .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
}

// Where the portal puts the Request of `token`: known before the call, so the answer cannot
// arrive before anyone listens for it.
QString portal_request_path(const QDBusConnection& bus, const QString& token) {
  // A bus name such as :1.42 loses its colon and becomes 1_42, giving a path that ends in
  // request/1_42/ and the token.
  QString sender = bus.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

bool portal_listen(QDBusConnection& bus, const QString& path, PortalResponseReceiver* receiver) {
  // The slot is matched by its text at run time, so renaming take or changing its parameters still
  // compiles but makes this connect fail.
  return bus.connect(QString::fromLatin1(kPortalService), path,
                     QString::fromLatin1(kPortalRequestInterface), QStringLiteral("Response"),
                     receiver, SLOT(take(uint, QVariantMap)));
}

void portal_unlisten(QDBusConnection& bus, const QString& path, PortalResponseReceiver* receiver) {
  // Disconnecting matches on the same service, path, interface, signal and slot, so these
  // arguments must stay equal to those in portal_listen.
  bus.disconnect(QString::fromLatin1(kPortalService), path,
                 QString::fromLatin1(kPortalRequestInterface), QStringLiteral("Response"), receiver,
                 SLOT(take(uint, QVariantMap)));
}

// Closes a request still open, so that the portal's dialog goes away with it.
void portal_close_request(QDBusConnection& bus, const QString& path) {
  bus.call(QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), path,
                                          QString::fromLatin1(kPortalRequestInterface),
                                          QStringLiteral("Close")),
           QDBus::NoBlock);
}

}  // namespace

void PortalResponseReceiver::take(unsigned response, const QVariantMap& answer) {
  // The first answer wins; a repeated signal must not replace the code and results the waiting
  // request reads.
  if (answered) return;
  answered = true;
  code = response;
  results = answer;
  Q_EMIT received();
}

PortalResult<QVariantMap> portal_request(const QString& interface, const QString& method,
                                         QVariantList arguments, QVariantMap options,
                                         std::chrono::milliseconds limit) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::unexpected(PortalFailure{false, kPortalUnavailableText});
  const QString token = portal_request_token();
  // Replaces any handle_token the caller passed, since the predicted path depends on this one.
  options.insert(QStringLiteral("handle_token"), token);
  QString path = portal_request_path(bus, token);

  PortalResponseReceiver receiver;
  if (!portal_listen(bus, path, &receiver)) {
    return std::unexpected(PortalFailure{false, kPortalUnavailableText});
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath), interface, method);
  arguments.append(options);
  call.setArguments(arguments);
  // Waits only for the portal to return the Request's path; `limit` starts counting later, with
  // the event loop.
  const QDBusMessage reply = bus.call(call);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    portal_unlisten(bus, path, &receiver);
    const std::string why = reply.errorMessage().toStdString();
    return std::unexpected(PortalFailure{
        false, std::string(kPortalUnavailableText) + (why.empty() ? "" : ": " + why)});
  }
  const QString handle = qvariant_cast<QDBusObjectPath>(reply.arguments().front()).path();
  if (!handle.isEmpty() && handle != path) {
    // A portal older than handle tokens names a path of its own.
    portal_unlisten(bus, path, &receiver);
    path = handle;
    portal_listen(bus, path, &receiver);
  }
  // Once answered, received() has already fired, and a loop started then would sit until the
  // timer.
  if (!receiver.answered) {
    QEventLoop loop;
    QObject::connect(&receiver, &PortalResponseReceiver::received, &loop, &QEventLoop::quit);
    // The loop is the timer's context, so the timeout is dropped with it. Both endings quit the
    // loop alike; only `answered` tells them apart.
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
  }
  portal_unlisten(bus, path, &receiver);
  if (!receiver.answered) {
    portal_close_request(bus, path);
    return std::unexpected(PortalFailure{false, kPortalNoAnswerText});
  }
  if (receiver.code == kPortalResponseSuccess) return receiver.results;
  if (receiver.code == kPortalResponseDeclined) {
    return std::unexpected(PortalFailure{true, kScreenSharingDeclinedText, receiver.code});
  }
  return std::unexpected(PortalFailure{false, kPortalFailedText, receiver.code});
}

std::unique_ptr<QObject> watch_portal(std::function<void()> changed) {
  auto watcher = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kPortalService),
                                                       QDBusConnection::sessionBus(),
                                                       QDBusServiceWatcher::WatchForOwnerChange);
  // With the watcher as context, destroying it also ends the callback.
  QObject::connect(watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, watcher.get(),
                   [changed = std::move(changed)] { changed(); });
  return watcher;
}

QVariant portal_property(const QString& interface, const QString& name) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call.setArguments({interface, name});
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // Get wraps the value in a D-Bus variant, which is unwrapped here.
  return qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
}

unsigned portal_interface_version(const QString& interface) {
  // An invalid QVariant converts to 0, which is how a missing answer becomes version 0.
  return portal_property(interface, QStringLiteral("version")).toUInt();
}

}  // namespace pellix::platform::screen

#include "moc_portal_request.cpp"
