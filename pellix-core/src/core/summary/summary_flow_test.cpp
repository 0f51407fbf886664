/*
 * Exercises a summary run as a state machine, with a scripted generator in place of a model and an
 * in-memory transcript in place of a store. A flow is built from text, audio or screen input, asks
 * for a checkpoint, reads pages if it is an audio run, then hands out prompts until it completes
 * or fails. Many tests go through one shared driver loop and then inspect the prompts the
 * generator recorded; the others call the flow directly to check order and refusals. Expected
 * values depend on exact character counts, so changing a sample text or budget means recounting
 * them.
 */
#include "core/summary/summary_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/summary/summary_policy.h"
#include "core/testing/scripted_generator.h"
#include "core/text/utf8.h"

namespace pellix::summary {
namespace {

using analysis::TranscriptPage;
using analysis::TranscriptSegment;
using core::AnalysisError;
using core::UseCaseError;
using records::AudioSource;
using records::RecognitionLanguage;
using records::SummaryInputStyle;
using Generator = core::testing::ScriptedGenerator<SummaryPrompt>;

// The snapshot comes from the production builder, so expected instructions can be read from a
// second call with the same arguments. That builder stores a budget of 0 as 1, so a test that
// needs a zero budget must overwrite the field afterwards.
records::SummarySnapshot policy(SummaryInputStyle style, std::uint64_t budget) {
  return make_snapshot(RecognitionLanguage::English, "Key points.", budget, style,
                       records::RuntimeBindingId::registered_text);
}

// A transcript run's segments, served page by page as the engine's store would.
struct Transcript {
  std::string run_id = "run-1";
  std::vector<TranscriptSegment> segments;
  // Logs the offset and limit of each page request in order, so a test can check how the flow
  // walked through the transcript.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

