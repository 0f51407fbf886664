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
//
// Every mode offers monitors and windows (both share the same picture) and keeps what the last
// SelectSources asked, which the tests read back as the properties PellixLastRestoreToken and
// PellixLastSourceTypes. Its restore tokens are "fake-restore-token-" and the kind shared (1 a
// monitor, 2 a window); like KDE's portal, a session given a token shares again the kind that
// token was for, whatever kind it is asked for, and says which in the stream's source_type.
//
// screen_fake_portal refuse|share|cast|mirror

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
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
  static QImage grab() {
    const QByteArray command = "grim -t ppm -o '" + qgetenv("PELLIX_WAYLAND_OUTPUT") + "' -";
    FILE* pipe = popen(command.constData(), "r");
    if (pipe == nullptr) return {};
    QByteArray bytes;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      bytes.append(chunk, static_cast<qsizetype>(n));
    }
    if (pclose(pipe) != 0) return {};
    // 0xffRRGGBB words: the bytes B, G, R, x of the source's format.
    return QImage::fromData(bytes, "PPM").convertToFormat(QImage::Format_RGB32);
  }

  int width_ = 0;
  int height_ = 0;
  mutable std::mutex lock_;
  QImage latest_;  // guarded by lock_ once the thread runs
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A PipeWire video source that drives itself at 30 frames a second, each picture painted by
// `paint` (BGRx rows of width x height, with the frame's number).
class FakeScreenSource {
 public:
  using Painter = std::function<void(std::uint8_t* pixels, int stride, std::uint32_t counter)>;

  bool start(int width, int height, Painter paint) {
    width_ = width;
    height_ = height;
    paint_ = std::move(paint);
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("fake-screen", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      return false;
    }
    stream_ = pw_stream_new(
        core_, "pellix-fake-screen",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                          PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state, const char*) {
        auto* self = static_cast<FakeScreenSource*>(data);
        pw_thread_loop_signal(self->loop_, false);
      };
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<FakeScreenSource*>(data);
        if (param == nullptr || id != SPA_PARAM_Format) return;
        std::uint8_t storage[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(self->width_ * self->height_ * 4),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(self->width_ * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
        pw_stream_update_params(self->stream_, params, 1);
      };
      e.process = [](void* data) { static_cast<FakeScreenSource*>(data)->produce(); };
      // Unless PipeWire shares memory of its own (MemPtr), each buffer is a memfd of its own
      // that the consumer maps.
      e.add_buffer = [](void* source, pw_buffer* buffer) {
        auto* self = static_cast<FakeScreenSource*>(source);
        spa_data& data = buffer->buffer->datas[0];
        if (data.data != nullptr) return;
        const auto size = static_cast<std::uint32_t>(self->width_ * self->height_ * 4);
        const int fd = memfd_create("pellix-fake-screen", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, size) != 0) return;
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) return;
        data.type = SPA_DATA_MemFd;
        data.flags = SPA_DATA_FLAG_READWRITE;
        data.fd = fd;
        data.mapoffset = 0;
        data.maxsize = size;
        data.data = memory;
      };
      e.remove_buffer = [](void*, pw_buffer* buffer) {
        spa_data& data = buffer->buffer->datas[0];
        if (data.type != SPA_DATA_MemFd || data.fd < 0) return;
        if (data.data != nullptr) munmap(data.data, data.maxsize);
        close(static_cast<int>(data.fd));
      };
      return e;
    }();
    pw_stream_add_listener(stream_, &hook_, &events, this);
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_rectangle size{static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_)};
    spa_fraction rate{30, 1};
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
    pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    for (int i = 0; i < 100 && pw_stream_get_node_id(stream_) == PW_ID_ANY; ++i) {
      pw_thread_loop_timed_wait(loop_, 1);
    }
    timer_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(loop_),
        [](void* data, std::uint64_t) {
          auto* self = static_cast<FakeScreenSource*>(data);
          pw_stream_trigger_process(self->stream_);
        },
        this);
    timespec first{0, 1}, every{0, 33'333'333};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &every, false);
    node_ = pw_stream_get_node_id(stream_);
    pw_thread_loop_unlock(loop_);
    return node_ != PW_ID_ANY;
  }
  unsigned node() const { return node_; }

 private:
  void produce() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr) return;
    spa_data& data = buffer->buffer->datas[0];
    const auto size = static_cast<std::uint32_t>(width_ * height_ * 4);
    if (data.data != nullptr && data.maxsize >= size) {
      paint_(static_cast<std::uint8_t*>(data.data), width_ * 4, counter_++);
      data.chunk->offset = 0;
      data.chunk->stride = width_ * 4;
      data.chunk->size = size;
    }
    pw_stream_queue_buffer(stream_, buffer);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* timer_ = nullptr;
  spa_hook hook_{};
  unsigned node_ = PW_ID_ANY;
  std::uint32_t counter_ = 0;
  int width_ = 0;
  int height_ = 0;
  Painter paint_;
};

// A new connection to the session's PipeWire daemon, as the real portal hands out.
int fake_pipewire_socket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = qgetenv("XDG_RUNTIME_DIR") + "/pipewire-0";
  std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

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
      if (name == QLatin1String("AvailableSourceTypes")) value = 3;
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
      const int fd = fake_pipewire_socket();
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
      FakeStream stream{node_,
                        {{QStringLiteral("size"), QVariant::fromValue(FakeSize{width_, height_})},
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
  const bool share = cast_only || mirrors || mode == "share";
  FakeCompositorMirror mirror;
  if (mirrors && !mirror.start()) {
    std::fprintf(stderr, "screen_fake_portal: grim cannot read the output\n");
    return 1;
  }
  const int width = mirrors ? mirror.width() : kFakeWidth;
  const int height = mirrors ? mirror.height() : kFakeHeight;
  FakeScreenSource source;
  const bool sourced =
      !share || (mirrors ? source.start(width, height,
                                        [&mirror](std::uint8_t* pixels, int stride, std::uint32_t) {
                                          mirror.paint(pixels, stride);
                                        })
                         : source.start(width, height, fake_pattern));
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
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal"), &portal,
                                 QDBusConnection::SubPath) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "screen_fake_portal: cannot own the portal's name\n");
    return 1;
  }
  return app.exec();
}
