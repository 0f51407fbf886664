// The choices behind the settings window, without a window: the interface language the user
// picks, the inference picker's lists and writes, the provider messages and tabs, and the rules
// of translation styles and options.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

#include "capture/testing/event_loop.h"
#include "models/inference_choices.h"
#include "models/provider_connections.h"
#include "models/translation_style_rules.h"
#include "models/ui_language_preferences.h"

namespace pellix::app {
namespace {

// Expected English texts come from the string tables, not from literals, so rewording an entry
// leaves the comparisons valid.
QString english(const char* table, const char* key) {
  return resolve_text(text_ref(table, key), DisplayLanguage::english);
}

class LanguagePreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::core_application(); }
  // Makes a new store on the same path at each call. An assertion through suite() therefore checks
  // what another store object wrote, not what that object remembers.
  SettingsStore suite() const { return SettingsStore(dir_.filePath("suite.json")); }
  // GoogleTest builds a new fixture for each test and QTemporaryDir deletes its directory when
  // destroyed, so no stored choice reaches the next test.
  QTemporaryDir dir_;
};

TEST_F(LanguagePreferencesTest, AChoiceIsStoredAndAsksForARestartUntilItIsTheRunningLanguage) {
  // The second argument is the language the process runs in and the callback gives the system's
  // list. Both mean Japanese here, so the untouched "system" selection needs no restart.
  UILanguagePreferences preferences(suite(), DisplayLanguage::japanese,
                                    [] { return QStringList{"ja-JP"}; });
  EXPECT_EQ(preferences.selection(), UILanguageSelection::system);
  EXPECT_FALSE(preferences.requires_restart());
  preferences.select(UILanguageSelection::english);
  EXPECT_EQ(suite().value("AppleLanguages"), QJsonValue(QJsonArray{"en"}));
  EXPECT_EQ(preferences.selection(), UILanguageSelection::english);
  EXPECT_TRUE(preferences.requires_restart());
  // The next start runs in the stored language, whatever the system prefers.
  EXPECT_EQ(launch_language_from(suite(), {"ja-JP"}), DisplayLanguage::english);
  preferences.select(UILanguageSelection::japanese);
  EXPECT_EQ(suite().value("AppleLanguages"), QJsonValue(QJsonArray{"ja"}));
  // Japanese is already the running language, so an explicit choice of it is stored but needs no
  // restart, although the choice before it did.
  EXPECT_FALSE(preferences.requires_restart());
  // Choosing "system" removes the key and stores no value for it. The next start then has only the
  // system's list to go by, and ja-JP gives Japanese.
  preferences.select(UILanguageSelection::system);
  EXPECT_TRUE(suite().value("AppleLanguages").isUndefined());
  EXPECT_EQ(launch_language_from(suite(), {"ja-JP"}), DisplayLanguage::japanese);

  // "system" follows the system's list: C means English there.
  UILanguagePreferences c_locale(suite(), DisplayLanguage::japanese, [] {
    return system_languages(LocaleEnvironment{{}, {}, {}, "C.UTF-8"});
  });
  // The earlier select(system) left nothing stored, so this second object also reads "system". Its
  // list now means English while the process runs in Japanese, which is why a restart is needed
  // without any choice by the user.
  EXPECT_EQ(c_locale.selection(), UILanguageSelection::system);
  EXPECT_TRUE(c_locale.requires_restart());
}

TEST_F(LanguagePreferencesTest, StoredValuesReadAsTheRulesSay) {
  struct Case {
    QJsonValue stored;
    UILanguageSelection selection;
    QJsonValue kept;  // what the suite holds after the read
  };
  // The first supported language in the list decides: "de" is passed over and "en-US" gives
  // English, and "ja_JP" with an underscore counts as Japanese. A list with only unsupported
  // languages is removed by the read. A value that is no list, or an empty list, also reads as
  // "system" but is left as it was.
  const Case kCases[] = {
      {QJsonArray{"de", "en-US"}, UILanguageSelection::english, QJsonArray{"de", "en-US"}},
      {QJsonArray{"de"}, UILanguageSelection::system, QJsonValue::Undefined},
      {QJsonValue("en"), UILanguageSelection::system, QJsonValue("en")},
      {QJsonValue(3), UILanguageSelection::system, QJsonValue(3)},
      {QJsonArray{}, UILanguageSelection::system, QJsonArray{}},
      {QJsonArray{"fr-FR", "ja_JP"}, UILanguageSelection::japanese, QJsonArray{"fr-FR", "ja_JP"}},
  };
  for (const Case& c : kCases) {
    SettingsStore store = suite();
    store.set("AppleLanguages", c.stored);
    UILanguagePreferences preferences(store, DisplayLanguage::english,
                                      [] { return QStringList{"en"}; });
    EXPECT_EQ(preferences.selection(), c.selection) << QJsonArray{c.stored}.size();
    // Read through a fresh store, so this covers what the constructor and selection() did to the
    // stored value. Undefined stands for a removed key.
    EXPECT_EQ(suite().value("AppleLanguages"), c.kept);
  }
  // An empty stored list makes the next start Japanese.
  EXPECT_EQ(launch_language_from(suite(), {"en"}), DisplayLanguage::japanese);
}

