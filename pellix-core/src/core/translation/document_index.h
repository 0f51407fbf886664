#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors/use_case_error.h"
#include "core/translation/translation_source.h"
#include "records/text_records.h"
#include "records/translation_records.h"

namespace pellix::translation {

// Lookups into a document's blocks for one planning or resolving call: the first block with an
// id, block lengths in characters and character slices. Long blocks get a table of byte offsets
// so slicing deep into them does not rescan from the start every time. Borrows the blocks; they
// must outlive the index and stay unchanged.
class DocumentIndex {
 public:
  struct SpanText {
    std::size_t block;
    std::string_view text;
  };

  explicit DocumentIndex(const std::vector<records::TextBlock>& blocks);

  const std::vector<records::TextBlock>& blocks() const { return blocks_; }
  // Index of the first block with this id.
  std::optional<std::size_t> find(std::string_view id) const;
  std::uint64_t length(std::size_t block) const;
  // The span's block and text; the span must name a block of the document
  // ("translation_source_changed") and lie within its text ("invalid_translation_range").
  core::UseCaseResult<SpanText> resolve(const records::TranslationSpan& span) const;
  // Characters [start, end) of the block's text; the caller has checked start <= end <= length.
  std::string_view slice(std::size_t block, std::uint64_t start, std::uint64_t end) const;
  // The characters of the block's text before `offset`, at most `count` of them (the tail).
  std::string_view before(std::size_t block, std::uint64_t offset, std::uint64_t count) const;
  // The characters of the block's text from `offset`, at most `count` of them.
  std::string_view after(std::size_t block, std::uint64_t offset, std::uint64_t count) const;

 private:
  struct Offsets {
    std::uint64_t length = 0;
    // Byte offset of every kStride-th character; empty for short or all-ASCII texts.
    std::vector<std::size_t> checkpoints;
    bool ascii = false;
  };

  const Offsets& offsets(std::size_t block) const;
  std::size_t byte_at(std::size_t block, std::uint64_t chars) const;

  const std::vector<records::TextBlock>& blocks_;
  std::unordered_map<std::string_view, std::size_t> first_;
  mutable std::vector<std::optional<Offsets>> offsets_;
};

// Appends the chunk's spans resolved to sources, in span order.
core::UseCaseResult<void> append_sources(const records::TranslationChunk& chunk,
                                         const DocumentIndex& index,
                                         std::vector<TranslationSource>& out);

}  // namespace pellix::translation
