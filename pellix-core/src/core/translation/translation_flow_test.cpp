/*
 * Plays the caller of a translation run and checks what the run hands out and accepts. Small
 * builders make the policy, blocks and document, and drive carries a flow from its first
 * checkpoint to its result, with scripted generators in place of the model and the on-device
 * translator. RunLog keeps what drive saw on the way, so a test can check the steps as well as the
 * outcome. Tests of refusals call the flow by hand instead, because drive answers each step
 * correctly and in order. Errors are compared by their code, with an empty code for success.
 */
#include "core/translation/translation_flow.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/scripted_generator.h"
#include "core/translation/input_plan.h"
#include "core/translation/output.h"

namespace pellix::translation {
namespace {

using records::ArtifactContract;
using records::RecognitionLanguage;
using records::TextBlock;
using records::TextDocument;
using records::TranslatedBlock;
using records::TranslationSnapshot;

using PromptGenerator = core::testing::ScriptedGenerator<TranslationStep::Prompt>;
using NativeTranslator =
    core::testing::ScriptedGenerator<records::TranslationRequest, std::vector<TranslatedBlock>>;

// Defaults to a prompt run with plain output and a budget that holds these short documents in one
// chunk. A native policy gets empty instructions. Tests that need several chunks or pieces lower
// the budget.
TranslationSnapshot policy(ArtifactContract output = ArtifactContract::plain_translation,
                           std::uint64_t budget = 24000, bool native = false) {
  TranslationSnapshot p;
  p.version = 1;
  p.language = RecognitionLanguage::Japanese;
  p.instructions = native ? "" : "Translate.";
  p.output = output;
  p.native = native;
  p.input_characters = budget;
  p.specification.context.hint = "会議";
  return p;
}

// The source language is English and the policy's is Japanese, so the two differ in each run here.
TextBlock block(std::string id, std::string text) {
  TextBlock b;
  b.id = std::move(id);
  b.text = std::move(text);
  b.language = RecognitionLanguage::English;
  return b;
}

// The id is fixed because hand-written plans and the call to create name the same "doc-1"; a plan
// made for one of these documents can differ from another only by its blocks.
TextDocument document(std::vector<TextBlock> blocks) { return {"doc-1", std::move(blocks)}; }

// Everything the caller of a run saw besides the prompts (which the generator records).
struct RunLog {
  // One revision per checkpoint step, so its length also tells how often the run asked to be
  // saved.
  std::vector<std::uint64_t> checkpoints;
  std::vector<records::TranslationInputPlan> plans;
  // Taken before each prompt is answered: entry k holds the text accepted before prompt k, and the
  // first entry is empty.
  std::vector<std::string> prefixes;
  // Taken after each accepted text answer only; a context limit or a native answer adds no entry.
  std::vector<std::vector<TranslationProgress>> previews;
};

// The loop every caller of a translation run follows.
core::UseCaseResult<ValidatedTranslation> drive(TranslationFlow& flow, PromptGenerator* prompts,
                                                NativeTranslator* translator, RunLog& log) {
  // Bounds the loop, so that a flow that keeps asking for steps fails the test instead of hanging
  // it. The longest scripted run here needs far fewer rounds.
  for (int guard = 0; guard < 500; ++guard) {
    auto step = flow.next_step();
    if (!step) return std::unexpected(step.error());
    if (auto* checkpoint = std::get_if<TranslationStep::Checkpoint>(&step->value)) {
      log.checkpoints.push_back(checkpoint->revision);
      log.plans.push_back(checkpoint->plan);
      // The revision goes back exactly as it came, since the flow refuses another one. Until this
      // succeeds the run does not move on to a prompt or a native request.
      if (auto saved = flow.input_saved(checkpoint->revision); !saved) {
        return std::unexpected(saved.error());
      }
    } else if (auto* prompt = std::get_if<TranslationStep::Prompt>(&step->value)) {
      log.prefixes.push_back(flow.prefix());
      auto answer = prompts->generate(*prompt);
      if (answer) {
        if (auto accepted = flow.accept_text(prompt->id, std::move(*answer)); !accepted) {
          return std::unexpected(accepted.error());
        }
        log.previews.push_back(flow.preview());
      } else if (answer.error().is(core::AnalysisError::Kind::ContextLimit)) {
        // A context limit is the one generator failure that goes back to the flow. It splits the
        // chunk, so the next step is a new checkpoint and not a prompt.
        if (auto split = flow.context_limit(prompt->id); !split) {
          return std::unexpected(split.error());
        }
      } else {
        // Other failures end the loop without telling the flow, which is left waiting for an
        // answer.
        return std::unexpected(answer.error());
      }
    } else if (auto* native = std::get_if<TranslationStep::Native>(&step->value)) {
      // The flow leaves the request id to its caller; it must be set before the request is sent.
      native->request.request_id = "req-7";
      auto answer = translator->generate(native->request);
      if (!answer) return std::unexpected(answer.error());
      if (auto accepted = flow.accept_native(std::move(*answer)); !accepted) {
        return std::unexpected(accepted.error());
      }
    } else {
      // Checkpoint, Prompt and Native are handled above, so Completed is the one alternative left
      // and this get cannot throw.
      return std::get<TranslationStep::Completed>(step->value).translation;
    }
  }
  ADD_FAILURE() << "the run did not finish";
  return std::unexpected(core::UseCaseError::invalid_state("runaway"));
}

// An aligned answer translating each source as "<text>".
PromptGenerator::Answer bracket_each(const TranslationStep::Prompt& prompt) {
  // Each entry repeats the id of its source, which is how the flow finds the block a translation
  // belongs to. A source "Third one." comes back as "<Third one.>", so the joins between pieces
  // stay visible in the result.
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& source : prompt.sources) {
    entries.push_back({{"id", source.id}, {"text", "<" + source.text + ">"}});
  }
  return nlohmann::json{{"translations", entries}}.dump();
}

// The native translator's answer: each sent block translated as "[text]".
NativeTranslator::Answer bracket_blocks(const records::TranslationRequest& request) {
  // The sent id and source text are echoed unchanged because accept_native compares both with the
  // request. Empty blocks are answered too, as "[]".
  std::vector<TranslatedBlock> out;
  for (const auto& sent : request.blocks)
    out.push_back({sent.id, sent.text, "[" + sent.text + "]"});
  return out;
}

// Comparing the JSON text makes the order of the blocks count, and a mismatch prints as readable
// text.
std::string json_of(const std::vector<TranslatedBlock>& blocks) {
  return records::write_json(blocks);
}

// Failures of the Ai kind carry their code in the nested analysis error, the others in the error
// itself; reading both here lets tests compare plain strings.
std::string code_of(const core::UseCaseError& error) {
  return error.is(core::UseCaseError::Kind::Ai) ? error.analysis().message() : error.message();
}

// Success gives an empty string, so one comparison can check for success or for a particular
// failure.
template <class T>
std::string code_of(const core::UseCaseResult<T>& result) {
  return result ? "" : code_of(result.error());
}

// A plan handed in is still given out for saving at revision 0, just like a freshly made one, so a
// resumed run goes through the same first step.
TEST(TranslationFlow, StartsWithCheckpointOfRevisionZero) {
  const auto doc = document({block("a", "Hello.")});
  auto planned = input::prepare(policy(), doc);
  ASSERT_TRUE(planned);
  for (auto plan : {std::optional<records::TranslationInputPlan>(),
                    std::optional<records::TranslationInputPlan>(*planned)}) {
    auto flow = TranslationFlow::document(policy(), doc, plan);
    ASSERT_TRUE(flow);
    auto step = flow->next_step();
    ASSERT_TRUE(step);
    auto* checkpoint = std::get_if<TranslationStep::Checkpoint>(&step->value);
    ASSERT_NE(checkpoint, nullptr);
    EXPECT_EQ(checkpoint->revision, 0u);
    EXPECT_EQ(checkpoint->plan, *planned);
    // Handing out the checkpoint does not settle it; only input_saved moves the run on.
    EXPECT_EQ(flow->state(), RunState::AwaitingCheckpoint);
    // The wrong revision leaves the run waiting, so the right one is still accepted next.
    // Repeating it fails because the run has then left the checkpoint state.
    EXPECT_EQ(code_of(flow->input_saved(1)), "translation_checkpoint_mismatch");
    EXPECT_EQ(code_of(flow->input_saved(0)), "");
    EXPECT_EQ(code_of(flow->input_saved(0)), "translation_checkpoint_mismatch");
  }
}

TEST(TranslationFlow, RefusesToStartWithoutPolicyOrPlan) {
  auto old_policy = policy();
  old_policy.version = 2;
  EXPECT_EQ(code_of(TranslationFlow::document(old_policy, document({block("a", "x")}), {})),
            "translation_policy_unavailable");

  // Only empty blocks: a plan without chunks is valid, but a prompt run has nothing to send.
  const auto empty_doc = document({block("a", ""), block("b", "")});
  // The fingerprint and both block entries match the document, so the refusal below comes from the
  // missing chunks and not from a mismatch with the source.
  const records::TranslationInputPlan no_chunks{
      "doc-1",
      source_fingerprint(empty_doc.blocks),
      {},
      {{"a", std::nullopt, true}, {"b", std::nullopt, true}}};
  const auto refused = TranslationFlow::document(policy(), empty_doc, no_chunks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::UseCaseError::invalid_state("empty_translation_plan"));
  // The same plan is fine for a native run, which sends the document's blocks, empty ones
  // included, and not the plan's chunks.
  EXPECT_TRUE(TranslationFlow::document(policy(ArtifactContract::plain_translation, 24000, true),
                                        empty_doc, no_chunks));

  // A checkpoint of another document is never reused.
  auto stale = input::prepare(policy(), document({block("a", "Old text.")}));
  // Document id and block id are the same in both documents; only the text differs, so the check
  // has to look at the content.
  ASSERT_TRUE(stale);
  EXPECT_EQ(
      code_of(TranslationFlow::document(policy(), document({block("a", "New text.")}), *stale)),
      "translation_source_changed");
}

TEST(TranslationFlow, TranslatesPlainChunksInOrder) {
  std::vector<TextBlock> blocks;
  for (int i = 0; i < 6; ++i) {
    blocks.push_back(block("b" + std::to_string(i), "Sentence number " + std::to_string(i) + "."));
  }
  auto flow = TranslationFlow::create(policy(ArtifactContract::plain_translation, 130), "doc-1",
                                      "source-9", blocks, std::nullopt);
  ASSERT_TRUE(flow);
  const std::size_t chunks = flow->plan().chunks.size();
  // Needed by the check of prefixes[1] below, which reads the entry for a second prompt.
  ASSERT_GE(chunks, 2u);
  PromptGenerator generator;
  // The answer contains the chunk id, so the joined text shows the order of the chunks: two of
  // them give "訳c0\n訳c1".
  generator.otherwise(
      [](const TranslationStep::Prompt& p) -> PromptGenerator::Answer { return "訳" + p.id; });
  RunLog log;
  const auto result = drive(*flow, &generator, nullptr, log);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(generator.calls(), chunks);
  std::string expected;
  for (std::size_t k = 0; k < chunks; ++k) {
    const auto& prompt = generator.requests()[k];
    EXPECT_EQ(prompt.id, "c" + std::to_string(k));
    EXPECT_EQ(prompt.instructions, "Translate.");
    EXPECT_EQ(prompt.schema, std::nullopt);
    // The prompt carries the same payload that input::payload builds for this chunk, so a change
    // of the payload format needs no change here.
    EXPECT_EQ(prompt.input, input::payload(policy(ArtifactContract::plain_translation, 130),
                                           flow->plan().chunks[k], blocks)
                                .value());
    EXPECT_NE(prompt.input.find(R"("hint":"会議")"), std::string::npos);
    expected += (k > 0 ? "\n訳c" : "訳c") + std::to_string(k);
  }
  EXPECT_EQ(result->text, expected);
  EXPECT_TRUE(result->blocks.empty());
  // Without a split the plan never changes, so the first checkpoint is the only one.
  EXPECT_EQ(log.checkpoints, std::vector<std::uint64_t>{0});
  EXPECT_EQ(log.prefixes[1], "訳c0");
  // A plain preview is a single item without a block id, and after the last answer it equals the
  // final text.
  const std::vector<TranslationProgress> whole = {{std::nullopt, expected}};
  EXPECT_EQ(log.previews.back(), whole);
  // The result is handed out once; a caller that needs it again has to keep it.
  EXPECT_EQ(code_of(flow->next_step()), "translation_already_completed");
}

TEST(TranslationFlow, RefusesAnswersToOtherSteps) {
  auto flow = TranslationFlow::document(policy(), document({block("a", "Hello.")}), {});
  ASSERT_TRUE(flow);
  // No prompt is out yet, so even the id that the first chunk will get is refused.
  EXPECT_EQ(code_of(flow->accept_text("c0", "x")), "translation_response_mismatch");
  ASSERT_TRUE(flow->next_step());
  ASSERT_TRUE(flow->input_saved(0));
  ASSERT_TRUE(flow->next_step());
  // The prompt is not handed out a second time while its answer is due.
  EXPECT_EQ(code_of(flow->next_step()), "translation_request_unsettled");
  EXPECT_EQ(code_of(flow->accept_text("c1", "x")), "translation_response_mismatch");
  EXPECT_EQ(code_of(flow->context_limit("c9")), "translation_response_mismatch");
  EXPECT_EQ(code_of(flow->accept_native({})), "translation_response_mismatch");
  // A blank answer is refused but the prompt stays open, so the same id is accepted on the next
  // line. The mismatches above leave it open as well.
  EXPECT_EQ(code_of(flow->accept_text("c0", " \n")), "invalid_translation_output");
  EXPECT_EQ(code_of(flow->accept_text("c0", "こんにちは。")), "");
  auto done = flow->next_step();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<TranslationStep::Completed>(done->value).translation.text, "こんにちは。");
}

