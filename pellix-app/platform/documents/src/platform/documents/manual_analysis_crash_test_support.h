#pragma once

// What the manual analysis crash test and its child share: an engine on the library with a
// scripted model provider that answers every generation after a short pause, and the request of
// one translation and one summary of an input.

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/provider_test_support.h"
#include "platform/documents/provider_test_support.h"

namespace pellix::platform::documents::testing {

inline const records::InferenceSelection kCrashSelection{"opencode-go", "fake-model", std::nullopt,
                                                         records::InferenceSpeed::standard};

inline std::shared_ptr<inference::testing::FakeProvider> pausing_provider() {
  auto fake = std::make_shared<inference::testing::FakeProvider>("opencode-go");
  fake->set_declares_catalogue(false);
  fake->otherwise([](const inference::GenerationRequest& request) -> inference::GenerationResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return inference::GenerationOutput{"out: " + std::to_string(request.user_text.size()),
                                       std::nullopt, std::string("fake-runtime-1")};
  });
  return fake;
}

// The engine with the provider and the real document provider installed.
inline std::expected<engine::Engine, engine::EngineError> open_with(
    const std::filesystem::path& library, std::shared_ptr<inference::testing::FakeProvider> fake) {
  engine::EngineHooks hooks;
  hooks.providers = [fake](asio::any_io_executor, std::shared_ptr<scheduling::Scheduler>,
                           asio::thread_pool&) {
    return std::vector<inference::ProviderEntry>{inference::testing::FakeProvider::entry(fake)};
  };
  auto opened = engine::Engine::open(engine::testing::config_for(library),
                                     std::make_shared<engine::testing::UnusedAudioCodec>(), nullptr,
                                     nullptr, std::move(hooks));
  if (!opened) return opened;
  if (auto installed = opened->install_manual_document_provider(
          std::make_shared<testing::EngineManualDocuments>());
      !installed) {
    return std::unexpected(installed.error());
  }
  return opened;
}

inline records::AnalysisRequest both_outputs(const std::string& input_id) {
  records::AnalysisRequest request;
  request.owner_id = input_id;
  request.source = records::ArtifactContract::input_bundle;
  request.language = records::RecognitionLanguage::English;
  request.template_id = "general";
  request.outputs = {{records::ArtifactContract::plain_translation, kCrashSelection},
                     {records::ArtifactContract::summary, kCrashSelection}};
  return request;
}

}  // namespace pellix::platform::documents::testing
