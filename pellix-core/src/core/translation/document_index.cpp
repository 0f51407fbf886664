/*
 * Finds a document's blocks by id and cuts their text by character position. The constructor fills
 * the id map; a block's length and byte offsets are worked out by offsets() when first needed and
 * then kept. Slices go through byte_at(), which turns a character position into a byte offset, and
 * resolve() checks a span before slicing it.
 */
#include "core/translation/document_index.h"

#include <algorithm>

#include "core/text/utf8.h"
#include "core/translation/failure.h"
#include "core/translation/input_plan.h"

namespace pellix::translation {

namespace {

constexpr std::uint64_t kStride = 256;
// Below this size a scan from the start is as cheap as the table.
constexpr std::size_t kTableFrom = 4096;

}  // namespace

DocumentIndex::DocumentIndex(const std::vector<records::TextBlock>& blocks)
    : blocks_(blocks), offsets_(blocks.size()) {
  first_.reserve(blocks.size());
  // emplace() keeps an entry that is already there, so the first block with an id wins. The keys
  // are views of the ids in the borrowed blocks.
  for (std::size_t i = 0; i < blocks.size(); ++i) first_.emplace(blocks[i].id, i);
}

std::optional<std::size_t> DocumentIndex::find(std::string_view id) const {
  const auto found = first_.find(id);
  if (found == first_.end()) return std::nullopt;
  return found->second;
}

const DocumentIndex::Offsets& DocumentIndex::offsets(std::size_t block) const {
  // The slots are filled from const methods without a lock, so threads sharing an index need their
  // own. offsets_ keeps its size after construction, which keeps returned references valid.
  std::optional<Offsets>& slot = offsets_[block];
  if (slot) return *slot;
  const std::string_view text = blocks_[block].text;
  Offsets o;
  o.length = text::char_count(text);
  // Equal counts mean there are no continuation bytes, so a character position is also its byte
  // offset.
  o.ascii = o.length == text.size();
  if (!o.ascii && text.size() >= kTableFrom) {
    o.checkpoints.reserve(o.length / kStride + 1);
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text::is_continuation(text[i])) continue;
      if (chars % kStride == 0) o.checkpoints.push_back(i);
      ++chars;
    }
  }
  slot = std::move(o);
  return *slot;
}

std::uint64_t DocumentIndex::length(std::size_t block) const { return offsets(block).length; }

core::UseCaseResult<DocumentIndex::SpanText> DocumentIndex::resolve(
    const records::TranslationSpan& span) const {
  const auto block = find(span.block_id);
  if (!block) return std::unexpected(ai_failure(input::kSourceChanged));
  // byte_at() clamps positions past the end, so without this test a bad span would come back
  // shortened instead of refused.
  if (span.start > span.end || span.end > length(*block)) {
    return std::unexpected(ai_failure(input::kInvalidRange));
  }
  return SpanText{*block, slice(*block, span.start, span.end)};
}

std::size_t DocumentIndex::byte_at(std::size_t block, std::uint64_t chars) const {
  const Offsets& o = offsets(block);
  const std::string_view text = blocks_[block].text;
  // This also guards the table: a text of 512 characters has checkpoints 0 and 1, and position 512
  // would ask for checkpoint 2.
  if (chars >= o.length) return text.size();
  if (o.ascii) return static_cast<std::size_t>(chars);
  if (o.checkpoints.empty()) return text::byte_offset(text, chars);
  // Character 700 starts from checkpoint 2, which is character 512, and walks 188 more.
  const std::size_t from = o.checkpoints[chars / kStride];
  return from + text::byte_offset(text.substr(from), chars % kStride);
}

std::string_view DocumentIndex::slice(std::size_t block, std::uint64_t start,
                                      std::uint64_t end) const {
  const std::size_t from = byte_at(block, start);
  const std::size_t to = byte_at(block, std::max(start, end));
  return std::string_view(blocks_[block].text).substr(from, to - from);
}

std::string_view DocumentIndex::before(std::size_t block, std::uint64_t offset,
                                       std::uint64_t count) const {
  return slice(block, offset > count ? offset - count : 0, offset);
}

std::string_view DocumentIndex::after(std::size_t block, std::uint64_t offset,
                                      std::uint64_t count) const {
  const std::uint64_t length = this->length(block);
  // Comparing `count` with what is left avoids overflow in offset + count. With length 10, offset
  // 7 and count 5, 5 exceeds the 3 left, so the end is 10.
  const std::uint64_t end = count > length - std::min(offset, length) ? length : offset + count;
  return slice(block, offset, end);
}

core::UseCaseResult<void> append_sources(const records::TranslationChunk& chunk,
                                         const DocumentIndex& index,
                                         std::vector<TranslationSource>& out) {
  out.reserve(out.size() + chunk.spans.size());
  for (const records::TranslationSpan& span : chunk.spans) {
    auto resolved = index.resolve(span);
    // Sources appended before the failing span stay in `out`.
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out.push_back({span.id, span.block_id, span.start, std::string(resolved->text)});
  }
  return {};
}

}  // namespace pellix::translation