TEST(SummaryTemplateNames, BuiltInTemplatesAreNamedInTheLanguageOthersByTheirName) {
  // The id decides, not the stored name: "meeting" ignores the name "stored" in both languages,
  // while the unknown id "mine" keeps "My notes" even in Japanese.
  EXPECT_EQ(summary_template_display_name("meeting", "stored", DisplayLanguage::japanese),
            resolve_text(text_ref("Analysis", "summaryTemplate.meeting.name"),
                         DisplayLanguage::japanese));
  EXPECT_EQ(summary_template_display_name("meeting", "stored", DisplayLanguage::english),
            english("Analysis", "summaryTemplate.meeting.name"));
  EXPECT_EQ(summary_template_display_name("mine", "My notes", DisplayLanguage::japanese),
            "My notes");
}

TEST(ProviderIssueMessages, TheFirstRuleInTheTableWinsAndOtherTextsStay) {
  struct Case {
    const char* text;
    const char* key;  // none: the text comes back unchanged
  };
  // Codes are found anywhere in the text, as in the HTTP 403 row. When a text holds two codes, the
  // order of the rules decides and not their place in the text: rate_limited comes first in the
  // third row, yet access_denied wins. Matching is case-sensitive, so the upper-case row comes
  // back unchanged, as do plain sentences and empty text.
  const Case kCases[] = {
      {"provider_rate_limited", "provider.waitingProvider"},
      {"HTTP 403 provider_access_denied (status 403)", "provider.accessDenied"},
      {"provider_rate_limited then provider_access_denied", "provider.accessDenied"},
      {"provider_model_unavailable", "provider.modelUnavailable"},
      {"provider_busy", "provider.failed"},
      {"provider_credential_store_failed", "provider.failed"},
      {"codex_runtime_missing", "provider.failed"},
      {"claude_login_url_unavailable", "provider.failed"},
      {"codex_start_failed", "provider.startFailed"},
      {"claude_start_failed", "provider.startFailed"},
      {"provider_image_dimensions_exceeded", "provider.imageLimit"},
      {"AI failed: invalid_translation_output", "provider.failed"},
      {"Engine is closed", nullptr},
      {"", nullptr},
      {"PROVIDER_RATE_LIMITED", nullptr},
  };
  for (const Case& c : kCases) {
    const QString expected = c.key ? english("Inference", c.key) : QString::fromUtf8(c.text);
    EXPECT_EQ(provider_issue_message(c.text, DisplayLanguage::english), expected) << c.text;
  }
  EXPECT_EQ(
      provider_issue_message("provider_rate_limited", DisplayLanguage::japanese),
      resolve_text(text_ref("Inference", "provider.waitingProvider"), DisplayLanguage::japanese));
  // The "AI failed: " prefix does not hide the code behind it. Too large an output has a message
  // of its own, from the "AI" table, while invalid_translation_output above gets only the general
  // failure.
  EXPECT_EQ(
      provider_issue_message("AI failed: translation_output_too_large", DisplayLanguage::japanese),
      resolve_text(text_ref("AI", "analysisFailure.contextLimit"), DisplayLanguage::japanese));
  EXPECT_EQ(
      provider_issue_message("AI cancelled", DisplayLanguage::japanese),
      resolve_text(text_ref("Analysis", "analysisJobState.cancelled"), DisplayLanguage::japanese));
}

TEST(ProviderIssueMessages, AModelSaysWhyItCannotBeUsed) {
  records::ModelRuntimeInfo model;
  model.state = records::AvailabilityState::needs_setup;
  model.catalogue = records::CataloguePolicy::declared;
  // The same reason is judged twice. It asks for a model update only while the catalogue is
  // declared; with a runtime catalogue it is passed over and the state's own label is shown.
  model.reason = "provider_model_transport_unverified";
  EXPECT_EQ(availability_message(model).key, "provider.modelUpdateRequired");
  model.catalogue = records::CataloguePolicy::runtime;
  EXPECT_EQ(availability_message(model).key, "aiStatus.needsSetup");
  model.state = records::AvailabilityState::available;
  // A login reason outranks the state: the model is marked available, yet the message asks for a
  // login. Only after the reason is reset below does the state alone decide.
  model.reason = "provider_authentication_required";
  EXPECT_EQ(availability_message(model).key, "provider.needsLogin");
  model.reason.reset();
  model.state = records::AvailabilityState::temporarily_unavailable;
  EXPECT_EQ(availability_message(model).key, "aiStatus.temporary");
}

