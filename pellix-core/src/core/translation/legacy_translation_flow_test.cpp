/*
 * Drives a step-by-step translation run against scripted answers and checks its batching,
 * splitting, settlement and error codes. A run alternates between next_step, which yields a prompt
 * or the finished translation, and accept_text or context_limit, which must name that prompt's
 * request id. The drive helper plays this loop to its end, while the tests about refusals call the
 * flow by hand to look at it between steps. Plain runs exchange bare text; structured runs
 * exchange JSON entries with ids such as p0.
 */
#include "core/translation/legacy_translation_flow.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/scripted_generator.h"
#include "core/translation/output.h"

namespace pellix::translation {
namespace {

using records::TextBlock;
using records::TranslatedBlock;
using Generator = core::testing::ScriptedGenerator<LegacyStep::Prompt>;

TextBlock block(std::string id, std::string text) {
  TextBlock b;
  b.id = std::move(id);
  b.text = std::move(text);
  b.rect = {5, 6, 7, 8};
  b.confidence = 0.5;
  return b;
}

// A context limit gets a fixed name here, so the tests can tell it from other AI errors without
// relying on its message text.
std::string code_of(const core::UseCaseError& error) {
  if (error.is_ai(core::AnalysisError::Kind::ContextLimit)) return "context_limit";
  return error.is(core::UseCaseError::Kind::Ai) ? error.analysis().message() : error.message();
}

// Success becomes the empty string, so a comparison with "" asserts that a call was accepted.
template <class T>
std::string code_of(const core::UseCaseResult<T>& result) {
  return result ? "" : code_of(result.error());
}

// The engine's loop over a legacy run.
core::UseCaseResult<ValidatedTranslation> drive(LegacyTranslationFlow& flow, Generator& generator) {
  // The bound turns a flow that never completes into a test failure instead of a hang. Each pass
  // settles one prompt.
  for (int guard = 0; guard < 500; ++guard) {
    auto step = flow.next_step();
    if (!step) return std::unexpected(step.error());
    if (auto* done = std::get_if<LegacyStep::Completed>(&step->value)) return done->translation;
    const auto& prompt = std::get<LegacyStep::Prompt>(step->value);
    auto answer = generator.generate(prompt);
    core::UseCaseResult<void> handled;
    if (answer) {
      handled = flow.accept_text(prompt.request_id, std::move(*answer));
    } else if (answer.error().is(core::AnalysisError::Kind::ContextLimit)) {
      // A context limit goes back to the flow, which may split the part and offer smaller prompts.
      // Any other generator error ends the run.
      handled = flow.context_limit(prompt.request_id);
    } else {
      return std::unexpected(answer.error());
    }
    if (!handled) return std::unexpected(handled.error());
  }
  ADD_FAILURE() << "the run did not finish";
  return std::unexpected(core::UseCaseError::invalid_state("runaway"));
}

// The brackets make the joints between pieces visible: "Hi." and " You." come back as "<Hi.><
// You.>". The additional note key would be refused by the strict reader in output.cpp, so these
// runs also show that unknown keys are tolerated.
Generator::Answer bracket_each(const LegacyStep::Prompt& prompt) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& source : prompt.sources) {
    entries.push_back({{"id", source.id}, {"text", "<" + source.text + ">"}, {"note", 1}});
  }
  return nlohmann::json{{"translations", entries}}.dump();
}

std::vector<std::vector<std::string>> entry_ids(const Generator& generator) {
  std::vector<std::vector<std::string>> out;
  for (const auto& prompt : generator.requests()) {
    std::vector<std::string> ids;
    for (const auto& source : prompt.sources) ids.push_back(source.id);
    out.push_back(ids);
  }
  return out;
}

TEST(LegacyTranslation, PlainBatchesCarryTheFirstBlock) {
  EXPECT_EQ(code_of(legacy::plain_batches({}, 10)), "No recognized text to translate");
  // "One.\nTwo." has 9 characters and fits the budget of 10, while adding " Three." would make 16.
  // The space stays with the sentence after the cut.
  const auto batches = legacy::plain_batches({block("a", "One."), block("b", "Two. Three.")}, 10);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ((*batches)[0].text, "One.\nTwo.");
  EXPECT_EQ((*batches)[1].text, " Three.");
  EXPECT_EQ((*batches)[1].id, "a");
  EXPECT_EQ((*batches)[1].rect.width, 7);
}

