#include "models/screen_capture_setup.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <mutex>

#include "platform/documents/native_visual.h"
#include "platform/media/native_codecs.h"
#include "platform/screen/frame_store_reader.h"
#include "platform/screen/screen_engine_calls.h"
#include "platform/screen/screen_frame_store.h"

namespace pellix::app {

namespace {

// The tokens as the settings held them at start-up and as the portal last handed them. The
// backend asks from its worker threads, so they read this copy; a new token is written to the
// settings on the GUI thread, which owns them, without waiting for it.
struct PortalTokenCopy {
  std::mutex lock;
  std::string monitor;  // guarded by lock
  std::string window;   // guarded by lock
};

QString portal_token_key(platform::screen::PortalSource source) {
  return QString::fromLatin1(source == platform::screen::PortalSource::window
                                 ? kPortalWindowTokenKey
                                 : kPortalMonitorTokenKey);
}

platform::screen::PortalTokenKeeper portal_token_keeper(std::optional<SettingsStore> settings) {
  if (!settings) return {};
  using platform::screen::PortalSource;
  auto copy = std::make_shared<PortalTokenCopy>();
  const auto stored = [&](PortalSource source) {
    return settings->string(portal_token_key(source)).value_or(QString()).toStdString();
  };
  copy->monitor = stored(PortalSource::monitor);
  copy->window = stored(PortalSource::window);
  return {
      [copy](PortalSource source) {
        std::lock_guard hold(copy->lock);
        return source == PortalSource::window ? copy->window : copy->monitor;
      },
      [copy, settings = *settings](PortalSource source, const std::string& token) {
        {
          std::lock_guard hold(copy->lock);
          (source == PortalSource::window ? copy->window : copy->monitor) = token;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [settings, key = portal_token_key(source),
             value = QString::fromStdString(token)]() mutable { (void)settings.set(key, value); },
            Qt::QueuedConnection);
      }};
}

}  // namespace

QCoro::Task<ScreenCaptureSetup> make_session_screen_capture(bridge::EngineClient* client,
                                                            std::shared_ptr<CaptureFactory> audio,
                                                            std::optional<SettingsStore> settings) {
  ScreenCaptureSetup setup;
  auto backend = platform::screen::make_session_backend(
      platform::screen::process_session_environment(), portal_token_keeper(std::move(settings)));
  if (!backend) co_return setup;
  setup.backend = std::move(*backend);
  auto asking =
      QtConcurrent::run([backend = setup.backend] { return backend->captures_windows(); });
  setup.captures_windows = co_await asking;
  auto video = platform::media::make_native_video_codec();
  auto frames = std::make_shared<platform::screen::ScreenFrameStore>();
  // The recognizer and the model images read this store, so a screenshot or a running capture's
  // frame is analysed from memory. One call installs every visual provider, so the text
  // recognizer comes along again.
  const auto reader = platform::screen::frame_store_reader(frames);
  auto installing = client->install_visual_providers(
      platform::documents::make_native_text_recognizer(reader), video);
  const auto installed = co_await installing;
  if (!installed) {
    setup.failure = installed.error().message();
    co_return setup;
  }
  auto imaging = client->install_model_image_provider(
      platform::documents::make_native_model_image_provider(reader));
  const auto imaged = co_await imaging;
  if (!imaged) {
    setup.failure = imaged.error().message();
    co_return setup;
  }
  setup.coordinator = platform::screen::ScreenCaptureCoordinator::create(
      {client, std::move(frames), std::move(video), setup.backend, std::move(audio),
       [client](bridge::ScreenFrame frame) {
         return platform::screen::submit_screen_frame(client, std::move(frame));
       }});
  co_return setup;
}

}  // namespace pellix::app
