/*
 * Runs a summary as a state machine that hands out one step at a time and waits for its answer.
 * Source text is cut into chunks, each chunk becomes a prompt, and the answers collect as notes
 * that are joined and cut again until a single chunk gets the final pass. A transcript is first
 * read page by page into such chunks. A prompt that exceeds the model's context opens a frame on a
 * stack, and that stack is emptied before the source moves on. Only one prompt is pending at a
 * time, and its sequence number ties the answer to it.
 */
#include "core/summary/summary_flow.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/domain/frame_rate.h"
#include "core/summary/summary_policy.h"
#include "core/text/characters.h"
#include "core/text/split.h"
#include "core/text/utf8.h"

namespace pellix::summary {
namespace {

using core::AnalysisError;
using core::UseCaseError;

// Reductions and splits each stop at depth 12; an input that cannot shrink any further ends the
// run with the context-limit error instead of looping.
constexpr std::uint64_t kMaxDepth = 12;
// Checked with "greater than", so level or depth 11 may still go one further, to 12, and 12 may
// not.
constexpr std::uint64_t kMaxLevel = 11;
constexpr std::uint64_t kMinAudioSplitCharacters = 80;
// Inputs shorter than the minimum are not split: 80 characters can still be halved in an audio run
// but not in the other styles.
constexpr std::uint64_t kMinTextSplitCharacters = 81;

constexpr std::uint32_t kAudioFinalTokens = 1024;
constexpr std::uint32_t kAudioMapMinTokens = 32;
constexpr std::uint32_t kAudioMapMaxTokens = 200;
constexpr std::uint32_t kTextFinalTokens = 768;
constexpr std::uint32_t kTextMapTokens = 160;

constexpr std::uint64_t kNanosPerSecond = 1000000000;

UseCaseError invalid_state(std::string_view code) {
  return UseCaseError::invalid_state(std::string(code));
}
UseCaseError ai_failed(std::string_view message) {
  return AnalysisError::failed(std::string(message));
}
UseCaseError context_limit_error() { return AnalysisError::context_limit(); }

// Block text with every run of white space made one space and no space at either end.
std::string normalize_block(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  bool pending_space = false;
  while (offset < text.size()) {
    const std::size_t start = offset;
    if (text::is_white_space(text::next_character(text, offset))) {
      // A space is only remembered here and written before the next visible character, which is
      // why leading and trailing white space never reach the output.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, offset - start));
  }
  return out;
}

std::string screen_text(const std::vector<records::ScreenDocument>& documents) {
  // Shared by all documents, so text that stays on screen is kept once, with the time of its first
  // appearance.
  std::unordered_set<std::string> seen;
  std::string text;
  bool first = true;
  for (const auto& document : documents) {
    // Whole seconds, rounded down: 1500000000 ns gives "1".
    const std::string time = std::to_string(document.time_ns / kNanosPerSecond);
    for (const auto& block : document.blocks) {
      std::string line = normalize_block(block.text);
      // Compared after normalizing and before the time is added; with the time included, the same
      // text at a later second would count as new.
      if (line.empty() || !seen.insert(line).second) continue;
      if (!first) text += '\n';
      first = false;
      text += '[';
      text += time;
      text += "s] ";
      text += line;
    }
  }
  return text;
}

std::string segment_line(const analysis::TranscriptSegment& segment) {
  std::string line = "[";
  line += std::to_string(segment.start_frame / domain::kFrameRate);
  line += "s / ";
  line += segment.source == records::AudioSource::Microphone ? "Microphone" : "System audio";
  line += "] ";
  line += segment.text;
  // The line break lets accept_page append lines to its buffer without a separator.
  line += '\n';
  return line;
}

}  // namespace

SummaryFlow::SummaryFlow(records::SummarySnapshot policy, Source source)
    : policy_(std::move(policy)), source_(std::move(source)) {}

SummaryFlow::TextSource SummaryFlow::plan(std::uint64_t limit, const std::string& text,
                                          std::uint64_t level) {
  TextSource source;
  // The floor of 1 matters because text() plans before it checks the policy, so a budget of 0 can
  // arrive here.
  auto chunks = text::split(text, std::max<std::uint64_t>(limit, 1));
  source.single = chunks.size() == 1;
  source.queue.assign(std::make_move_iterator(chunks.begin()),
                      std::make_move_iterator(chunks.end()));
  // Kept as the size the joined notes of this level must get below.
  source.total_characters = text::char_count(text);
  source.level = level;
  return source;
}

core::UseCaseResult<void> SummaryFlow::check_policy(const records::SummarySnapshot& policy) {
  if (policy.version != kPolicyVersion || policy.input_characters == 0) {
    return std::unexpected(invalid_state(kSummaryPolicyUnavailable));
  }
  return {};
}

core::UseCaseResult<SummaryFlow> SummaryFlow::text(records::SummarySnapshot policy,
                                                   std::string text) {
  // Blank input is reported ahead of an unusable policy.
  if (text::is_blank(text)) return std::unexpected(ai_failed(kNoRecognizedText));
  TextSource source = plan(policy.input_characters, text, 0);
  if (auto checked = check_policy(policy); !checked) return std::unexpected(checked.error());
  return SummaryFlow(std::move(policy), std::move(source));
}

core::UseCaseResult<SummaryFlow> SummaryFlow::screen(
    records::SummarySnapshot policy, const std::vector<records::ScreenDocument>& documents) {
  return text(std::move(policy), screen_text(documents));
}

core::UseCaseResult<SummaryFlow> SummaryFlow::audio(records::SummarySnapshot policy,
                                                    records::TranscriptVersion transcript) {
  if (policy.style != records::SummaryInputStyle::audio || transcript.segment_count == 0) {
    return std::unexpected(ai_failed(kNoSpeech));
  }
  if (auto checked = check_policy(policy); !checked) return std::unexpected(checked.error());
  TranscriptSource source;
  source.transcript = std::move(transcript);
  return SummaryFlow(std::move(policy), std::move(source));
}

// Empties `parts` as well as joining them, so the next level starts collecting from nothing.
std::string SummaryFlow::join(std::vector<std::string>& parts) const {
  const std::string_view separator =
      policy_.style == records::SummaryInputStyle::audio ? "\n\n" : "\n";
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) joined += separator;
    joined += parts[i];
  }
  parts.clear();
  return joined;
}

