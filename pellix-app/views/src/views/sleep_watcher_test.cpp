// The sleep watcher against a logind of the test's on a private bus: it holds a delay lock while
// the application runs, lets it go only once the running recording has stopped, and takes a new
// one after the wake. Without a bus, or without logind on it, the captures still stop.

#include "views/sleep_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <optional>
#include <vector>

#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/testing/engine_models.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

const QString kStandInPath = QStringLiteral("/org/freedesktop/login1");
const QString kStandInManager = QStringLiteral("org.freedesktop.login1.Manager");

// A dbus-daemon of the test's own, on a socket in a temporary folder.
class PrivateBus {
 public:
  PrivateBus() {
    socket_ = folder_.filePath(QStringLiteral("bus"));
    // The daemon prints its address once it listens: its socket file shows up earlier, at the
    // bind, and a connection made before the listen is refused.
    daemon_.start(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
         QStringLiteral("--print-address"), QStringLiteral("--address=") + address()});
    testing::pass_until(
        [&] { return daemon_.canReadLine() || daemon_.state() == QProcess::NotRunning; });
  }
  ~PrivateBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.terminate();
    daemon_.waitForFinished();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  QString address() const { return QStringLiteral("unix:path=") + socket_; }
  QDBusConnection connect(const QString& name) {
    names_.push_back(name);
    return QDBusConnection::connectToBus(address(), name);
  }

 private:
  QTemporaryDir folder_;
  QString socket_;
  QProcess daemon_;
  std::vector<QString> names_;
};

// logind as far as the watcher uses it: Inhibit hands out the write end of a fresh pipe, whose
// read end tells the test when every copy of the lock has been closed.
class LogindStandIn final : public QDBusVirtualObject {
 public:
  struct Inhibit {
    QVariantList arguments;
    int read_end = -1;
  };
  ~LogindStandIn() override {
    for (const Inhibit& inhibit : inhibits_) ::close(inhibit.read_end);
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != kStandInManager || message.member() != QStringLiteral("Inhibit")) {
      return false;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    inhibits_.push_back({message.arguments(), ends[0]});
    {
      // The descriptor object keeps a copy of its own: only the bus's copy leaves here.
      const QDBusUnixFileDescriptor lock(ends[1]);
      ::close(ends[1]);
      connection.send(message.createReply(QVariant::fromValue(lock)));
    }
    return true;
  }
  QString introspect(const QString&) const override { return {}; }

  const std::vector<Inhibit>& inhibits() const { return inhibits_; }
  // Whether every copy of the lock that Inhibit call `index` handed out is closed.
  bool released(std::size_t index) const {
    pollfd watched{inhibits_.at(index).read_end, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
  }

 private:
  std::vector<Inhibit> inhibits_;
};

class SleepWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::application();
    devices_ = std::make_shared<testing::FakeFactory>();
    devices_->set_microphones({{"mic-1", "Built-in", 1, true}});
    model_ = std::make_unique<AppModel>(SettingsStore(dir_.filePath("settings.json")),
                                        testing::engine_startup(dir_, devices_));
    testing::run(model_->start());
    ASSERT_TRUE(model_->is_ready());
  }
  void TearDown() override {
    if (model_) {
      EXPECT_TRUE(testing::run(model_->prepare_for_termination()));
    }
  }
  void start_recording() {
    // A recording the last sleep stopped may still be saving: the next starts once it may.
    ASSERT_TRUE(testing::play_until(*devices_, [&] { return model_->recording().can_start(); }));
    testing::run(model_->toggle_capture());
    ASSERT_TRUE(model_->recording().recording_id());
    testing::play(*devices_, std::chrono::milliseconds(300));
  }
  static void announce(QDBusConnection& logind, bool starting) {
    QDBusMessage signal = QDBusMessage::createSignal(kStandInPath, kStandInManager,
                                                     QStringLiteral("PrepareForSleep"));
    signal << starting;
    ASSERT_TRUE(logind.send(signal));
  }

  QTemporaryDir dir_;
  std::shared_ptr<testing::FakeFactory> devices_;
  std::unique_ptr<AppModel> model_;
};

TEST_F(SleepWatcherTest, TheDelayLockGoesOnlyOnceTheRecordingStoppedAndComesBackAfterTheWake) {
  // Made first, gone last: the bus's connections end before the object they serve.
  LogindStandIn stand_in;
  PrivateBus bus;
  QDBusConnection logind = bus.connect(QStringLiteral("pellix-test-logind"));
  ASSERT_TRUE(logind.isConnected()) << bus.address().toStdString();
  ASSERT_TRUE(logind.registerVirtualObject(kStandInPath, &stand_in));
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

  SleepWatcher watcher(*model_, bus.connect(QStringLiteral("pellix-test-app")));
  ASSERT_TRUE(watcher.watching());
  ASSERT_TRUE(testing::pass_until([&] { return watcher.holds_lock(); }));
  ASSERT_EQ(stand_in.inhibits().size(), 1U);
  const QVariantList& asked = stand_in.inhibits()[0].arguments;
  ASSERT_EQ(asked.size(), 4);
  EXPECT_EQ(asked[0].toString(), QStringLiteral("sleep"));
  EXPECT_FALSE(asked[2].toString().isEmpty());
  EXPECT_EQ(asked[3].toString(), QStringLiteral("delay"));
  EXPECT_FALSE(stand_in.released(0));

  start_recording();
  // The lock is let go after the recording stopped, never while it still runs: what the model
  // shows is read as soon as the descriptor closes.
  std::optional<bool> recording_when_released;
  std::optional<bool> microphone_when_released;
  QSocketNotifier closed(stand_in.inhibits()[0].read_end, QSocketNotifier::Read);
  QObject::connect(&closed, &QSocketNotifier::activated, [&] {
    closed.setEnabled(false);
    recording_when_released = model_->recording().recording_id().has_value();
    microphone_when_released = devices_->live(bridge::AudioSource::microphone) != nullptr;
  });
  announce(logind, true);
  ASSERT_TRUE(testing::play_until(*devices_, [&] { return recording_when_released.has_value(); }));
  EXPECT_FALSE(*recording_when_released);
  EXPECT_FALSE(*microphone_when_released);
  EXPECT_TRUE(stand_in.released(0));
  EXPECT_FALSE(watcher.holds_lock());

  announce(logind, false);
  ASSERT_TRUE(testing::pass_until([&] { return watcher.holds_lock(); }));
  ASSERT_EQ(stand_in.inhibits().size(), 2U);
  EXPECT_EQ(stand_in.inhibits()[1].arguments.value(3).toString(), QStringLiteral("delay"));
  EXPECT_FALSE(stand_in.released(1));
}

TEST_F(SleepWatcherTest, WithoutABusOrWithoutLogindTheRecordingStillStops) {
  struct Case {
    const char* name;
    bool bus;
  };
  for (const Case c : {Case{"no bus", false}, Case{"a bus without logind", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<PrivateBus> bus;
    if (c.bus) bus.emplace();
    SleepWatcher watcher(*model_, c.bus ? bus->connect(QStringLiteral("pellix-test-lone"))
                                        : QDBusConnection(QStringLiteral("pellix-test-none")));
    EXPECT_EQ(watcher.watching(), c.bus);
    start_recording();
    watcher.prepare_for_sleep(true);
    EXPECT_TRUE(
        testing::play_until(*devices_, [&] { return !model_->recording().recording_id(); }));
    watcher.prepare_for_sleep(false);
    EXPECT_FALSE(watcher.holds_lock());
  }
}

}  // namespace
}  // namespace pellix::app