TEST(TranslationFlow, BoundsPlainAnswersAndTheirSum) {
  const auto two_chunks = [] {
    // Two blocks too large to share a chunk under this budget.
    auto flow = TranslationFlow::document(
        policy(ArtifactContract::plain_translation, 200),
        document({block("a", std::string(100, 'a')), block("b", std::string(100, 'b'))}), {});
    EXPECT_TRUE(flow);
    EXPECT_EQ(flow->plan().chunks.size(), 2u);
    EXPECT_TRUE(flow->next_step());
    EXPECT_TRUE(flow->input_saved(0));
    EXPECT_TRUE(flow->next_step());
    // The flow is returned with c0 already handed out, so each case can answer at once.
    return std::move(*flow);
  };
  const auto answer = [](std::size_t bytes) { return std::string(bytes, 'x'); };
  // An empty code means the answer is accepted. A second size of 0 ends the case after the first
  // answer.
  struct Case {
    std::size_t first;
    std::size_t second;
    std::string first_code;
    std::string second_code;
  };
  // The line feed between the parts counts: 64000 + 1 + 64000 is 128001, one over the limit, while
  // 63999 + 1 + 64000 is exactly 128000. A single answer has the same limit.
  const Case cases[] = {
      {128000, 0, "", ""},
      {128001, 0, "invalid_translation_output", ""},
      {64000, 64000, "", "translation_output_too_large"},
      {63999, 64000, "", ""},
  };
  for (const Case& c : cases) {
    auto flow = two_chunks();
    EXPECT_EQ(code_of(flow.accept_text("c0", answer(c.first))), c.first_code) << c.first;
    if (!c.first_code.empty() || c.second == 0) continue;
    ASSERT_TRUE(flow.next_step());
    EXPECT_EQ(code_of(flow.accept_text("c1", answer(c.second))), c.second_code) << c.second;
    if (c.second_code.empty()) {
      auto done = flow.next_step();
      ASSERT_TRUE(done);
      EXPECT_EQ(std::get<TranslationStep::Completed>(done->value).translation.text->size(),
                128000u);
    } else {
      // The failed answer left the run waiting for the same chunk.
      EXPECT_EQ(flow.state(), RunState::AwaitingResponse);
      // The refused text was not appended, so the prefix still holds the first answer alone.
      EXPECT_EQ(flow.prefix().size(), c.first);
    }
  }
}

