/*
 * Turns a provider's raw progress into updates for the receiver, and decodes a structured answer
 * while it is still being written. read_partial_translations runs a small JSON reader over the
 * text so far; AlignedProgress matches its entries to spans, and block_texts merges spans into
 * blocks. NativeProgress remembers the latest text of each span and uses the same merge, while
 * PrefixProgress puts finished text in front of the current one. In each adapter update and close
 * take the same mutex and the inner sink is called with it held, so nothing is forwarded once
 * close has returned.
 */
#include "translation/translation_progress.h"

#include <algorithm>
#include <utility>

namespace pellix::translation::progress {
namespace {

// How a piece of the answer read: whole, cut off by the end of the text so far, or not of the
// expected shape.
enum class Read { kDone, kEnd, kBad };

// Reads forward once over text it does not own, so the text must outlive the reader. entries() is
// meant for one call per reader, as pos_ is not rewound. Every parsing step returns a Read, and
// the callers pass kEnd and kBad upwards.
class PartialReader {
 public:
  explicit PartialReader(std::string_view text) : text_(text) {}

  // Entries found before the text ended; none when the text is not of the shape.
  std::optional<std::vector<std::pair<std::string, std::string>>> entries() {
    std::vector<std::pair<std::string, std::string>> found;
    const Read read = document(found);
    // kBad discards even the entries already found, while kEnd keeps them. Empty text is kEnd and
    // so gives an empty list, not none.
    if (read == Read::kBad) return std::nullopt;
    return found;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_ws() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                         text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // The next character after white space: kDone when it is `c` (taken), kEnd at the end.
  Read expect(char c) {
    skip_ws();
    if (at_end()) return Read::kEnd;
    if (text_[pos_] != c) return Read::kBad;
    ++pos_;
    return Read::kDone;
  }

  // Writes one to four bytes by the size of the code: 0xE9 takes the second branch and gives 0xC0
  // | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The caller has already ruled out lone surrogates, and a
  // surrogate pair reaches at most 0x10FFFF.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Four hex digits at pos_; none (and kEnd or kBad in `read`) otherwise.
  std::optional<std::uint32_t> hex4(Read& read) {
    // With fewer than four characters left the digits are not looked at: the result is kEnd, and a
    // wrong digit shows as kBad only once all four are there. pos_ moves only on success.
    if (pos_ + 4 > text_.size()) {
      read = Read::kEnd;
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        read = Read::kBad;
        return std::nullopt;
      }
    }
    pos_ += 4;
    return value;
  }