  // The segment count is taken when this is called, so the segments must be added first; a later
  // addition would make the pages disagree with the version.
  records::TranscriptVersion version() const {
    return {"t-1", run_id, "rec-1", RecognitionLanguage::English, 0, segments.size(), "apple"};
  }
  TranscriptPage page(std::uint64_t offset, std::uint64_t limit) {
    reads.emplace_back(offset, limit);
    TranscriptPage page{run_id, {}, {}, offset, segments.size()};
    // The size check comes first in the condition, so the last page may be shorter than the limit
    // and an offset at or past the end gives an empty page.
    for (std::uint64_t i = offset; i < segments.size() && i < offset + limit; ++i) {
      page.segments.push_back(segments[i]);
    }
    return page;
  }
};

// Segments share one id and last a single frame, so tests can tell them apart only by text, start
// and source.
TranscriptSegment segment(std::string text, std::uint64_t start_frame = 0,
                          AudioSource source = AudioSource::Microphone) {
  return {"s", source, start_frame, start_frame + 1, std::move(text), true};
}

// Drives a run the way every engine caller does: checkpoint, pages, prompts to the generator,
// context-limit answers turned into splits, until the run completes or fails.
std::expected<std::string, UseCaseError> drive(SummaryFlow& flow, Generator& generator,
                                               Transcript* transcript = nullptr) {
  // The bound turns a flow that never finishes into a failed test instead of a hang. Each turn
  // handles one step, and the longest run here needs 16380 prompts, so 100000 leaves ample room.
  for (int guard = 0; guard < 100000; ++guard) {
    auto step = flow.next_step();
    if (!step) return std::unexpected(step.error());
    if (std::holds_alternative<CheckpointStep>(*step)) {
      if (auto saved = flow.input_saved(); !saved) return std::unexpected(saved.error());
    } else if (const auto* read = std::get_if<ReadTranscriptStep>(&*step)) {
      // Text and screen tests pass no transcript, so a flow that wrongly asks for pages ends with
      // an error here instead of a null dereference.
      if (transcript == nullptr) return std::unexpected(UseCaseError::invalid_state("no pages"));
      if (auto accepted = flow.accept_page(transcript->page(read->offset, read->limit));
          !accepted) {
        return std::unexpected(accepted.error());
      }
    } else if (const auto* prompt = std::get_if<SummaryPrompt>(&*step)) {
      auto answer = generator.generate(*prompt);
      core::UseCaseResult<void> fed;
      if (answer) {
        fed = flow.accept_text(prompt->sequence, std::move(*answer));
      } else if (answer.error().is(AnalysisError::Kind::ContextLimit)) {
        // Only a context limit is handed back to the flow, which may answer it with smaller
        // prompts. The sequence number tells the flow which prompt overflowed.
        fed = flow.context_limit(prompt->sequence);
      } else {
        // Other generator errors leave the loop at once. The flow is not told, so its prompt stays
        // unanswered.
        return std::unexpected(answer.error());
      }
      if (!fed) return std::unexpected(fed.error());
    } else {
      // The three other step types were ruled out above; std::get would throw if a new step type
      // were added without a branch here.
      return std::get<CompletedStep>(*step).summary;
    }
  }
  return std::unexpected(UseCaseError::invalid_state("runaway"));
}

SummaryFlow make_text(SummaryInputStyle style, std::uint64_t budget, std::string text) {
  auto flow = SummaryFlow::text(policy(style, budget), std::move(text));
  // The non-fatal check is needed because the ASSERT macros work only in functions that return
  // void.
  EXPECT_TRUE(flow.has_value());
  return std::move(*flow);
}

TEST(SummaryFlow, OneChunkTextIsSummarizedInOneFinalPass) {
  auto flow = make_text(SummaryInputStyle::manual, 100, "A short note. Nothing more.");
  Generator generator;
  generator.then_answer("Summary.");
  EXPECT_EQ(drive(flow, generator), "Summary.");
  ASSERT_EQ(generator.calls(), 1u);
  const auto& prompt = generator.requests()[0];
  const auto expected_policy = policy(SummaryInputStyle::manual, 100);
  // Comparing the whole prompt pins each field at once, including the 768 response tokens of a
  // final pass in manual style.
  EXPECT_EQ(prompt, (SummaryPrompt{"", "Key points.", expected_policy.final_instructions,
                                   "A short note. Nothing more.", 768, RecognitionLanguage::English,
                                   true, 0, 0}));
  EXPECT_EQ(flow.completed(), 1u);
  // The completed step is handed out once; asking again is an error and does not repeat the
  // summary.
  const auto after = flow.next_step();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "Invalid state: summary_already_completed");
}

TEST(SummaryFlow, ManyChunksAreMappedThenReduced) {
  // Three sentences of 20 characters at a budget of 20: three map passes, then a final pass
  // over the joined notes, which fit one chunk.
  const std::string text = "Aaaaaaaaaaaaaaaaaaa.Bbbbbbbbbbbbbbbbbbb.Ccccccccccccccccccc.";
  auto flow = make_text(SummaryInputStyle::screen, 20, text);
  Generator generator;
  generator.then_answer("n1").then_answer("n2").then_answer("n3").then_answer("Final.");
  EXPECT_EQ(drive(flow, generator), "Final.");
  ASSERT_EQ(generator.calls(), 4u);
  const auto& prompts = generator.requests();
  const auto expected_policy = policy(SummaryInputStyle::screen, 20);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(prompts[i].sequence, i);
    EXPECT_FALSE(prompts[i].final_pass);
    EXPECT_EQ(prompts[i].maximum_response_tokens, 160u);
    EXPECT_EQ(prompts[i].instructions, expected_policy.map_instructions);
    // The 60 characters are cut into substrings 0-19, 20-39 and 40-59, so each chunk fills the
    // budget exactly and no character is lost or repeated.
    EXPECT_EQ(prompts[i].input, text.substr(i * 20, 20));
  }
  // Three notes of two characters and two line feeds make 8 characters, within the budget of 20,
  // so the next pass can be the final one.
  EXPECT_EQ(prompts[3].input, "n1\nn2\nn3");
  EXPECT_TRUE(prompts[3].final_pass);
  EXPECT_EQ(prompts[3].sequence, 3u);
  EXPECT_EQ(prompts[3].instructions, expected_policy.final_instructions);
  EXPECT_EQ(flow.completed(), 4u);
}

// The input has 20 characters in two chunks. Two notes of 10 joined by a line feed make 21, which
// is no shorter than the input, so the run ends after the two map calls without a final pass.
TEST(SummaryFlow, NotesThatDoNotShrinkStopTheRun) {
  auto flow = make_text(SummaryInputStyle::manual, 10, "Aaaaaaaaa.Bbbbbbbbb.");
  Generator generator;
  generator.then_answer("0123456789").then_answer("0123456789");
  const auto result = drive(flow, generator);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UseCaseError(AnalysisError::context_limit()));
  EXPECT_EQ(generator.calls(), 2u);
}

