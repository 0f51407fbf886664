#include "views/sleep_watcher.h"

#include <QDBusConnection>

namespace pellix::app {

SleepWatcher::SleepWatcher(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  watching_ = bus.connect(QStringLiteral("org.freedesktop.login1"),
                          QStringLiteral("/org/freedesktop/login1"),
                          QStringLiteral("org.freedesktop.login1.Manager"),
                          QStringLiteral("PrepareForSleep"), this, SLOT(prepare_for_sleep(bool)));
}

void SleepWatcher::prepare_for_sleep(bool starting) {
  // Only the way down matters: after waking, nothing is restarted on its own.
  if (starting) model_.system_will_sleep();
}

}  // namespace pellix::app

#include "moc_sleep_watcher.cpp"
