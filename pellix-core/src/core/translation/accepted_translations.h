#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors/use_case_error.h"
#include "core/translation/translation_progress.h"
#include "core/translation/translation_source.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"

namespace pellix::translation {

// The answers a translation run has accepted: whole texts (plain) or pieces per block at their
// source offsets (aligned). Both kinds together never exceed the output limit, counted so that
// the texts joined with line feeds stay within it too.
class AcceptedTranslations {
 public:
  // A plain answer: at most the limit and not blank ("invalid_translation_output"), and the
  // joined result still within the limit ("translation_output_too_large"). Nothing is kept on
  // failure.
  core::UseCaseResult<void> add_text(std::string text);
  // One translation per source, in source order; nothing is kept on failure.
  core::UseCaseResult<void> add_pieces(const std::vector<TranslationSource>& sources,
                                       std::vector<std::string> translations);

  // The plain answers joined with line feeds.
  std::string joined_text() const;
  // Each block's pieces in start order (stable), joined; empty for a block without pieces.
  std::vector<records::TranslatedBlock> blocks(
      const std::vector<records::TextBlock>& document) const;
  // One item per block that has pieces, in block order; `sorted` puts each block's pieces in
  // start order, otherwise they show in the order they arrived.
  std::vector<TranslationProgress> block_preview(const std::vector<records::TextBlock>& document,
                                                 bool sorted) const;

 private:
  struct Piece {
    std::uint64_t start;
    std::string text;
  };

  std::string block_text(const std::string& block_id, bool sorted) const;

  std::vector<std::string> texts_;
  std::uint64_t text_bytes_ = 0;
  // Iteration order is never relied on: results walk the document's blocks.
  std::unordered_map<std::string, std::vector<Piece>> pieces_;
  std::uint64_t piece_bytes_ = 0;
};

// Texts joined with line feeds.
std::string join_lines(const std::vector<std::string>& texts);

}  // namespace pellix::translation
