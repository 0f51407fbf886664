#pragma once

// Stops the running recording, the screen video and a pending screenshot when the computer goes
// to sleep. logind announces the sleep on the system bus (PrepareForSleep) but suspends at once
// unless someone holds a "delay" inhibitor lock: the watcher holds one while the application
// runs, lets it go once the captures have stopped, and takes a new one after the wake. Without a
// system bus, or without logind on it, nothing is held and the application runs as before.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include "models/app_model.h"

class QDBusError;
class QDBusMessage;

namespace pellix::app {

class SleepWatcher : public QObject {
  Q_OBJECT

 public:
  // Watches logind on the system bus.
  explicit SleepWatcher(AppModel& model, QObject* parent = nullptr);
  // Watches the logind on `bus` (tests: a private bus with a stand-in).
  SleepWatcher(AppModel& model, QDBusConnection bus, QObject* parent = nullptr);

  bool watching() const { return watching_; }
  // Whether an inhibitor lock is held right now.
  bool holds_lock() const { return lock_.isValid(); }

 public slots:
  void prepare_for_sleep(bool starting);

 private slots:
  void lock_taken(const QDBusMessage& reply);
  void lock_refused(const QDBusError& error);

 private:
  void take_lock();
  void release_lock();

  AppModel& model_;
  QDBusConnection bus_;
  bool watching_ = false;
  // Between the announcement of a sleep and the wake: a lock that arrives then is let go at
  // once, or the system would wait on it for the whole delay.
  bool sleeping_ = false;
  bool taking_ = false;
  // The only copy of the lock's descriptor: resetting it closes the descriptor, which is how
  // logind learns the lock is gone.
  QDBusUnixFileDescriptor lock_;
};

}  // namespace pellix::app
