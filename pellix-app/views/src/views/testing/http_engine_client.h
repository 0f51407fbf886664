#pragma once

// The engine as the window tests open it beside a local HTTP model service: `services` with the
// service's addresses and trust, and OpenCode Go's key from a store that always holds `key`.

#include <filesystem>
#include <memory>
#include <string>

#include "bridge/engine_client.h"
#include "bridge/testing/fixed_key_store.h"
#include "platform/media/native_codecs.h"

namespace pellix::app::testing {

inline bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> http_engine_client(
    const std::filesystem::path& directory, bridge::EngineServices services,
    const std::string& key) {
  auto client = bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev, std::move(services));
  if (!client) return client;
  bridge::EngineClient::ProviderSetup providers;
  providers.go_store = std::make_shared<bridge::testing::FixedKeyStore>(key);
  if (auto set_up = (*client)->set_up_providers(providers); !set_up) {
    return std::unexpected(set_up.error());
  }
  return client;
}

}  // namespace pellix::app::testing
