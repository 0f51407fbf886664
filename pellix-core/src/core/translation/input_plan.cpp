/*
 * Cuts a document into chunks that a translator can take and checks later that a plan still covers
 * its document. prepare() plans native policies block by block; for the others it packs pieces
 * into a chunk while the user message fits the character budget. Envelope measures, sizes and
 * renders that message, so its counts and render() must change together. Chunks that are too large
 * go through split_chunk(), both while planning and in subdivide(). verify() compares the
 * fingerprint first and then walks the spans to prove that they cover the text.
 */
#include "core/translation/input_plan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/text/split.h"
#include "core/text/utf8.h"
#include "core/translation/document_index.h"
#include "core/translation/failure.h"
#include "core/translation/json_text.h"
#include "core/translation/language_evidence.h"
#include "core/translation/output.h"

namespace pellix::translation {

// Hashes the blocks, written as one JSON array, with SHA-256 and returns lowercase hex. A change
// in block order or in what write_json() writes for a block gives another fingerprint, and
// verify() then refuses plans made before it.
std::string source_fingerprint(const std::vector<records::TextBlock>& blocks) {
  std::string json = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) json.push_back(',');
    records::write_json(json, blocks[i]);
  }
  json.push_back(']');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(json.data(), json.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first, so 0xA7 becomes "a7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace pellix::translation

namespace pellix::translation::input {

namespace {

using records::TextBlock;
using records::TranslationChunk;
using records::TranslationSnapshot;
using records::TranslationSpan;

template <class T>
using Result = core::UseCaseResult<T>;

std::unexpected<core::UseCaseError> fail(std::string_view code) {
  return std::unexpected(ai_failure(code));
}

// The pieces of the envelope around its strings, in the sorted key order the writer produces.
constexpr std::string_view kOpenAfter = "{\"context_after\":";
// Each later key carries its leading comma, and the pieces are plain ASCII, so size() is their
// number of characters and can be added as it stands.
constexpr std::string_view kKeyBefore = ",\"context_before\":";
constexpr std::string_view kKeyHint = ",\"hint\":";
constexpr std::string_view kKeySourceText = ",\"source_text\":";
constexpr std::string_view kKeySources = ",\"sources\":[";
constexpr std::string_view kEntryId = "{\"id\":";
constexpr std::string_view kEntryText = ",\"text\":";

// Characters a string takes inside JSON quotes (the quotes not counted): the two-character
// escapes, \u00XX for the other control characters, everything else as it stands.
std::uint64_t escaped_chars(std::string_view text) {
  // A quote, the character 日 and a line feed count 2 + 1 + 2 = 5. Skipping continuation bytes
  // makes a multi-byte character count once.
  std::uint64_t count = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (text::is_continuation(c)) continue;
    if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' ||
        byte == '\r' || byte == '\t') {
      count += 2;
    } else if (byte < 0x20) {
      count += 6;
    } else {
      count += 1;
    }
  }
  return count;
}

std::uint64_t quoted_chars(std::string_view text) { return escaped_chars(text) + 2; }

// Borrows from both sides: `span` points into the chunk and `text` into the document's blocks, so
// both must stay in place while this is in use.
struct ResolvedSpan {
  const TranslationSpan* span;
  std::size_t block;
  std::string_view text;
};

// Whether a span that starts another block is set apart from the text before it by a line feed.
// The lines of a typed text or a text file each keep their own line break in their block: one
// more would show the model a blank line after every line (a table's rows torn apart, a list
// loosened), and the model would copy it into the translation.
bool parted(std::string_view before) { return !before.ends_with('\n'); }

// Raw text around a chunk. The context sizes in a chunk count these raw characters, while the
// budget counts them as escaped.
struct Contexts {
  std::string before;
  std::string after;
};

// The envelope of one policy over one document: it resolves, measures and renders chunks. The
// budget test counts the user message without writing it; render() writes the same text, and
// the tests hold the two to each other.
class Envelope {
 public:
  // What stays the same for each chunk is counted once here: the instructions, the schema when
  // aligned, and the quoted hint. Policy and index are held by reference and must outlive the
  // envelope.
  Envelope(const TranslationSnapshot& policy, const DocumentIndex& index)
      : policy_(policy),
        index_(index),
        aligned_(policy.output == records::ArtifactContract::aligned_translation),
        overhead_(text::char_count(policy.instructions) +
                  (aligned_ ? text::char_count(output::schema()) : 0)),
        hint_chars_(quoted_chars(policy.specification.context.hint)) {}

  const DocumentIndex& index() const { return index_; }

  // Keeps pointers to the chunk's spans, so those must not change while the result is in use. One
  // span that does not resolve fails the whole chunk.
  Result<std::vector<ResolvedSpan>> resolve(const TranslationChunk& chunk) const {
    std::vector<ResolvedSpan> out;
    out.reserve(chunk.spans.size());
    for (const TranslationSpan& span : chunk.spans) {
      auto resolved = index_.resolve(span);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      out.push_back({&span, resolved->block, resolved->text});
    }
    return out;
  }

  // What one span adds to the body: its text (and a line feed when it starts another block after
  // a text not ending in one, `separated`) in source_text, or its {"id","text"} entry in sources.
  std::uint64_t span_cost(bool first, bool separated, std::string_view id,
                          std::string_view text) const {
    // A first entry with id "p0-0" and text "Hi" costs 6 + 6 + 8 + 4 + 1 = 25 characters, the last
    // being the closing brace; later entries add a comma.
    if (aligned_) {
      return (first ? 0 : 1) + kEntryId.size() + quoted_chars(id) + kEntryText.size() +
             quoted_chars(text) + 1;
    }
    // The line feed costs 2 because JSON writes it as an escape. Quotes around the whole text are
    // counted in body_frame().
    return escaped_chars(text) + (!first && separated ? 2 : 0);
  }

  // Two spans of the same block join directly, since they were cut from running text; a line feed
  // there would break a sentence apart.
  static bool separated(const std::vector<ResolvedSpan>& spans, std::size_t i) {
    return i > 0 && spans[i].block != spans[i - 1].block && parted(spans[i - 1].text);
  }

  // The body's characters besides its spans: key, quotes or brackets.
  std::uint64_t body_frame() const {
    // kKeySources already holds the opening bracket, so one character closes it; source_text needs
    // both of its quotes.
    return aligned_ ? kKeySources.size() + 1 : kKeySourceText.size() + 2;
  }

  std::uint64_t body(const std::vector<ResolvedSpan>& spans) const {
    std::uint64_t total = body_frame();
    for (std::size_t i = 0; i < spans.size(); ++i) {
      total += span_cost(i == 0, separated(spans, i), spans[i].span->id, spans[i].text);
    }
    return total;
  }

  // Takes context outwards from the first and last span, across block borders if needed. `spans`
  // must not be empty, which the callers check or have checked before.
  Contexts contexts(const TranslationChunk& chunk, const std::vector<ResolvedSpan>& spans) const {
    Contexts out;
    const std::uint64_t want_before = chunk.before_characters;
    const std::uint64_t want_after = chunk.after_characters;
    if (want_before > 0) {
      // Gathered backwards (nearest first), then joined in reading order.
      std::vector<std::string_view> pieces;
      std::size_t block = spans.front().block;
      std::string_view part = index_.before(block, spans.front().span->start, want_before);
      std::uint64_t length = text::char_count(part);
      pieces.push_back(part);
      // The line feed between blocks counts towards the wanted length. With 10 wanted and 4 found
      // in the first block, it makes 5, and up to 5 more come from the end of the block before.
      // The subtraction cannot wrap, because the loop runs only while at least one character is
      // wanted.
      while (length < want_before && block > 0) {
        --block;
        pieces.push_back("\n");
        length += 1;
        part = index_.before(block, index_.length(block), want_before - length);
        length += text::char_count(part);
        pieces.push_back(part);
      }
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) out.before += *it;
    }
    if (want_after > 0) {
      std::size_t block = spans.back().block;
      std::string_view part = index_.after(block, spans.back().span->end, want_after);
      std::uint64_t length = text::char_count(part);
      out.after = part;
      // Going forward, the parts arrive in reading order and can be appended at once.
      while (length < want_after && block + 1 < index_.blocks().size()) {
        ++block;
        out.after += '\n';
        length += 1;
        part = index_.after(block, 0, want_after - length);
        length += text::char_count(part);
        out.after += part;
      }
    }
    return out;
  }

  bool fits(std::uint64_t body, const Contexts& contexts) const {
    // Adds up the message in the order it is written; the final 1 is the closing brace. Context
    // full of quotes or line feeds costs more than its raw length, so the strings themselves are
    // needed here and not just their sizes.
    const std::uint64_t message = kOpenAfter.size() + quoted_chars(contexts.after) +
                                  kKeyBefore.size() + quoted_chars(contexts.before) +
                                  kKeyHint.size() + hint_chars_ + body + 1;
    return overhead_ + message <= policy_.input_characters;
  }

  // The body of a chunk without context, as the open chunk of the planner is measured.
  bool fits_without_context(std::uint64_t body) const { return fits(body, Contexts{}); }

  // Measures with the context sizes the chunk carries, so a new chunk with none is tested on its
  // spans alone.
  Result<bool> fits(const TranslationChunk& chunk) const {
    auto spans = resolve(chunk);
    if (!spans) return std::unexpected(std::move(spans.error()));
    // Must come before contexts(), which reads the first and last span.
    if (spans->empty()) return fail(kEmptyChunk);
    return fits(body(*spans), contexts(chunk, *spans));
  }

  // Finds the largest context size, the same on both sides and at most kMaxContext, with which the
  // message still fits. The binary search works because a larger context only adds characters to a
  // smaller one.
  Result<void> fit_context(TranslationChunk& chunk) const {
    chunk.before_characters = 0;
    chunk.after_characters = 0;
    auto spans = resolve(chunk);
    if (!spans) return std::unexpected(std::move(spans.error()));
    if (spans->empty()) return fail(kEmptyChunk);
    const std::uint64_t measured = body(*spans);
    // Proves that size 0 fits, which the search takes as its starting point. On a failure the
    // chunk is left with no context.
    if (!fits_without_context(measured)) return fail(kInstructionsExceedBudget);
    std::uint64_t lo = 0;
    std::uint64_t hi = kMaxContext;
    while (lo < hi) {
      // Rounding up lets the search end: with lo 4 and hi 5 it tries 5, while rounding down would
      // try 4 again and again.
      const std::uint64_t mid = (lo + hi + 1) / 2;
      chunk.before_characters = mid;
      chunk.after_characters = mid;
      if (fits(measured, contexts(chunk, *spans))) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // The last size tried may have been too large, so the one known to fit is written back.
    chunk.before_characters = lo;
    chunk.after_characters = lo;
    return {};
  }

  // Writes the message that fits() counts, but does not test the budget itself.
  Result<std::string> render(const TranslationChunk& chunk) const {
    auto spans = resolve(chunk);
    if (!spans) return std::unexpected(std::move(spans.error()));
    if (spans->empty()) return fail(kEmptyChunk);
    Contexts context = contexts(chunk, *spans);
    // The default nlohmann object sorts its keys, so the order of the assignments below does not
    // matter.
    nlohmann::json message = nlohmann::json::object();
    message["context_after"] = std::move(context.after);
    message["context_before"] = std::move(context.before);
    message["hint"] = policy_.specification.context.hint;
    if (aligned_) {
      nlohmann::json sources = nlohmann::json::array();
      for (const ResolvedSpan& s : *spans) {
        sources.push_back({{"id", s.span->id}, {"text", s.text}});
      }
      message["sources"] = std::move(sources);
    } else {
      std::string text;
      for (std::size_t i = 0; i < spans->size(); ++i) {
        // Uses the same separated() test as body(); a different rule here would make the measured
        // size wrong.
        if (separated(*spans, i)) text.push_back('\n');
        text += (*spans)[i].text;
      }
      message["source_text"] = std::move(text);
    }
    return compact(message);
  }

 private:
  const TranslationSnapshot& policy_;
  const DocumentIndex& index_;
  bool aligned_;
  std::uint64_t overhead_;
  std::uint64_t hint_chars_;
};

// Ids grow by a suffix, so "c2" gives "c2-0" and "c2-1". The parent's context sizes are not
// carried over, since each part needs its own.
TranslationChunk child(const TranslationChunk& parent, int index,
                       std::vector<TranslationSpan> spans) {
  TranslationChunk out;
  out.id = parent.id + "-" + std::to_string(index);
  out.spans = std::move(spans);
  out.depth = static_cast<std::uint8_t>(parent.depth + 1);
  return out;
}

std::string numbered(std::string_view prefix, std::size_t a, std::uint64_t b) {
  std::string out(prefix);
  out += std::to_string(a);
  out.push_back('-');
  out += std::to_string(b);
  return out;
}

// Makes one chunk per piece, with one span that shares its id. With limit 5, a first block "ab.
// cdefgh." gives native-0-0 for [0, 3), native-0-3 for [3, 8) and native-0-8 for [8, 11).
Result<std::vector<TranslationChunk>> plan_native(const records::TextDocument& document,
                                                  std::uint64_t limit) {
  std::vector<TranslationChunk> chunks;
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    const TextBlock& block = document.blocks[i];
    std::vector<std::string> pieces = text::split(block.text, limit);
    // The translator answers per block, so even an empty block is sent once.
    if (pieces.empty()) pieces.emplace_back();
    // Counted in characters across the block's pieces, since span ranges are in characters and not
    // bytes.
    std::uint64_t offset = 0;
    for (const std::string& piece : pieces) {
      const std::uint64_t n = text::char_count(piece);
      TranslationChunk chunk;
      chunk.id = numbered("native-", i, offset);
      chunk.spans.push_back({chunk.id, block.id, offset, offset + n});
      chunks.push_back(std::move(chunk));
      offset += n;
    }
  }
  return chunks;
}