// The id is copied, not moved, because the name is built from it on the next line. "codex" becomes
// "codex service", which lets a test tell a reported name from a label of the program's own.
records::ProviderSnapshot settings_provider(std::string id, std::string state) {
  records::ProviderSnapshot snapshot;
  snapshot.id = id;
  snapshot.name = id + " service";
  snapshot.state = std::move(state);
  return snapshot;
}

// Builds one selectable model of a provider. The first listed effort becomes the default, so
// {"medium", "high"} defaults to "medium", and an empty list leaves the default unset.
records::InferenceTarget target(std::string provider, std::string model, bool is_default,
                                bool available = true, bool fast = false,
                                std::vector<std::string> efforts = {}) {
  records::InferenceTarget entry;
  entry.provider_id = std::move(provider);
  entry.model.id = model;
  entry.model.name = model + " name";
  entry.model.state = available ? records::AvailabilityState::available
                                : records::AvailabilityState::temporarily_unavailable;
  // The targets built here carry a summary signature alone, so the picker tests have to ask for
  // the summary kind to be offered them.
  entry.model.signatures = {{records::AIKind::summary, records::ArtifactContract::text_document,
                             records::ArtifactContract::summary}};
  if (fast) entry.model.supported_speeds.push_back(records::InferenceSpeed::fast);
  entry.efforts = std::move(efforts);
  if (!entry.efforts.empty()) entry.default_effort = entry.efforts.front();
  entry.is_default = is_default;
  return entry;
}

TEST(InferencePicker, OffersTheOnDeviceProviderAlwaysAndKeepsWhatItCannotOffer) {
  const std::vector<records::ProviderSnapshot> providers = {settings_provider("codex", "available"),
                                                            settings_provider("claude-code", "needs_auth")};
  // "large" is the default of codex although "small" is listed first, so the tests can tell
  // choosing the default from choosing the first entry. "gone" is the one target that is not
  // available.
  const std::vector<records::InferenceTarget> targets = {
      target("codex", "small", false, true, false, {"low", "high"}),
      target("codex", "large", true, true, true, {"medium", "high"}),
      target("codex", "gone", false, false), target("claude-code", "sonnet", true)};
  const auto kind = records::AIKind::summary;

  // An unknown provider stays listed, disabled, as the current value.
  bridge::InferenceSelection stored{"retired", "m", std::nullopt, bridge::InferenceSpeed::fast};
  auto content = inference_picker_content(stored, providers, targets, kind);
  // Four entries come from two reported providers: the on-device one is added in front and the
  // stored but unknown "retired" at the end.
  ASSERT_EQ(content.providers.size(), 4u);
  EXPECT_EQ(content.providers[0].value, "apple");
  EXPECT_TRUE(content.providers[1].enabled);   // codex: connected, with models
  EXPECT_FALSE(content.providers[2].enabled);  // claude-code: not signed in
  EXPECT_EQ(content.providers[3], (InferenceChoice{"retired", std::nullopt, "retired", false}));
  // The stored model "m" gets the same treatment as its provider: listed first, disabled, and
  // shown by its raw id because no target names it.
  EXPECT_EQ(content.models.front(), (InferenceChoice{"m", std::nullopt, "m", false}));
  EXPECT_TRUE(content.speed_shown);
  // The stored selection asks for fast, but its provider is not connected. The speed control
  // therefore stays visible but disabled, with a reason to show.
  EXPECT_FALSE(content.fast_enabled);
  EXPECT_EQ(content.fast_reason->key, "provider.fast.needsConnection");
  // A provider that is not signed in gives no selection at all, so the caller has nothing to write
  // and the stored one stands.
  EXPECT_FALSE(choose_provider(stored, "claude-code", providers, targets, kind));

  // A provider is chosen with its default model and that model's default effort; fast survives
  // only on a model that has it.
  auto chosen = choose_provider(stored, "codex", providers, targets, kind);
  ASSERT_TRUE(chosen);
  // "large" is taken as the default model, "medium" as its first effort, and fast is kept because
  // this target was built with it.
  EXPECT_EQ(*chosen,
            (bridge::InferenceSelection{"codex", "large", "medium", bridge::InferenceSpeed::fast}));
  auto smaller = choose_model(*chosen, "small", providers, targets, kind);
  // Moving to "small" changes all that hangs on the model: "medium" is not among its efforts, so
  // its default "low" is taken, and fast falls back to standard.
  EXPECT_EQ(*smaller, (bridge::InferenceSelection{"codex", "small", "low",
                                                  bridge::InferenceSpeed::standard}));
  // A model that is temporarily unavailable cannot be chosen, even though its provider is
  // connected.
  EXPECT_FALSE(choose_model(*chosen, "gone", providers, targets, kind));
  // A default the model does not list (an agent that named none of its own) is not written: the
  // engine would refuse the model at it. The first listed effort is.
  auto unlisted = targets;
  // "small" lists only "low" and "high", so a default of "medium" must be passed over for "low".
  // Clearing the default below has to end at the same effort.
  unlisted[0].default_effort = "medium";
  EXPECT_EQ(choose_model(*chosen, "small", providers, unlisted, kind)->effort, "low");
  unlisted[0].default_effort.reset();
  EXPECT_EQ(choose_model(*chosen, "small", providers, unlisted, kind)->effort, "low");
  content = inference_picker_content(*chosen, providers, targets, kind);
  // The chosen "large" can be used; the codex target that cannot is "gone". The flag therefore
  // does not speak of the current selection.
  EXPECT_TRUE(content.models_unavailable);
  EXPECT_TRUE(content.fast_enabled);
  EXPECT_FALSE(content.fast_reason);
  EXPECT_EQ(content.effort, "medium");
  // A stored effort the model does not list is offered last, as it stands.
  chosen->effort = "turbo";
  content = inference_picker_content(*chosen, providers, targets, kind);
  EXPECT_EQ(content.efforts.back(), (InferenceChoice{"turbo", std::nullopt, "turbo", true}));
  // "medium" is a known effort and is labelled through a table key, whereas "turbo" above has no
  // key and shows its raw value.
  EXPECT_EQ(content.efforts.front().text->key, "provider.effortMedium");

  // The on-device provider: its model for the kind, nothing advanced, standard speed.
  auto on_device = choose_provider(*chosen, "apple", providers, targets, kind);
  // Neither the providers nor the targets passed in mention "apple", so its model id does not come
  // from them. The effort "turbo" and the fast speed of the previous selection are both dropped.
  EXPECT_EQ(*on_device,
            (bridge::InferenceSelection{"apple", "apple.foundation.system-default", std::nullopt,
                                        bridge::InferenceSpeed::standard}));
  // With empty lists and no stored model the picker still has one provider and shows its system
  // model as current. An empty target list does not count as unavailable models here.
  content = inference_picker_content(
      {"apple", std::nullopt, std::nullopt, bridge::InferenceSpeed::standard}, {}, {}, kind);
  EXPECT_EQ(content.providers.size(), 1u);
  EXPECT_EQ(content.model, "apple.foundation.system-default");
  EXPECT_EQ(content.models.front().text->key, "provider.systemModel");
  EXPECT_FALSE(content.advanced);
  EXPECT_FALSE(content.models_unavailable);
}