TEST(SummaryFlow, ReducesLevelByLevelUntilOneChunk) {
  // Eight chunks of 10 give eight notes "ab." (31 characters joined), cut into four chunks at
  // level 1, two at level 2 and one final chunk at level 3.
  std::string text;
  for (int i = 0; i < 8; ++i) text += "abcdefghi.";
  auto flow = make_text(SummaryInputStyle::manual, 10, text);
  Generator generator;
  generator.otherwise([](const SummaryPrompt& p) -> Generator::Answer {
    return p.final_pass ? "done" : "ab.";
  });
  EXPECT_EQ(drive(flow, generator), "done");
  // The calls are 8 + 4 + 2 + 1 = 15, so requests 0 to 7 belong to level 0, 8 to 11 to level 1, 12
  // and 13 to level 2, and 14 is the final pass.
  ASSERT_EQ(generator.calls(), 15u);
  // A line feed ends a sentence of its own and stays with the chunk before.
  EXPECT_EQ(generator.requests()[8].input, "ab.\nab.\n");
  // The last chunk of the level has no line feed at its end because the separator is put only
  // between notes.
  EXPECT_EQ(generator.requests()[11].input, "ab.\nab.");
  EXPECT_EQ(generator.requests()[14].input, "ab.\nab.");
  EXPECT_TRUE(generator.requests()[14].final_pass);
  EXPECT_EQ(flow.completed(), 15u);
}

TEST(SummaryFlow, NotesThatStayAsLongAsTheirLevelStopTheRun) {
  // Every note is a sentence of its own at the next level, so a level gives back as many notes
  // as it had chunks and the joined text never shrinks: the run stops instead of looping.
  std::string text;
  for (int i = 0; i < 8; ++i) text += "abcdefghi.";
  auto flow = make_text(SummaryInputStyle::manual, 10, text);
  Generator generator;
  generator.otherwise([](const SummaryPrompt&) -> Generator::Answer { return "note."; });
  const auto result = drive(flow, generator);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UseCaseError(AnalysisError::context_limit()));
  // Level 0 shrinks 80 characters to 8 notes of 5 plus 7 line feeds, 47 in all, so the run goes
  // on. "note.\n" plus another note would be 11 characters, over 10, so level 1 again has 8 chunks
  // and gives 47 characters. That is no progress, hence 8 + 8 calls.
  EXPECT_EQ(generator.calls(), 16u);
}

TEST(SummaryFlow, AudioTextStillInManyChunksAtLevelTwelveStops) {
  // 8192 chunks of six characters; every map note is "x", and a chunk of six characters holds
  // two notes joined by a blank line, so each level halves the chunks. Levels 0 to 11 are
  // mapped; level 12 still has two chunks, and an audio run stops there without sending them.
  std::string text;
  for (int i = 0; i < 8192; ++i) text += "aaaaa.";
  // The audio style on a text run applies the audio reduction rules, such as the blank line
  // between notes, without having to build a transcript.
  auto flow = make_text(SummaryInputStyle::audio, 6, text);
  Generator generator;
  generator.otherwise([](const SummaryPrompt&) -> Generator::Answer { return "x"; });
  const auto result = drive(flow, generator);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UseCaseError(AnalysisError::context_limit()));
  // Levels 0 to 11 send 8192 + 4096 + ... + 4 prompts, which is 16384 - 4 = 16380. The two chunks
  // of level 12 are never sent.
  EXPECT_EQ(generator.calls(), 16380u);
  // The last prompt is the final chunk of level 11. It holds two notes but no separator after
  // them, so it has four characters where the full chunks have six.
  EXPECT_EQ(generator.requests().back().input, "x\n\nx");
}

