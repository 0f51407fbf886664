#include "models/screen_capture_setup.h"

#include <QCoro/QCoroFuture>

#include "bridge/native_codecs.h"
#include "bridge/native_visual.h"
#include "platform/screen/screen_frame_store.h"

namespace pellix::app {

QCoro::Task<ScreenCaptureSetup> make_session_screen_capture(bridge::EngineClient* client,
                                                            std::shared_ptr<CaptureFactory> audio) {
  ScreenCaptureSetup setup;
  auto backend = platform::screen::make_session_backend();
  if (!backend) co_return setup;
  setup.backend = std::move(*backend);
  auto video = bridge::make_native_video_codec();
  // One call installs every visual provider, so the text recognizer comes along again.
  auto installing = client->install_visual_providers(bridge::make_native_text_recognizer(), video);
  const auto installed = co_await installing;
  if (!installed) co_return setup;
  setup.coordinator = platform::screen::ScreenCaptureCoordinator::create(
      {client, std::make_shared<platform::screen::ScreenFrameStore>(), std::move(video),
       setup.backend, std::move(audio), nullptr});
  co_return setup;
}

}  // namespace pellix::app
