// The defaults a new user meets, worked out from what this machine can run, and the composer's
// memory of the last choice and its refusal to run a choice that cannot run.

#include "models/machine_defaults.h"

#include <gtest/gtest.h>

#include "capture/testing/event_loop.h"
#include "models/analysis_composer_model.h"
#include "models/analysis_model.h"
#include "models/inference_choices.h"

namespace pellix::app {
namespace {

using records::AvailabilityState;

// `id` is read twice, for the id and for the name, so it is copied; only `state` is moved. In
// these tests "available" is a connected provider and "needs_auth" one that is signed out.
records::ProviderSnapshot fitted_provider(std::string id, std::string state) {
  records::ProviderSnapshot snapshot;
  snapshot.id = id;
  snapshot.name = id + " service";
  snapshot.state = std::move(state);
  return snapshot;
}

// A target doing translation and summaries of text; the on-device ones as the engine lists them
// once the device reported what it can do.
records::InferenceTarget fitted_target(std::string provider, std::string model,
                                       AvailabilityState state, std::optional<std::string> reason,
                                       std::vector<records::AIKind> kinds) {
  records::InferenceTarget entry;
  // Each string parameter is moved into the entry, so none of them may be read again further down.
  entry.provider_id = std::move(provider);
  entry.model.id = std::move(model);
  // The name is read back from the entry because `model` was moved from on the line above. Name
  // and id are therefore the same text in these targets.
  entry.model.name = entry.model.id;
  entry.model.state = state;
  entry.model.reason = std::move(reason);
  // One signature for each kind, each taking a text document. Any kind other than summary gets the
  // translation result contract, so this helper fits only translation and summary. An empty
  // `kinds` gives a target that can do no work.
  for (const records::AIKind kind : kinds) {
    entry.model.signatures.push_back(
        {kind, records::ArtifactContract::text_document,
         kind == records::AIKind::summary ? records::ArtifactContract::summary
                                 : records::ArtifactContract::plain_translation});
  }
  // Every fitted target is its provider's default, which is what a search for a provider's default
  // target of a kind looks for.
  entry.is_default = true;
  return entry;
}

// This machine: no on-device translator and no summary model.
std::vector<records::InferenceTarget> this_machine() {
  // Both on-device targets are listed but unsupported, each with its own reason, because the
  // reason decides the message. In the composer test below the translator leads to
  // "appleTranslator.unsupported" and the summary model to "appleSummarizer.assetsUnavailable".
  return {fitted_target("apple", on_device_model(records::AIKind::translation), AvailabilityState::unsupported,
                        "language_pair", {records::AIKind::translation}),
          fitted_target("apple", on_device_model(records::AIKind::summary), AvailabilityState::unsupported,
                        "on_device_model_unavailable", {records::AIKind::summary})};
}

// Compares the settings of a user who never chose any with the design's own record, so that
// exactly two fields are seen to differ, `translate` and `summarize`, among those checked here.
TEST(MachineDefaults, AutomaticScreenWorkIsOffUntilTheUserTurnsItOn) {
  const auto design = bridge::default_screen_settings_record();
  // The design must have both switches on. If it had them off, the two expectations below would
  // hold even if `unchosen_screen_settings` changed nothing. The assertion stops the test in that
  // case.
  ASSERT_TRUE(design.translate && design.summarize);
  const auto unchosen = unchosen_screen_settings();
  EXPECT_FALSE(unchosen.translate);
  EXPECT_FALSE(unchosen.summarize);
  // The selections stay the device's own: no provider is chosen for automatic work.
  EXPECT_EQ(unchosen.translation_inference, design.translation_inference);
  // The remaining fields are compared with the design record and not with literals, so a new
  // design default passes through here without an edit to the test.
  EXPECT_EQ(unchosen.summary_inference, design.summary_inference);
  EXPECT_EQ(unchosen.target_language, design.target_language);
  EXPECT_EQ(unchosen.template_id, design.template_id);
  EXPECT_EQ(unchosen.summary_scope, design.summary_scope);
}

// Runs the language choice over what is installed and what can be set up, then checks that the
// analysis defaults take their language from the same choice.
TEST(MachineDefaults, RecognitionFallsBackToALanguageTheDeviceTranscribes) {
  using bridge::RecognitionLanguage;
  // `asked` is the language passed in and `given` the one expected back. `installed` and
  // `can_install` are copied into the readiness as they stand.
  struct Case {
    const char* name;
    std::set<RecognitionLanguage> installed;
    std::set<RecognitionLanguage> can_install;
    RecognitionLanguage asked;
    RecognitionLanguage given;
  };
  // The asked language wins if it is in either set: Japanese stays Japanese when it can only be
  // set up, even with English already installed. When it is in neither set English is given, also
  // where English itself is only installable. With both sets empty the asked language comes back
  // unchanged.
  const Case kCases[] = {
      {"English model only", {RecognitionLanguage::english}, {}, RecognitionLanguage::japanese,
       RecognitionLanguage::english},
      {"Japanese can be set up", {RecognitionLanguage::english}, {RecognitionLanguage::japanese},
       RecognitionLanguage::japanese, RecognitionLanguage::japanese},
      {"English asked", {RecognitionLanguage::english}, {}, RecognitionLanguage::english,
       RecognitionLanguage::english},
      {"nothing at all", {}, {}, RecognitionLanguage::japanese, RecognitionLanguage::japanese},
      {"only installable", {}, {RecognitionLanguage::english}, RecognitionLanguage::japanese,
       RecognitionLanguage::english},
  };
  for (const Case& c : kCases) {
    AIReadiness readiness;
    readiness.installed = c.installed;
    readiness.can_install = c.can_install;
    EXPECT_EQ(runnable_recognition_language(c.asked, readiness), c.given) << c.name;
  }
  // The same fallback seen through the whole settings record: with only English installed the
  // language must come out English, while the summary's selection and both timings must not move.
  AIReadiness english;
  english.installed = {RecognitionLanguage::english};
  const auto defaults = runnable_analysis_defaults(initial_analysis_defaults(), english);
  EXPECT_EQ(defaults.language, RecognitionLanguage::english);
  // The summary keeps the design's selection: no provider is chosen for a summary made after
  // saving, and the composer preselects one only when the user asks for a summary.
  EXPECT_EQ(defaults.summary_inference, initial_analysis_defaults().summary_inference);
  // Manual timing for both means that neither a transcription nor a summary is set to start by
  // itself for a new user.
  EXPECT_EQ(defaults.summary_timing, bridge::SummaryTiming::manual);
  EXPECT_EQ(defaults.transcription_timing, bridge::TranscriptionTiming::manual);
}

// Asks the picker for summaries with three providers that cannot be chosen for different causes,
// and checks that each gets its own reason.
TEST(MachineDefaults, AProviderThatCannotBeChosenSaysWhy) {
  auto targets = this_machine();
  // This target does translation only. The picker is asked about summaries, so claude-code is
  // connected and still has nothing to offer.
  targets.push_back(fitted_target("claude-code", "opus", AvailabilityState::available,
                                  std::nullopt, {records::AIKind::translation}));
  const std::vector<records::ProviderSnapshot> providers = {
      fitted_provider("codex", "needs_auth"), fitted_provider("claude-code", "available"),
      fitted_provider("opencode-go", "needs_auth")};
  const auto content =
      inference_picker_content(bridge::apple_summary_default(), providers, targets, records::AIKind::summary);
  // The on-device provider comes first and the three others follow in the order passed in, so
  // index 1 is codex and index 2 is claude-code. The count is asserted because the lines below
  // index into the list.
  ASSERT_EQ(content.providers.size(), 4u);
  EXPECT_FALSE(content.providers[1].enabled);
  EXPECT_EQ(content.provider_reasons.at("codex").key, "provider.needsLogin");
  // Connected, but with no model for summaries.
  EXPECT_FALSE(content.providers[2].enabled);
  EXPECT_EQ(content.provider_reasons.at("claude-code").key, "provider.noModelForWork");
  // The same "needs_auth" state gives two reasons: codex is asked to log in, opencode-go for an
  // API key. The reason thus depends on the provider as well as on its state.
  EXPECT_EQ(content.provider_reasons.at("opencode-go").key, "provider.apiKeyRequired");
  // The on-device provider gets no entry among the reasons; its trouble is told by the status
  // caption checked below.
  EXPECT_FALSE(content.provider_reasons.contains("apple"));
  // The on-device model that cannot run here says what to do instead.
  EXPECT_EQ(content.status_caption->key, "appleSummarizer.assetsUnavailable");
  // The caption has to name the connections page as the settings themselves name it. The page name
  // is resolved from the string table here, so renaming the page in one place only makes this
  // fail.
  EXPECT_TRUE(resolve_text(*content.status_caption, DisplayLanguage::english)
                  .contains(resolve_text(text_ref("Settings", "settings.page.connections"),
                                         DisplayLanguage::english)));
}

// A draft with a fixed id and owner, which the recall test below relies on to tell one draft's
// identity from another's. Kinds other than translation get the on-device summary selection, so a
// transcription draft carries one too.
AnalysisDraft composer_draft(AIKind kind, ArtifactContract source) {
  AnalysisDraft draft;
  draft.id = "draft";
  draft.owner_id = "owner";
  draft.kind = kind;
  draft.source = source;
  draft.template_id = "general";
  draft.inference = kind == AIKind::translation ? bridge::apple_translation_default()
                                                : bridge::apple_summary_default();
  return draft;
}

// Automatic work is turned on only for a provider that runs it here; turned on earlier, it can
// be turned off, and the note says its provider does not do it.
TEST(MachineDefaults, AutomaticWorkIsTurnedOnOnlyForAProviderThatRunsIt) {
  // The codex target stays available in every case, signed out or not. The signed-out case can
  // therefore be refused only because of the provider's state.
  auto targets = this_machine();
  targets.push_back(fitted_target("codex", "gpt-x", AvailabilityState::available, std::nullopt,
                                  {records::AIKind::translation, records::AIKind::summary}));
  const std::vector<records::ProviderSnapshot> connected = {fitted_provider("codex", "available")};
  const std::vector<records::ProviderSnapshot> signed_out = {
      fitted_provider("codex", "needs_auth")};
  const bridge::InferenceSelection codex{"codex", "gpt-x", std::nullopt,
                                         bridge::InferenceSpeed::standard};
  // `on` is the switch as it stands now, `enabled` whether the user may move it, and an empty
  // `note` means that nothing is said.
  struct Case {
    const char* name;
    bool on;
    bridge::InferenceSelection selection;
    std::vector<records::ProviderSnapshot> providers;
    records::AIKind kind;
    bool enabled;
    std::optional<const char*> note;
  };
  // The first and third cases differ only in `on`. With the summary off the switch is locked with
  // "settings.automaticNeedsProvider"; with it on the switch stays usable, so that it can be
  // turned off, and the note becomes "settings.automaticCannotRun". A connected provider with a
  // fitting target gives a usable switch and no note either way.
  const Case kCases[] = {
      {"on-device summary, off", false, bridge::apple_summary_default(), connected,
       records::AIKind::summary, false, "settings.automaticNeedsProvider"},
      {"on-device translation, off", false, bridge::apple_translation_default(), connected,
       records::AIKind::translation, false, "settings.automaticNeedsProvider"},
      {"on-device summary, on", true, bridge::apple_summary_default(), connected,
       records::AIKind::summary, true, "settings.automaticCannotRun"},
      {"connected provider, off", false, codex, connected, records::AIKind::summary, true,
       std::nullopt},
      {"connected provider, on", true, codex, connected, records::AIKind::translation, true,
       std::nullopt},
      {"provider signed out, off", false, codex, signed_out, records::AIKind::summary, false,
       "settings.automaticNeedsProvider"},
  };
  for (const Case& c : kCases) {
    const AutomaticWorkSwitch state =
        automatic_work_switch(c.on, c.selection, c.providers, targets, c.kind);
    EXPECT_EQ(state.enabled, c.enabled) << c.name;
    // Asserted and not just expected, because both notes are dereferenced below once `state.note`
    // is known to be set.
    ASSERT_EQ(state.note.has_value(), c.note.has_value()) << c.name;
    if (!state.note) continue;
    EXPECT_EQ(state.note->key, *c.note) << c.name;
    for (const auto language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      // The text shown must be a real sentence in both languages and not the key itself.
      EXPECT_FALSE(resolve_text(*state.note, language).contains(*c.note)) << c.name;
    }
  }
}

// Takes `composer_run_blocker` through one draft at a time: an empty answer means the run may
// start, otherwise the key tells which check refused it.
TEST(ComposerRun, RunIsRefusedWithAReasonOnAChoiceThatCannotRun) {
  AIReadiness english;
  // Japanese is listed by the device but is neither installed nor installable, which is what makes
  // the refusals below happen. The last check passes an `AIReadiness` with nothing in it, and
  // there Japanese is let through.
  english.transcription = {{bridge::RecognitionLanguage::japanese, text_ref("AI", "x")},
                           {bridge::RecognitionLanguage::english, text_ref("AI", "y")}};
  english.installed = {bridge::RecognitionLanguage::english};
  auto targets = this_machine();
  targets.push_back(fitted_target("codex", "gpt-x", AvailabilityState::available, std::nullopt,
                                  {records::AIKind::translation, records::AIKind::summary}));
  const std::vector<records::ProviderSnapshot> connected = {fitted_provider("codex", "available")};
  const std::vector<records::ProviderSnapshot> signed_out = {fitted_provider("codex", "needs_auth")};
  const bridge::InferenceSelection codex{"codex", "gpt-x", std::nullopt,
                                         bridge::InferenceSpeed::standard};
  struct Case {
    const char* name;
    AnalysisDraft draft;
    std::vector<records::ProviderSnapshot> providers;
    bool transcript;
    std::optional<const char*> reason;
  };
  // Changes a copy of the draft and returns it, so each row of the table can build its own variant
  // in place without touching another row's.
  auto with = [](AnalysisDraft draft, auto change) {
    change(draft);
    return draft;
  };
  const auto japanese = [](AnalysisDraft& d) { d.language = bridge::RecognitionLanguage::japanese; };
  // Sets a language the device has along with the provider, so that in the rows using it only the
  // provider can be the cause of a refusal.
  const auto english_codex = [&](AnalysisDraft& d) {
    d.language = bridge::RecognitionLanguage::english;
    d.inference = codex;
  };
  // The English transcription passes although its draft carries the on-device summary selection,
  // whose model is unsupported here: a transcription is judged by its language. The last two rows
  // have equal drafts and differ only in `transcript`. With a transcript the Japanese summary
  // runs, without one the audio would have to be recognized first and it is refused.
  const Case kCases[] = {
      {"on-device summary", composer_draft(AIKind::summary, ArtifactContract::image), connected,
       false, "appleSummarizer.assetsUnavailable"},
      {"on-device translation", composer_draft(AIKind::translation, ArtifactContract::image),
       connected, false, "appleTranslator.unsupported"},
      {"connected provider",
       with(composer_draft(AIKind::summary, ArtifactContract::image), english_codex), connected,
       false, std::nullopt},
      {"provider signed out",
       with(composer_draft(AIKind::summary, ArtifactContract::image), english_codex), signed_out,
       false, "analysisComposer.providerNotConnected"},
      {"Japanese transcription",
       with(composer_draft(AIKind::transcription, ArtifactContract::audio), japanese), connected,
       false, "appleTranscriber.languageUnsupported"},
      {"English transcription",
       with(composer_draft(AIKind::transcription, ArtifactContract::audio),
            [](AnalysisDraft& d) { d.language = bridge::RecognitionLanguage::english; }),
       connected, false, std::nullopt},
      // A summary that reads the transcript needs no recognizer in any language.
      {"Japanese summary of a transcript",
       with(composer_draft(AIKind::summary, ArtifactContract::audio),
            [&](AnalysisDraft& d) {
              japanese(d);
              d.inference = codex;
            }),
       connected, true, std::nullopt},
      {"Japanese summary of audio",
       with(composer_draft(AIKind::summary, ArtifactContract::audio),
            [&](AnalysisDraft& d) {
              japanese(d);
              d.inference = codex;
            }),
       connected, false, "appleTranscriber.languageUnsupported"},
  };
  for (const Case& c : kCases) {
    const auto reason = composer_run_blocker(c.draft, c.providers, targets, english, c.transcript,
                                             DisplayLanguage::english);
    // A wrong answer here ends the whole test, since the lines below dereference both values.
    ASSERT_EQ(reason.has_value(), c.reason.has_value()) << c.name;
    if (!reason) continue;
    EXPECT_EQ(reason->key, *c.reason) << c.name;
    EXPECT_FALSE(resolve_text(*reason, DisplayLanguage::japanese).contains(*c.reason)) << c.name;
  }
  // Before the device was asked, no language is refused.
  EXPECT_FALSE(composer_run_blocker(
      with(composer_draft(AIKind::transcription, ArtifactContract::audio), japanese), connected,
      targets, AIReadiness{}, false, DisplayLanguage::english));
}

// Runs one summary with changed choices, then asks `recalled` for drafts of the same kind, of
// another kind, and after a dismissal.
TEST(ComposerRun, TheComposerStartsFromTheLastChoiceRunOfItsKind) {
  // The application object is made first, before `testing::run` drives the `submit` coroutine to
  // its end.
  testing::core_application();
  AnalysisComposerModel composer;
  std::vector<bridge::AnalysisRequest> sent;
  // Stands in for the engine: it keeps the request and answers with an empty plan, which `submit`
  // takes as a success.
  composer.send = [&sent](bridge::AnalysisRequest request)
      -> QCoro::Task<bridge::EngineResult<AnalysisPlan>> {
    sent.push_back(std::move(request));
    co_return AnalysisPlan{};
  };
  const auto fresh = composer_draft(AIKind::summary, ArtifactContract::image);
  // Nothing run yet: the draft opens as the defaults make it.
  EXPECT_EQ(composer.recalled(fresh), fresh);

  // The template and the provider are set to values that `composer_draft` does not give, so
  // finding them again in `recalled` cannot come from the defaults.
  AnalysisDraft chosen = fresh;
  chosen.language = bridge::RecognitionLanguage::english;
  chosen.inference = {"codex", "gpt-x", "high", bridge::InferenceSpeed::standard};
  chosen.template_id = "meeting";
  chosen.scope = bridge::SummaryScope::cumulative;
  // The order matters: `present` opens the draft, `set_draft` replaces its choices, and `submit`
  // sends what the composer then holds. The choice is remembered through the run.
  composer.present(fresh);
  composer.set_draft(chosen);
  ASSERT_TRUE(testing::run(composer.submit()));
  ASSERT_EQ(sent.size(), 1u);

  // The next one of the same kind and source starts from that choice, under its own identity.
  AnalysisDraft next = fresh;
  // The id and owner differ from those of the draft that was run, so a recall that copied the
  // whole old draft would be caught.
  next.id = "next";
  next.owner_id = "another";
  const auto recalled = composer.recalled(next);
  EXPECT_EQ(recalled.id, "next");
  EXPECT_EQ(recalled.owner_id, "another");
  EXPECT_EQ(recalled.language, chosen.language);
  EXPECT_EQ(recalled.inference, chosen.inference);
  EXPECT_EQ(recalled.template_id, "meeting");
  EXPECT_EQ(recalled.scope, bridge::SummaryScope::cumulative);
  // Another kind keeps its own defaults.
  const auto translation = composer_draft(AIKind::translation, ArtifactContract::image);
  EXPECT_EQ(composer.recalled(translation), translation);
  // A draft dismissed without a run leaves the memory as it was.
  AnalysisDraft dropped = chosen;
  // Japanese is presented but never submitted. The last recall must still give English, the
  // language of the one draft that was run.
  dropped.id = "dropped";
  dropped.language = bridge::RecognitionLanguage::japanese;
  composer.present(dropped);
  composer.dismiss();
  EXPECT_EQ(composer.recalled(next).language, bridge::RecognitionLanguage::english);
}

}  // namespace
}  // namespace pellix::app
