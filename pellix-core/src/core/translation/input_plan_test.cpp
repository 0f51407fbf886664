/*
 * Tests the planning code end to end: documents built in memory go through prepare, and the
 * resulting chunks are checked for ids, spans, context sizes and budget, then passed to verify
 * with the same or an altered document. Failures are reduced to short strings by code_of, so
 * tables can list success and refusal side by side. The budget tests rest on prompt_chars, which
 * counts characters on the message that payload really renders and so gives a measure independent
 * of chunk_fits and fit_context. The later tests call the smaller steps directly with hand-written
 * chunks, which reach shapes that a planned document would not easily produce.
 */
#include "core/translation/input_plan.h"

#include <gtest/gtest.h>

#include "core/text/utf8.h"
#include "core/translation/output.h"

namespace pellix::translation::input {
namespace {

using records::ArtifactContract;
using records::RecognitionLanguage;
using records::TextBlock;
using records::TextDocument;
using records::TranslationChunk;
using records::TranslationInputPlan;
using records::TranslationSnapshot;
using records::TranslationSpan;

// The budget counts instructions, schema and message together, so a test that needs exact numbers
// passes its own instructions; the default "Translate." already takes 10 characters of it.
TranslationSnapshot policy(std::uint64_t budget, std::string instructions = "Translate.",
                           ArtifactContract output = ArtifactContract::plain_translation,
                           std::string hint = "") {
  TranslationSnapshot p;
  p.version = 1;
  p.language = RecognitionLanguage::English;
  p.instructions = std::move(instructions);
  p.output = output;
  p.input_characters = budget;
  p.specification.context.hint = std::move(hint);
  return p;
}

// Instructions are empty here, and the native flag makes prepare emit one chunk per block piece
// instead of packing several spans into a chunk.
TranslationSnapshot native_policy(std::uint64_t budget) {
  TranslationSnapshot p = policy(budget, "");
  p.native = true;
  return p;
}

// The rectangle and confidence keep their defaults, which matters to tests that hash or compare
// blocks. Pass std::nullopt for a block whose language was not identified; leaving the argument
// out means Japanese.
TextBlock block(std::string id, std::string text,
                std::optional<RecognitionLanguage> language = RecognitionLanguage::Japanese) {
  TextBlock b;
  b.id = std::move(id);
  b.text = std::move(text);
  b.language = language;
  return b;
}

TextDocument document(std::vector<TextBlock> blocks) { return {"doc", std::move(blocks)}; }

// Maps success to an empty string, a context limit to "context_limit" and a failed analysis to its
// message. Any other kind of error also fails the running test, so an unexpected error cannot pass
// just because its text happens to match.
template <class T>
std::string code_of(const core::UseCaseResult<T>& result) {
  if (result) return "";
  if (result.error().is_ai(core::AnalysisError::Kind::ContextLimit)) return "context_limit";
  EXPECT_TRUE(result.error().is_ai(core::AnalysisError::Kind::Failed)) << result.error().text();
  return result.error().analysis().message();
}

std::vector<std::string> chunk_ids(const TranslationInputPlan& plan) {
  std::vector<std::string> out;
  for (const auto& chunk : plan.chunks) out.push_back(chunk.id);
  return out;
}

// Joins the spans in chunk order without sorting them, so a comparison with an expected list also
// checks their order across chunk borders.
std::vector<TranslationSpan> all_spans(const TranslationInputPlan& plan) {
  std::vector<TranslationSpan> out;
  for (const auto& chunk : plan.chunks)
    out.insert(out.end(), chunk.spans.begin(), chunk.spans.end());
  return out;
}

// The characters a chunk's prompt takes under the policy, counted on the rendered message.
std::uint64_t prompt_chars(const TranslationSnapshot& p, const TranslationChunk& chunk,
                           const std::vector<TextBlock>& blocks) {
  // The budget in the policy plays no part in this count. Callers use that to measure a chunk
  // first and set the budget from the result afterwards.
  const auto message = payload(p, chunk, blocks);
  EXPECT_TRUE(message) << message.error().text();
  return text::char_count(p.instructions) +
         (p.output == ArtifactContract::aligned_translation ? text::char_count(output::schema())
                                                            : 0) +
         text::char_count(*message);
}

TEST(TranslationInputPlan, FingerprintIsSha256OfTheWrittenBlocks) {
  // The two blocks differ in their optional parts: the first has a language and no evidence, the
  // second the reverse. A missing language is written as null, while missing evidence leaves its
  // key out, and both choices enter the digest.
  TextBlock first = block("a", "Hi.");
  first.rect = {1.0, 2.0, 3.0, 4.0};
  first.confidence = 0.5;
  TextBlock second = block("b", "日本", std::nullopt);
  second.confidence = 1.0;
  // The text is asserted before the digest, and ASSERT stops the test there. A change in how
  // blocks are written therefore shows up as a readable difference and not as an unexplained hash
  // mismatch. Such a change also makes stored fingerprints differ for unchanged documents.
  second.language_evidence = records::LanguageEvidence{{{"ja", 0.95}}, {}};
  // The digest of exactly this text, written as lowercase hex.
  ASSERT_EQ("[" + records::write_json(first) + "," + records::write_json(second) + "]",
            R"([{"id":"a","text":"Hi.","rect":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},)"
            R"("confidence":0.5,"language":"Japanese"},{"id":"b","text":"日本","rect":)"
            R"({"x":0.0,"y":0.0,"width":0.0,"height":0.0},"confidence":1.0,"language":null,)"
            R"("language_evidence":{"candidates":[{"language":"ja","confidence":0.95}],)"
            R"("document_candidates":[]}}])");
  EXPECT_EQ(source_fingerprint({first, second}),
            "41857b24eddd00253b102dfe1905315bccc94997aadadee3caff51315139c72e");
}

TEST(TranslationInputPlan, NativeModeCutsBlocksAlongSentences) {
  // The text has 11 characters and the budget is 5. The first piece ends with the sentence "ab."
  // at 3; the remaining sentence has 8 characters, more than the budget, so it is cut after 5 at
  // offset 8, leaving "gh." as 8 to 11. Ids are built from the block index and the start offset,
  // and chunk and span share them.
  const auto plan = prepare(native_policy(5), document({block("b", "ab. cdefgh.")}));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(chunk_ids(*plan), (std::vector<std::string>{"native-0-0", "native-0-3", "native-0-8"}));
  const std::vector<TranslationSpan> expected = {
      {"native-0-0", "b", 0, 3}, {"native-0-3", "b", 3, 8}, {"native-0-8", "b", 8, 11}};
  EXPECT_EQ(all_spans(*plan), expected);
  for (const auto& chunk : plan->chunks) {
    EXPECT_EQ(chunk.depth, 0);
    EXPECT_EQ(chunk.before_characters, 0u);
  }
}

TEST(TranslationInputPlan, NativeModeSendsEmptyBlocksOnce) {
  // The budget would hold all three blocks at once, yet each gets its own chunk. The empty block
  // is kept as a 0 to 0 span, and verify must accept that span as covering it.
  const auto doc = document({block("a", "A."), block("e", ""), block("b", "B.")});
  const auto plan = prepare(native_policy(24000), doc);
  ASSERT_TRUE(plan);
  EXPECT_EQ(chunk_ids(*plan), (std::vector<std::string>{"native-0-0", "native-1-0", "native-2-0"}));
  EXPECT_EQ(plan->chunks[1].spans.front(), (TranslationSpan{"native-1-0", "e", 0, 0}));
  EXPECT_TRUE(verify(*plan, doc));
}

TEST(TranslationInputPlan, PromptModeSkipsEmptyBlocksAndTakesFullContext) {
  // The same document as in the native test, now packed into a single chunk. Span ids keep the
  // index of the block in the document, so skipping the empty block at index 1 leads from p0-0
  // straight to p2-0.
  const auto doc = document({block("a", "A."), block("e", ""), block("b", "B.")});
  const auto plan = prepare(policy(24000), doc);
  ASSERT_TRUE(plan);
  ASSERT_EQ(chunk_ids(*plan), std::vector<std::string>{"c0"});
  const std::vector<TranslationSpan> expected = {{"p0-0", "a", 0, 2}, {"p2-0", "b", 0, 2}};
  EXPECT_EQ(plan->chunks[0].spans, expected);
  // The stored context size is an upper limit, not a count of characters found: it is 200 although
  // no text surrounds the chunk.
  EXPECT_EQ(plan->chunks[0].before_characters, 200u);
  EXPECT_EQ(plan->chunks[0].after_characters, 200u);
  EXPECT_EQ(plan->document_id, "doc");
  EXPECT_EQ(plan->source_fingerprint.size(), 64u);
  // The language list has an entry for the empty block too, although no span refers to it; verify
  // compares this list with the document's blocks.
  ASSERT_EQ(plan->languages.size(), 3u);
  EXPECT_TRUE(verify(*plan, doc));
}

TEST(TranslationInputPlan, RefusesDocumentsItCannotPlan) {
  struct Case {
    std::string_view label;
    TranslationSnapshot policy;
    TextDocument doc;
    std::string code;
  };
  // An empty code means the document must be accepted. An unidentified language is refused in
  // native mode when the text has letters, but "12:00" passes there, and prompt mode accepts
  // either. In the last case the 10 characters of instructions use up the whole budget of 10, so
  // not even the empty envelope fits.
  const Case cases[] = {
      {"no blocks", policy(24000), document({}), "invalid_translation_source"},
      {"duplicate ids", policy(24000), document({block("a", "x"), block("a", "y")}),
       "invalid_translation_source"},
      {"only empty blocks", policy(24000), document({block("a", ""), block("b", "")}),
       "empty_translation_source"},
      {"native, unknown language with letters", native_policy(24000),
       document({block("k", "안녕하세요", std::nullopt)}),
       "The source language could not be identified. Only Japanese and English are supported."},
      {"native, unknown language without letters", native_policy(24000),
       document({block("k", "12:00", std::nullopt)}), ""},
      {"prompt, unknown language", policy(24000),
       document({block("k", "안녕하세요", std::nullopt)}), ""},
      {"one character that never fits", policy(10, "0123456789"), document({block("a", "x")}),
       "translation_instructions_exceed_budget"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(prepare(c.policy, c.doc)), c.code) << c.label;
}

TEST(TranslationInputPlan, ChunksStayWithinBudgetAndTileEveryBlock) {
  std::vector<TextBlock> blocks;
  for (int i = 0; i < 30; ++i) {
    blocks.push_back(block("b" + std::to_string(i),
                           i % 3 == 0 ? "これは日本語の文です。次の文も続きます。"
                                      : "An English \"sentence\" here.\tAnd another one!\n"));
  }
  // This block has index 30 and no sentence end to cut at. It is as long as the larger budget and
  // longer than the smaller one, so its first piece cannot fit beside instructions and envelope
  // and has to be halved.
  blocks.push_back(block("long", std::string(700, 'x')));
  const auto doc = document(blocks);
  for (const ArtifactContract contract :
       {ArtifactContract::plain_translation, ArtifactContract::aligned_translation}) {
    // The aligned contract needs the larger budget because its schema is counted as well. The
    // quotes in the hint are escaped in the message, so they cost more characters there than in
    // the policy.
    const auto p = policy(contract == ArtifactContract::aligned_translation ? 700 : 400,
                          "Translate.", contract, "用語: \"Pellix\"");
    const auto plan = prepare(p, doc);
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_GT(plan->chunks.size(), 3u);
    EXPECT_TRUE(verify(*plan, doc));
    for (std::size_t k = 0; k < plan->chunks.size(); ++k) {
      const TranslationChunk& chunk = plan->chunks[k];
      // Chunk ids are consecutive in the finished plan even where halving took place; the trace of
      // a halving remains in the span ids.
      EXPECT_EQ(chunk.id, "c" + std::to_string(k));
      EXPECT_EQ(chunk.before_characters, chunk.after_characters);
      EXPECT_LE(prompt_chars(p, chunk, doc.blocks), p.input_characters) << chunk.id;
      // Asking for more context than the document has costs nothing, so a chunk at its edge can
      // still reach 200. A smaller size must therefore come from the budget, which the next step
      // proves by adding one character to each side.
      if (chunk.before_characters < kMaxContext) {
        // One more character of context would not have fitted.
        TranslationChunk wider = chunk;
        wider.before_characters = wider.after_characters = chunk.before_characters + 1;
        EXPECT_GT(prompt_chars(p, wider, doc.blocks), p.input_characters) << chunk.id;
      }
    }
    // The long block was halved: its span ids carry the halving suffixes.
    bool halved = false;
    for (const auto& span : all_spans(*plan)) halved |= span.id.starts_with("p30-0-");
    EXPECT_TRUE(halved);
  }
}

TEST(TranslationInputPlan, MeasuredSizeMatchesRenderedMessage) {
  // The texts mix what makes counting hard: a control character that JSON writes as a
  // six-character escape, quotes, a backslash, line breaks, a tab, characters of several bytes, an
  // empty block, and a block that ends in its own line feed.
  const std::vector<TextBlock> blocks = {block("a", "前の段落。\u0001\"q\"\\"),
                                         block("b", "Middle\r\nline\ttab."), block("c", ""),
                                         block("d", "最後。🙂"), block("e", "行\n")};
  // The chunks cover no context, a start inside a block, context clipped by the document's ends,
  // an empty span at the end of a block, and spans that go back to an earlier block. Measuring
  // must not assume that spans are in document order.
  const std::vector<TranslationChunk> chunks = {
      {"c0", {{"s1", "b", 0, 6}}, 0, 0, 0},
      {"c1", {{"s1", "b", 2, 10}, {"s2", "d", 0, 3}}, 0, 7, 7},
      {"c2", {{"s1", "a", 0, 9}, {"s2", "b", 0, 17}}, 3, 200, 200},
      {"c3", {{"x", "d", 4, 4}}, 0, 1, 1},
      {"c4", {{"s1", "e", 0, 2}, {"s2", "d", 0, 3}, {"s3", "e", 0, 2}}, 0, 2, 2},
  };
  for (const ArtifactContract contract :
       {ArtifactContract::plain_translation, ArtifactContract::aligned_translation}) {
    for (const TranslationChunk& chunk : chunks) {
      auto p = policy(0, "指示\n", contract, "ヒント\t\"h\"");
      // With the budget equal to the rendered size N the chunk must fit, and with N - 1 it must
      // not. Together these pin the measured size to exactly N, so an error of one character in
      // either direction is caught.
      p.input_characters = prompt_chars(p, chunk, blocks);
      EXPECT_EQ(chunk_fits(p, chunk, blocks), true) << chunk.id;
      p.input_characters -= 1;
      EXPECT_EQ(chunk_fits(p, chunk, blocks), false) << chunk.id;
    }
  }
}

TEST(TranslationInputPlan, BuildsTheEnvelope) {
  // Keys appear in alphabetical order, and the expected strings depend on it. Plain output joins
  // the spans with a line feed; aligned output keeps them apart so that each text stays tied to
  // its span id.
  const std::vector<TextBlock> blocks = {block("a", "Hi."), block("b", "Yes.")};
  const TranslationChunk whole{"c0", {{"p0-0", "a", 0, 3}, {"p1-0", "b", 0, 4}}, 0, 0, 0};
  EXPECT_EQ(payload(policy(1000), whole, blocks).value(),
            R"({"context_after":"","context_before":"","hint":"","source_text":"Hi.\nYes."})");
  EXPECT_EQ(
      payload(policy(1000, "", ArtifactContract::aligned_translation, "h"), whole, blocks).value(),
      R"({"context_after":"","context_before":"","hint":"h","sources":[{"id":"p0-0",)"
      R"("text":"Hi."},{"id":"p1-0","text":"Yes."}]})");
  // Lines that keep their own line break are not parted by another.
  const std::vector<TextBlock> lines = {block("l0", "Hi.\n"), block("l1", "\n"),
                                        block("l2", "Yes.")};
  // The second line is nothing but a line feed. Adding a separator at both joins would give four
  // line feeds between "Hi." and "Yes." instead of the two that the blocks contain.
  const TranslationChunk typed{
      "c0", {{"p0-0", "l0", 0, 4}, {"p1-0", "l1", 0, 1}, {"p2-0", "l2", 0, 4}}, 0, 0, 0};
  EXPECT_EQ(payload(policy(1000), typed, lines).value(),
            R"({"context_after":"","context_before":"","hint":"","source_text":"Hi.\n\nYes."})");

  const std::vector<TextBlock> three = {block("a", "first"), block("b", "second"),
                                        block("c", "third")};
  struct Case {
    TranslationChunk chunk;
    std::string before;
    std::string after;
  };
  // Context is taken from the blocks joined as "first\nsecond\nthird", and the joining line feed
  // counts as a character. For the span 2 to 4 of "second", three characters before are "\nse" and
  // three after are "nd\n", so context comes from the rest of the same block first. At the
  // document's ends it is shorter or empty.
  const Case cases[] = {
      {{"c", {{"s", "a", 0, 5}}, 0, 3, 3}, "", "\nse"},
      {{"c", {{"s", "b", 0, 6}}, 0, 3, 3}, "st\n", "\nth"},
      {{"c", {{"s", "b", 2, 4}}, 0, 3, 3}, "\nse", "nd\n"},
      {{"c", {{"s", "b", 0, 6}}, 0, 1, 1}, "\n", "\n"},
      {{"c", {{"s", "b", 0, 6}}, 0, 200, 200}, "first\n", "\nthird"},
      {{"c", {{"s", "c", 0, 5}}, 0, 9, 9}, "t\nsecond\n", ""},
  };
  for (const Case& c : cases) {
    const auto message = payload(policy(1000), c.chunk, three);
    ASSERT_TRUE(message);
    // Parsing the message undoes the escapes, so the expected contexts can be written as plain
    // text.
    const auto json = nlohmann::json::parse(*message);
    EXPECT_EQ(json["context_before"], c.before) << *message;
    EXPECT_EQ(json["context_after"], c.after) << *message;
  }
}

TEST(TranslationInputPlan, ResolvingSpansChecksTheDocument) {
  const std::vector<TextBlock> blocks = {block("a", "日本語")};
  struct Case {
    TranslationChunk chunk;
    std::string code;
  };
  // Offsets count characters: "日本語" has 3, so an end of 4 is out of range although the text takes
  // 9 bytes. An unknown block id is reported as a changed source, not as a bad range.
  const Case cases[] = {
      {{"c", {{"s", "a", 1, 3}}, 0, 0, 0}, ""},
      {{"c", {{"s", "z", 0, 1}}, 0, 0, 0}, "translation_source_changed"},
      {{"c", {{"s", "a", 2, 1}}, 0, 0, 0}, "invalid_translation_range"},
      {{"c", {{"s", "a", 0, 4}}, 0, 0, 0}, "invalid_translation_range"},
      {{"c", {}, 0, 0, 0}, "empty_translation_chunk"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(payload(policy(100), c.chunk, blocks)), c.code);
  const auto sources = parts({"c", {{"s", "a", 1, 3}}, 0, 0, 0}, blocks);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->front(), (TranslationSource{"s", "a", 1, "本語"}));
}

TEST(TranslationInputPlan, SizesContextByBisection) {
  // Both neighbours are longer than the limit of 200, so the result depends on the budget and the
  // limit alone and not on running out of text.
  const std::vector<TextBlock> blocks = {block("a", std::string(300, 'a')), block("b", "body"),
                                         block("c", std::string(300, 'c'))};
  TranslationChunk chunk{"c", {{"s", "b", 0, 4}}, 0, 0, 0};
  auto p = policy(0, "");
  const std::uint64_t bare = prompt_chars(p, chunk, blocks);
  struct Case {
    std::uint64_t budget;
    std::string code;
    std::uint64_t context;
  };
  // c characters of context on each side cost 2c + 2: the line feed between blocks is written
  // as an escape of two characters.
  const Case cases[] = {{bare - 1, "translation_instructions_exceed_budget", 0},
                        {bare, "", 0},
                        {bare + 3, "", 0},
                        {bare + 4, "", 1},
                        {bare + 201, "", 99},
                        {bare + 401, "", 199},
                        {bare + 402, "", 200},
                        {bare + 5000, "", 200}};
  for (const Case& c : cases) {
    p.input_characters = c.budget;
    TranslationChunk sized = chunk;
    // The sizes start at an arbitrary 77 to show that they are overwritten and do not count
    // against the budget: with exactly the bare size available the result is 0, not a refusal.
    sized.before_characters = sized.after_characters = 77;
    EXPECT_EQ(code_of(fit_context(p, sized, blocks)), c.code) << c.budget;
    if (c.code.empty()) {
      EXPECT_EQ(sized.before_characters, c.context) << c.budget;
      EXPECT_EQ(sized.after_characters, c.context) << c.budget;
    }
  }
}

TEST(TranslationInputPlan, SplitsChunksInHalves) {
  // With an odd number of spans the second half gets the extra one. Spans keep their ids, while
  // each half gets a suffixed chunk id, a depth one higher and context sizes of 0, which have to
  // be fitted again before use.
  const TranslationChunk five{
      "c2",
      {{"a", "x", 0, 1}, {"b", "x", 1, 2}, {"c", "x", 2, 3}, {"d", "y", 0, 1}, {"e", "y", 1, 9}},
      3,
      50,
      50};
  const auto halves = split_chunk(five);
  ASSERT_TRUE(halves);
  EXPECT_EQ((*halves)[0], (TranslationChunk{"c2-0", {five.spans[0], five.spans[1]}, 4, 0, 0}));
  EXPECT_EQ((*halves)[1],
            (TranslationChunk{"c2-1", {five.spans[2], five.spans[3], five.spans[4]}, 4, 0, 0}));

  // The single span has 5 characters, so the cut falls at 4 + 5 / 2 = 6. Here the span id gets a
  // suffix as well, since two spans with one id would not pass verify. Depth 11 may still be
  // halved, which yields the deepest allowed value, 12.
  const TranslationChunk one{"c0", {{"p1-4", "x", 4, 9}}, 11, 0, 0};
  const auto pieces = split_chunk(one);
  ASSERT_TRUE(pieces);
  EXPECT_EQ((*pieces)[0], (TranslationChunk{"c0-0", {{"p1-4-0", "x", 4, 6}}, 12, 0, 0}));
  EXPECT_EQ((*pieces)[1], (TranslationChunk{"c0-1", {{"p1-4-1", "x", 6, 9}}, 12, 0, 0}));

  struct Case {
    TranslationChunk chunk;
    std::string code;
  };
  // The depth is checked first: an empty chunk at depth 12 reports the context limit, and at depth
  // 0 that it is empty. A span of one character or none cannot be halved, so it is reported as a
  // budget problem.
  const Case cases[] = {
      {{"c", {{"s", "x", 0, 9}}, 12, 0, 0}, "context_limit"},
      {{"c", {}, 12, 0, 0}, "context_limit"},
      {{"c", {}, 0, 0, 0}, "empty_translation_chunk"},
      {{"c", {{"s", "x", 3, 4}}, 0, 0, 0}, "translation_instructions_exceed_budget"},
      {{"c", {{"s", "x", 3, 3}}, 0, 0, 0}, "translation_instructions_exceed_budget"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(split_chunk(c.chunk)), c.code) << c.chunk.depth;
}

TEST(TranslationInputPlan, SubdividesAChunkWithSizedContext) {
  // The text has 22 characters and is cut at 11, just after the "T" of "Three.": halving goes by
  // length and ignores sentences. Unlike split_chunk, subdivide also fits the context, so it can
  // refuse when a half does not fit the budget.
  const std::vector<TextBlock> blocks = {block("a", "One. Two. Three. Four.")};
  const TranslationChunk chunk{"c0", {{"p0-0", "a", 0, 22}}, 0, 0, 0};
  const auto p = policy(24000);
  const auto children = subdivide(p, chunk, blocks);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].spans.front(), (TranslationSpan{"p0-0-0", "a", 0, 11}));
  EXPECT_EQ((*children)[1].spans.front(), (TranslationSpan{"p0-0-1", "a", 11, 22}));
  EXPECT_EQ((*children)[0].before_characters, 200u);
  EXPECT_EQ((*children)[1].after_characters, 200u);
  EXPECT_EQ(code_of(subdivide(policy(5), chunk, blocks)), "translation_instructions_exceed_budget");
}

TEST(TranslationInputPlan, DeepHalvingEndsInTheContextLimit) {
  // The instructions leave room for one character of source, while pieces are as long as the
  // budget: some half still holds two characters after twelve halvings.
  const std::string instructions(4100, 'i');
  // The empty plain envelope takes 67 characters, so 68 leaves one for the source. Full pieces
  // have 4168 characters, and twelve halvings make 4096 parts, so 72 parts still hold two
  // characters. Instructions short enough to bring the pieces down to 4096 characters would let
  // the plan succeed.
  const auto p = policy(instructions.size() + 68, instructions);
  const auto plan = prepare(p, document({block("a", std::string(20000, 'x'))}));
  EXPECT_EQ(code_of(plan), "context_limit");
}

TEST(TranslationInputPlan, VerifyRejectsAStaleOrBrokenPlan) {
  TextBlock evidence_block = block("b", "Second.");
  evidence_block.language_evidence = records::LanguageEvidence{{{"en", 0.99}}, {}};
  const auto doc = document({block("a", "First."), evidence_block});
  const auto planned = prepare(policy(24000), doc);
  ASSERT_TRUE(planned);
  ASSERT_TRUE(verify(*planned, doc));

  // Works on a fresh copy of the document for each edit, so a result reflects that one change
  // against the unchanged plan.
  const auto edited = [&](auto edit) {
    TextDocument copy = doc;
    edit(copy);
    return code_of(verify(*planned, copy));
  };
  EXPECT_EQ(edited([](TextDocument& d) { d.blocks[0].text = "First!"; }),
            "translation_source_changed");
  EXPECT_EQ(edited([](TextDocument& d) { d.blocks[0].rect.x = 1; }), "translation_source_changed");
  EXPECT_EQ(edited([](TextDocument& d) { d.blocks[0].confidence = 0.5; }),
            "translation_source_changed");
  EXPECT_EQ(edited([](TextDocument& d) { d.blocks[0].language.reset(); }),
            "translation_source_changed");
  EXPECT_EQ(edited([](TextDocument& d) {
              d.blocks[1].language_evidence->candidates[0].confidence = 0.98;
            }),
            "translation_source_changed");
  EXPECT_EQ(edited([](TextDocument& d) { std::swap(d.blocks[0], d.blocks[1]); }),
            "translation_source_changed");
  // The fingerprint covers the blocks only, so the document id has to be compared separately.
  EXPECT_EQ(edited([](TextDocument& d) { d.id = "other"; }), "translation_source_changed");

  // The reverse of the checks above: the document stays as it was and a copy of the plan is
  // altered.
  const auto broken = [&](auto edit) {
    TranslationInputPlan copy = *planned;
    edit(copy);
    return code_of(verify(copy, doc));
  };
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.languages.pop_back(); }),
            "translation_language_plan_missing");
  // Entries must match the blocks one to one, so a repeated block id is refused just like an
  // unknown one.
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.languages[1].block_id = "a"; }),
            "translation_language_plan_missing");
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.languages[1].block_id = "z"; }),
            "translation_language_plan_missing");
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.chunks.clear(); }),
            "incomplete_translation_source");
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.chunks[0].before_characters = 201; }),
            "invalid_translation_range");
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.chunks[0].depth = 13; }),
            "invalid_translation_range");
  // A gap before a span is an invalid range, while text left over after the last span, as in the
  // next case, makes the source incomplete: "Second." has 7 characters and the span then ends at
  // 6.
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.chunks[0].spans[0].start = 1; }),
            "invalid_translation_range");
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.chunks[0].spans[1].end = 6; }),
            "incomplete_translation_source");
  EXPECT_EQ(broken([](TranslationInputPlan& p) {
              std::swap(p.chunks[0].spans[0], p.chunks[0].spans[1]);
            }),
            "invalid_translation_range");
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.chunks[0].spans[1].id = "p0-0"; }),
            "invalid_translation_range");
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.chunks[0].spans[1].block_id = "z"; }),
            "translation_source_changed");
  // An empty chunk adds no text and leaves no gap, yet it is refused, because a chunk without
  // spans has nothing to send.
  EXPECT_EQ(broken([](TranslationInputPlan& p) {
              p.chunks.push_back({"c1", {}, 0, 0, 0});
            }),
            "invalid_translation_range");
  // The limits are inclusive: 200 passes where 201 was refused above.
  EXPECT_EQ(broken([](TranslationInputPlan& p) { p.chunks[0].before_characters = 200; }), "");
}

}  // namespace
}  // namespace pellix::translation::input
