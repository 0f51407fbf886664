/*
 * Collects the accepted answers of a translation run and puts them together again, as one text or
 * block by block. Both add methods test the size before they store, so a refused answer changes
 * nothing. Pieces are filed under their block id, and the document passed in later decides the
 * order of the blocks.
 */
#include "core/translation/accepted_translations.h"

#include <algorithm>

#include "core/translation/failure.h"
#include "core/translation/output.h"

namespace pellix::translation {

std::string join_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += texts[i];
  }
  return out;
}

core::UseCaseResult<void> AcceptedTranslations::add_text(std::string text) {
  if (!output::plain(text)) return std::unexpected(ai_failure(output::kInvalidOutput));
  // One separator counted per stored text keeps the joined result itself within the limit.
  const std::uint64_t joined = text_bytes_ + texts_.size();
  // With texts of 10 and 5 bytes stored, `joined` is 17: both texts and a line feed after each,
  // the last one standing before the new text.
  if (auto bounded = output::bounded_total(joined, text.size()); !bounded) return bounded;
  // The size is read before the move below empties the text.
  text_bytes_ += text.size();
  texts_.push_back(std::move(text));
  return {};
}

core::UseCaseResult<void> AcceptedTranslations::add_pieces(
    const std::vector<TranslationSource>& sources, std::vector<std::string> translations) {
  // The batch is summed first so that it is taken or refused as a whole.
  std::uint64_t added = 0;
  for (const std::string& translation : translations) added += translation.size();
  if (auto bounded = output::bounded_total(piece_bytes_, added); !bounded) return bounded;
  for (std::size_t i = 0; i < sources.size() && i < translations.size(); ++i) {
    pieces_[sources[i].block_id].push_back({sources[i].start, std::move(translations[i])});
  }
  piece_bytes_ += added;
  return {};
}

std::string AcceptedTranslations::joined_text() const { return join_lines(texts_); }

std::string AcceptedTranslations::block_text(const std::string& block_id, bool sorted) const {
  const auto found = pieces_.find(block_id);
  if (found == pieces_.end()) return {};
  // Sorting pointers copies no text and leaves the stored arrival order as it is for an unsorted
  // preview.
  std::vector<const Piece*> order;
  order.reserve(found->second.size());
  for (const Piece& piece : found->second) order.push_back(&piece);
  if (sorted) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Piece* a, const Piece* b) { return a->start < b->start; });
  }
  std::string text;
  for (const Piece* piece : order) text += piece->text;
  return text;
}

std::vector<records::TranslatedBlock> AcceptedTranslations::blocks(
    const std::vector<records::TextBlock>& document) const {
  std::vector<records::TranslatedBlock> out;
  out.reserve(document.size());
  for (const records::TextBlock& block : document) {
    // A block without pieces still gets an entry, so the result lines up with the document one to
    // one.
    out.push_back({block.id, block.text, block_text(block.id, true)});
  }
  return out;
}

std::vector<TranslationProgress> AcceptedTranslations::block_preview(
    const std::vector<records::TextBlock>& document, bool sorted) const {
  std::vector<TranslationProgress> items;
  for (const records::TextBlock& block : document) {
    if (!pieces_.contains(block.id)) continue;
    items.push_back({block.id, block_text(block.id, sorted)});
  }
  return items;
}

}  // namespace pellix::translation
