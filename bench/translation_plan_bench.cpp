// Planning the translation input of a 4,194,304-character mixed Japanese/English document:
// language plan, source fingerprint, chunking under the budget and context sizing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/utf8.h"
#include "core/translation/input_plan.h"
#include "core/translation/policy.h"
#include "core/translation/prompt.h"
#include "records/text_records.h"
#include "records/translation_records.h"

namespace {

using pellix::records::ArtifactContract;
using pellix::records::RecognitionLanguage;

// A synthetic document of 8192 blocks (4,194,304 / 512) is planned in three variants: plain
// output, aligned output, and plain output with all the text in one block. Each benchmark builds
// its document and hands it to plan(), which makes the policy snapshot once and then times only
// the prepare call on unchanged input. The first two variants differ only in the output contract,
// the first and third only in block structure, so their times can be compared directly.
constexpr std::uint64_t kDocumentCharacters = 4'194'304;
constexpr std::uint64_t kBlockCharacters = 512;

// Blocks of exactly 512 characters alternating English and Japanese sentences, with a line
// break now and then, as recognized pages come out.
pellix::records::TextDocument mixed_document() {
  constexpr std::string_view kSentences[] = {
      "The quarterly report covers revenue, costs and the outlook for next year. ",
      "今日の会議では新しい製品の計画について話し合いました。",
      "Please review the attached table before Friday.\n",
      "詳細は添付の資料をご確認ください。よろしくお願いします！",
      "Does the schedule still work for everyone? ",
      "次回は来週の火曜日に開催する予定です。\n",
  };
  pellix::records::TextDocument document;
  document.id = "bench-document";
  // Kept outside the block loop, so the sentence cycle runs on from block to block instead of
  // starting each with the same words.
  std::size_t sentence = 0;
  for (std::uint64_t made = 0; made < kDocumentCharacters; made += kBlockCharacters) {
    std::string text;
    std::uint64_t chars = 0;
    while (chars < kBlockCharacters) {
      const std::string_view next = kSentences[sentence++ % std::size(kSentences)];
      const std::uint64_t n = pellix::text::char_count(next);
      // The last sentence is cut to the room left: with 500 characters made and the 74-character
      // first sentence next, take is 12. The rest of it is dropped, as the index has already moved
      // on.
      const std::uint64_t take = std::min(n, kBlockCharacters - chars);
      text += pellix::text::first_chars(next, take);
      chars += take;
    }
    pellix::records::TextBlock block;
    block.id = "block-" + std::to_string(document.blocks.size());
    block.text = std::move(text);
    block.rect = {0.1, 0.2, 0.5, 0.05};
    block.confidence = 0.93;
    document.blocks.push_back(std::move(block));
  }
  return document;
}

pellix::records::TranslationSnapshot policy(ArtifactContract output) {
  pellix::records::TranslationSnapshot p;
  p.version = 1;
  p.language = RecognitionLanguage::Japanese;
  p.specification = pellix::records::default_translation_specification();
  p.specification.context.hint = "社内会議の議事録";
  // Composed after the language, specification and hint are set, because it reads them. The output
  // passed here must be the one stored below.
  p.instructions = pellix::translation::prompt::compose(
      p.language, output, false, p.specification, *pellix::translation::policy::body("polite"));
  p.output = output;
  p.input_characters = 24000;
  return p;
}

// The same text as one block, as a pasted document without structure arrives.
pellix::records::TextDocument single_block_document() {
  pellix::records::TextDocument document = mixed_document();
  std::string text;
  // Joined without separators, so the character total stays the same. This must come before the
  // resize, which drops every block but the first; that one keeps its id, rect and confidence.
  for (const auto& block : document.blocks) text += block.text;
  document.blocks.resize(1);
  document.blocks.front().text = std::move(text);
  return document;
}

void plan(benchmark::State& state, ArtifactContract output,
          const pellix::records::TextDocument& document) {
  const pellix::records::TranslationSnapshot p = policy(output);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto planned = pellix::translation::input::prepare(p, document);
    if (!planned) {
      state.SkipWithError(planned.error().text().c_str());
      return;
    }
    // Overwritten at each iteration, so the counter shows one plan's chunks, not a sum.
    chunks = planned->chunks.size();
    benchmark::DoNotOptimize(planned);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["characters"] = static_cast<double>(kDocumentCharacters);
}

void BM_PlanPlainTranslation(benchmark::State& state) {
  plan(state, ArtifactContract::plain_translation, mixed_document());
}
void BM_PlanAlignedTranslation(benchmark::State& state) {
  plan(state, ArtifactContract::aligned_translation, mixed_document());
}
void BM_PlanSingleBlock(benchmark::State& state) {
  plan(state, ArtifactContract::plain_translation, single_block_document());
}

BENCHMARK(BM_PlanPlainTranslation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanAlignedTranslation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanSingleBlock)->Unit(benchmark::kMillisecond);

}  // namespace