// Splits a chunk that does not fit until every part fits, first part first. The parts come
// back with their context sized.
Result<std::vector<TranslationChunk>> fit_by_halving(const Envelope& envelope,
                                                     TranslationChunk start) {
  std::vector<TranslationChunk> done;
  std::vector<TranslationChunk> stack;
  stack.push_back(std::move(start));
  while (!stack.empty()) {
    TranslationChunk top = std::move(stack.back());
    stack.pop_back();
    auto fits = envelope.fits(top);
    if (!fits) return std::unexpected(std::move(fits.error()));
    if (*fits) {
      if (auto sized = envelope.fit_context(top); !sized) {
        return std::unexpected(std::move(sized.error()));
      }
      done.push_back(std::move(top));
      continue;
    }
    auto halves = split_chunk(top);
    if (!halves) return std::unexpected(std::move(halves.error()));
    // The second half goes on the stack first, so the first half is handled next and `done` stays
    // in reading order. The loop ends because split_chunk() fails at the depth limit or on a
    // single span of one character.
    stack.push_back(std::move((*halves)[1]));
    stack.push_back(std::move((*halves)[0]));
  }
  return done;
}

// Packs pieces greedily in document order. A piece joins the open chunk if the message still fits
// without context; otherwise the open chunk is closed and the piece starts a new one, halved if it
// is too large alone. Empty blocks give no pieces and so no spans.
Result<std::vector<TranslationChunk>> plan_prompts(const Envelope& envelope,
                                                   const records::TextDocument& document,
                                                   std::uint64_t limit) {
  std::vector<TranslationChunk> finished;
  TranslationChunk open;
  open.id = "c0";
  // The open chunk's measured body and the block of its last span, kept as spans join so that
  // each budget test costs only the new span.
  std::uint64_t open_body = envelope.body_frame();
  std::size_t open_last_block = 0;
  bool open_last_parted = false;

  const auto close_open = [&]() -> Result<void> {
    // Nothing is open yet when the very first piece is too large to join.
    if (open.spans.empty()) return {};
    // Context is sized on closing, so it gets the room the spans have left and does not keep later
    // spans out.
    if (auto sized = envelope.fit_context(open); !sized) return sized;
    finished.push_back(std::move(open));
    return {};
  };

  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    const TextBlock& block = document.blocks[i];
    std::uint64_t offset = 0;
    for (const std::string& piece : text::split(block.text, limit)) {
      const std::uint64_t n = text::char_count(piece);
      TranslationSpan span{numbered("p", i, offset), block.id, offset, offset + n};
      offset += n;
      // Applies the rule of separated() from the kept state. The id is made first because it is
      // part of the cost of an aligned entry.
      const std::uint64_t cost = envelope.span_cost(
          open.spans.empty(), open_last_block != i && open_last_parted, span.id, piece);
      if (envelope.fits_without_context(open_body + cost)) {
        open.spans.push_back(std::move(span));
        open_body += cost;
        open_last_block = i;
        open_last_parted = parted(piece);
        continue;
      }
      if (auto closed = close_open(); !closed) return std::unexpected(std::move(closed.error()));
      TranslationChunk alone;
      // Read after close_open(), so the chunk just closed is counted.
      alone.id = "c" + std::to_string(finished.size());
      alone.spans.push_back(std::move(span));
      auto parts = fit_by_halving(envelope, std::move(alone));
      if (!parts) return std::unexpected(std::move(parts.error()));
      if (parts->empty()) return fail(kEmptyPlan);
      // The last part stays open so that the following spans may still join it.
      open = std::move(parts->back());
      parts->pop_back();
      for (TranslationChunk& part : *parts) finished.push_back(std::move(part));
      // fit_by_halving() sized the context for this part alone. It is dropped while spans may
      // still join, and close_open() sizes it again.
      open.before_characters = 0;
      open.after_characters = 0;
      auto spans = envelope.resolve(open);
      if (!spans) return std::unexpected(std::move(spans.error()));
      // Measured afresh, because halving may have changed the span's text and its id, which is
      // longer by a suffix.
      open_body = envelope.body(*spans);
      open_last_block = i;
      open_last_parted = parted(spans->back().text);
    }
  }
  if (auto closed = close_open(); !closed) return std::unexpected(std::move(closed.error()));
  // Reached when no block has any text, whereas plan_native() still sends a chunk for each empty
  // block.
  if (finished.empty()) return fail(kEmptySource);
  // Halved parts carry ids such as "c3-0"; numbering at the end gives one run without gaps. The
  // depth stays, so a halved part has fewer splits left later.
  for (std::size_t k = 0; k < finished.size(); ++k) finished[k].id = "c" + std::to_string(k);
  return finished;
}

}  // namespace