// Parts are joined with one line feed; a part whose source ends a paragraph keeps it apart from
// the next however the model ended its answer, and the last part stays as answered.
TEST(TranslationFlow, APartCutAfterAParagraphKeepsItApartFromTheNext) {
  struct Case {
    std::string first_ending;
    std::string first_answer;
    std::string last_answer;
    std::string joined;
  };
  // With no line feed at the end of the source the answer stays as given: "X\n", the joining "\n"
  // and "Y" make "X\n\nY". A source ending in "\n" reduces the same answer to "X\nY". One ending
  // in "\n\n" gives exactly one blank line, whether the model ended with no line feed or with
  // three.
  const Case cases[] = {
      {"", "X", "Y", "X\nY"},       {"", "X\n", "Y", "X\n\nY"},
      {"\n", "X", "Y", "X\nY"},     {"\n", "X\n", "Y", "X\nY"},
      {"\n\n", "X", "Y", "X\n\nY"}, {"\n\n", "X\n\n\n", "Y\n", "X\n\nY\n"},
  };
  for (const Case& c : cases) {
    // Two blocks too large to share a part under this budget.
    const std::string first = std::string(100 - c.first_ending.size(), 'a') + c.first_ending;
    auto flow = TranslationFlow::document(
        policy(ArtifactContract::plain_translation, 200),
        document({block("a", first), block("b", std::string(100, 'b'))}), {});
    ASSERT_TRUE(flow);
    ASSERT_EQ(flow->plan().chunks.size(), 2u);
    PromptGenerator generator;
    generator.then_answer(c.first_answer).then_answer(c.last_answer);
    RunLog log;
    const auto result = drive(*flow, &generator, nullptr, log);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text, c.joined) << testing::PrintToString(c.first_ending);
  }
}