std::string SummaryFlow::take_notes() { return join(notes_); }

core::UseCaseResult<SummaryStep> SummaryFlow::make_prompt(std::string input, bool final_pass,
                                                          std::uint64_t depth) {
  if (depth > kMaxDepth) return std::unexpected(context_limit_error());
  std::uint32_t tokens = 0;
  if (policy_.style == records::SummaryInputStyle::audio) {
    // One token per six characters, held between 32 and 200: 600 characters get 100 tokens, 60 get
    // 32 and 6000 get 200.
    tokens = final_pass ? kAudioFinalTokens
                        : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                              text::char_count(input) / 6, kAudioMapMinTokens, kAudioMapMaxTokens));
  } else {
    tokens = final_pass ? kTextFinalTokens : kTextMapTokens;
  }
  SummaryPrompt prompt{
      .request_id = {},
      .task_prompt = policy_.task_prompt,
      .instructions = final_pass ? policy_.final_instructions : policy_.map_instructions,
      .input = std::move(input),
      .maximum_response_tokens = tokens,
      .language = policy_.language,
      .final_pass = final_pass,
      .sequence = next_sequence_,
      .depth = depth,
  };
  ++next_sequence_;
  // The copy keeps the input at hand, so context_limit can split it without the caller sending it
  // back.
  pending_ = prompt;
  return prompt;
}

