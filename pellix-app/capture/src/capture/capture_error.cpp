#include "capture/capture_error.h"

#include "app/localization.h"

namespace pellix::app {

std::string description(const CaptureFailure& failure) {
  if (const auto* error = std::get_if<CaptureError>(&failure)) return error->message;
  if (const auto* engine = std::get_if<bridge::EngineFailure>(&failure)) return engine->message();
  return std::string(kCancelledText);
}

CaptureError capture_error(std::string_view key) {
  return CaptureError{localized("Audio", QString::fromUtf8(key.data(), key.size())).toStdString()};
}

CaptureError capture_error(std::string_view key, long status) {
  const QString operation = localized("Audio", QString::fromUtf8(key.data(), key.size()));
  return CaptureError{localized("Audio", "audioDevices.coreAudioError",
                                {operation, QString::number(status)})
                          .toStdString()};
}

}  // namespace pellix::app
