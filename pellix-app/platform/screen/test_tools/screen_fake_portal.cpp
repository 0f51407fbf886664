// A desktop portal of the tests' own: it owns org.freedesktop.portal.Desktop on the session bus
// and answers the ScreenCast and Screenshot requests as a portal does, in one of two ways:
//
//   refuse  the user dismisses the dialog (Response code 1 to Start and to Screenshot), which
//           xdg-desktop-portal-wlr cannot be made to do;
//   share   the "screen" is a PipeWire video source of this process showing the test pattern
//           (640x480, its counter advancing with every frame), handed out through
//           OpenPipeWireRemote; a screenshot is a PNG of the same pattern. The sharing ends when
//           the process does.
//   cast    as share, without a Screenshot interface (as a wlroots desktop with only its own
//           portal backend).
//   mirror  as share, but the "screen" is the compositor's own output as grim reads it (its
//           pixels, at its scale and rotation), refreshed as fast as grim goes; a screenshot is
//           grim's picture.
//   monitors  as share, but its ScreenCast offers monitors only (as xdg-desktop-portal-wlr 0.7).
//   silent  as share, but the shared stream never sends a picture (as KWin's virtual output).
//
// Every other mode offers monitors and windows (both share the same picture). Each keeps what the
// last SelectSources asked, which the tests read back as the properties PellixLastRestoreToken and
// PellixLastSourceTypes. Its restore tokens are "fake-restore-token-" and the kind shared (1 a
// monitor, 2 a window); like KDE's portal, a session given a token shares again the kind that
// token was for, whatever kind it is asked for, and says which in the stream's source_type.
//
// screen_fake_portal refuse|share|cast|mirror|monitors|silent

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QImage>
#include <QSaveFile>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen/testing/grim_picture.h"
#include "platform/screen/testing/pipewire_test_source.h"
#include "platform/screen/testing/test_pattern.h"

namespace {

using namespace pellix::platform::screen::testing;

constexpr unsigned kFakePortalSuccess = 0;
constexpr unsigned kFakePortalCancelled = 1;
constexpr int kFakeWidth = 640;
constexpr int kFakeHeight = 480;

struct FakeSize {
  int width = 0;
  int height = 0;
};
struct FakeStream {
  unsigned node = 0;
  QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& out, const FakeSize& size) {
  out.beginStructure();
  out << size.width << size.height;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, FakeSize& size) {
  in.beginStructure();
  in >> size.width >> size.height;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const FakeStream& stream) {
  out.beginStructure();
  out << stream.node << stream.properties;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, FakeStream& stream) {
  in.beginStructure();
  in >> stream.node >> stream.properties;
  in.endStructure();
  return in;
}

}  // namespace

Q_DECLARE_METATYPE(FakeSize)
Q_DECLARE_METATYPE(FakeStream)