TEST(ProviderConnections, TabsComeInTheirOrderAndTheSelectionFallsBackWithoutBeingStored) {
  // The reported order differs from the expected one on purpose. Codex, command-code and apple are
  // moved to fixed places, and the others follow as reported: "zeta" stays before "alpha", so they
  // are not sorted by name.
  const std::vector<records::ProviderSnapshot> reported = {
      settings_provider("apple", "available"), settings_provider("zeta", "available"),
      settings_provider("command-code", "not_configured"), settings_provider("codex", "available"),
      settings_provider("alpha", "connecting")};
  const auto ordered = ordered_providers(reported);
  std::vector<std::string> ids;
  for (const auto& entry : ordered) ids.push_back(entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "command-code", "apple", "zeta", "alpha"}));

  std::map<std::string, PresentationIssue> issues;
  issues.emplace("zeta", PresentationIssue{text_ref("Inference", "provider.failed"), {}});
  // The needs_setup capability is what brings "apple" into the attention set, since its own state
  // is available.
  const std::vector<records::AICapability> capabilities = {
      {records::AIKind::translation, records::AvailabilityState::needs_setup, std::nullopt}};
  const auto attention = providers_needing_attention(reported, capabilities, issues);
  // Each member has its own cause: "zeta" a recorded issue, "command-code" a missing
  // configuration, "alpha" a connection still being made, "apple" the capability. Codex has none
  // of them and is left out.
  EXPECT_EQ(attention, (std::set<std::string>{"zeta", "command-code", "alpha", "apple"}));
  EXPECT_EQ(provider_tab_status(ordered[0], attention), ProviderTabStatus::none);
  // A status that names the provider's state wins over plain attention: "command-code" and "alpha"
  // are in the set too, but show as not configured and connecting.
  EXPECT_EQ(provider_tab_status(ordered[1], attention), ProviderTabStatus::not_configured);
  EXPECT_EQ(provider_tab_status(ordered[2], attention), ProviderTabStatus::attention);
  EXPECT_EQ(provider_tab_status(ordered[3], attention), ProviderTabStatus::attention);
  EXPECT_EQ(provider_tab_status(ordered[4], attention), ProviderTabStatus::connecting);

  // Without a selection the first tab that needs attention is taken; codex comes earlier but needs
  // none. A selection that is not among the tabs, such as "claude-code", falls back the same way,
  // while the listed "zeta" stays.
  EXPECT_EQ(resolved_provider_selection(std::nullopt, ordered, attention), "command-code");
  EXPECT_EQ(resolved_provider_selection("claude-code", ordered, attention), "command-code");
  EXPECT_EQ(resolved_provider_selection("zeta", ordered, attention), "zeta");
  // With nothing needing attention the first tab is taken, and with no tabs at all there is no
  // selection.
  EXPECT_EQ(resolved_provider_selection(std::nullopt, ordered, {}), "codex");
  EXPECT_EQ(resolved_provider_selection(std::nullopt, {}, {}), std::nullopt);
  // Codex and the on-device provider have names of their own, which replace the reported "codex
  // service" and "apple service". For "command-code" the reported name is shown.
  EXPECT_EQ(provider_display_name(ordered[0], DisplayLanguage::english), "Codex");
  EXPECT_EQ(provider_display_name(ordered[1], DisplayLanguage::english), "command-code service");
  EXPECT_EQ(provider_display_name(ordered[2], DisplayLanguage::english), "On this device");
  EXPECT_EQ(provider_display_name(ordered[2], DisplayLanguage::japanese), "このデバイス");
}

