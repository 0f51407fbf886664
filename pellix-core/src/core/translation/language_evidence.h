#pragma once

#include <vector>

#include "records/analysis_enums.h"
#include "records/text_records.h"
#include "records/translation_records.h"

// How a block's source language is decided from the recognizer's evidence, and whether the block
// needs translating at all.
namespace pellix::translation::language {

enum class Decision : std::uint8_t { Japanese, English, Other, Undecided };

// Candidates with a finite confidence in [0, 1] compete; the highest wins (the later on a tie)
// and decides only at 0.9 or above, by the tag's primary part: exactly "ja" or "en".
Decision resolve_language(const std::vector<records::LanguageCandidate>& candidates);

// The block's language (its evidence when it has some, else its own language field) and whether
// it passes through untranslated: already in the target language, or without any letter.
records::TranslationLanguage block_language(const records::TextBlock& block,
                                            records::RecognitionLanguage target);

// The language plan of a document: one entry per block, in block order.
std::vector<records::TranslationLanguage> resolve(const std::vector<records::TextBlock>& blocks,
                                                  records::RecognitionLanguage target);

}  // namespace pellix::translation::language