Result<records::TranslationInputPlan> prepare(const TranslationSnapshot& policy,
                                              const records::TextDocument& document) {
  if (document.blocks.empty()) return fail(kInvalidSource);
  {
    // Spans name their block by id and DocumentIndex finds the first match, so a repeated id would
    // send spans to the wrong text.
    std::unordered_set<std::string_view> ids;
    ids.reserve(document.blocks.size());
    for (const TextBlock& block : document.blocks) {
      if (!ids.insert(block.id).second) return fail(kInvalidSource);
    }
  }
  std::vector<records::TranslationLanguage> languages =
      language::resolve(document.blocks, policy.language);
  // A native policy needs a language for each block that is not passed through; prompt policies go
  // on without one.
  if (policy.native) {
    for (const records::TranslationLanguage& entry : languages) {
      if (!entry.passthrough && !entry.language) return fail(kUnidentifiedLanguage);
    }
  }
  records::TranslationInputPlan plan;
  plan.document_id = document.id;
  plan.source_fingerprint = source_fingerprint(document.blocks);
  plan.languages = std::move(languages);
  // For a native policy this is the size limit of a chunk. For prompts it just makes the first
  // cut, because the text around the spans also uses up the budget.
  const std::uint64_t limit = std::max<std::uint64_t>(policy.input_characters, 1);
  const DocumentIndex index(document.blocks);
  auto chunks = policy.native ? plan_native(document, limit)
                              : plan_prompts(Envelope(policy, index), document, limit);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  plan.chunks = std::move(*chunks);
  return plan;
}