TEST(SummaryFlow, RefusesUnusableInputAndPolicies) {
  struct Case {
    // Each case holds a callable, so the flow is built inside the loop and its result is checked
    // next to the expected error.
    std::function<core::UseCaseResult<SummaryFlow>()> make;
    std::string_view error;
  };
  auto bad_version = policy(SummaryInputStyle::manual, 10);
  bad_version.version = 2;
  auto no_budget = policy(SummaryInputStyle::audio, 10);
  // Set by hand because the snapshot builder would have raised the zero to 1.
  no_budget.input_characters = 0;
  Transcript empty;
  Transcript one;
  // One segment is enough to rule out the refusal for missing speech, so the zero budget and the
  // wrong style are what the cases using this transcript test.
  one.segments.push_back(segment("hello"));
  const Case kCases[] = {
      {[] { return SummaryFlow::text(policy(SummaryInputStyle::manual, 10), " \n\u3000"); },
       "AI failed: No recognized text to summarize"},
      // Blank text is refused before the policy is looked at.
      {[&] { return SummaryFlow::text(bad_version, ""); },
       "AI failed: No recognized text to summarize"},
      {[&] { return SummaryFlow::text(bad_version, "text"); },
       "Invalid state: summary_policy_unavailable"},
      {[&] { return SummaryFlow::audio(no_budget, one.version()); },
       "Invalid state: summary_policy_unavailable"},
      {[&] { return SummaryFlow::audio(policy(SummaryInputStyle::audio, 10), empty.version()); },
       "AI failed: 発話がないため要約できません"},
      {[&] { return SummaryFlow::audio(policy(SummaryInputStyle::screen, 10), one.version()); },
       "AI failed: 発話がないため要約できません"},
      {[] { return SummaryFlow::screen(policy(SummaryInputStyle::screen, 10), {}); },
       "AI failed: No recognized text to summarize"},
  };
  for (const auto& c : kCases) {
    const auto flow = c.make();
    ASSERT_FALSE(flow.has_value()) << c.error;
    EXPECT_EQ(flow.error().text(), c.error);
  }
}

TEST(SummaryFlow, StepsAnswerOnlyInOrder) {
  auto flow = make_text(SummaryInputStyle::manual, 100, "Some text.");
  ASSERT_TRUE(std::holds_alternative<CheckpointStep>(*flow.next_step()));
  // Nothing was checkpointed yet: the run keeps asking for it.
  ASSERT_TRUE(std::holds_alternative<CheckpointStep>(*flow.next_step()));
  ASSERT_TRUE(flow.input_saved().has_value());
  // The checkpoint is confirmed once; a second confirmation has nothing left to match.
  EXPECT_EQ(flow.input_saved().error().text(), "Invalid state: summary_checkpoint_mismatch");

  auto step = flow.next_step();
  ASSERT_TRUE(step.has_value());
  const auto prompt = std::get<SummaryPrompt>(*step);
  // While a prompt is unanswered the flow gives an error and does not repeat the prompt, so the
  // caller must keep it.
  EXPECT_EQ(flow.next_step().error().text(), "Invalid state: summary_request_unsettled");
  EXPECT_EQ(flow.accept_text(prompt.sequence + 1, "ok").error().text(),
            "Invalid state: summary_response_mismatch");
  // A blank answer is refused for what it is, even with a wrong sequence.
  EXPECT_EQ(flow.accept_text(prompt.sequence + 1, "  ").error().text(),
            "AI failed: invalid_summary_output");
  EXPECT_EQ(flow.context_limit(prompt.sequence + 1).error().text(),
            "Invalid state: summary_response_mismatch");
  // A text run has no transcript to read, so a page is refused with a different error from the one
  // an audio run gives for a changed page.
  EXPECT_EQ(flow.accept_page({}).error().text(), "Invalid state: summary_source_mismatch");
  // The refused calls above did not use up the prompt: an answer with the right sequence still
  // settles it and completes the run.
  ASSERT_TRUE(flow.accept_text(prompt.sequence, "Done.").has_value());
  EXPECT_EQ(std::get<CompletedStep>(*flow.next_step()).summary, "Done.");
}

std::uint32_t audio_map_tokens(std::uint64_t characters) {
  // The first segment's line ("[0s / Microphone] " + text + "\n") has exactly `characters`
  // characters and fills the budget; the second pushes it out as a map chunk.
  Transcript transcript;
  // The fixed part of the line is 18 characters of label and one line feed, hence 19. A budget of
  // 90 therefore gets 71 letters.
  transcript.segments.push_back(segment(std::string(characters - 19, 'x')));
  transcript.segments.push_back(segment("y"));
  auto flow =
      SummaryFlow::audio(policy(SummaryInputStyle::audio, characters), transcript.version());
  EXPECT_TRUE(flow.has_value());
  // The checkpoint has to be confirmed before the flow asks for a page or accepts one.
  EXPECT_TRUE(flow->input_saved().has_value());
  EXPECT_TRUE(std::holds_alternative<ReadTranscriptStep>(*flow->next_step()));
  // Both segments come in this one page, so the source is complete and the next step can be a
  // prompt.
  EXPECT_TRUE(flow->accept_page(transcript.page(0, 100)).has_value());
  const auto prompt = std::get<SummaryPrompt>(*flow->next_step());
  EXPECT_FALSE(prompt.final_pass);
  EXPECT_EQ(text::char_count(prompt.input), characters);
  return prompt.maximum_response_tokens;
}