TEST(ProviderConnections, StatusLinesAndRemainingUsage) {
  struct Case {
    const char* id;
    const char* state;
    const char* key;
  };
  // The same state reads differently by kind of provider: needs_auth asks for a key with
  // opencode-go and for a login with codex. An available command-code is called registered, not
  // connected. A state the code does not know, like "odd", reads as a needed login.
  const Case kCases[] = {
      {"opencode-go", "available", "provider.connected"},
      {"command-code", "available", "provider.keyRegisteredStatus"},
      {"opencode-go", "needs_auth", "provider.apiKeyRequired"},
      {"command-code", "not_configured", "provider.apiKeyRequired"},
      {"codex", "needs_auth", "provider.needsLogin"},
      {"codex", "not_configured", "provider.missingRuntime"},
      {"claude-code", "connecting", "provider.connecting"},
      {"claude-code", "odd", "provider.needsLogin"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(provider_status_text(settings_provider(c.id, c.state), {}).key, c.key) << c.id << c.state;
  }
  // A key the service turned down reads as such; no key at all is not a refusal.
  auto refused = settings_provider("opencode-go", "needs_auth");
  // The state alone would read as a missing key, as in the table above. The error is what turns it
  // into a key that was not accepted.
  refused.error = "provider_authentication_required";
  EXPECT_EQ(provider_status_text(refused, {}).key, "provider.apiKeyNotAccepted");
  EXPECT_EQ(provider_status_text(settings_provider("apple", "available"), {}).key, "aiSetupView.checking");
  // What keeps an agent from working, read from the engine's failure with its details: only an
  // agent's, only the two codes, and a text not in their form is no block.
  struct BlockCase {
    const char* id;
    const char* error;
    std::optional<AgentBlock> block;
  };
  using Kind = AgentBlock::Kind;
  // The expected release is required for a version block and the found one is optional: with only
  // "expected 2.1.179" the found field stays empty, but with only "found 0.177.3" there is no
  // block. The last row holds a start failure in the right form, yet opencode-go is no agent, so
  // it is not read as a block.
  const BlockCase kBlocks[] = {
      {"codex", "AI failed: codex_version_mismatch (found 0.177.3, expected 0.153.4)",
       AgentBlock{Kind::other_release, "0.177.3", "0.153.4", {}}},
      {"claude-code", "AI failed: claude_runtime_version_mismatch (expected 2.1.179)",
       AgentBlock{Kind::other_release, {}, "2.1.179", {}}},
      {"claude-code", "AI failed: claude_start_failed (Exec format error)",
       AgentBlock{Kind::cannot_run, {}, {}, "Exec format error"}},
      {"claude-code", "AI failed: claude_runtime_version_mismatch", std::nullopt},
      {"codex", "AI failed: codex_version_mismatch (found 0.177.3)", std::nullopt},
      {"codex", "provider_authentication_required", std::nullopt},
      {"opencode-go", "AI failed: codex_start_failed (Exec format error)", std::nullopt},
  };
  for (const BlockCase& c : kBlocks) {
    // The state is "available" on purpose: without the error these agents would read as connected,
    // so the check below shows that the block comes first.
    auto provider = settings_provider(c.id, "available");
    provider.error = c.error;
    EXPECT_EQ(agent_block(provider), c.block) << c.error;
    // A blocked agent is not called connected, whatever account it holds.
    if (c.block) {
      EXPECT_EQ(provider_status_text(provider, {}).key, c.block->kind == Kind::cannot_run
                                                            ? "provider.cannotRun"
                                                            : "provider.otherRelease");
    }
  }
  // What an agent said is shown only with its failure, and only an agent's.
  struct SaidCase {
    const char* id;
    std::optional<std::string> error;
    std::optional<std::string> output;
    bool shown;
  };
  // Output needs both an error beside it and some text in it. An empty string counts the same as
  // no output, so no empty quotation is shown.
  const SaidCase kSaid[] = {
      {"claude-code", "AI failed: provider_process_failed", "Error: not installed.", true},
      {"codex", "AI failed: codex_connection_failed", "panicked", true},
      {"codex", std::nullopt, "panicked", false},
      {"codex", "AI failed: codex_connection_failed", "", false},
      {"codex", "AI failed: codex_connection_failed", std::nullopt, false},
      {"opencode-go", "AI failed: provider_http_error", "panicked", false},
  };
  for (const SaidCase& c : kSaid) {
    auto provider = settings_provider(c.id, "needs_auth");
    provider.error = c.error;
    provider.error_output = c.output;
    const auto said = agent_error_output_text(provider);
    EXPECT_EQ(said.has_value(), c.shown) << c.id << " " << c.output.value_or("-");
    if (said) {
      EXPECT_EQ(said->key, "provider.agentSaid");
      // The output is passed on unchanged as the one argument of the text.
      EXPECT_EQ(said->arguments, QStringList{QString::fromStdString(*c.output)});
    }
  }
  // The argument is the used percentage: 37.4 used leaves 1 - 0.374 = 0.626. The result is held
  // between 0 and 1, so -5 gives 1.0 instead of 1.05 and 120 gives 0.0 instead of -0.2.
  EXPECT_DOUBLE_EQ(remaining_usage_fraction(37.4), 0.626);
  EXPECT_DOUBLE_EQ(remaining_usage_fraction(0), 1.0);
  EXPECT_DOUBLE_EQ(remaining_usage_fraction(-5), 1.0);
  EXPECT_DOUBLE_EQ(remaining_usage_fraction(120), 0.0);
}

// The key block of an API-key provider's panel for every state its key can be in: one state
// gives the status, the check line and whether Remove Key is offered, so a saved key whose check
// could not reach the service never reads as no key, and no key never offers Remove Key.
TEST(ProviderConnections, AnApiKeysPanelTellsOneStateOfItsKey) {
  using S = ApiKeyState;
  // A null pointer means absent throughout: no error, no issue, or no line expected on the panel.
  struct Case {
    const char* id;
    const char* state;
    const char* error;
    const char* issue;
    S key;
    const char* status;
    const char* check;        // a text of the table, or none
    const char* check_error;  // an engine error worded by its message, or none
    bool shows_issue;
    bool removable;
    bool key_stored_caption;
  };
  // The state needs_auth alone does not settle the key's state; the error and the issue do. A
  // refusal in the error outranks a keyStoredNotChecked issue, and that issue is enough for
  // "unchecked" when there is no error. A general failure with no error still means no key.
  // Removing is offered in all states but "none", so an unreadable key can be removed as well. A
  // rate limit on an available provider leaves the key accepted and is passed on as check_error.
  const Case kCases[] = {
      {"opencode-go", "needs_auth", nullptr, nullptr, S::none, "provider.apiKeyRequired", nullptr,
       nullptr, false, false, false},
      {"command-code", "not_configured", nullptr, nullptr, S::none, "provider.apiKeyRequired",
       nullptr, nullptr, false, false, false},
      // Saved, and its check could not reach the service (or the address applies later).
      {"opencode-go", "needs_auth", "AI unavailable: provider_refresh_failed", nullptr,
       S::unchecked, "provider.keyNotChecked", "provider.keyStoredNotChecked", nullptr, false, true,
       false},
      {"opencode-go", "needs_auth", "AI unavailable: provider_refresh_failed",
       "provider.keyStoredNotChecked", S::unchecked, "provider.keyNotChecked",
       "provider.keyStoredNotChecked", nullptr, false, true, false},
      {"command-code", "needs_auth", nullptr, "provider.keyStoredNotChecked", S::unchecked,
       "provider.keyNotChecked", "provider.keyStoredNotChecked", nullptr, false, true, false},
      // The save's check got a refusal: the refusal is what the panel tells.
      {"opencode-go", "needs_auth", "provider_authentication_required",
       "provider.keyStoredNotChecked", S::refused, "provider.apiKeyNotAccepted",
       "provider.apiKeyRejected", nullptr, false, true, false},
      {"command-code", "needs_auth", "AI unavailable: provider_authentication_required", nullptr,
       S::refused, "provider.apiKeyNotAccepted", "provider.apiKeyRejected", nullptr, false, true,
       false},
      {"opencode-go", "available", nullptr, nullptr, S::accepted, "provider.connected", nullptr,
       nullptr, false, true, true},
      {"command-code", "available", nullptr, nullptr, S::accepted, "provider.keyRegisteredStatus",
       nullptr, nullptr, false, true, false},
      {"opencode-go", "available", "provider_rate_limited", nullptr, S::accepted,
       "provider.connected", nullptr, "provider_rate_limited", false, true, true},
      {"opencode-go", "needs_auth", "provider_credential_store_failed", nullptr, S::unreadable,
       "provider.keyUnreadable", "provider.keyringFailed", nullptr, false, true, false},
      // A failed save shows its own issue in red, and nothing else on the key.
      {"opencode-go", "needs_auth", "provider_credential_store_failed", "provider.keyFailed",
       S::unreadable, "provider.keyUnreadable", nullptr, nullptr, true, true, false},
      {"opencode-go", "needs_auth", nullptr, "provider.failed", S::none, "provider.apiKeyRequired",
       nullptr, nullptr, true, false, false},
  };
  for (const Case& c : kCases) {
    // Several expectations share one row, so the trace names the row in whichever of them fails.
    SCOPED_TRACE(::testing::Message() << c.id << " " << c.state << " " << (c.error ? c.error : "-")
                                      << " " << (c.issue ? c.issue : "-"));
    auto provider = settings_provider(c.id, c.state);
    provider.authentication = "api_key";
    if (c.error) provider.error = c.error;
    std::optional<PresentationIssue> issue;
    if (c.issue) issue = PresentationIssue{text_ref("Inference", c.issue), std::nullopt};
    const ApiKeyPanel panel = api_key_panel(provider, issue);
    EXPECT_EQ(panel.state, c.key);
    EXPECT_EQ(panel.status.key, c.status);
    // An absent line is compared as an empty string, so a row that expects none fails if the panel
    // gives one with a key.
    EXPECT_EQ(panel.check ? panel.check->key.toStdString() : "", c.check ? c.check : "");
    EXPECT_EQ(panel.check_error.value_or(""), c.check_error ? c.check_error : "");
    EXPECT_EQ(panel.shows_issue, c.shows_issue);
    EXPECT_EQ(panel.remove_enabled, c.removable);
    EXPECT_EQ(panel.key_stored_caption, c.key_stored_caption);
    // Every other view of the provider (the pickers' reasons) reads the same status.
    if (!c.issue) {
      EXPECT_EQ(provider_status_text(provider, {}).key, c.status);
    }
  }
  // The wording of the two buttons is the service's own; both save and refresh alike.
  const auto labels = [](const char* id) {
    const ApiKeyPanel panel = api_key_panel(settings_provider(id, "available"), std::nullopt);
    return panel.save_label.key + ' ' + panel.refresh_label.key;
  };
  EXPECT_EQ(labels("command-code"), "provider.storeKeyOnly provider.refreshModels");
  EXPECT_EQ(labels("opencode-go"), "provider.saveKey provider.refresh");
  // The checks above compare keys only and would pass for a key no table holds. This looks the
  // newer panel texts up in both languages.
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    for (const char* key :
         {"provider.storeKeyOnly", "provider.refreshModels", "provider.keyNotChecked",
          "provider.keyUnreadable", "provider.keyringFailed"}) {
      EXPECT_TRUE(has_text("Inference", key, language)) << key;
    }
  }
}

