/*
 * Checks the capability list first on its own, kind by kind, and then inside an opened engine,
 * where it decides which kinds the on-device selection may serve. Both tests count on the English
 * speech model being installed on the machine that runs them.
 */
#include "platform/speech/on_device_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/inference_target.h"
#include "inference/native_providers.h"
#include "inference/provider_registry.h"
#include "platform/speech/speech_test_support.h"

namespace pellix::platform::speech {
namespace {

using records::AIKind;
using records::AvailabilityState;

TEST(OnDeviceStatus, SpeechIsAvailableAndSummariesAndTranslationsSayWhyNot) {
  struct Case {
    AIKind kind;
    SpeechModel model;
    AvailabilityState state;
    std::optional<std::string> reason;
  };
  // Paths that do not exist make the model count as not installed, so the needs_setup case is
  // reached even where the real model is present.
  const SpeechModel missing{"/nonexistent", "/nonexistent", "/nonexistent"};
  const Case kCases[] = {
      {AIKind::transcription, SpeechModel::english(), AvailabilityState::available, std::nullopt},
      {AIKind::transcription, missing, AvailabilityState::needs_setup,
       std::string(kSpeechAssetsReason)},
      {AIKind::summary, SpeechModel::english(), AvailabilityState::unsupported,
       std::string(kSummaryModelReason)},
      {AIKind::translation, SpeechModel::english(), AvailabilityState::unsupported,
       std::string(kTranslationPairReason)},
  };
  for (const Case& c : kCases) {
    // Without this flag a kind absent from the list would skip the checks in the loop and pass
    // unnoticed.
    bool found = false;
    for (const auto& capability : on_device_capabilities(c.model)) {
      if (capability.kind != c.kind) continue;
      found = true;
      EXPECT_EQ(capability.state, c.state);
      EXPECT_EQ(capability.reason, c.reason);
    }
    EXPECT_TRUE(found);
  }
}

// With the recognizer installed and no on-device summarizer or translator, the engine can use
// the on-device selection for transcription only; the others are unavailable with a reason, so
// summaries and translations go to the configured providers.
TEST(OnDeviceStatus, TheEngineRoutesOnlyTranscriptionToTheDevice) {
  // Declared before the engine and so destroyed after it, as the engine's library lies inside this
  // directory.
  database::ScratchDirectory dir;
  auto engine = engine::Engine::open(engine::testing::config_for(dir.path() / "library"),
                                     std::make_shared<engine::testing::UnusedAudioCodec>(),
                                     testing::engine_transcriber());
  ASSERT_TRUE(engine) << engine.error().text();
  auto& state = *engine->state();
  // Has to come before the loop: the providers below refer to these natives, and the check reads
  // the capabilities from them.
  ASSERT_TRUE(state.natives().set_capabilities(on_device_capabilities()));
  const inference::Providers providers{state.providers(), state.natives()};
  for (const AIKind kind : {AIKind::transcription, AIKind::summary, AIKind::translation}) {
    const auto reason = inference::require_available(
        providers, records::InferenceSelection{"apple", std::nullopt, std::nullopt, {}}, kind);
    // A returned reason means refusal and an empty one means usable, so transcription has to come
    // back empty and the other two kinds with a reason.
    EXPECT_EQ(reason.has_value(), kind != AIKind::transcription)
        << records::to_name(kind) << ": " << reason.value_or("");
  }
  engine->shutdown();
}

}  // namespace
}  // namespace pellix::platform::speech
