#include "models/screen_capture_setup.h"

#include <QCoro/QCoroFuture>

#include "bridge/native_codecs.h"
#include "bridge/native_visual.h"
#include "platform/screen/frame_store_reader.h"
#include "platform/screen/screen_engine_calls.h"
#include "platform/screen/screen_frame_store.h"

namespace pellix::app {

QCoro::Task<ScreenCaptureSetup> make_session_screen_capture(bridge::EngineClient* client,
                                                            std::shared_ptr<CaptureFactory> audio) {
  ScreenCaptureSetup setup;
  auto backend = platform::screen::make_session_backend();
  if (!backend) co_return setup;
  setup.backend = std::move(*backend);
  auto video = bridge::make_native_video_codec();
  auto frames = std::make_shared<platform::screen::ScreenFrameStore>();
  // The recognizer and the model images read this store, so a screenshot or a running capture's
  // frame is analysed from memory. One call installs every visual provider, so the text
  // recognizer comes along again.
  const auto reader = platform::screen::frame_store_reader(frames);
  auto installing =
      client->install_visual_providers(bridge::make_native_text_recognizer(reader), video);
  const auto installed = co_await installing;
  if (!installed) co_return setup;
  auto imaging =
      client->install_model_image_provider(bridge::make_native_model_image_provider(reader));
  const auto imaged = co_await imaging;
  if (!imaged) co_return setup;
  setup.coordinator = platform::screen::ScreenCaptureCoordinator::create(
      {client, std::move(frames), std::move(video), setup.backend, std::move(audio),
       [client](bridge::ScreenFrame frame) {
         return platform::screen::submit_screen_frame(client, std::move(frame));
       }});
  co_return setup;
}

}  // namespace pellix::app