namespace {

// The pattern window's picture, as BGRx rows.
void fake_pattern(std::uint8_t* pixels, int stride, std::uint32_t counter) {
  const auto put = [&](int x, int y, std::uint32_t rgb) {
    std::uint8_t* p = pixels + static_cast<std::size_t>(y) * stride + x * 4;
    p[0] = rgb & 0xFF;
    p[1] = (rgb >> 8) & 0xFF;
    p[2] = (rgb >> 16) & 0xFF;
    p[3] = 0xFF;
  };
  for (int y = 0; y < kFakeHeight; ++y) {
    for (int x = 0; x < kFakeWidth; ++x) {
      std::uint32_t rgb =
          y < kPatternTop ? 0x808080 : pattern_colour(0, kFakeWidth, kFakeHeight, x, y);
      const int bit = (x - kCounterLeft) / kCounterBlock;
      if (y >= kCounterTop && y < kCounterTop + kCounterBlock && x >= kCounterLeft &&
          bit < kCounterBits) {
        rgb = ((counter >> bit) & 1U) != 0 ? 0xFFFFFF : 0x000000;
      }
      put(x, y, rgb);
    }
  }
}

// The session's output as grim reads it, again and again on a thread of its own.
class FakeCompositorMirror {
 public:
  ~FakeCompositorMirror() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // False when grim cannot read the output.
  bool start() {
    QImage first = grab();
    if (first.isNull()) return false;
    width_ = first.width();
    height_ = first.height();
    latest_ = std::move(first);
    thread_ = std::thread([this] {
      while (running_) {
        QImage next = grab();
        std::lock_guard hold(lock_);
        if (!next.isNull()) latest_ = std::move(next);
      }
    });
    return true;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  QImage latest() const {
    std::lock_guard hold(lock_);
    return latest_;
  }
  void paint(std::uint8_t* pixels, int stride) const {
    const QImage picture = latest();
    const auto row = static_cast<std::size_t>(std::min<qsizetype>(stride, picture.bytesPerLine()));
    // A picture of another size (the output changed) is cut to the stream's.
    for (int y = 0; y < std::min(picture.height(), height_); ++y) {
      std::memcpy(pixels + static_cast<std::size_t>(y) * stride, picture.constScanLine(y), row);
    }
  }

 private:
  // 0xffRRGGBB words: the bytes B, G, R, x of the source's format.
  static QImage grab() { return grim_output_picture(); }

  int width_ = 0;
  int height_ = 0;
  mutable std::mutex lock_;
  QImage latest_;  // guarded by lock_ once the thread runs
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class FakePortal : public QDBusVirtualObject {
 public:
  // `picture` answers a Screenshot; `width` x `height` is the shared stream's size.
  FakePortal(bool share, bool cast_only, unsigned node, int width, int height,
             std::function<QImage()> picture)
      : share_(share),
        cast_only_(cast_only),
        node_(node),
        width_(width),
        height_(height),
        picture_(std::move(picture)) {}
  void offer_monitors_only() { source_types_ = 1; }
  // A window is shared from a stream of its own (its size as the portal tells it) rather than
  // the screen's.
  void share_windows_from(unsigned node, int width, int height) {
    window_node_ = node;
    window_width_ = width;
    window_height_ = height;
  }
  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    QDBusConnection bus(connection);
    const QString member = message.member();
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
      const QString name = message.arguments().value(1).toString();
      unsigned value = 0;
      const bool screenshot = message.arguments().value(0).toString() ==
                              QLatin1String("org.freedesktop.portal.Screenshot");
      if (name == QLatin1String("version") && !(screenshot && cast_only_)) value = 4;
      if (name == QLatin1String("AvailableCursorModes")) value = 3;
      if (name == QLatin1String("AvailableSourceTypes")) value = source_types_;
      if (name == QLatin1String("PellixLastSourceTypes")) value = last_types_;
      // The tests read back the token the last SelectSources brought.
      if (name == QLatin1String("PellixLastRestoreToken")) {
        bus.send(message.createReply(QVariant::fromValue(QDBusVariant(last_token_))));
        return true;
      }
      bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    if (message.path() != QLatin1String("/org/freedesktop/portal/desktop")) {
      // Request.Close and Session.Close.
      bus.send(message.createReply());
      return true;
    }
    if (member == QLatin1String("OpenPipeWireRemote")) {
      const int fd = pipewire_test_socket();
      bus.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
      if (fd >= 0) close(fd);
      return true;
    }
    if (cast_only_ && member == QLatin1String("Screenshot")) {
      bus.send(
          message.createErrorReply(QDBusError::UnknownInterface, QStringLiteral("no Screenshot")));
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
    if (member == QLatin1String("SelectSources")) {
      last_token_ = options.value(QStringLiteral("restore_token")).toString();
      last_types_ = options.value(QStringLiteral("types")).toUInt();
    }
    if (member == QLatin1String("CreateSession")) {
      results.insert(QStringLiteral("session_handle"),
                     QStringLiteral("/org/freedesktop/portal/desktop/session/%1/fake").arg(sender));
    } else if (!share_ &&
               (member == QLatin1String("Start") || member == QLatin1String("Screenshot"))) {
      code = kFakePortalCancelled;
    } else if (member == QLatin1String("Start")) {
      const QString restored = QStringLiteral("fake-restore-token-");
      const unsigned shared = last_token_.startsWith(restored)
                                  ? last_token_.mid(restored.size()).toUInt()
                                  : (last_types_ == 2 ? 2U : 1U);
      const bool window = shared == 2 && window_node_ != 0;
      const FakeSize size =
          window ? FakeSize{window_width_, window_height_} : FakeSize{width_, height_};
      FakeStream stream{window ? window_node_ : node_,
                        {{QStringLiteral("size"), QVariant::fromValue(size)},
                         {QStringLiteral("source_type"), shared}}};
      results.insert(QStringLiteral("streams"), QVariant::fromValue(QList<FakeStream>{stream}));
      results.insert(QStringLiteral("restore_token"), restored + QString::number(shared));
    } else if (member == QLatin1String("Screenshot")) {
      const QImage picture = picture_();
      // One file per portal, written whole before it is named: tests run side by side, each with
      // a portal of its own, and one must never read another's picture half written.
      const QString file = QDir::temp().filePath(
          QStringLiteral("pellix-fake-screenshot-%1.png").arg(QCoreApplication::applicationPid()));
      QSaveFile out(file);
      if (out.open(QIODevice::WriteOnly) && picture.save(&out, "PNG")) out.commit();
      results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(file).toString());
    }
    QDBusMessage response = QDBusMessage::createSignal(
        request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    response << code << results;
    bus.send(response);
    return true;
  }

 private:
  bool share_;
  bool cast_only_;
  unsigned node_;
  int width_;
  int height_;
  std::function<QImage()> picture_;
  unsigned source_types_ = 3;  // monitors and windows
  unsigned window_node_ = 0;
  int window_width_ = 0;
  int window_height_ = 0;
  QString last_token_;
  unsigned last_types_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<FakeSize>();
  qDBusRegisterMetaType<FakeStream>();
  qDBusRegisterMetaType<QList<FakeStream>>();
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool cast_only = mode == "cast";
  const bool mirrors = mode == "mirror";
  const bool window_crop = mode == "window-crop";
  const bool window_sized = mode == "window-sized";
  const bool monitors_only = mode == "monitors";
  const bool silent = mode == "silent";
  const bool share = cast_only || mirrors || window_crop || window_sized || monitors_only ||
                     silent || mode == "share";
  FakeCompositorMirror mirror;
  if (mirrors && !mirror.start()) {
    std::fprintf(stderr, "screen_fake_portal: grim cannot read the output\n");
    return 1;
  }
  const int width = mirrors ? mirror.width() : kFakeWidth;
  const int height = mirrors ? mirror.height() : kFakeHeight;
  PipeWireTestSource source;
  PipeWireTestSourceOptions options;
  options.width = width;
  options.height = height;
  options.own_memfd = false;
  options.silent = silent;
  const bool sourced =
      !share ||
      (mirrors ? source.start(options, [&mirror](std::uint8_t* pixels, int stride,
                                                 std::uint32_t) { mirror.paint(pixels, stride); })
               : source.start(options, fake_pattern));
  if (!sourced) {
    std::fprintf(stderr, "screen_fake_portal: no PipeWire video source\n");
    return 1;
  }
  FakePortal portal(share, cast_only, source.node(), width, height, [&]() -> QImage {
    if (mirrors) return mirror.latest();
    QImage picture(kFakeWidth, kFakeHeight, QImage::Format_RGB32);
    fake_pattern(picture.bits(), static_cast<int>(picture.bytesPerLine()), 0);
    return picture;
  });
  if (monitors_only) portal.offer_monitors_only();
  // window-crop: as mutter shares a window, in a buffer of the monitor's size with the window's
  // place told by the crop metadata; window-sized: as KWin does, a stream of the window's size.
  PipeWireTestSource window;
  if (window_crop || window_sized) {
    PipeWireTestSourceOptions window_options;
    if (window_crop) {
      window_options.crop = PipeWireTestSourceOptions::Area{
          kFakeWindowLeft, kFakeWindowTop, kFakeCroppedWindowWidth, kFakeCroppedWindowHeight};
    } else {
      window_options.width = kFakeSizedWindowWidth;
      window_options.height = kFakeSizedWindowHeight;
    }
    if (!window.start(window_options, fake_window_colour)) {
      std::fprintf(stderr, "screen_fake_portal: no PipeWire video source for the window\n");
      return 1;
    }
    portal.share_windows_from(window.node(), window.picture_width(), window.picture_height());
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal"), &portal,
                                 QDBusConnection::SubPath) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "screen_fake_portal: cannot own the portal's name\n");
    return 1;
  }
  return app.exec();
}
