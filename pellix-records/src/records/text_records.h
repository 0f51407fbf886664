#pragma once

// Recognized and typed text: blocks with their rectangle, confidence and language, the documents
// that hold them, and the language evidence behind a block's language.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/analysis_enums.h"
#include "records/capture_records.h"
#include "records/codec.h"

namespace pellix::records {

// `language` is the recognizer's own tag ("ja", "zh-Hant", ...), not a RecognitionLanguage: the
// recognizer may name languages the engine does not translate.
//
// A non-finite confidence is written as null and then does not read back (a float refuses null),
// which makes the whole enclosing body unreadable: candidates must be checked before they are
// stored.
struct LanguageCandidate {
  std::string language;
  double confidence = 0.0;
  bool operator==(const LanguageCandidate&) const = default;
};
PELLIX_RECORD(LanguageCandidate,
              field("language", &LanguageCandidate::language),
              field("confidence", &LanguageCandidate::confidence))

struct LanguageEvidence {
  std::vector<LanguageCandidate> candidates;           // of the block's own text
  std::vector<LanguageCandidate> document_candidates;  // of the whole document
  bool operator==(const LanguageEvidence&) const = default;
};
PELLIX_RECORD(LanguageEvidence,
              field("candidates", &LanguageEvidence::candidates),
              field("document_candidates", &LanguageEvidence::document_candidates))

// Typed text is stored as blocks too: one per line, confidence 1.0 and an all-zero rectangle.
struct TextBlock {
  std::string id;
  std::string text;
  ScreenRect rect;
  double confidence = 0.0;
  std::optional<RecognitionLanguage> language;
  std::optional<LanguageEvidence> language_evidence;
  bool operator==(const TextBlock&) const = default;
};
// Absent evidence is left out rather than written as null: translation plans fingerprint the
// written form of their blocks, so the form must not change.
PELLIX_RECORD(TextBlock,
              field("id", &TextBlock::id),
              field("text", &TextBlock::text),
              field("rect", &TextBlock::rect),
              field("confidence", &TextBlock::confidence),
              field("language", &TextBlock::language),
              field("language_evidence", &TextBlock::language_evidence).may_omit().skip_if_absent())

struct TextDocument {
  std::string id;
  std::vector<TextBlock> blocks;
  bool operator==(const TextDocument&) const = default;
};
PELLIX_RECORD(TextDocument,
              field("id", &TextDocument::id),
              field("blocks", &TextDocument::blocks))

// The text recognized in one screen frame; epoch, sequence and time name that frame as its
// ScreenFrame does.
struct ScreenDocument {
  std::string id;
  std::string item_id;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t time_ns = 0;
  std::vector<TextBlock> blocks;
  bool operator==(const ScreenDocument&) const = default;
};
PELLIX_RECORD(ScreenDocument,
              field("id", &ScreenDocument::id),
              field("item_id", &ScreenDocument::item_id),
              field("epoch", &ScreenDocument::epoch),
              field("sequence", &ScreenDocument::sequence),
              field("time_ns", &ScreenDocument::time_ns),
              field("blocks", &ScreenDocument::blocks))

}  // namespace pellix::records