TEST(LegacyTranslation, StructuredEntriesArePackedIntoParts) {
  struct Case {
    std::vector<TextBlock> blocks;
    std::uint64_t budget;
    std::vector<std::vector<std::string>> parts;
    std::vector<std::uint64_t> starts;
  };
  // The blocks of 30 and 50 characters would need 80 together, so they go out separately. The 130
  // characters are cut at 60 and 120, leaving a last piece of 10. The empty block gets no entry
  // and uses up no number, so "Two." is p1.
  const Case cases[] = {
      {{block("a", std::string(30, 'a')), block("b", std::string(50, 'b'))},
       60,
       {{"p0"}, {"p1"}},
       {0, 0}},
      {{block("a", std::string(130, 'a'))}, 60, {{"p0"}, {"p1"}, {"p2"}}, {0, 60, 120}},
      {{block("a", "One."), block("e", ""), block("b", "Two.")}, 60, {{"p0", "p1"}}, {0, 0}},
  };
  for (const Case& c : cases) {
    LegacyTranslationFlow flow(c.blocks, true, "Translate entries.", std::nullopt, c.budget);
    Generator generator;
    generator.otherwise(bracket_each);
    const auto result = drive(flow, generator);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(entry_ids(generator), c.parts);
    std::vector<std::uint64_t> starts;
    for (const auto& prompt : generator.requests()) {
      for (const auto& source : prompt.sources) starts.push_back(source.start);
      EXPECT_EQ(prompt.schema, output::schema());
      EXPECT_EQ(prompt.instructions, "Translate entries.");
    }
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(LegacyTranslation, StructuredRunSettlesOneTextPerBlock) {
  // Budget 5 cuts "Hi. You." into "Hi." with 3 characters and " You." with 5, and "Bye." no longer
  // fits beside either, which makes three requests.
  LegacyTranslationFlow flow({block("a", "Hi. You."), block("e", ""), block("b", "Bye.")}, true,
                             "I", std::string("前回の訳"), 5);
  Generator generator;
  generator.otherwise(bracket_each);
  const auto result = drive(flow, generator);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(generator.requests().front().input, "前回の訳\n\n[{\"id\":\"p0\",\"text\":\"Hi.\"}]");
  std::vector<std::string> ids;
  for (const auto& prompt : generator.requests()) ids.push_back(prompt.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2"}));
  const std::vector<TranslatedBlock> expected = {
      {"a", "Hi. You.", "<Hi.>< You.>"}, {"e", "", ""}, {"b", "Bye.", "<Bye.>"}};
  EXPECT_EQ(records::write_json(result->blocks), records::write_json(expected));
  EXPECT_EQ(result->text, std::nullopt);
  // The empty block is part of the result but not of the preview.
  const std::vector<TranslationProgress> preview = {{"a", "<Hi.>< You.>"}, {"b", "<Bye.>"}};
  EXPECT_EQ(flow.preview(), preview);
  EXPECT_EQ(code_of(flow.next_step()), "legacy_translation_unsettled_or_complete");
}

TEST(LegacyTranslation, SplitsStructuredPartsAfterContextLimit) {
  std::vector<TextBlock> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(block("b" + std::to_string(i), "Text."));
  blocks.push_back(block("z", "Last."));
  // Budget 25: five entries of 5 characters share the first part, the last one the second.
  LegacyTranslationFlow flow(blocks, true, "I", std::nullopt, 25);
  Generator generator;
  // The limit hits the first prompt, whose five entries are cut into two and three. Both halves
  // get new request ids, so the untouched last part is sent as "3".
  generator.then_context_limit().otherwise(bracket_each);
  const auto result = drive(flow, generator);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(entry_ids(generator),
            (std::vector<std::vector<std::string>>{
                {"p0", "p1", "p2", "p3", "p4"}, {"p0", "p1"}, {"p2", "p3", "p4"}, {"p5"}}));
  std::vector<std::string> ids;
  for (const auto& prompt : generator.requests()) ids.push_back(prompt.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(LegacyTranslation, SplitsASingleLongEntryIntoPieces) {
  const std::string text = std::string(100, 'a') + std::string(100, 'b');
  // Together the blocks have 220 characters, more than the budget of 200, so each gets its own
  // part. The first is answered, the second hits the limit and its two halves are answered: four
  // calls.
  LegacyTranslationFlow flow({block("a", std::string(20, 'x')), block("b", text)}, true, "I",
                             std::nullopt, 200);
  Generator generator;
  generator.then(bracket_each).then_context_limit().otherwise(bracket_each);
  const auto result = drive(flow, generator);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(generator.calls(), 4u);
  EXPECT_EQ(generator.requests()[1].sources.front().id, "p1");
  // A piece adds its number to the entry id but keeps the block id, and its start counts from the
  // beginning of the block, so the answers can be joined again.
  EXPECT_EQ(generator.requests()[2].sources.front(),
            (TranslationSource{"p1-0", "b", 0, std::string(100, 'a')}));
  EXPECT_EQ(generator.requests()[3].sources.front(),
            (TranslationSource{"p1-1", "b", 100, std::string(100, 'b')}));
  EXPECT_EQ(result->blocks[1].text,
            "<" + std::string(100, 'a') + "><" + std::string(100, 'b') + ">");
}

TEST(LegacyTranslation, RefusesSplitsThatCannotHelp) {
  struct Case {
    std::string_view label;
    bool structured;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {"plain of 80", false, std::string(80, 'a'), "context_limit"},
      {"plain of 81", false, std::string(81, 'a'), ""},
      {"entry of 80", true, std::string(80, 'a'), "context_limit"},
      {"entry of 81", true, std::string(81, 'a'), ""},
  };
  for (const Case& c : cases) {
    // The budget of 1000 keeps each text in one part, so the outcome depends on the text's length
    // alone: 80 characters are too few to split, 81 are enough.
    LegacyTranslationFlow flow({block("a", c.text)}, c.structured, "I", std::nullopt, 1000);
    auto step = flow.next_step();
    ASSERT_TRUE(step);
    EXPECT_EQ(code_of(flow.context_limit("0")), c.code) << c.label;
    // A refused split leaves the request waiting.
    if (!c.code.empty()) {
      EXPECT_EQ(code_of(flow.next_step()), "legacy_translation_unsettled_or_complete");
    }
  }

  // Twelve splits are the most a part may go through.
  // 81 characters are left after twelve halvings, so only the depth stops the thirteenth.
  const std::size_t length = std::size_t{81} << 12;
  LegacyTranslationFlow deep({block("a", std::string(length, 'a'))}, false, "I", std::nullopt,
                             length);
  std::string code;
  int splits = 0;
  // Each pass splits the part that the previous split put first. The counter also rises for the
  // refused attempt, so twelve accepted splits and one refusal give 13.
  for (; splits < 20 && code.empty(); ++splits) {
    auto step = deep.next_step();
    ASSERT_TRUE(step);
    code = code_of(deep.context_limit(std::get<LegacyStep::Prompt>(step->value).request_id));
  }
  EXPECT_EQ(code, "context_limit");
  EXPECT_EQ(splits, 13);
}

TEST(LegacyTranslation, PlainRunJoinsAnswers) {
  LegacyTranslationFlow flow({block("a", "One."), block("b", "Two.")}, false, "I", std::nullopt, 5);
  ASSERT_TRUE(flow.next_step());
  // An answer under the wrong id is refused without using up request "0", which is still accepted
  // on the next line.
  EXPECT_EQ(code_of(flow.accept_text("1", "x")), "legacy_translation_response_mismatch");
  EXPECT_EQ(code_of(flow.accept_text("0", "一。")), "");
  EXPECT_EQ(flow.prefix(), "一。");
  auto second = flow.next_step();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<LegacyStep::Prompt>(second->value).input, "Two.");
  EXPECT_EQ(std::get<LegacyStep::Prompt>(second->value).schema, std::nullopt);
  // A blank answer is refused and leaves the request open, so the same id can be answered again.
  EXPECT_EQ(code_of(flow.accept_text("1", " \n")), "invalid_translation_output");
  EXPECT_EQ(code_of(flow.accept_text("1", "二。")), "");
  auto done = flow.next_step();
  ASSERT_TRUE(done);
  // The line break between the blocks is missing from the second prompt and from both answers;
  // joining the batches puts it back.
  EXPECT_EQ(std::get<LegacyStep::Completed>(done->value).translation.text, "一。\n二。");
  EXPECT_EQ(code_of(flow.next_step()), "legacy_translation_unsettled_or_complete");
}

TEST(LegacyTranslation, BoundsAccumulatedAnswers) {
  // Structured: an answer that would bring the stored total past the limit stores nothing.
  LegacyTranslationFlow flow({block("a", "A."), block("b", "B.")}, true, "I", std::nullopt, 2);
  const auto answer = [](std::string id, std::size_t bytes) {
    return nlohmann::json{{"translations", {{{"id", id}, {"text", std::string(bytes, 'x')}}}}}
        .dump();
  };
  ASSERT_TRUE(flow.next_step());
  ASSERT_EQ(code_of(flow.accept_text("0", answer("p0", 64000))), "");
  ASSERT_TRUE(flow.next_step());
  // The bytes of the texts count towards the total, not the JSON around them: 64000 + 64000 is
  // accepted, 64000 + 64001 is not.
  EXPECT_EQ(code_of(flow.accept_text("1", answer("p1", 64001))), "translation_output_too_large");
  EXPECT_EQ(flow.preview().size(), 1u);
  EXPECT_EQ(code_of(flow.accept_text("1", answer("p1", 64000))), "");

  // A block that received nothing fails settlement unless its text is blank.
  LegacyTranslationFlow partial({block("a", "A."), block("b", "B.")}, true, "I", std::nullopt, 2);
  Generator generator;
  // Block b has text but gets only a space, so the run fails even though block a already has its
  // translation.
  generator.then_answer(R"({"translations":[{"id":"p0","text":"エー"}]})")
      .then_answer(R"({"translations":[{"id":"p1","text":" "}]})");
  EXPECT_EQ(code_of(drive(partial, generator)), "incomplete_translation");
}

}  // namespace
}  // namespace pellix::translation
