#pragma once

// What a screen reader is told by the window tests' application. A desktop's accessibility bus
// (at-spi2's launcher on a private session bus) turns Qt's accessibility on, as a running reader
// does; an ear then keeps every focus Qt reports, as the object and the item a reader announces.
//
// Qt joins the accessibility bus once, as its application first asks for accessibility: the bus
// is started before the application is made (a test suite's set-up, in a test program that runs
// one test, as ctest runs them). Where the application came first, nothing is ever reported.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <optional>
#include <string>

#include "bridge/testing/bound_child.h"
#include "platform/secrets/keyring_test_session.h"
#include "views/testing/window_application.h"

namespace pellix::app::testing {

// The accessibility bus, for the whole test program.
class ReaderBus {
 public:
  ReaderBus() : session_(platform::secrets::testing::KeyringTestSession::Keyring::none) {
    display();
    // The launcher leaves its own bus running when it is killed: a shell in a process group of
    // their own ends both, as it ends (with the test program, even one killed).
    launcher_ = bridge::testing::BoundChild(
                    {"sh", "-c",
                     "trap 'trap - TERM; kill 0' TERM; /usr/libexec/at-spi-bus-launcher "
                     "--launch-immediately >/dev/null 2>&1 & wait"})
                    .own_group()
                    .start();
    // The bus tells no application to report while no reader runs; the variable stands in for
    // the reader's start.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  }
  ~ReaderBus() { bridge::testing::end_child(launcher_); }
  ReaderBus(const ReaderBus&) = delete;
  ReaderBus& operator=(const ReaderBus&) = delete;

 private:
  platform::secrets::testing::KeyringTestSession session_;
  pid_t launcher_ = -1;
};

inline void start_reader_bus() {
  static ReaderBus bus;
  (void)bus;
}

// Whether the application reports to the bus; it joins it shortly after its start.
inline bool reader_listens() {
  application();
  return spin_until([] { return QAccessible::isActive(); }, std::chrono::seconds(20));
}

// Every focus the application reports while it lives: "<object> / <item>", the object's name
// (its class where it has none) and, for an item of a menu or a list, the item's own name.
class ReaderEar {
 public:
  ReaderEar() { QAccessible::installUpdateHandler(&ReaderEar::hear); }
  ~ReaderEar() {
    QAccessible::installUpdateHandler(nullptr);
    heard().clear();
  }
  ReaderEar(const ReaderEar&) = delete;
  ReaderEar& operator=(const ReaderEar&) = delete;

  static QStringList& heard() {
    static QStringList focus;
    return focus;
  }

 private:
  static void hear(QAccessibleEvent* event) {
    if (event->type() != QAccessible::Focus) return;
    const QObject* object = event->object();
    QString said = !object ? QStringLiteral("(none)")
                   : object->objectName().isEmpty()
                       ? QLatin1String(object->metaObject()->className())
                       : object->objectName();
    if (event->child() >= 0) {
      if (QAccessibleInterface* item = event->accessibleInterface()) {
        said += QStringLiteral(" / ") + item->text(QAccessible::Name);
      }
    }
    heard() << said;
  }
};

}  // namespace pellix::app::testing
