// The writes of the analysis model over a real engine: the defaults queue with its one writer,
// templates and translation styles saved, listed and deleted, API keys saved into and cleared
// from a real keyring (a private gnome-keyring daemon), and a readiness check that reports only
// what the engine was really given.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>

#include "capture/testing/event_loop.h"
#include "models/analysis_model.h"
#include "models/testing/engine_in_folder.h"
#include "platform/media/native_codecs.h"
#include "platform/secrets/keyring_test_session.h"
#include "platform/secrets/secret_service_store.h"
#include "platform/speech/native_speech.h"
#include "platform/speech/sphinx_recognizer.h"

namespace pellix::app {
namespace {

using bridge::RecognitionLanguage;
using testing::run;

// What a key store holds, as one text: the key, "<none>" or "<failed>".
std::string stored_key(bridge::ApiKeyCredentialStore& store) {
  const auto key = store.read();
  if (!key) return "<failed>";
  return key->value_or("<none>");
}

class AnalysisSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    ASSERT_TRUE(dir_.isValid());
  }
  bridge::EngineClient& open(bridge::EngineServices services = {}) {
    return engine_.open(dir_, std::move(services));
  }
  template <class T>
  static T answer(QFuture<T> future) {
    future.waitForFinished();
    return future.result();
  }

  QTemporaryDir dir_;
  testing::EngineInFolder engine_;
};

TEST_F(AnalysisSetupTest, EditsShowAtOnceAndReachTheEngineAsOneNewestValue) {
  AnalysisModel model;
  run(model.connect(&open()));
  model.update_default(&bridge::AnalysisSettings::language, RecognitionLanguage::english);
  model.update_default(&bridge::AnalysisSettings::include_source_text, false);
  model.update_default(&bridge::AnalysisSettings::summary_template_id, std::string("meeting"));
  EXPECT_TRUE(model.is_saving());
  EXPECT_EQ(model.defaults().language, RecognitionLanguage::english);
  // A refresh while the edits are written keeps them.
  run(model.refresh(std::nullopt));
  EXPECT_FALSE(model.defaults().include_source_text);
  run(model.defaults_written());
  EXPECT_FALSE(model.is_saving());
  EXPECT_FALSE(model.error());
  auto stored = answer(engine_.get()->analysis_defaults());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->language, RecognitionLanguage::english);
  EXPECT_FALSE(stored->include_source_text);
  EXPECT_EQ(stored->summary_template_id, "meeting");
  EXPECT_EQ(model.defaults(), *stored);
}

TEST_F(AnalysisSetupTest, AnEditWithoutAnEngineIsShownAsFailedAndKept) {
  AnalysisModel model;
  model.update_default(&bridge::AnalysisSettings::language, RecognitionLanguage::english);
  run(model.defaults_written());
  EXPECT_FALSE(model.is_saving());
  ASSERT_TRUE(model.error());
  EXPECT_EQ(model.defaults().language, RecognitionLanguage::english);
}

TEST_F(AnalysisSetupTest, ARefusedWriteGoesBackToWhatTheEngineHolds) {
  AnalysisModel model;
  run(model.connect(&open()));
  const bridge::AnalysisSettings held = model.defaults();
  // A summary model the engine does not know is refused.
  auto inference = held.summary_inference;
  inference.provider = "no-such-provider";
  model.update_default(&bridge::AnalysisSettings::summary_inference, inference);
  run(model.defaults_written());
  ASSERT_TRUE(model.error());
  EXPECT_EQ(model.defaults(), held);
}