// The languages are the targets a style can be used for. The stored name differs from the id, so
// the two cannot be confused in a result.
bridge::TranslationStyle style(std::string id, std::vector<bridge::RecognitionLanguage> languages) {
  bridge::TranslationStyle entry;
  entry.id = id;
  entry.name = id + " (stored)";
  entry.languages = std::move(languages);
  return entry;
}

TEST(TranslationStyles, BuiltInStylesAreNamedByTheirExactIdOthersByTheirStoredName) {
  EXPECT_EQ(translation_style_name("gen_z", "x", DisplayLanguage::english),
            english("Analysis", "translationStyle.genZ"));
  // Near misses of built-in ids: a missing underscore, other capitals, a trailing space. They
  // count as the user's own styles, with the stored name and the description for custom styles.
  for (const char* id : {"genz", "Gen_Z", "friend", "standard "}) {
    EXPECT_EQ(translation_style_name(id, "Mine", DisplayLanguage::english), "Mine") << id;
    EXPECT_EQ(translation_style_description(id, DisplayLanguage::english),
              english("Analysis", "translationControls.custom"));
  }
  // An empty stored name is returned as it is; the id does not take its place.
  EXPECT_EQ(translation_style_name("mine", "", DisplayLanguage::english), "");
  EXPECT_NE(translation_style_name("kansai", "", DisplayLanguage::japanese),
            translation_style_name("kansai", "", DisplayLanguage::english));
}