TEST(SummaryFlow, AudioMapPassesAskForASixthOfTheirInput) {
  struct Case {
    std::uint64_t characters;
    std::uint32_t tokens;
  };
  // The cap is the character count divided by 6, rounded down and held between 32 and 200. 5000
  // gives 833 and is cut to 200; 90 gives 15 and is raised to 32. 197 gives 32 where rounding up
  // would give 33, and 198 is the first count to reach 33.
  const Case kCases[] = {{1200, 200}, {5000, 200}, {90, 32}, {600, 100}, {197, 32}, {198, 33}};
  for (const auto& c : kCases) EXPECT_EQ(audio_map_tokens(c.characters), c.tokens) << c.characters;
}

TEST(SummaryFlow, TranscriptIsReadPageByPage) {
  Transcript transcript;
  // At 48000 frames a second, segment i starts at second i, which makes the expected labels easy
  // to read.
  for (int i = 0; i < 250; ++i) transcript.segments.push_back(segment("word", i * 48000));
  // One frame short of two seconds: 95999 / 48000 must be shown as 1s, so the label rounds down.
  transcript.segments[1].start_frame = 95999;
  transcript.segments[1].source = AudioSource::SystemAudio;
  auto flow = SummaryFlow::audio(policy(SummaryInputStyle::audio, 100000), transcript.version());
  ASSERT_TRUE(flow.has_value());
  Generator generator;
  generator.then_answer("Final.");
  EXPECT_EQ(drive(*flow, generator, &transcript), "Final.");
  // The limit stays 100 on the last read although only 50 segments remain, and no further read
  // follows once all 250 have arrived.
  EXPECT_EQ(transcript.reads, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                  {0, 100}, {100, 100}, {200, 100}}));
  // Everything fit one chunk: one final pass over the whole buffer.
  ASSERT_EQ(generator.calls(), 1u);
  const auto& prompt = generator.requests()[0];
  EXPECT_TRUE(prompt.final_pass);
  // A final pass in audio style may answer with 1024 tokens, against 768 in manual style.
  EXPECT_EQ(prompt.maximum_response_tokens, 1024u);
  EXPECT_TRUE(prompt.input.starts_with(
      "[0s / Microphone] word\n[1s / System audio] word\n[2s / Microphone] word\n"));
  EXPECT_TRUE(prompt.input.ends_with("[249s / Microphone] word\n"));
}

TEST(SummaryFlow, LongTranscriptIsMappedThenReducedWithBlankLinesBetweenNotes) {
  Transcript transcript;
  // Each line "[Ns / Microphone] " + 30 letters + "\n" is about 50 characters; 120 per chunk.
  for (int i = 0; i < 10; ++i) {
    transcript.segments.push_back(segment(std::string(30, 'a' + i), i * 48000));
  }
  // Each line has 18 + 30 + 1 = 49 characters, 490 in total. Four chunks of 120 hold only 480, so
  // at least five are needed.
  auto flow = SummaryFlow::audio(policy(SummaryInputStyle::audio, 120), transcript.version());
  ASSERT_TRUE(flow.has_value());
  Generator generator;
  generator.otherwise([](const SummaryPrompt& p) -> Generator::Answer {
    return p.final_pass ? std::string("Final.") : "n" + std::to_string(p.sequence);
  });
  EXPECT_EQ(drive(*flow, generator, &transcript), "Final.");
  const auto& prompts = generator.requests();
  ASSERT_EQ(prompts.size(), 6u);
  std::string rebuilt;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(prompts[i].final_pass);
    EXPECT_EQ(prompts[i].depth, 0u);
    EXPECT_LE(text::char_count(prompts[i].input), 120u);
    rebuilt += prompts[i].input;
  }
  // The first 48 characters are the first line without its line feed, which shows that the chunks
  // put back together begin with the unchanged transcript.
  EXPECT_EQ(rebuilt.substr(0, 48), "[0s / Microphone] aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  // Sequences start at 0 and each note carries its own, so this also proves that notes are joined
  // in prompt order.
  EXPECT_EQ(prompts[5].input, "n0\n\nn1\n\nn2\n\nn3\n\nn4");
  EXPECT_TRUE(prompts[5].final_pass);
}