TEST(TranslationFlow, SplitsAfterContextLimitAndCheckpointsAgain) {
  const auto doc = document(
      {block("a", "First sentence here. Second sentence here."), block("b", "Third one.")});
  auto flow = TranslationFlow::document(policy(ArtifactContract::aligned_translation), doc, {});
  ASSERT_TRUE(flow);
  ASSERT_EQ(flow->plan().chunks.size(), 1u);
  PromptGenerator generator;
  // The first limit hits c0 and the second hits c0-0, the first half of that split; the remaining
  // prompts are answered.
  generator.then_context_limit().then_context_limit().otherwise(bracket_each);
  RunLog log;
  const auto result = drive(*flow, &generator, nullptr, log);
  ASSERT_TRUE(result) << result.error().text();

  // Each split raises the revision by one and must be saved before the next prompt goes out.
  EXPECT_EQ(log.checkpoints, (std::vector<std::uint64_t>{0, 1, 2}));
  // c0 splits by spans into c0-0 (block a) and c0-1 (block b); c0-0, a single span, splits by
  // characters and its halves carry the span's suffixes.
  std::vector<std::string> sent;
  for (const auto& prompt : generator.requests()) sent.push_back(prompt.id);
  // A split chunk is replaced in place, so both halves of c0-0 are sent before c0-1 and document
  // order holds.
  EXPECT_EQ(sent, (std::vector<std::string>{"c0", "c0-0", "c0-0-0", "c0-0-1", "c0-1"}));
  EXPECT_EQ(generator.requests()[2].sources.front().id, "p0-0-0");
  // "First sentence here. " is 21 characters with its trailing space, so the second half starts at
  // offset 21 of block a, not at 0. The offset puts the halves back in order.
  EXPECT_EQ(generator.requests()[3].sources.front().start, 21u);
  EXPECT_EQ(generator.requests()[1].schema, output::schema());
  // Chunks that were split leave the plan: c0-0-0, c0-0-1 and c0-1 remain.
  EXPECT_EQ(log.plans.back().chunks.size(), 3u);

  // The block whose spans fell into two chunks is their translations joined in start order.
  const std::vector<TranslatedBlock> expected = {{"a", "First sentence here. Second sentence here.",
                                                  "<First sentence here. ><Second sentence here.>"},
                                                 {"b", "Third one.", "<Third one.>"}};
  EXPECT_EQ(json_of(result->blocks), json_of(expected));
  EXPECT_EQ(result->text, std::nullopt);

  // A run resumed from the last checkpoint starts over at its first chunk.
  auto resumed = TranslationFlow::document(policy(ArtifactContract::aligned_translation), doc,
                                           log.plans.back());
  ASSERT_TRUE(resumed);
  PromptGenerator again;
  again.otherwise(bracket_each);
  RunLog resumed_log;
  const auto second = drive(*resumed, &again, nullptr, resumed_log);
  ASSERT_TRUE(second);
  // The saved plan keeps the split and its ids, so the resumed run does not try the oversized c0
  // again.
  EXPECT_EQ(again.requests().front().id, "c0-0-0");
  EXPECT_EQ(json_of(second->blocks), json_of(expected));
}

