/*
 * Turns a plan and its document into a request for the translator, and later joins the translated
 * pieces into one text per document block. The request is sent under source ids, while the sources
 * returned beside it remember the block and start of each piece. Callers must keep those sources,
 * because reassemble_native needs them to find the way back.
 */
#include "core/translation/native_request.h"

#include <algorithm>
#include <unordered_map>

#include "core/translation/document_index.h"
#include "core/translation/failure.h"
#include "core/translation/input_plan.h"
#include "core/translation/output.h"

namespace pellix::translation::input {

core::UseCaseResult<std::pair<records::TranslationRequest, std::vector<TranslationSource>>>
native_request(const records::TranslationInputPlan& plan, const records::TextDocument& document,
               std::string request_id, records::RecognitionLanguage target) {
  std::vector<TranslationSource> sources;
  const DocumentIndex index(document.blocks);
  if (plan.chunks.empty()) {
    sources.reserve(document.blocks.size());
    for (const records::TextBlock& block : document.blocks) {
      sources.push_back({block.id, block.id, 0, block.text});
    }
  } else {
    for (const records::TranslationChunk& chunk : plan.chunks) {
      if (auto added = append_sources(chunk, index, sources); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  }
  // The keys are views into the plan's entries, which outlive the map. If a block is listed twice,
  // the first entry wins.
  std::unordered_map<std::string_view, const records::TranslationLanguage*> languages;
  languages.reserve(plan.languages.size());
  for (const records::TranslationLanguage& entry : plan.languages) {
    languages.emplace(entry.block_id, &entry);
  }
  records::TranslationRequest request;
  request.request_id = std::move(request_id);
  request.target_language = target;
  request.blocks.reserve(sources.size());
  request.resolved_languages.reserve(sources.size());
  for (const TranslationSource& source : sources) {
    const auto block = index.find(source.block_id);
    if (!block) return std::unexpected(ai_failure(kSourceChanged));
    const auto language = languages.find(source.block_id);
    // A missing language entry is an error, whereas an entry without a language is passed on as it
    // is.
    if (language == languages.end()) return std::unexpected(ai_failure(kLanguagePlanMissing));
    const records::TextBlock& original = document.blocks[*block];
    records::TextBlock sent;
    sent.id = source.id;
    sent.text = source.text;
    sent.rect = original.rect;
    sent.confidence = original.confidence;
    // The language comes from the plan, even where the document's block names another one.
    sent.language = language->second->language;
    request.blocks.push_back(std::move(sent));
    // Languages are listed under the source id, so a block cut into two pieces yields two entries
    // that match the blocks sent.
    request.resolved_languages.push_back(
        {source.id, language->second->language, language->second->passthrough});
  }
  return std::pair{std::move(request), std::move(sources)};
}

core::UseCaseResult<std::vector<records::TranslatedBlock>> reassemble_native(
    const std::vector<TranslationSource>& sources,
    const std::vector<records::TranslatedBlock>& translated,
    const records::TextDocument& document) {
  struct Piece {
    std::uint64_t start;
    const std::string* text;
  };
  std::unordered_map<std::string_view, std::vector<Piece>> groups;
  const std::size_t pairs = std::min(sources.size(), translated.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    // Pairing goes by position alone and compares no ids, so the answer must be in source order.
    groups[sources[i].block_id].push_back({sources[i].start, &translated[i].text});
  }
  std::vector<records::TranslatedBlock> merged;
  merged.reserve(document.blocks.size());
  for (const records::TextBlock& block : document.blocks) {
    const auto group = groups.find(block.id);
    if (group == groups.end()) return std::unexpected(ai_failure(output::kIncomplete));
    std::vector<Piece>& pieces = group->second;
    // Sources may arrive in any order. The sort is stable, so pieces with equal starts keep the
    // order they came in.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.start < b.start; });
    std::string text;
    // Nothing is put between pieces; any space has to come from the translations themselves.
    for (const Piece& piece : pieces) text += *piece.text;
    merged.push_back({block.id, block.text, std::move(text)});
  }
  return merged;
}

}  // namespace pellix::translation::input
