/*
 * Turns scored language tags into a verdict per block: which language the text is in and whether
 * it can skip translation. The plan is built by asking for a decision from the block's own
 * candidates first and, if they settle nothing, from the document's. No state is kept between
 * calls, so a result depends only on the arguments.
 */
#include "core/translation/language_evidence.h"

#include <unicode/uchar.h>

#include <cmath>
#include <optional>
#include <string_view>

#include "core/text/characters.h"

namespace pellix::translation::language {

namespace {

using records::RecognitionLanguage;

constexpr double kDecidingConfidence = 0.9;

// Out-of-range scores are dropped, not clamped: a 1.5 counted as 1.0 would beat a sound 0.92.
bool valid(const records::LanguageCandidate& candidate) {
  return std::isfinite(candidate.confidence) && candidate.confidence >= 0.0 &&
         candidate.confidence <= 1.0;
}

// Other and Undecided both become nullopt here, so the fallback to the document's candidates has
// to be settled before this call.
std::optional<RecognitionLanguage> known(Decision decision) {
  switch (decision) {
    case Decision::Japanese:
      return RecognitionLanguage::Japanese;
    case Decision::English:
      return RecognitionLanguage::English;
    default:
      return std::nullopt;
  }
}

bool has_letter(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const char32_t c = text::next_character(text, offset);
    if (c < 0x80) {
      // Setting bit 0x20 folds A-Z onto a-z: 'A' (0x41) becomes 0x61, while '@' becomes 0x60 and
      // '[' becomes 0x7B, both just outside the range.
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    } else if (u_isUAlphabetic(static_cast<UChar32>(c))) {
      return true;
    }
  }
  return false;
}

}  // namespace

Decision resolve_language(const std::vector<records::LanguageCandidate>& candidates) {
  const records::LanguageCandidate* best = nullptr;
  for (const records::LanguageCandidate& candidate : candidates) {
    if (valid(candidate) && (best == nullptr || candidate.confidence >= best->confidence)) {
      best = &candidate;
    }
  }
  if (best == nullptr || best->confidence < kDecidingConfidence) return Decision::Undecided;
  const std::string_view tag = best->language;
  // Without a hyphen, find returns npos and substr keeps the whole tag. "en-GB" gives "en"; "-ja"
  // gives an empty string, which ends as Other.
  const std::string_view primary = tag.substr(0, tag.find('-'));
  if (primary == "ja") return Decision::Japanese;
  if (primary == "en") return Decision::English;
  return Decision::Other;
}

records::TranslationLanguage block_language(const records::TextBlock& block,
                                            RecognitionLanguage target) {
  std::optional<RecognitionLanguage> language = block.language;
  if (block.language_evidence) {
    // A decision for another language is final: the document's candidates are asked only when
    // the block's own are undecided.
    Decision decision = resolve_language(block.language_evidence->candidates);
    if (decision == Decision::Undecided) {
      decision = resolve_language(block.language_evidence->document_candidates);
    }
    language = known(decision);
  }
  // An empty optional never equals target, so a block of unknown language passes through only when
  // it has no letter.
  const bool passthrough = language == target || !has_letter(block.text);
  return records::TranslationLanguage{block.id, language, passthrough};
}

std::vector<records::TranslationLanguage> resolve(const std::vector<records::TextBlock>& blocks,
                                                  RecognitionLanguage target) {
  std::vector<records::TranslationLanguage> plan;
  plan.reserve(blocks.size());
  for (const records::TextBlock& block : blocks) plan.push_back(block_language(block, target));
  return plan;
}

}  // namespace pellix::translation::language