TEST(TranslationFlow, AlignedRunKeepsPiecesPerBlockAndValidates) {
  // The empty block has no span; it settles with an empty translation.
  const auto doc = document({block("a", "One."), block("e", ""), block("b", "Two.")});
  auto flow = TranslationFlow::document(policy(ArtifactContract::aligned_translation), doc, {});
  ASSERT_TRUE(flow);
  PromptGenerator generator;
  // The answer names the third block before the first: p2-0 belongs to block index 2, p0-0 to
  // index 0. The result must still come out in document order.
  generator.then_answer(
      R"({"translations":[{"id":"p2-0","text":"二。"},{"id":"p0-0","text":"一。"}]})");
  RunLog log;
  const auto result = drive(*flow, &generator, nullptr, log);
  ASSERT_TRUE(result) << result.error().text();
  const std::vector<TranslatedBlock> expected = {
      {"a", "One.", "一。"}, {"e", "", ""}, {"b", "Two.", "二。"}};
  EXPECT_EQ(json_of(result->blocks), json_of(expected));
  // The preview lists only blocks with an accepted piece, so "e" is missing here although the
  // result contains it.
  EXPECT_EQ(log.previews.front(), (std::vector<TranslationProgress>{{"a", "一。"}, {"b", "二。"}}));

  auto strict = TranslationFlow::document(policy(ArtifactContract::aligned_translation), doc, {});
  PromptGenerator sloppy;
  // Leaves out p2-0. A source without a translation fails the run; it is not filled in the way an
  // empty block is.
  sloppy.then_answer(R"({"translations":[{"id":"p0-0","text":"一。"}]})");
  RunLog sloppy_log;
  EXPECT_EQ(code_of(drive(*strict, &sloppy, nullptr, sloppy_log)), "incomplete_translation");
}

