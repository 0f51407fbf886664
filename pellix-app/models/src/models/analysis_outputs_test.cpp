// The analysis outputs' rules: the request a composed draft becomes, the execution a page shows
// and the jobs still under way, the retry and cancel of a job (one at a time, failures kept per
// execution), the time stamps of transcript segments, and the composer's submission (once per
// accepted draft, a failed transcript read sends nothing).

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QTemporaryDir>

#include "capture/testing/event_loop.h"
#include "models/analysis_composer_model.h"
#include "models/analysis_model.h"
#include "models/testing/engine_in_folder.h"

namespace pellix::app {
namespace {

using testing::run;
using Contract = bridge::ArtifactContract;
using State = bridge::AnalysisJobState;

// Builds a draft whose optional parts are filled in, so that a test can tell a part the request
// keeps from one it drops: the "meeting" template, for instance, must vanish from a transcription.
// The id is the same "d" for each draft built here, which the composer test below relies on.
AnalysisDraft outputs_draft(AIKind kind, ArtifactContract source) {
  AnalysisDraft draft;
  draft.id = "d";
  draft.owner_id = "owner";
  draft.kind = kind;
  draft.source = source;
  draft.template_id = "meeting";
  draft.inference = {"opencode-go", "glm-5.1", "high", bridge::InferenceSpeed::fast};
  draft.include_source_text = true;
  draft.translation_options.style_id = "polite";
  draft.translation_context = {"a hint", "more"};
  return draft;
}

TEST(AnalysisRequestTest, EachKindAndSourceAsksForItsOutputsFromItsInput) {
  // One draft and the request it must become. The two flags and the scope are inputs; effective
  // and outputs are what is expected back.
  struct Case {
    const char* name;
    AIKind kind;
    ArtifactContract source;
    bool transcript_available;
    bool include_source_text;
    bridge::SummaryScope scope;
    // The input the request names, which differs from the draft's source in one row: a summary of
    // audio whose transcript is available reads the transcript instead.
    Contract effective;
    // The order matters: the output asked for comes first, and the text of the source, where it is
    // wanted and not already the input, comes second.
    std::vector<Contract> outputs;
  };
  const auto current = bridge::SummaryScope::current;
  // Rows worth comparing: the audio translation has a transcript available and still works from
  // the audio and asks for a transcript, so availability redirects summaries but not translations.
  // The last row sets a cumulative scope on a transcription, where it changes nothing; on a
  // summary the same scope turns the first output into cumulative_summary.
  const Case kCases[] = {
      {"transcription",
       AIKind::transcription,
       ArtifactContract::audio,
       false,
       true,
       current,
       Contract::audio,
       {Contract::transcript}},
      {"recognition",
       AIKind::recognition,
       ArtifactContract::image,
       false,
       true,
       current,
       Contract::image,
       {Contract::ocr_document}},
      {"audio translation",
       AIKind::translation,
       ArtifactContract::audio,
       true,
       true,
       current,
       Contract::audio,
       {Contract::plain_translation, Contract::transcript}},
      {"image translation",
       AIKind::translation,
       ArtifactContract::image,
       false,
       true,
       current,
       Contract::image,
       {Contract::plain_translation, Contract::ocr_document}},
      {"audio summary",
       AIKind::summary,
       ArtifactContract::audio,
       false,
       true,
       current,
       Contract::audio,
       {Contract::summary, Contract::transcript}},
      {"audio summary without text",
       AIKind::summary,
       ArtifactContract::audio,
       false,
       false,
       current,
       Contract::audio,
       {Contract::summary}},
      {"summary of a transcript",
       AIKind::summary,
       ArtifactContract::audio,
       true,
       true,
       current,
       Contract::transcript,
       {Contract::summary}},
      {"cumulative image summary",
       AIKind::summary,
       ArtifactContract::image,
       false,
       true,
       bridge::SummaryScope::cumulative,
       Contract::image,
       {Contract::cumulative_summary, Contract::ocr_document}},
      {"cumulative transcription",
       AIKind::transcription,
       ArtifactContract::audio,
       false,
       true,
       bridge::SummaryScope::cumulative,
       Contract::audio,
       {Contract::transcript}},
  };
  for (const Case& c : kCases) {
    AnalysisDraft draft = outputs_draft(c.kind, c.source);
    draft.include_source_text = c.include_source_text;
    draft.scope = c.scope;
    const bridge::AnalysisRequest request = analysis_request(draft, c.transcript_available);
    EXPECT_EQ(request.source, c.effective) << c.name;
    // Asserted rather than expected, since the loop below indexes the request's outputs by the
    // expected count.
    ASSERT_EQ(request.outputs.size(), c.outputs.size()) << c.name;
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(request.outputs[i].contract, c.outputs[i]) << c.name;
    }
    // Only the first output is forced. A transcript or recognized text that comes along as the
    // second output is requested without force.
    EXPECT_EQ(request.force, std::vector{c.outputs[0]}) << c.name;
    // The draft says "meeting" in each row, but only a summary carries it over; the other kinds
    // fall back to "general".
    EXPECT_EQ(request.template_id, c.kind == AIKind::summary ? "meeting" : "general") << c.name;
    EXPECT_FALSE(request.frame) << c.name;
    EXPECT_FALSE(request.live) << c.name;
    EXPECT_EQ(request.owner_id, "owner");
    // The source text is made on the device whatever provider the draft chose.
    if (c.outputs.size() == 2) {
      EXPECT_EQ(request.outputs[1].selection.provider, "apple") << c.name;
      // The model follows the draft's source, not its kind: audio is transcribed, an image has its
      // text recognized.
      EXPECT_EQ(request.outputs[1].selection.model, c.source == ArtifactContract::audio
                                                        ? "apple.speech.transcription"
                                                        : "apple.vision.text-recognition")
          << c.name;
    }
  }
}

TEST(AnalysisRequestTest, TheOnDeviceModelIsNamedAndOnlyAProviderTranslationTakesTheOptions) {
  AnalysisDraft draft = outputs_draft(AIKind::translation, ArtifactContract::image);
  bridge::AnalysisRequest request = analysis_request(draft, false);
  // With a provider chosen, its selection passes through whole, model, effort and speed included,
  // and the style and hint go along.
  EXPECT_EQ(request.outputs[0].selection, draft.inference);
  EXPECT_EQ(request.translation.options.style_id, "polite");
  EXPECT_EQ(request.translation.context.hint, "a hint");

  // The on-device provider with no model named: the request must fill in a model for the kind of
  // work while leaving effort and speed as the draft has them.
  draft.inference = {"apple", std::nullopt, "low", bridge::InferenceSpeed::fast};
  request = analysis_request(draft, false);
  EXPECT_EQ(request.outputs[0].selection.model, "apple.translation.system-default");
  EXPECT_EQ(request.outputs[0].selection.effort, "low");
  EXPECT_EQ(request.outputs[0].selection.speed, bridge::InferenceSpeed::fast);
  // The draft still holds the "polite" style and the hint here, yet the request equals a default
  // specification, so the options are dropped for the on-device translation rather than merely
  // absent.
  EXPECT_EQ(request.translation, bridge::TranslationSpecification{});

  // A model the draft names is kept; the default is only for a missing one.
  draft.inference.model = "apple.custom";
  EXPECT_EQ(analysis_request(draft, false).outputs[0].selection.model, "apple.custom");
  draft.kind = AIKind::summary;
  // Cleared again because "apple.custom" would otherwise be kept and hide the default, which for a
  // summary is a different model than for a translation.
  draft.inference.model.reset();
  EXPECT_EQ(analysis_request(draft, false).outputs[0].selection.model,
            "apple.foundation.system-default");
}

// The reference names the summary contract and token "t1" whatever the kind, so executions differ
// by job, order, kind and state alone. A selection by kind therefore has to read the kind field
// and not the contract in the reference.
bridge::AnalysisExecutionSnapshot outputs_execution(std::string job, std::uint64_t order,
                                                    bridge::AIKind kind = bridge::AIKind::summary,
                                                    State state = State::running) {
  bridge::AnalysisExecutionSnapshot e;
  e.reference = {"owner", "plan", Contract::summary, std::move(job), "t1"};
  e.order = order;
  e.kind = kind;
  e.state = state;
  return e;
}

TEST(ExecutionSelectionTest, TheLatestOwnExecutionOfTheKindAndScopeIsShown) {
  // Its order 9 beats the other current summaries, so it would be picked if reused results were
  // not passed over.
  auto reused = outputs_execution("reused", 9);
  reused.is_reused_result = true;
  auto cumulative = outputs_execution("cumulative", 8);
  cumulative.scope = bridge::SummaryScope::cumulative;
  // For a current summary, "t" (10) falls out by kind, "reused" (9) as a reused result and
  // "cumulative" (8) by scope. That leaves "b" and "c" tied at 7, and the earlier one in the list
  // wins.
  const std::vector executions = {outputs_execution("a", 3),
                                  outputs_execution("b", 7),
                                  outputs_execution("c", 7),
                                  reused,
                                  cumulative,
                                  outputs_execution("t", 10, bridge::AIKind::transcription)};
  const auto job_of = [](const std::optional<bridge::AnalysisExecutionSnapshot>& e) {
    return e ? e->reference.job_id : std::string("none");
  };
  const auto current = bridge::SummaryScope::current;
  EXPECT_EQ(job_of(latest_execution(executions, bridge::AIKind::summary, current)), "b");
  EXPECT_EQ(job_of(latest_execution(executions, bridge::AIKind::summary,
                                    bridge::SummaryScope::cumulative)),
            "cumulative");
  // Naming a job overrides the order: "a" is shown with its 3 although "b" has 7.
  EXPECT_EQ(job_of(latest_execution(executions, bridge::AIKind::summary, current, "a")), "a");
  // A reused result is not a fallback either: with nothing else in the list, no execution is
  // shown.
  EXPECT_EQ(job_of(latest_execution({reused}, bridge::AIKind::summary, current)), "none");
  EXPECT_EQ(job_of(latest_execution({}, bridge::AIKind::summary, current)), "none");

  const std::vector states = {
      outputs_execution("q", 1, bridge::AIKind::summary, State::queued),
      outputs_execution("x", 2, bridge::AIKind::summary, State::cancelling),
      outputs_execution("s", 3, bridge::AIKind::summary, State::succeeded),
      outputs_execution("f", 4, bridge::AIKind::summary, State::failed),
      outputs_execution("i", 5, bridge::AIKind::summary, State::interrupted)};
  // The reference passed in leaves its own job out of the active ones. Its token differs from the
  // queued execution's, and "q" must be left out all the same, so the match ignores the token.
  auto other_token = states[0].reference;
  other_token.token = "t2";
  std::vector<std::string> active;
  for (const auto& e : active_executions(states, other_token)) active.push_back(e.reference.job_id);
  EXPECT_EQ(active, std::vector<std::string>{"x"});
  // Without a reference both unfinished ones count, the queued and the cancelling; succeeded,
  // failed and interrupted are over.
  EXPECT_EQ(active_executions(states).size(), 2u);
}

TEST(ExecutionSelectionTest, WaitingForAProviderIsLabelledFromTheProviderTable) {
  // Walks the states by number, which covers the whole enum only while its values run on without
  // gaps and succeeded stays the last. A state added after it would go unchecked.
  for (int raw = 0; raw <= static_cast<int>(State::succeeded); ++raw) {
    const auto state = static_cast<State>(raw);
    const TextRef label = job_state_title(state);
    EXPECT_EQ(label.table, state == State::waiting_for_provider ? "Inference" : "Analysis");
    for (auto language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
      // Checks that the key resolves in both languages, so a state whose title lacks a translation
      // fails here with its key.
      EXPECT_TRUE(has_text(label.table, label.key, language)) << label.key.toStdString();
    }
  }
}

// Frames count at 48,000 a second: 175,728,000 / 48,000 = 3,661 seconds, which is 01:01:01. The
// last case is 360,000 seconds, or 100 hours; it shows that hours grow past two digits, and its
// frame number no longer fits in 32 bits.
TEST(TranscriptTimeStampTest, HoursAreNotWrapped) {
  struct Case {
    std::uint64_t frame;
    const char* shown;
  };
  const Case kCases[] = {{0, "00:00:00"},
                         {48'000, "00:00:01"},
                         {175'728'000, "01:01:01"},
                         {17'280'000'000ull, "100:00:00"}};
  for (const Case& c : kCases) EXPECT_EQ(transcript_time_stamp(c.frame), c.shown) << c.frame;
}

class AnalysisActionTest : public ::testing::Test {
 protected:
  // The held sender below sleeps on a Qt timer, which needs an application object and its event
  // loop.
  void SetUp() override { testing::core_application(); }
};

TEST_F(AnalysisActionTest, OneActionPerJobAtATimeAndItsFailureStaysWithItsExecution) {
  AnalysisActionModel actions;
  const auto reference = outputs_execution("job", 1).reference;
  // Without a sender nothing happens.
  run(actions.perform(bridge::AnalysisAction::retry, reference));
  EXPECT_TRUE(actions.pending().empty());

  // The sender captures these three by reference, so the test steers calls already under way by
  // changing them.
  std::vector<bridge::AnalysisActionRequest> sent;
  std::optional<std::string> failure;
  bool hold = false;
  actions.send =
      [&](bridge::AnalysisActionRequest request) -> QCoro::Task<bridge::EngineResult<void>> {
    // Recorded before the wait, so a held call counts as sent at once and a dropped one leaves no
    // entry.
    sent.push_back(request);
    while (hold) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    // Read only after the hold ends, so a failure set while a call is held is the answer that call
    // gets.
    if (failure) co_return std::unexpected(bridge::EngineFailure::failed(*failure));
    co_return bridge::EngineResult<void>{};
  };
  hold = true;
  // The task starts running when it is called, not when it is awaited, so the action is pending on
  // the next line already.
  auto first = actions.perform(bridge::AnalysisAction::retry, reference);
  EXPECT_TRUE(actions.is_pending(reference));
  // A second click while the first is in flight, and a cancel of another job of the plan.
  run(actions.perform(bridge::AnalysisAction::retry, reference));
  auto other = reference;
  other.job_id = "other";
  failure = "provider_rate_limited";
  auto cancelling = actions.perform(bridge::AnalysisAction::cancel, other);
  // Released before the tasks are awaited; otherwise the sender would go on sleeping and neither
  // would end.
  hold = false;
  run(std::move(first));
  run(std::move(cancelling));
  // Two of the three actions performed since the sender was set got through: the first retry and
  // the cancel of the other job. The second retry was dropped, as its execution was pending.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].action, bridge::AnalysisAction::cancel);
  EXPECT_TRUE(actions.pending().empty());

  // Both failed (the failure was set before either answered): each keeps its own issue.
  ASSERT_TRUE(actions.issue(other));
  // The shown message is general, and the engine's own text is kept beside it as the details.
  EXPECT_EQ(actions.issue(other)->message, text_ref("Screen", "aiStatus.failure"));
  EXPECT_EQ(actions.issue(other)->details, "provider_rate_limited");
  // A newer execution of the same job (another token) does not show the old failure.
  auto newer = other;
  newer.token = "t2";
  EXPECT_FALSE(actions.issue(newer));

  // A failure that starts with this code gets its own message and no details, unlike the rate
  // limit above, even with more text after the colon.
  failure = "analysis_action_stale: the plan moved on";
  run(actions.perform(bridge::AnalysisAction::retry, other));
  EXPECT_EQ(actions.issue(other),
            (PresentationIssue{text_ref("Screen", "aiStatus.stateChanged"), std::nullopt}));
  // A new action clears the issue before it is sent.
  failure.reset();
  // Held so that the next check sees the moment between sending and the answer; without it a quick
  // success could not be told from an issue cleared at the start.
  hold = true;
  auto clearing = actions.perform(bridge::AnalysisAction::retry, other);
  EXPECT_FALSE(actions.issue(other));
  hold = false;
  run(std::move(clearing));
  EXPECT_FALSE(actions.issue(other));
}

class ComposerSubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    client_ = &engine_.open(dir_);
  }
  // Declared before the engine, so it is destroyed after it: the folder must outlive the engine
  // that works in it.
  QTemporaryDir dir_;
  testing::EngineInFolder engine_;
  bridge::EngineClient* client_ = nullptr;
};

TEST_F(ComposerSubmitTest, AnAcceptedDraftIsSentOnceAndAFailedReadSendsNothing) {
  AnalysisComposerModel composer;
  std::vector<bridge::AnalysisRequest> sent;
  // Takes the place of the engine for sending only; the transcript read still goes to the attached
  // client.
  composer.send =
      [&](bridge::AnalysisRequest request) -> QCoro::Task<bridge::EngineResult<AnalysisPlan>> {
    sent.push_back(std::move(request));
    co_return AnalysisPlan{};
  };
  // An audio summary of a recording the engine does not have: the transcript read fails, so
  // nothing is sent and the failure shows.
  composer.attach(client_);
  // Whether a transcript exists decides the input of an audio summary, so submitting has to ask
  // the engine first, and "owner" is no recording in this fresh folder.
  composer.present(outputs_draft(AIKind::summary, ArtifactContract::audio));
  EXPECT_FALSE(run(composer.submit()));
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(composer.error());
  EXPECT_FALSE(composer.is_submitting());

  // An image summary reads nothing, is sent once, and the same draft is not sent again.
  composer.present(outputs_draft(AIKind::summary, ArtifactContract::image));
  EXPECT_FALSE(composer.error());
  EXPECT_TRUE(run(composer.submit()));
  // The second submission is refused because the first was accepted; the count below confirms that
  // nothing more went out.
  EXPECT_FALSE(run(composer.submit()));
  EXPECT_EQ(sent.size(), 1u);
  // The accepted draft stays in the composer; it is not cleared by being sent.
  EXPECT_TRUE(composer.draft());

  // Without a client and a stand-in nothing is sent and no error shows.
  AnalysisComposerModel detached;
  detached.present(outputs_draft(AIKind::transcription, ArtifactContract::audio));
  EXPECT_FALSE(run(detached.submit()));
  EXPECT_FALSE(detached.error());
}

}  // namespace
}  // namespace pellix::app