TEST(SummaryFlow, PagesMustContinueTheTranscript) {
  Transcript transcript;
  for (int i = 0; i < 3; ++i) transcript.segments.push_back(segment("w"));
  struct Case {
    const char* name;
    std::function<void(TranscriptPage&)> change;
  };
  // Each change breaks one rule: a total other than the version's 3, another run, an offset other
  // than the expected 0, no segments while some remain, and four segments where only three exist.
  const Case kCases[] = {
      {"total", [](TranscriptPage& p) { p.total = 4; }},
      {"run", [](TranscriptPage& p) { p.run_id = "run-2"; }},
      {"offset", [](TranscriptPage& p) { p.offset = 1; }},
      {"empty", [](TranscriptPage& p) { p.segments.clear(); }},
      {"range", [](TranscriptPage& p) { p.segments.push_back(p.segments.back()); }},
  };
  for (const auto& c : kCases) {
    // Each case gets a new flow, so a refused page cannot influence the next case.
    auto flow = SummaryFlow::audio(policy(SummaryInputStyle::audio, 100), transcript.version());
    ASSERT_TRUE(flow->input_saved().has_value());
    auto page = transcript.page(0, 100);
    c.change(page);
    const auto result = flow->accept_page(page);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), "Invalid state: summary_source_changed") << c.name;
  }
  // Before the checkpoint a page comes at the wrong time.
  auto flow = SummaryFlow::audio(policy(SummaryInputStyle::audio, 100), transcript.version());
  EXPECT_EQ(flow->accept_page(transcript.page(0, 100)).error().text(),
            "Invalid state: summary_source_changed");
}

TEST(SummaryFlow, ContextLimitSplitsThePassAndRejoinsItsNotes) {
  // 100 characters in ten sentences of ten; the final pass overflows, so it is split in halves
  // of at most 50, each condensed, and the joined notes are sent again as the final pass.
  std::string text;
  for (int i = 0; i < 10; ++i) text += std::string(9, 'a' + i) + ".";
  auto flow = make_text(SummaryInputStyle::manual, 1000, text);
  Generator generator;
  generator.then_context_limit().then_answer("first").then_answer("second").then_answer("Final.");
  EXPECT_EQ(drive(flow, generator), "Final.");
  const auto& prompts = generator.requests();
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_TRUE(prompts[0].final_pass);
  // The cut falls after the fifth sentence, at exactly half of the 100 characters.
  EXPECT_EQ(prompts[1].input, text.substr(0, 50));
  EXPECT_EQ(prompts[2].input, text.substr(50));
  for (int i : {1, 2}) {
    EXPECT_FALSE(prompts[i].final_pass);
    EXPECT_EQ(prompts[i].depth, 1u);
    EXPECT_EQ(prompts[i].maximum_response_tokens, 160u);
  }
  EXPECT_EQ(prompts[3].input, "first\nsecond");
  EXPECT_TRUE(prompts[3].final_pass);
  // The joined notes are sent again one level deeper than the prompt that overflowed, so repeated
  // overflows still count toward the depth limit.
  EXPECT_EQ(prompts[3].depth, 1u);
  EXPECT_EQ(prompts[3].sequence, 3u);
  // The overflowed prompt used up a sequence number but does not count as completed: four prompts
  // were sent and three were answered.
  EXPECT_EQ(flow.completed(), 3u);
}

TEST(SummaryFlow, RejoinedNotesMustBeShorterThanTheSplitInput) {
  std::string text = std::string(49, 'a') + "." + std::string(49, 'b') + ".";
  auto flow = make_text(SummaryInputStyle::manual, 1000, text);
  Generator generator;
  // The notes have 50 and 49 characters, and the line feed between them brings the total to 100,
  // equal to the split input. Equal length is already refused, so the run cannot go round in
  // circles.
  generator.then_context_limit()
      .then_answer(std::string(50, 'x'))
      .then_answer(std::string(49, 'y'));
  const auto result = drive(flow, generator);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UseCaseError(AnalysisError::context_limit()));
}