TEST(TranslationStyles, OptionsAreKeptValidForTheirTranslator) {
  using bridge::EnglishVariant;
  using bridge::RecognitionLanguage;
  using bridge::TranslationWording;
  const auto ja = RecognitionLanguage::japanese;
  const auto en = RecognitionLanguage::english;
  const std::vector<bridge::TranslationStyle> styles = {
      style("standard", {ja, en}), style("kansai", {ja}), style("user-1", {ja, en})};
  // "kansai" is listed for Japanese only, so English is offered two of the three styles and
  // Japanese all three.
  EXPECT_EQ(offered_translation_styles(styles, en).size(), 2u);
  EXPECT_EQ(offered_translation_styles(styles, ja).size(), 3u);
  struct Case {
    bridge::TranslationOptions in;
    RecognitionLanguage target;
    bool native;
    bool known_styles;
    bridge::TranslationOptions out;
  };
  // The first two rows differ only in the native flag. With it the wording becomes natural and the
  // English variant is dropped; without it both stay. In both, "kansai" does not fit an English
  // target and becomes "standard". With a Japanese target "kansai" stays, but the variant is
  // cleared, as it has a meaning for English only. An unknown style such as "gone" becomes
  // "standard" once the styles are known.
  const Case kCases[] = {
      {{"kansai", TranslationWording::source, EnglishVariant::united_kingdom},
       en,
       true,
       true,
       {"standard", TranslationWording::natural, EnglishVariant::unspecified}},
      {{"kansai", TranslationWording::source, EnglishVariant::united_kingdom},
       en,
       false,
       true,
       {"standard", TranslationWording::source, EnglishVariant::united_kingdom}},
      {{"kansai", TranslationWording::source, EnglishVariant::united_states},
       ja,
       false,
       true,
       {"kansai", TranslationWording::source, EnglishVariant::unspecified}},
      {{"gone", TranslationWording::natural, EnglishVariant::unspecified},
       ja,
       false,
       true,
       {"standard", TranslationWording::natural, EnglishVariant::unspecified}},
      // Before the styles are read, a stored style stays.
      {{"gone", TranslationWording::natural, EnglishVariant::unspecified},
       ja,
       false,
       false,
       {"gone", TranslationWording::natural, EnglishVariant::unspecified}},
  };
  for (const Case& c : kCases) {
    // An empty list stands for styles not read yet, which is different from a list that lacks the
    // style: only the latter replaces a stored id.
    EXPECT_EQ(normalized_translation_options(
                  c.in, c.target, c.native,
                  c.known_styles ? styles : std::vector<bridge::TranslationStyle>{}),
              c.out)
        << c.in.style_id;
  }
}

