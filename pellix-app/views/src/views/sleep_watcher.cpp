#include "views/sleep_watcher.h"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPointer>
#include <QVariant>

#include "app/localization.h"

namespace pellix::app {
namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

SleepWatcher::SleepWatcher(AppModel& model, QObject* parent)
    : SleepWatcher(model, QDBusConnection::systemBus(), parent) {}

SleepWatcher::SleepWatcher(AppModel& model, QDBusConnection bus, QObject* parent)
    : QObject(parent), model_(model), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  watching_ = bus_.connect(kLogindService, kLogindPath, kLogindManager,
                           QStringLiteral("PrepareForSleep"), this, SLOT(prepare_for_sleep(bool)));
  if (watching_) take_lock();
}

void SleepWatcher::prepare_for_sleep(bool starting) {
  if (!starting) {
    // Awake again: nothing is restarted on its own, but the next sleep must wait for us too.
    sleeping_ = false;
    take_lock();
    return;
  }
  sleeping_ = true;
  const QPointer<SleepWatcher> self(this);
  model_.system_will_sleep([self] {
    // A wake that came first keeps the lock for the next sleep.
    if (self && self->sleeping_) self->release_lock();
  });
}

void SleepWatcher::take_lock() {
  if (taking_ || lock_.isValid() || !bus_.isConnected()) return;
  QDBusMessage inhibit = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                        QStringLiteral("Inhibit"));
  inhibit << QStringLiteral("sleep") << QGuiApplication::applicationDisplayName()
          << localized(QStringLiteral("App"), QStringLiteral("sleepInhibitor.reason"))
          << QStringLiteral("delay");
  // Answered on this thread; the reply message, which holds a copy of the descriptor, is gone
  // once the slot returns, so the member stays the only copy.
  taking_ = bus_.callWithCallback(inhibit, this, SLOT(lock_taken(QDBusMessage)),
                                  SLOT(lock_refused(QDBusError)));
}

void SleepWatcher::lock_taken(const QDBusMessage& reply) {
  taking_ = false;
  const QVariantList arguments = reply.arguments();
  if (arguments.isEmpty()) return;
  QDBusUnixFileDescriptor lock = qvariant_cast<QDBusUnixFileDescriptor>(arguments.first());
  if (!lock.isValid() || sleeping_) return;  // dropped here, the descriptor closes
  lock_ = std::move(lock);
}

void SleepWatcher::lock_refused(const QDBusError&) {
  // No logind, or it refuses us: the captures are still stopped when the signal comes, only the
  // system does not wait for it.
  taking_ = false;
}

void SleepWatcher::release_lock() { lock_ = QDBusUnixFileDescriptor(); }

}  // namespace pellix::app

#include "moc_sleep_watcher.cpp"