  // A string after white space; a string cut off keeps what was decoded (kEnd).
  Read string(std::string& out) {
    if (Read opened = expect('"'); opened != Read::kDone) return opened;
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return Read::kDone;
      }
      // JSON does not allow raw control characters in a string. The cast matters where char is
      // signed: UTF-8 bytes from 0x80 up would be negative and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Read::kBad;
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      // A backslash with nothing after it is an escape still arriving, so out keeps only what came
      // before.
      if (pos_ + 1 >= text_.size()) return Read::kEnd;
      const char escape = text_[pos_ + 1];
      pos_ += 2;
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          Read read = Read::kDone;
          auto code = hex4(read);
          if (!code) return read;
          // A high surrogate needs its low half before anything is appended, so a cut-off pair
          // adds nothing to the text. D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          if (*code >= 0xD800 && *code < 0xDC00) {
            if (pos_ + 2 > text_.size()) return Read::kEnd;
            if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return Read::kBad;
            pos_ += 2;
            auto low = hex4(read);
            if (!low) return read;
            if (*low < 0xDC00 || *low >= 0xE000) return Read::kBad;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*code >= 0xDC00 && *code < 0xE000) {
            // A low surrogate without a high one before it is no character.
            return Read::kBad;
          }
          append_utf8(out, *code);
          break;
        }
        default: return Read::kBad;
      }
    }
    return Read::kEnd;
  }

  // Reads one object whose id and text may come in either order; a text that comes first is held
  // until the id is complete. A closed object without a text counts with an empty one, and one
  // without an id is left out.
  Read entry(std::vector<std::pair<std::string, std::string>>& found) {
    if (Read opened = expect('{'); opened != Read::kDone) return opened;
    std::optional<std::string> id;
    std::optional<std::string> text;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) break;
      if (text_[pos_] == '}') {
        ++pos_;
        if (id) found.emplace_back(std::move(*id), text.value_or(std::string()));
        return Read::kDone;
      }
      // The closing brace was tested before the comma, so a comma must be followed by a key: a
      // trailing comma ends as kBad.
      if (!first) {
        if (Read comma = expect(','); comma != Read::kDone) return comma;
      }
      first = false;
      std::string key;
      if (Read read = string(key); read != Read::kDone) return read;
      if (key != "id" && key != "text") return Read::kBad;
      // A repeated key is refused, since there is no telling which of the two values counts.
      if ((key == "id" && id) || (key == "text" && text)) return Read::kBad;
      if (Read colon = expect(':'); colon != Read::kDone) return colon;
      std::string value;
      const Read read = string(value);
      // Only kBad leaves at once. What a cut-off value means depends on the key: a partial id is
      // dropped, a partial text is kept.
      if (read == Read::kBad) return read;
      if (key == "id") {
        if (read == Read::kEnd) break;  // an id still arriving does not count yet
        id = std::move(value);
      } else {
        text = std::move(value);
        if (read == Read::kEnd) break;
      }
    }
    // Reached when the text ran out: an entry with a complete id is reported with as much of its
    // text as has arrived.
    if (id) found.emplace_back(std::move(*id), text.value_or(std::string()));
    return Read::kEnd;
  }

  Read document(std::vector<std::pair<std::string, std::string>>& found) {
    if (Read opened = expect('{'); opened != Read::kDone) return opened;
    std::string key;
    constexpr std::string_view kListKey = "translations";
    if (Read read = string(key); read != Read::kDone) {
      // A key cut off is fine while it can still become the list's.
      if (read == Read::kEnd && !kListKey.starts_with(key)) return Read::kBad;
      return read;
    }
    // The list must be the first key of the answer; a different key before it makes the whole
    // answer kBad.
    if (key != kListKey) return Read::kBad;
    if (Read colon = expect(':'); colon != Read::kDone) return colon;
    if (Read list = expect('['); list != Read::kDone) return list;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return Read::kEnd;
      // Reading stops at the end of the list, so the answer's closing brace and what follows it
      // are not checked.
      if (text_[pos_] == ']') {
        ++pos_;
        return Read::kDone;
      }
      if (!first) {
        if (Read comma = expect(','); comma != Read::kDone) return comma;
      }
      first = false;
      // When the last entry is cut off, kEnd passes out of here while the entries before it stay
      // in found.
      if (Read read = entry(found); read != Read::kDone) return read;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Each block's text: the texts of its spans that have one, joined with nothing between them in
// the order of the request's spans; blocks in the order of their first span with text.
// `text_of(span)` gives a span's text, or nullptr when it has none yet.
template <class TextOf>
std::vector<std::pair<std::string, std::string>> block_texts(
    const std::vector<TranslationSource>& spans, TextOf text_of) {
  std::vector<std::pair<std::string, std::string>> blocks;
  for (const auto& span : spans) {
    const std::string* text = text_of(span);
    // Only nullptr skips a span. An empty text still creates its block, and a missing span leaves
    // no gap: with only " monde" there, the block reads " monde".
    if (text == nullptr) continue;
    auto block = std::find_if(blocks.begin(), blocks.end(),
                              [&](const auto& b) { return b.first == span.block_id; });
    if (block == blocks.end()) {
      blocks.emplace_back(span.block_id, *text);
    } else {
      block->second += *text;
    }
  }
  return blocks;
}

// Text and Summary both count as the model's running text; nullptr stands for the other kinds,
// translations and signals among them. The pointer looks into update, so it must not be used after
// update is moved.
const std::string* text_of(const ProgressUpdate& update) {
  if (const auto* text = std::get_if<ProgressUpdate::Text>(&update.value)) return &text->text;
  if (const auto* summary = std::get_if<ProgressUpdate::Summary>(&update.value)) {
    return &summary->text;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> read_partial_translations(
    std::string_view text) {
  return PartialReader(text).entries();
}

// ---- AlignedProgress --------------------------------------------------------------------------

AlignedProgress::AlignedProgress(std::vector<TranslationSource> spans, SinkPtr inner)
    : spans_(std::move(spans)), inner_(std::move(inner)) {}

// Read without the mutex because inner_ is const and set in the constructor. It is used unchecked,
// so an adapter must be given a sink.
std::optional<std::string> AlignedProgress::session_id() const { return inner_->session_id(); }
bool AlignedProgress::will_send() const { return inner_->will_send(); }

// The caller holds mutex_. If an id occurs twice among the entries, the first one is used.
void AlignedProgress::publish_locked(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  auto blocks = block_texts(spans_, [&](const TranslationSource& span) -> const std::string* {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& entry) { return entry.first == span.id; });
    return found == entries.end() ? nullptr : &found->second;
  });
  for (auto& [block_id, text] : blocks) {
    // An entry whose id has come but whose text has not must not blank the block; only reset
    // publishes empty texts.
    if (text.empty()) continue;
    inner_->update(ProgressUpdate{ProgressUpdate::Translation{block_id, std::move(text)}});
  }
}

// Each text is parsed from its beginning, so an update must carry the whole answer so far, not
// just the new piece. The inner sink runs under a mutex that is not recursive and must not call
// back into update, reset or close.
void AlignedProgress::update(ProgressUpdate update) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // Blocks are published only from the parsed answer, so translations that the provider sends
  // itself are dropped.
  if (std::holds_alternative<ProgressUpdate::Translation>(update.value)) return;
  const std::string* text = text_of(update);
  if (text == nullptr) {
    inner_->update(std::move(update));
    return;
  }
  // Too long a text is skipped before the parsing work, and the reader stays open.
  if (text->size() > kMaxProgressBytes) return;
  auto entries = read_partial_translations(*text);
  // all_of holds for an empty list, so the start of an answer with no complete id yet keeps the
  // reader open. One id that belongs to no span is enough to reject the answer.
  const bool known = entries && std::all_of(entries->begin(), entries->end(), [&](const auto& e) {
    return std::any_of(spans_.begin(), spans_.end(),
                       [&](const TranslationSource& span) { return span.id == e.first; });
  });
  if (!known) {
    // From here on signals are dropped as well, not only texts.
    closed_ = true;
    return;
  }
  publish_locked(*entries);
}