TEST(TranslationStyles, LimitsCountCodePointsUntrimmed) {
  const QString accent = QStringLiteral("e\u0301");
  // The letter and its combining accent look like one character but count as two. The flag below
  // is two code points in four UTF-16 units, so QString::size() would give 4 where 2 is expected.
  EXPECT_EQ(unicode_scalar_count(accent), 2u);
  EXPECT_EQ(unicode_scalar_count(QStringLiteral("\U0001F1EF\U0001F1F5")), 2u);
  const QString body = QString(10, 'b');
  EXPECT_TRUE(translation_style_savable(QString(100, 'n'), body));
  EXPECT_FALSE(translation_style_savable(QString(101, 'n'), body));
  // Spaces count towards the limit of 100: 99 letters and a space just fit, while 50 letters and
  // 51 spaces make 101 and are refused, although trimming would leave 50.
  EXPECT_TRUE(translation_style_savable(QString(99, 'n') + " ", body));
  EXPECT_FALSE(translation_style_savable(QString(50, 'n') + QString(50, ' ') + " ", body));
  // A name or a body made of whitespace alone is refused, so blank text does not pass for content
  // even though the limits count it.
  EXPECT_FALSE(translation_style_savable(" \n\t", body));
  EXPECT_FALSE(translation_style_savable("name", " \n "));
  EXPECT_TRUE(translation_style_savable("name", QString(4000, 'b')));
  EXPECT_FALSE(translation_style_savable("name", QString(4001, 'b')));

  EXPECT_FALSE(translation_context_too_long({std::string(2000, 'h'), std::string(4000, 'a')}));
  EXPECT_TRUE(translation_context_too_long({std::string(1999, 'h') + "  ", ""}));
  EXPECT_TRUE(translation_context_too_long({"", std::string(4001, 'a')}));
}

}  // namespace
}  // namespace pellix::app
