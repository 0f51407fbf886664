/*
 * Runs the translation of one document as a state machine that makes no calls to a model itself.
 * The caller asks next_step what to do, carries it out, and reports back through accept_text,
 * context_limit, accept_native or input_saved, which set the state for the next request. Prompts
 * go out one chunk at a time in plan order, and a chunk that proves too large is split and the new
 * plan confirmed before work goes on. Accepted answers collect in accepted_ until settle turns
 * them into the validated result; the native path makes one request for the whole document
 * instead.
 */
#include "core/translation/translation_flow.h"

#include <algorithm>

#include "core/text/utf8.h"
#include "core/translation/failure.h"
#include "core/translation/input_plan.h"
#include "core/translation/native_request.h"
#include "core/translation/output.h"
#include "core/translation/prompt.h"

namespace pellix::translation {

namespace {

// The line feeds that end a part's source text as the model was sent it, counting the one the
// envelope sets between two blocks where the earlier does not end in one.
std::size_t closing_line_feeds(const std::vector<TranslationSource>& sources) {
  // Walks back from the last source. For "a" in one block and "\n" in the next, the second adds 1
  // for itself and 1 for the separator between the blocks, and "a" ends the walk, which gives 2.
  std::size_t count = 0;
  for (std::size_t i = sources.size(); i-- > 0;) {
    const std::string& text = sources[i].text;
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    count += text.size() - end;
    // A source holding anything besides line feeds ends the run; one that is empty or only line
    // feeds lets it reach into the source before.
    if (end > 0) break;
    if (i > 0 && sources[i - 1].block_id != sources[i].block_id &&
        !sources[i - 1].text.ends_with('\n')) {
      ++count;
    }
  }
  return count;
}

}  // namespace

// Takes its arguments unchecked; document() makes the checks before it calls this.
TranslationFlow::TranslationFlow(records::TranslationSnapshot policy,
                                 records::TextDocument document, records::TranslationInputPlan plan)
    : policy_(std::move(policy)), document_(std::move(document)), plan_(std::move(plan)) {}

core::UseCaseResult<TranslationFlow> TranslationFlow::document(
    records::TranslationSnapshot policy, records::TextDocument document,
    std::optional<records::TranslationInputPlan> plan) {
  if (policy.version != 1) return refuse(kPolicyUnavailable);
  // A supplied plan is kept, with any splits it already holds, and a new one is made only when
  // there is none. Both kinds go through the verification below, against this document.
  if (!plan) {
    auto planned = input::prepare(policy, document);
    if (!planned) return std::unexpected(std::move(planned.error()));
    plan = std::move(*planned);
  }
  if (auto verified = input::verify(*plan, document); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // Without this test a prompt run with no chunks would go straight to settle() with nothing
  // accepted. The native path does not step through chunks, so it is exempt.
  if (!policy.native && plan->chunks.empty()) return refuse(input::kEmptyPlan);
  return TranslationFlow(std::move(policy), std::move(document), std::move(*plan));
}

core::UseCaseResult<TranslationFlow> TranslationFlow::create(
    records::TranslationSnapshot policy, std::string document_id, std::string_view /*source_id*/,
    std::vector<records::TextBlock> blocks, std::optional<records::TranslationInputPlan> plan) {
  return document(std::move(policy),
                  records::TextDocument{std::move(document_id), std::move(blocks)},
                  std::move(plan));
}

bool TranslationFlow::aligned() const {
  return policy_.output == records::ArtifactContract::aligned_translation;
}

core::UseCaseResult<TranslationStep> TranslationFlow::next_step() {
  switch (state_) {
    case RunState::AwaitingResponse:
      return refuse(kRequestUnsettled);
    case RunState::Completed:
      return refuse(kAlreadyCompleted);
    case RunState::AwaitingCheckpoint:
      // The state stays as it is, so asking again gives the checkpoint again until input_saved
      // confirms its revision.
      return TranslationStep{TranslationStep::Checkpoint{plan_, revision_}};
    case RunState::Ready:
      break;
  }
  if (policy_.native) {
    // The native path passes through Ready twice: first to send the request, then, once
    // accept_native has stored a result, to hand that result over and finish.
    if (final_output_) {
      ValidatedTranslation result = std::move(*final_output_);
      final_output_.reset();
      state_ = RunState::Completed;
      return TranslationStep{TranslationStep::Completed{std::move(result)}};
    }
    auto built = input::native_request(plan_, document_, "", policy_.language);
    if (!built) return std::unexpected(std::move(built.error()));
    state_ = RunState::AwaitingResponse;
    return TranslationStep{
        TranslationStep::Native{std::move(built->first), std::move(built->second)}};
  }
  if (next_chunk_ >= plan_.chunks.size()) return settle();
  const records::TranslationChunk& chunk = plan_.chunks[next_chunk_];
  // Everything that can fail is done before the state changes, so after an error the flow is still
  // Ready on the same chunk.
  auto input = input::payload(policy_, chunk, document_.blocks);
  if (!input) return std::unexpected(std::move(input.error()));
  auto sources = input::parts(chunk, document_.blocks);
  if (!sources) return std::unexpected(std::move(sources.error()));
  TranslationStep::Prompt prompt{chunk.id, policy_.instructions, std::move(*input),
                                 std::move(*sources), std::nullopt};
  if (aligned()) prompt.schema = output::schema();
  state_ = RunState::AwaitingResponse;
  return TranslationStep{std::move(prompt)};
}

// Reached once every chunk has an accepted answer. If validation fails the state is not moved to
// Completed.
core::UseCaseResult<TranslationStep> TranslationFlow::settle() {
  auto result = aligned() ? ValidatedTranslation::aligned(accepted_.blocks(document_.blocks),
                                                          document_.blocks)
                          : ValidatedTranslation::plain(accepted_.joined_text());
  if (!result) return std::unexpected(std::move(result.error()));
  state_ = RunState::Completed;
  return TranslationStep{TranslationStep::Completed{std::move(*result)}};
}

// The revision must be the current one, so a late confirmation of an earlier plan cannot release
// prompts built from a newer one.
core::UseCaseResult<void> TranslationFlow::input_saved(std::uint64_t revision) {
  if (state_ != RunState::AwaitingCheckpoint || revision != revision_) {
    return refuse(kCheckpointMismatch);
  }
  state_ = RunState::Ready;
  return {};
}

// Shared guard of accept_text and context_limit: a reply counts only while a prompt is open and
// only under the id of the current chunk. The range test has to come before the chunk is indexed.
core::UseCaseResult<void> TranslationFlow::expect_prompt(std::string_view step_id) const {
  if (state_ != RunState::AwaitingResponse || policy_.native ||
      next_chunk_ >= plan_.chunks.size() || plan_.chunks[next_chunk_].id != step_id) {
    return refuse(kResponseMismatch);
  }
  return {};
}

core::UseCaseResult<void> TranslationFlow::accept_text(std::string_view step_id, std::string text) {
  if (auto expected = expect_prompt(step_id); !expected) return expected;
  // Rebuilt from the same chunk and blocks as in next_step, so the answer is checked against the
  // sources that were sent.
  auto sources = input::parts(plan_.chunks[next_chunk_], document_.blocks);
  if (!sources) return std::unexpected(std::move(sources.error()));
  if (aligned()) {
    auto translations = output::aligned(text, *sources);
    if (!translations) return std::unexpected(std::move(translations.error()));
    if (auto added = accepted_.add_pieces(*sources, std::move(*translations)); !added) {
      return added;
    }
  } else {
    // Parts are joined with one line feed. A model trims the line breaks that end its answer, so
    // a part cut after a paragraph gets back the ones its source ended with, and the paragraphs
    // either side of the seam stay apart; the last part is kept as answered.
    const std::size_t feeds = closing_line_feeds(*sources);
    if (feeds > 0 && next_chunk_ + 1 < plan_.chunks.size() && !text::is_blank(text)) {
      while (text.ends_with('\n')) text.pop_back();
      // One feed fewer is added because the join supplies the last one. If the source ended in two
      // and the model answered "Hi\n", the text is cut to "Hi", becomes "Hi\n", and the join
      // completes the blank line.
      text.append(feeds - 1, '\n');
    }
    if (auto added = accepted_.add_text(std::move(text)); !added) return added;
  }
  // Only an accepted answer moves the flow on. After a failure above, the same chunk is still
  // awaiting its response.
  ++next_chunk_;
  state_ = RunState::Ready;
  return {};
}

core::UseCaseResult<void> TranslationFlow::context_limit(std::string_view step_id) {
  if (auto expected = expect_prompt(step_id); !expected) return expected;
  const auto at = plan_.chunks.begin() + static_cast<std::ptrdiff_t>(next_chunk_);
  // The pieces must be built before the erase, which invalidates the iterator to the chunk they
  // come from.
  auto replacements = input::subdivide(policy_, *at, document_.blocks);
  if (!replacements) return std::unexpected(std::move(replacements.error()));
  const auto position = plan_.chunks.erase(at);
  // The pieces take the place of the old chunk while next_chunk_ stays put. With A, B, C and B
  // current, splitting B gives A, B1, B2, C, and B1 is next; the answer to A is kept.
  plan_.chunks.insert(position, std::make_move_iterator(replacements->begin()),
                      std::make_move_iterator(replacements->end()));
  ++revision_;
  state_ = RunState::AwaitingCheckpoint;
  return {};
}

core::UseCaseResult<void> TranslationFlow::accept_native(
    std::vector<records::TranslatedBlock> blocks) {
  if (state_ != RunState::AwaitingResponse || !policy_.native) return refuse(kResponseMismatch);
  // The request is built again from the unchanged plan and document, to check the returned blocks
  // against what was sent and to get the data that maps them back.
  auto sent = input::native_request(plan_, document_, "", policy_.language);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto validated = output::native(std::move(blocks), sent->first.blocks);
  if (!validated) return std::unexpected(std::move(validated.error()));
  auto merged = input::reassemble_native(sent->second, *validated, document_);
  if (!merged) return std::unexpected(std::move(merged.error()));
  // The blocks are validated against the document for either output, so a plain result is joined
  // only from a translation that passed the block check.
  auto whole = ValidatedTranslation::aligned(std::move(*merged), document_.blocks);
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (aligned()) {
    final_output_ = std::move(*whole);
  } else {
    std::vector<std::string> texts;
    texts.reserve(whole->blocks.size());
    for (records::TranslatedBlock& block : whole->blocks) texts.push_back(std::move(block.text));
    auto plain = ValidatedTranslation::plain(join_lines(texts));
    if (!plain) return std::unexpected(std::move(plain.error()));
    final_output_ = std::move(*plain);
  }
  state_ = RunState::Ready;
  return {};
}

std::string TranslationFlow::prefix() const { return accepted_.joined_text(); }

std::vector<TranslationProgress> TranslationFlow::preview() const {
  // Plain output has no blocks to report separately, so the preview is one entry with all the text
  // accepted so far.
  if (!aligned()) return {TranslationProgress{std::nullopt, prefix()}};
  // Acceptance order, not re-sorted: the preview shows what has arrived.
  return accepted_.block_preview(document_.blocks, /*sorted=*/false);
}

// Block texts are put end to end with no separator: "a" and "b" give "ab", and a document without
// blocks gives an empty string.
std::string document_text(const records::TextDocument& document) {
  std::string out;
  for (const records::TextBlock& block : document.blocks) out += block.text;
  return out;
}

}  // namespace pellix::translation