// Accepts a plan if the document is unchanged, each block has its language entry, and the spans
// cover each block from start to end in document order.
Result<void> verify(const records::TranslationInputPlan& plan,
                    const records::TextDocument& document) {
  if (plan.document_id != document.id ||
      plan.source_fingerprint != source_fingerprint(document.blocks)) {
    return fail(kSourceChanged);
  }
  const DocumentIndex index(document.blocks);
  if (plan.languages.size() != document.blocks.size()) return fail(kLanguagePlanMissing);
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(plan.languages.size());
    for (const records::TranslationLanguage& entry : plan.languages) {
      // With as many entries as blocks, refusing unknown and repeated ids leaves one entry for
      // each block when block ids are unique.
      if (!index.find(entry.block_id) || !seen.insert(entry.block_id).second) {
        return fail(kLanguagePlanMissing);
      }
    }
  }
  // Holds how far each block is covered. After [0, 3) the next span of that block must start at 3;
  // a start at 4 would leave a gap and one at 2 would repeat text.
  std::vector<std::uint64_t> next(document.blocks.size(), 0);
  std::size_t previous_block = 0;
  std::unordered_set<std::string_view> chunk_ids;
  std::unordered_set<std::string_view> span_ids;
  for (const TranslationChunk& chunk : plan.chunks) {
    if (chunk.spans.empty() || !chunk_ids.insert(chunk.id).second || chunk.depth > kMaxDepth ||
        chunk.before_characters > kMaxContext || chunk.after_characters > kMaxContext) {
      return fail(kInvalidRange);
    }
    for (const TranslationSpan& span : chunk.spans) {
      const auto block = index.find(span.block_id);
      if (!block) return fail(kSourceChanged);
      // previous_block lets the spans move forward through the blocks but not back, even across
      // chunks.
      if (*block < previous_block || !span_ids.insert(span.id).second ||
          span.start != next[*block] || span.start > span.end || span.end > index.length(*block)) {
        return fail(kInvalidRange);
      }
      next[*block] = span.end;
      previous_block = *block;
    }
  }
  // Catches text missing at the end of a block. An empty block passes without a span, as both
  // values are 0.
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    if (next[i] != index.length(i)) return fail(kIncompleteSource);
  }
  return {};
}