core::UseCaseResult<SummaryStep> SummaryFlow::next_from_text(TextSource& source) {
  while (true) {
    // An audio run stops as soon as level 12 needs more than one chunk. The other styles still
    // send that level's chunks and stop at the check below.
    if (policy_.style == records::SummaryInputStyle::audio && !source.single &&
        source.level > kMaxLevel) {
      return std::unexpected(context_limit_error());
    }
    if (!source.queue.empty()) {
      std::string chunk = std::move(source.queue.front());
      source.queue.pop_front();
      final_source_step_ = source.single;
      return make_prompt(std::move(chunk), source.single, 0);
    }
    const std::string joined = take_notes();
    // Each level must shrink the text, or the loop might not end: notes from a 250-character
    // source may go on at 249 characters but not at 250.
    if (source.level > kMaxLevel || text::char_count(joined) >= source.total_characters) {
      return std::unexpected(context_limit_error());
    }
    source = plan(policy_.input_characters, joined, source.level + 1);
  }
}

core::UseCaseResult<SummaryStep> SummaryFlow::next_step() {
  // Repeated on each call until input_saved, so no prompt or page read is handed out before the
  // work is stored.
  if (!checkpointed_) return CheckpointStep{};
  if (pending_) return std::unexpected(invalid_state(kSummaryRequestUnsettled));
  if (final_output_) {
    std::string summary = std::move(*final_output_);
    final_output_.reset();
    // With the source finished, a further call falls through to the already-completed error at the
    // end.
    source_ = FinishedSource{};
    return CompletedStep{std::move(summary)};
  }
  if (!splits_.empty()) {
    SplitFrame& frame = splits_.back();
    if (!frame.pieces.empty()) {
      std::string piece = std::move(frame.pieces.front());
      frame.pieces.pop_front();
      // A piece is never a final pass, even when the prompt that was split was one; only the
      // merged outputs take over that role.
      return make_prompt(std::move(piece), false, frame.depth + 1);
    }
    // The frame must leave the stack before the merged prompt goes out, so that its answer lands
    // in the enclosing frame, the notes or the final output instead of back in this frame.
    SplitFrame closed = std::move(frame);
    splits_.pop_back();
    std::string joined = join(closed.outputs);
    // Merged outputs must be shorter than the input that failed, or the same limit could be hit
    // again without progress.
    if (text::char_count(joined) >= closed.input_characters) {
      return std::unexpected(context_limit_error());
    }
    return make_prompt(std::move(joined), closed.final_pass, closed.depth + 1);
  }
  if (auto* text = std::get_if<TextSource>(&source_)) return next_from_text(*text);
  if (auto* transcript = std::get_if<TranscriptSource>(&source_)) {
    if (!transcript->queue.empty()) {
      std::string chunk = std::move(transcript->queue.front());
      transcript->queue.pop_front();
      final_source_step_ = false;
      return make_prompt(std::move(chunk), false, 0);
    }
    // More is read only once the queued chunks are used up; accept_page refuses a page while some
    // remain.
    if (!transcript->complete) return ReadTranscriptStep{transcript->cursor, kTranscriptPageLimit};
    if (!text::is_blank(transcript->buffer)) {
      std::string buffer = std::move(transcript->buffer);
      transcript->buffer.clear();
      transcript->buffer_characters = 0;
      // No notes yet means the whole transcript fitted in this one buffer, so it goes straight to
      // the final pass.
      const bool final_pass = notes_.empty();
      final_source_step_ = final_pass;
      return make_prompt(std::move(buffer), final_pass, 0);
    }
    if (notes_.empty()) return std::unexpected(ai_failed(kNoSpeech));
    // From here the notes are an ordinary text source at level 0. Their own length, not the
    // transcript's, is what the next reduction must beat.
    source_ = plan(policy_.input_characters, take_notes(), 0);
    return next_from_text(std::get<TextSource>(source_));
  }
  return std::unexpected(invalid_state(kSummaryAlreadyCompleted));
}

core::UseCaseResult<void> SummaryFlow::input_saved() {
  if (checkpointed_) return std::unexpected(invalid_state(kSummaryCheckpointMismatch));
  checkpointed_ = true;
  return {};
}