TEST(TranslationFlow, ProviderFailuresEndTheRun) {
  auto flow = TranslationFlow::document(policy(), document({block("a", "Hello.")}), {});
  PromptGenerator generator;
  generator.then_fail(core::AnalysisError::rate_limited());
  RunLog log;
  const auto result = drive(*flow, &generator, nullptr, log);
  ASSERT_FALSE(result);
  // The provider's error reaches the caller as it is, without being turned into one of the flow's
  // own codes.
  EXPECT_EQ(result.error().text(), "provider_rate_limited");
}

TEST(TranslationFlow, NativeRunTranslatesTheWholeDocumentOnce) {
  const auto doc = document({block("a", "One. Two."), block("e", ""), block("b", "Three.")});
  for (const ArtifactContract contract :
       {ArtifactContract::plain_translation, ArtifactContract::aligned_translation}) {
    // The budget of 5 limits the pieces of a native request, and the prompt generator is null
    // below because such a run must not produce a prompt.
    auto flow = TranslationFlow::document(policy(contract, 5, true), doc, {});
    ASSERT_TRUE(flow) << flow.error().text();
    NativeTranslator translator;
    translator.then(bracket_blocks);
    RunLog log;
    const auto result = drive(*flow, nullptr, &translator, log);
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(translator.calls(), 1u);
    const auto& request = translator.requests().front();
    EXPECT_EQ(request.request_id, "req-7");
    EXPECT_EQ(request.target_language, RecognitionLanguage::Japanese);
    // Pieces of at most five characters: "One.", " Two.", the empty block, "Three", ".".
    ASSERT_EQ(request.blocks.size(), 5u);
    // The id holds the block index and the start offset: " Two." starts at 4 in block 0, and the
    // final "." at 5 in block 2, after "Three".
    EXPECT_EQ(request.blocks[1].id, "native-0-4");
    EXPECT_EQ(request.blocks[4].id, "native-2-5");
    if (contract == ArtifactContract::plain_translation) {
      // Pieces of one block are joined directly and blocks with a line feed, so the empty middle
      // block still takes a line of its own.
      EXPECT_EQ(result->text, "[One.][ Two.]\n[]\n[Three][.]");
      // The preview does not include a native result: even after completion the plain one has an
      // empty text and the aligned one has no items.
      const std::vector<TranslationProgress> empty_text = {{std::nullopt, ""}};
      EXPECT_EQ(flow->preview(), empty_text);
    } else {
      const std::vector<TranslatedBlock> expected = {
          {"a", "One. Two.", "[One.][ Two.]"}, {"e", "", "[]"}, {"b", "Three.", "[Three][.]"}};
      EXPECT_EQ(json_of(result->blocks), json_of(expected));
      EXPECT_TRUE(flow->preview().empty());
    }
    EXPECT_EQ(code_of(flow->accept_text("native-0-0", "x")), "translation_response_mismatch");
  }
}