TEST_F(AnalysisSetupTest, ATemplateIsSavedListedChangedAndDeleted) {
  AnalysisModel model;
  EXPECT_FALSE(run(model.save_template(std::nullopt, "Stand-up", "List who does what.")));
  EXPECT_FALSE(model.error());
  run(model.connect(&open()));
  const auto user_templates = [&] {
    std::vector<bridge::SummaryTemplate> out;
    for (const auto& t : model.templates()) {
      if (!t.is_builtin) out.push_back(t);
    }
    return out;
  };
  ASSERT_TRUE(user_templates().empty());
  EXPECT_TRUE(run(model.save_template(std::nullopt, "Stand-up", "List who does what.")));
  ASSERT_EQ(user_templates().size(), 1u);
  const std::string id = user_templates()[0].id;
  EXPECT_EQ(user_templates()[0].name, "Stand-up");
  EXPECT_EQ(user_templates()[0].body, "List who does what.");
  EXPECT_TRUE(run(model.save_template(id, "Stand-up", "List who does what, by when.")));
  ASSERT_EQ(user_templates().size(), 1u);
  EXPECT_EQ(user_templates()[0].body, "List who does what, by when.");
  run(model.delete_template(id));
  EXPECT_TRUE(user_templates().empty());
  EXPECT_FALSE(model.error());
  // A built-in template stays: the engine refuses, the model says so and lists it still.
  const auto builtin = std::find_if(model.templates().begin(), model.templates().end(),
                                    [](const auto& t) { return t.is_builtin; });
  ASSERT_NE(builtin, model.templates().end());
  const std::string builtin_id = builtin->id;
  run(model.delete_template(builtin_id));
  EXPECT_TRUE(model.error());
  EXPECT_TRUE(std::any_of(model.templates().begin(), model.templates().end(),
                          [&](const auto& t) { return t.id == builtin_id; }));
}

TEST_F(AnalysisSetupTest, ATranslationStyleIsSavedAndDeleted) {
  AnalysisModel model;
  run(model.connect(&open()));
  const std::size_t before = model.translation_styles().size();
  EXPECT_TRUE(run(model.save_translation_style(std::nullopt, "Plain", "Use plain words.")));
  ASSERT_EQ(model.translation_styles().size(), before + 1);
  const auto made =
      std::find_if(model.translation_styles().begin(), model.translation_styles().end(),
                   [](const auto& s) { return s.name == "Plain"; });
  ASSERT_NE(made, model.translation_styles().end());
  const std::string id = made->id;
  EXPECT_TRUE(run(model.delete_translation_style(id)));
  EXPECT_EQ(model.translation_styles().size(), before);
  // A built-in style cannot be deleted: the model says so and lists it still.
  const auto builtin =
      std::find_if(model.translation_styles().begin(), model.translation_styles().end(),
                   [](const auto& s) { return s.is_builtin; });
  ASSERT_NE(builtin, model.translation_styles().end());
  const std::string builtin_id = builtin->id;
  EXPECT_FALSE(run(model.delete_translation_style(builtin_id)));
  EXPECT_TRUE(model.error());
  EXPECT_EQ(model.translation_styles().size(), before);
}

