/*
 * Drives a translation as a request and answer loop over a queue of parts. The constructor cuts
 * the block texts into parts; next_step hands out the front one and holds it as pending until the
 * caller reports either an answer, through accept_text, or a context limit, which puts smaller
 * parts back at the front of the queue. At most one request is open at a time, and its id must be
 * quoted back. Once the queue is empty, next_step builds the final result from the accepted
 * answers.
 */
#include "core/translation/legacy_translation_flow.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text/split.h"
#include "core/text/utf8.h"
#include "core/translation/failure.h"
#include "core/translation/json_text.h"
#include "core/translation/output.h"

namespace pellix::translation {

namespace {

// Below this many characters a part is not worth splitting: the model's limit is elsewhere.
constexpr std::uint64_t kMinSplitCharacters = 80;
// Parts start at depth 0 and each split adds one, so a part that came from 12 splits is refused
// instead of being cut again.
constexpr std::uint8_t kMaxDepth = 12;

std::string joined_block_texts(const std::vector<records::TextBlock>& blocks) {
  std::vector<std::string> texts;
  texts.reserve(blocks.size());
  for (const records::TextBlock& block : blocks) texts.push_back(block.text);
  return join_lines(texts);
}

}  // namespace

namespace legacy {

// A budget of 0 is raised to 1 so that the splitter gets a positive limit. An empty block list is
// refused first, since the batches are copied from blocks.front().
core::UseCaseResult<std::vector<records::TextBlock>> plain_batches(
    const std::vector<records::TextBlock>& blocks, std::uint64_t budget) {
  if (blocks.empty()) return std::unexpected(ai_failure(kNothingToTranslate));
  std::vector<records::TextBlock> batches;
  for (std::string& chunk :
       text::split(joined_block_texts(blocks), std::max<std::uint64_t>(budget, 1))) {
    records::TextBlock batch = blocks.front();
    batch.text = std::move(chunk);
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace legacy

// The body reads blocks_, not the parameter blocks, which has already been moved from. In
// structured mode the texts are cut one block at a time, so an entry belongs to a single block and
// its start is the character offset within that block.
LegacyTranslationFlow::LegacyTranslationFlow(std::vector<records::TextBlock> blocks,
                                             bool structured, std::string instructions,
                                             std::optional<std::string> context,
                                             std::uint64_t budget)
    : blocks_(std::move(blocks)),
      instructions_(std::move(instructions)),
      context_(std::move(context)),
      structured_(structured) {
  const std::uint64_t limit = std::max<std::uint64_t>(budget, 1);
  if (!structured_) {
    for (std::string& chunk : text::split(joined_block_texts(blocks_), limit)) {
      parts_.push_back({std::move(chunk), 0});
    }
    return;
  }
  std::vector<TranslationSource> group;
  std::uint64_t group_chars = 0;
  std::uint64_t made = 0;
  for (const records::TextBlock& block : blocks_) {
    std::uint64_t start = 0;
    for (std::string& piece : text::split(block.text, limit)) {
      const std::uint64_t n = text::char_count(piece);
      // With a limit of 100, a group of 60 characters is closed before a piece of 50 is added, and
      // that piece opens the next group. The emptiness test keeps an empty part from being queued
      // when a single piece exceeds the limit.
      if (!group.empty() && group_chars + n > limit) {
        parts_.push_back({std::move(group), 0});
        group = {};
        group_chars = 0;
      }
      // Appending rather than `"p" + std::to_string(...)`: GCC 12 at -O3 reports a false
      // -Wrestrict overlap for the operator+ form.
      std::string part_id = "p";
      // The counter runs on across blocks and groups, so ids such as "p0" and "p1" are not reused
      // in a later part.
      part_id += std::to_string(made++);
      group.push_back({std::move(part_id), block.id, start, std::move(piece)});
      group_chars += n;
      start += n;
    }
  }
  if (!group.empty()) parts_.push_back({std::move(group), 0});
}

// Refuses while a request is open or after completion. A failed settlement sets neither state, so
// calling again repeats it.
core::UseCaseResult<LegacyStep> LegacyTranslationFlow::next_step() {
  if (pending_ || completed_) return refuse(legacy::kUnsettledOrComplete);
  if (parts_.empty()) return settle();
  LegacyPart part = std::move(parts_.front());
  parts_.pop_front();
  LegacyStep::Prompt prompt;
  prompt.request_id = std::to_string(next_request_++);
  prompt.instructions = instructions_;
  if (const auto* entries = std::get_if<std::vector<TranslationSource>>(&part.content)) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const TranslationSource& entry : *entries) {
      list.push_back({{"id", entry.id}, {"text", entry.text}});
    }
    prompt.input = compact(list);
    prompt.sources = *entries;
    prompt.schema = output::schema();
  } else {
    prompt.input = std::get<std::string>(part.content);
  }
  if (context_) prompt.input = *context_ + "\n\n" + prompt.input;
  // The part is moved only now because entries points into it; the prompt keeps its own copy of
  // the sources.
  pending_ = Pending{prompt.request_id, std::move(part)};
  return LegacyStep{std::move(prompt)};
}

core::UseCaseResult<LegacyStep> LegacyTranslationFlow::settle() {
  auto result = structured_ ? ValidatedTranslation::aligned(accepted_.blocks(blocks_), blocks_)
                            : ValidatedTranslation::plain(accepted_.joined_text());
  if (!result) return std::unexpected(std::move(result.error()));
  completed_ = true;
  return LegacyStep{LegacyStep::Completed{std::move(*result)}};
}

core::UseCaseResult<void> LegacyTranslationFlow::expect(std::string_view request_id) const {
  if (!pending_ || pending_->request_id != request_id) return refuse(legacy::kResponseMismatch);
  return {};
}

// If the answer is refused, pending_ stays set, so the same request id can still be answered again
// or reported to context_limit. Only an accepted answer frees the flow for the next step.
core::UseCaseResult<void> LegacyTranslationFlow::accept_text(std::string_view request_id,
                                                             std::string answer) {
  if (auto expected = expect(request_id); !expected) return expected;
  if (const auto* entries = std::get_if<std::vector<TranslationSource>>(&pending_->part.content)) {
    auto translations = output::validate_translations(answer, *entries);
    if (!translations) return std::unexpected(std::move(translations.error()));
    if (auto added = accepted_.add_pieces(*entries, std::move(*translations)); !added) {
      return added;
    }
  } else if (auto added = accepted_.add_text(std::move(answer)); !added) {
    return added;
  }
  pending_.reset();
  return {};
}

// Replaces the pending part with smaller ones, which go out under new request ids. When it fails,
// the pending part is left as it was.
core::UseCaseResult<void> LegacyTranslationFlow::context_limit(std::string_view request_id) {
  if (auto expected = expect(request_id); !expected) return expected;
  const LegacyPart& part = pending_->part;
  if (part.depth >= kMaxDepth) return std::unexpected(core::AnalysisError::context_limit());
  const auto depth = static_cast<std::uint8_t>(part.depth + 1);
  std::vector<LegacyPart> replacements;
  if (const auto* entries = std::get_if<std::vector<TranslationSource>>(&part.content)) {
    const std::size_t n = entries->size();
    if (n == 0) return refuse(legacy::kEmptyParts);
    if (n == 1) {
      const TranslationSource& entry = entries->front();
      const std::uint64_t chars = text::char_count(entry.text);
      if (chars <= kMinSplitCharacters) {
        return std::unexpected(core::AnalysisError::context_limit());
      }
      std::uint64_t start = entry.start;
      std::size_t index = 0;
      // An entry of 81 characters is split with a limit of 40, while one of 80 is refused above.
      // The pieces of "p3" become "p3-0", "p3-1" and so on, and start advances by the length of
      // each piece to keep offsets relative to the block.
      for (std::string& piece : text::split(entry.text, chars / 2)) {
        const std::uint64_t n_chars = text::char_count(piece);
        std::vector<TranslationSource> single = {
            {entry.id + "-" + std::to_string(index++), entry.block_id, start, std::move(piece)}};
        replacements.push_back({std::move(single), depth});
        start += n_chars;
      }
    } else {
      // Five entries become two and three. As n is at least 2 here, neither half is empty, and the
      // entries keep their ids.
      const auto middle = entries->begin() + static_cast<std::ptrdiff_t>(n / 2);
      replacements.push_back({std::vector<TranslationSource>(entries->begin(), middle), depth});
      replacements.push_back({std::vector<TranslationSource>(middle, entries->end()), depth});
    }
  } else {
    const std::string& text = std::get<std::string>(part.content);
    const std::uint64_t chars = text::char_count(text);
    if (chars <= kMinSplitCharacters) return std::unexpected(core::AnalysisError::context_limit());
    for (std::string& piece : text::split(text, chars / 2)) {
      replacements.push_back({std::move(piece), depth});
    }
  }
  // The reset destroys the part that the references above point into, so the replacements must be
  // complete by now. Inserting them at the front, in order, keeps the requests in source order.
  pending_.reset();
  parts_.insert(parts_.begin(), std::make_move_iterator(replacements.begin()),
                std::make_move_iterator(replacements.end()));
  return {};
}

std::string LegacyTranslationFlow::prefix() const { return accepted_.joined_text(); }

// Plain parts are cut from the joined text and carry no block ids, so the preview is a single
// entry holding everything accepted so far.
std::vector<TranslationProgress> LegacyTranslationFlow::preview() const {
  if (!structured_) return {TranslationProgress{std::nullopt, prefix()}};
  return accepted_.block_preview(blocks_, /*sorted=*/true);
}

}  // namespace pellix::translation