TEST(TranslationFlow, NativeAnswersAreValidatedAgainstWhatWasSent) {
  const auto doc = document({block("a", "One."), block("b", "Two.")});
  auto flow = TranslationFlow::document(policy(ArtifactContract::aligned_translation, 24000, true),
                                        doc, {});
  ASSERT_TRUE(flow);
  ASSERT_TRUE(flow->next_step());
  ASSERT_TRUE(flow->input_saved(0));
  ASSERT_TRUE(flow->next_step());
  // One of the two sent blocks is missing, which is refused as a whole; the piece that did arrive
  // is not kept.
  EXPECT_EQ(code_of(flow->accept_native({{"native-0-0", "One.", "一。"}})),
            "incomplete_translation");
  // Both ids are right here, but the source text "One" is not the "One." that was sent, and that
  // counts as an id failure too.
  EXPECT_EQ(
      code_of(flow->accept_native({{"native-0-0", "One", "一。"}, {"native-1-0", "Two.", "二。"}})),
      "invalid_translation_ids");
  EXPECT_EQ(flow->state(), RunState::AwaitingResponse);
  // The full answer is accepted after two refusals and in reverse order; the result below still
  // starts with block a.
  EXPECT_EQ(code_of(flow->accept_native(
                {{"native-1-0", "Two.", "二。"}, {"native-0-0", "One.", "一。"}})),
            "");
  auto done = flow->next_step();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<TranslationStep::Completed>(done->value).translation.blocks.front().text,
            "一。");
}

TEST(TranslationFlow, DocumentTextJoinsBlocksWithoutSeparator) {
  // The space after "A" comes from the block itself, and the empty block adds nothing.
  EXPECT_EQ(document_text(document({block("a", "A "), block("b", ""), block("c", "日本")})),
            "A 日本");
}

}  // namespace
}  // namespace pellix::translation
