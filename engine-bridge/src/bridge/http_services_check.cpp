#include "bridge/http_services_check.h"

#include <QTemporaryDir>
#include <string_view>

#include "bridge/engine_client.h"

namespace pellix::bridge {

std::optional<HttpServicesRefusal> http_services_refusal(const EngineFailure& failure) {
  // The engine's two refusals of its configuration name what they refuse in these words.
  constexpr std::string_view address = "HTTP model service's base address";
  constexpr std::string_view anchors = "HTTP model services' trust anchors";
  const std::string& message = failure.message();
  if (message.find(address) != std::string::npos) return HttpServicesRefusal::address;
  if (message.find(anchors) != std::string::npos) return HttpServicesRefusal::trust_anchors;
  return std::nullopt;
}

EngineResult<void> check_http_services(const HttpServices& services,
                                       std::shared_ptr<AudioCodec> codec) {
  QTemporaryDir folder;
  if (!folder.isValid()) {
    return std::unexpected(EngineFailure::failed(folder.errorString().toStdString()));
  }
  EngineServices engine_services;
  engine_services.http_services = services;
  // No key store is registered, so the environment names nothing this engine touches.
  auto client =
      EngineClient::create(folder.filePath(QStringLiteral("library")).toStdString(),
                           std::move(codec), AppEnvironment::dev, std::move(engine_services));
  if (!client) return std::unexpected(std::move(client.error()));
  (*client)->shutdown().waitForFinished();
  return {};
}

}  // namespace pellix::bridge