TEST(SummaryFlow, SplitsNeedAMinimumInput) {
  struct Case {
    SummaryInputStyle style;
    std::size_t characters;
    bool splits;
  };
  // The smallest input that may be split is 80 characters in audio style and 81 in manual and
  // screen style.
  const Case kCases[] = {
      {SummaryInputStyle::audio, 79, false},  {SummaryInputStyle::audio, 80, true},
      {SummaryInputStyle::manual, 80, false}, {SummaryInputStyle::manual, 81, true},
      {SummaryInputStyle::screen, 80, false}, {SummaryInputStyle::screen, 81, true},
  };
  for (const auto& c : kCases) {
    // The closing ideographic full stop takes three bytes in UTF-8, so 79 characters are 81 bytes.
    // The refusal of that audio case shows that the minimum is counted in characters, not bytes.
    const std::string input = std::string(c.characters - 1, 'x') + "\u3002";
    // Audio runs read transcripts; the rules under test are the same for a reduced text, so
    // the input is given as a text run of the audio style.
    auto flow = make_text(c.style, 1000, input);
    ASSERT_TRUE(flow.input_saved().has_value());
    const auto prompt = std::get<SummaryPrompt>(*flow.next_step());
    const auto result = flow.context_limit(prompt.sequence);
    EXPECT_EQ(result.has_value(), c.splits) << c.characters;
    if (!result) {
      EXPECT_EQ(result.error(), UseCaseError(AnalysisError::context_limit()));
      // The failed prompt was dropped either way.
      EXPECT_EQ(flow.accept_text(prompt.sequence, "late").error().text(),
                "Invalid state: summary_response_mismatch");
    }
  }
}

TEST(SummaryFlow, SplitsNestUpToDepthTwelve) {
  // 100 * 2^12 characters with no sentence end: every split halves the piece exactly, so the
  // piece at depth 12 still has 100 characters and only the depth stops the run.
  auto flow = make_text(SummaryInputStyle::manual, 1u << 20, std::string(100u << 12, 'z'));
  Generator generator;
  // Depths 0 to 12 take 13 prompts. Each overflow is followed by the first half of that piece, so
  // the second halves are never sent.
  for (int i = 0; i < 13; ++i) generator.then_context_limit();
  const auto result = drive(flow, generator);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UseCaseError(AnalysisError::context_limit()));
  ASSERT_EQ(generator.calls(), 13u);
  for (std::uint64_t depth = 0; depth <= 12; ++depth) {
    EXPECT_EQ(generator.requests()[depth].depth, depth);
    // The size halves with each depth, from 409600 to 204800 and finally to 100, which is still
    // above the 81 characters a manual split needs.
    EXPECT_EQ(generator.requests()[depth].input.size(), (100u << 12) >> depth);
  }
}

TEST(SummaryFlow, ScreenDocumentsGiveOneLinePerDistinctBlock) {
  auto block = [](std::string text) {
    records::TextBlock b;
    b.text = std::move(text);
    return b;
  };
  std::vector<records::ScreenDocument> documents(2);
  // One nanosecond short of two seconds, so the expected label [1s] shows that times round down.
  documents[0].time_ns = 1999999999;
  documents[0].blocks = {block("  Hello   world "), block(" \n "), block("日本語\u3000テキスト")};
  documents[1].time_ns = 62000000000;
  // The tab becomes a single space, which makes this block equal to one in the first document. It
  // is dropped, so duplicates are found across documents and after white space is normalized.
  documents[1].blocks = {block("Hello\tworld"), block("New text")};
  auto flow = SummaryFlow::screen(policy(SummaryInputStyle::screen, 1000), documents);
  ASSERT_TRUE(flow.has_value());
  Generator generator;
  generator.then_answer("S");
  EXPECT_EQ(drive(*flow, generator), "S");
  // The blank block leaves no line, the ideographic space becomes an ordinary one, and 62 seconds
  // are not turned into minutes. Line feeds stand only between lines.
  EXPECT_EQ(generator.requests()[0].input,
            "[1s] Hello world\n[1s] 日本語 テキスト\n[62s] New text");
}

TEST(SummaryFlow, ProviderFailureEndsTheRun) {
  auto flow = make_text(SummaryInputStyle::manual, 100, "Text.");
  Generator generator;
  generator.then_fail(AnalysisError::rate_limited());
  const auto result = drive(flow, generator);
  ASSERT_FALSE(result.has_value());
  // The provider's error reaches the caller under its own text, without the "AI failed:" prefix of
  // the refusals above.
  EXPECT_EQ(result.error().text(), "provider_rate_limited");
}

}  // namespace
}  // namespace pellix::summary