// The sources get their own copy of each text, so they may outlive the index built here.
Result<std::vector<TranslationSource>> parts(const TranslationChunk& chunk,
                                             const std::vector<TextBlock>& blocks) {
  const DocumentIndex index(blocks);
  std::vector<TranslationSource> out;
  if (auto resolved = append_sources(chunk, index, out); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return out;
}

Result<std::string> payload(const TranslationSnapshot& policy, const TranslationChunk& chunk,
                            const std::vector<TextBlock>& blocks) {
  const DocumentIndex index(blocks);
  return Envelope(policy, index).render(chunk);
}

Result<bool> chunk_fits(const TranslationSnapshot& policy, const TranslationChunk& chunk,
                        const std::vector<TextBlock>& blocks) {
  const DocumentIndex index(blocks);
  return Envelope(policy, index).fits(chunk);
}

Result<void> fit_context(const TranslationSnapshot& policy, TranslationChunk& chunk,
                         const std::vector<TextBlock>& blocks) {
  const DocumentIndex index(blocks);
  return Envelope(policy, index).fit_context(chunk);
}

Result<std::array<TranslationChunk, 2>> split_chunk(const TranslationChunk& chunk) {
  // Stops repeated halving. The caller gets the context limit error here, not a plan failure.
  if (chunk.depth >= kMaxDepth) return std::unexpected(core::AnalysisError::context_limit());
  const std::size_t n = chunk.spans.size();
  if (n >= 2) {
    // With an odd number the second half is larger: 5 spans become 2 and 3.
    const auto middle = chunk.spans.begin() + static_cast<std::ptrdiff_t>(n / 2);
    return std::array{child(chunk, 0, {chunk.spans.begin(), middle}),
                      child(chunk, 1, {middle, chunk.spans.end()})};
  }
  if (n == 0) return fail(kEmptyChunk);
  const TranslationSpan& span = chunk.spans.front();
  // A span whose start lies past its end gets length 0 here instead of wrapping, and is refused
  // below.
  const std::uint64_t length = span.end - std::min(span.start, span.end);
  if (length <= 1) return fail(kInstructionsExceedBudget);
  // A span [0, 7) is cut at 3 into [0, 3) and [3, 7). The halves meet without a gap, as verify()
  // demands.
  const std::uint64_t middle = span.start + length / 2;
  return std::array{child(chunk, 0, {{span.id + "-0", span.block_id, span.start, middle}}),
                    child(chunk, 1, {{span.id + "-1", span.block_id, middle, span.end}})};
}

// Replaces one chunk by its two halves, each with its own context. Unlike fit_by_halving() it
// splits once: a half that still does not fit fails the call.
Result<std::vector<TranslationChunk>> subdivide(const TranslationSnapshot& policy,
                                                const TranslationChunk& chunk,
                                                const std::vector<TextBlock>& blocks) {
  auto halves = split_chunk(chunk);
  if (!halves) return std::unexpected(std::move(halves.error()));
  const DocumentIndex index(blocks);
  const Envelope envelope(policy, index);
  std::vector<TranslationChunk> out;
  for (TranslationChunk& half : *halves) {
    if (auto sized = envelope.fit_context(half); !sized) {
      return std::unexpected(std::move(sized.error()));
    }
    out.push_back(std::move(half));
  }
  return out;
}

}  // namespace pellix::translation::input