core::UseCaseResult<void> SummaryFlow::accept_page(analysis::TranscriptPage page) {
  auto* source = std::get_if<TranscriptSource>(&source_);
  if (source == nullptr) return std::unexpected(invalid_state(kSummarySourceMismatch));
  const std::uint64_t count = page.segments.size();
  // The page must start exactly at the cursor and match the transcript's run and total. An empty
  // page is refused because it would leave the cursor in place and ask for the same read again.
  // Testing offset against total first keeps the subtraction from wrapping.
  const bool continues = checkpointed_ && !pending_ && source->queue.empty() && !source->complete &&
                         page.offset == source->cursor &&
                         page.run_id == source->transcript.run_id &&
                         page.total == source->transcript.segment_count && count != 0 &&
                         page.offset <= page.total && count <= page.total - page.offset;
  if (!continues) return std::unexpected(invalid_state(kSummarySourceChanged));

  const std::uint64_t limit = policy_.input_characters;
  source->cursor = page.offset + count;
  for (const auto& segment : page.segments) {
    const std::string line = segment_line(segment);
    const std::uint64_t line_characters = text::char_count(line);
    // With a limit of 100, a buffer of 80 and a line of 30, the 80 are queued and the line starts
    // a new buffer. Queuing the buffer first also keeps the order when the line itself must be
    // cut.
    if (!source->buffer.empty() && source->buffer_characters + line_characters > limit) {
      source->queue.push_back(std::move(source->buffer));
      source->buffer.clear();
      source->buffer_characters = 0;
    }
    auto parts = text::split(line, limit);
    // The last piece stays in the buffer, where following lines can still join it.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) source->queue.push_back(std::move(parts[i]));
    if (!parts.empty()) {
      source->buffer_characters += text::char_count(parts.back());
      source->buffer += parts.back();
    }
  }
  source->complete = source->cursor == page.total;
  return {};
}

core::UseCaseResult<void> SummaryFlow::accept_text(std::uint64_t sequence, std::string text) {
  // Validation comes before the sequence check, and a rejected answer leaves the prompt pending.
  auto validated = validated_summary(std::move(text));
  if (!validated) return std::unexpected(validated.error());
  if (!pending_ || pending_->sequence != sequence) {
    return std::unexpected(invalid_state(kSummaryResponseMismatch));
  }
  pending_.reset();
  ++completed_;
  // Open splits come first: final_source_step_ still describes the source chunk being split, so a
  // piece's answer would otherwise be taken for the final summary or a note.
  if (!splits_.empty()) {
    splits_.back().outputs.push_back(std::move(*validated));
  } else if (final_source_step_) {
    final_output_ = std::move(*validated);
  } else {
    notes_.push_back(std::move(*validated));
  }
  return {};
}

core::UseCaseResult<void> SummaryFlow::context_limit(std::uint64_t sequence) {
  if (!pending_ || pending_->sequence != sequence) {
    return std::unexpected(invalid_state(kSummaryResponseMismatch));
  }
  SummaryPrompt failed = std::move(*pending_);
  pending_.reset();
  const std::uint64_t n = text::char_count(failed.input);
  const std::uint64_t minimum = policy_.style == records::SummaryInputStyle::audio
                                    ? kMinAudioSplitCharacters
                                    : kMinTextSplitCharacters;
  // Pieces go out one depth deeper, so a prompt at depth 11 can still be split and one at 12
  // cannot.
  if (failed.depth > kMaxLevel || n < minimum) return std::unexpected(context_limit_error());
  auto pieces = text::split(failed.input, n / 2);
  // A piece that fails in turn puts its own frame on top, which is worked off before this one
  // continues.
  splits_.push_back(SplitFrame{
      .pieces = std::deque<std::string>(std::make_move_iterator(pieces.begin()),
                                        std::make_move_iterator(pieces.end())),
      .outputs = {},
      .input_characters = n,
      .depth = failed.depth,
      .final_pass = failed.final_pass,
  });
  return {};
}

}  // namespace pellix::summary