void AlignedProgress::reset() {
  std::lock_guard lock(mutex_);
  // A reader already closed, be it by close, an unreadable answer or an earlier reset, publishes
  // nothing here.
  if (closed_) return;
  closed_ = true;
  std::vector<std::string> published;
  for (const auto& span : spans_) {
    // Several spans can share a block, and each block is emptied once: spans s1 and s2 of b1 and
    // s3 of b2 give two updates.
    if (std::find(published.begin(), published.end(), span.block_id) != published.end()) continue;
    published.push_back(span.block_id);
    inner_->update(ProgressUpdate{ProgressUpdate::Translation{span.block_id, std::string()}});
  }
}

void AlignedProgress::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// ---- NativeProgress ---------------------------------------------------------------------------

NativeProgress::NativeProgress(std::vector<TranslationSource> spans, SinkPtr inner,
                               NativeOutput mode)
    : spans_(std::move(spans)), inner_(std::move(inner)), mode_(mode) {}

std::optional<std::string> NativeProgress::session_id() const { return inner_->session_id(); }
bool NativeProgress::will_send() const { return inner_->will_send(); }

void NativeProgress::update(ProgressUpdate update) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // The output is put together from the pieces, so running text from the provider would compete
  // with it.
  if (text_of(update) != nullptr) return;
  const auto* piece = std::get_if<ProgressUpdate::Translation>(&update.value);
  if (piece == nullptr) {
    inner_->update(std::move(update));
    return;
  }
  const bool known = std::any_of(spans_.begin(), spans_.end(),
                                 [&](const TranslationSource& s) { return s.id == piece->block_id; });
  // An unknown span is ignored without closing the adapter, unlike in AlignedProgress.
  if (!known) return;
  // The new text replaces the span's old one, so the old size is left out. If s1 grows from 7 to
  // 10 bytes beside 6 bytes of s2, the total is 16, not 23.
  std::size_t total = piece->text.size();
  for (const auto& [id, text] : latest_) {
    if (id != piece->block_id) total += text.size();
  }
  // Returning before the store keeps the span's previous text for later updates.
  if (total > kMaxProgressBytes) return;
  latest_[piece->block_id] = piece->text;
  auto blocks = block_texts(spans_, [&](const TranslationSource& span) -> const std::string* {
    auto found = latest_.find(span.id);
    return found == latest_.end() ? nullptr : &found->second;
  });
  if (mode_ == NativeOutput::kPerBlock) {
    // Each accepted piece publishes all blocks that have text so far, not only the one that
    // changed.
    for (auto& [block_id, text] : blocks) {
      inner_->update(ProgressUpdate{ProgressUpdate::Translation{block_id, std::move(text)}});
    }
    return;
  }
  std::string whole;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) whole += '\n';
    whole += blocks[i].second;
  }
  // The line breaks between blocks were not part of total, so the joined text is measured again.
  if (whole.size() <= kMaxProgressBytes) {
    inner_->update(ProgressUpdate{ProgressUpdate::Text{std::move(whole)}});
  }
}

void NativeProgress::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The texts are no longer needed, as update returns early once closed_ is set.
  latest_.clear();
}

// ---- PrefixProgress ---------------------------------------------------------------------------

PrefixProgress::PrefixProgress(std::string prefix, SinkPtr inner)
    : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

std::optional<std::string> PrefixProgress::session_id() const { return inner_->session_id(); }
bool PrefixProgress::will_send() const { return inner_->will_send(); }

void PrefixProgress::update(ProgressUpdate update) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  const std::string* text = text_of(update);
  if (text == nullptr) {
    inner_->update(std::move(update));
    return;
  }
  // The comparison keeps one byte for the line break: 127,998 + 1 bytes pass and become 128,000
  // with it, while 127,999 + 1 are dropped. The same bound holds when no line break is added.
  if (prefix_.size() + text->size() >= kMaxProgressBytes) return;
  std::string joined;
  // The line break goes only between two texts that both have content, so neither an empty prefix
  // nor an empty part leaves a blank line.
  if (prefix_.empty()) {
    joined = *text;
  } else if (text->empty()) {
    joined = prefix_;
  } else {
    joined = prefix_ + "\n" + *text;
  }
  // Sent as Text even when the update came in as a Summary.
  inner_->update(ProgressUpdate{ProgressUpdate::Text{std::move(joined)}});
}

void PrefixProgress::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace pellix::translation::progress