TEST_F(AnalysisSetupTest, AnApiKeyIsSavedIntoTheKeyringAndClearedFromIt) {
  platform::secrets::testing::KeyringTestSession session;
  ASSERT_TRUE(session.keyring_ready());
  auto& client = open();
  const auto store = std::make_shared<platform::secrets::SecretServiceKeyStore>(
      bridge::ApiKeyProvider::command_code, bridge::AppEnvironment::dev);
  bridge::EngineClient::ProviderSetup setup;
  setup.command_code_store = store;
  ASSERT_TRUE(client.set_up_providers(setup));
  AnalysisModel model;
  run(model.connect(&client));
  run(model.save_api_key("sk-test-key-123", bridge::ApiKeyProvider::command_code));
  EXPECT_EQ(stored_key(*store), "sk-test-key-123");
  EXPECT_FALSE(model.provider_busy().contains("command-code"));
  // The refresh that follows may not reach the service from here; the key itself was saved, and
  // the provider says so rather than that it failed.
  if (model.provider_issues().contains("command-code")) {
    EXPECT_EQ(model.provider_issues().at("command-code").message.key,
              "provider.keyStoredNotChecked");
  }
  run(model.clear_api_key(bridge::ApiKeyProvider::command_code));
  EXPECT_EQ(stored_key(*store), "<none>");
  EXPECT_FALSE(model.provider_busy().contains("command-code"));
  // With the keyring gone a save fails and the provider says that no keyring answered.
  session.stop_keyring();
  run(model.save_api_key("sk-test-key-456", bridge::ApiKeyProvider::command_code));
  ASSERT_TRUE(model.provider_issues().contains("command-code"));
  const PresentationIssue refused = model.provider_issues().at("command-code");
  EXPECT_EQ(refused.message.table, "AI");
  EXPECT_EQ(refused.message.key, "providers.keyringUnavailable");
  EXPECT_FALSE(refused.details);
  EXPECT_FALSE(model.provider_busy().contains("command-code"));
  // A removal the keyring did not answer is no save, and keeps the general words.
  run(model.clear_api_key(bridge::ApiKeyProvider::command_code));
  ASSERT_TRUE(model.provider_issues().contains("command-code"));
  EXPECT_EQ(model.provider_issues().at("command-code").message.key, "provider.keyFailed");
}

TEST_F(AnalysisSetupTest, ALogoutTheEngineRefusesShowsOnTheProviderAndEndsTheOperation) {
  AnalysisModel model;
  run(model.connect(&open()));
  run(model.logout("no-such-provider"));
  ASSERT_TRUE(model.provider_issues().contains("no-such-provider"));
  EXPECT_EQ(model.provider_issues().at("no-such-provider").message.key, "provider.failed");
  EXPECT_TRUE(model.provider_busy().empty());
}

TEST_F(AnalysisSetupTest, TheReadinessSaysWhatTheEngineWasGiven) {
  ASSERT_TRUE(platform::speech::SpeechModel::english().installed());
  struct Case {
    bool transcriber;
    const char* english;
    records::AvailabilityState transcription;
  };
  const Case kCases[] = {
      {true, "aiAvailability.ready", records::AvailabilityState::available},
      {false, "aiAvailability.unavailableDevice", records::AvailabilityState::needs_setup},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.transcriber);
    bridge::EngineServices services;
    if (c.transcriber) services.transcriber = platform::speech::make_native_transcriber();
    AnalysisModel model;
    run(model.connect(&open(std::move(services))));
    run(model.refresh_readiness());
    EXPECT_EQ(model.readiness().transcription.at(RecognitionLanguage::english).key, c.english);
    // No Japanese speech model exists for this recognizer.
    EXPECT_EQ(model.readiness().transcription.at(RecognitionLanguage::japanese).key,
              "aiAvailability.unavailableDevice");
    ASSERT_EQ(model.capabilities().size(), 4u);
    EXPECT_EQ(model.capabilities()[0].state, c.transcription);
    // No translator runs on this device.
    EXPECT_EQ(model.capabilities()[2].state, records::AvailabilityState::unsupported);
    auto overview = answer(engine_.get()->ai_overview());
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->capabilities, model.capabilities());
  }
}

TEST_F(AnalysisSetupTest, AFailedPreparationStaysShownPastTheCheckThatFollows) {
  AnalysisModel model;
  run(model.connect(&open()));
  run(model.prepare(RecognitionLanguage::japanese));
  EXPECT_FALSE(model.preparing());
  ASSERT_TRUE(model.readiness_error());
  EXPECT_EQ(model.readiness_error()->message.key, "aiAvailability.unsupportedLanguage");
  EXPECT_FALSE(model.checking_readiness());
  EXPECT_FALSE(model.capabilities().empty());
  // The next check the user asks for starts afresh.
  run(model.refresh_readiness());
  EXPECT_FALSE(model.readiness_error());
}

}  // namespace
}  // namespace pellix::app
