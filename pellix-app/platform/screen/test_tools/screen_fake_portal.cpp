// A desktop portal that refuses: it owns org.freedesktop.portal.Desktop on the session bus and
// answers ScreenCast and Screenshot requests the way a portal does when the user dismisses its
// dialog (Response code 1 to Start and to Screenshot). xdg-desktop-portal-wlr cannot be made to
// refuse, so the Wayland tests' cancel case runs against this one.
//
// screen_fake_portal

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <cstdio>

namespace {

constexpr unsigned kFakePortalSuccess = 0;
constexpr unsigned kFakePortalCancelled = 1;

class FakePortal : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    QDBusConnection bus(connection);
    const QString member = message.member();
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
      const QString name = message.arguments().value(1).toString();
      unsigned value = 0;
      if (name == QLatin1String("version")) value = 4;
      if (name == QLatin1String("AvailableCursorModes")) value = 3;
      bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    if (message.path() != QLatin1String("/org/freedesktop/portal/desktop")) {
      // Request.Close and Session.Close.
      bus.send(message.createReply());
      return true;
    }
    const QVariantList arguments = message.arguments();
    const QVariantMap options =
        arguments.isEmpty() ? QVariantMap{} : qdbus_cast<QVariantMap>(arguments.back());
    QString sender = message.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString request =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
            .arg(sender, options.value(QStringLiteral("handle_token")).toString());
    bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    unsigned code = kFakePortalSuccess;
    QVariantMap results;
    if (member == QLatin1String("CreateSession")) {
      results.insert(QStringLiteral("session_handle"),
                     QStringLiteral("/org/freedesktop/portal/desktop/session/%1/fake").arg(sender));
    } else if (member == QLatin1String("Start") || member == QLatin1String("Screenshot")) {
      code = kFakePortalCancelled;
    }
    QDBusMessage response = QDBusMessage::createSignal(
        request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    response << code << results;
    bus.send(response);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  FakePortal portal;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal"), &portal,
                                 QDBusConnection::SubPath) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "screen_fake_portal: cannot own the portal's name\n");
    return 1;
  }
  return app.exec();
}
