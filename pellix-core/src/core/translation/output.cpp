/*
 * Checks translators' answers and brings them into the order of what was sent. JSON answers take
 * one of two ways: aligned reads them strictly, event by event, while validate_translations parses
 * a whole document and ignores unknown keys. Both end in match, which pairs entries with sources
 * by id. Answers that already are blocks go through native, which applies similar rules without
 * JSON. Refusals are returned as AI failures, and the small helpers at the end answer questions of
 * size and blankness.
 */
#include "core/translation/output.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text/characters.h"
#include "core/text/utf8.h"
#include "core/translation/failure.h"
#include "core/translation/json_text.h"

namespace pellix::translation::output {

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Json = nlohmann::json;

// The JSON reader silently skips a leading byte-order mark, but the mark is not white space: an
// answer that starts with one is not a JSON value alone.
bool starts_with_byte_order_mark(std::string_view answer) {
  return answer.starts_with("\xEF\xBB\xBF");
}

// Reads an aligned answer without building a document: the only accepted shapes are
//   {"translations": [entry...]}  or  [[entry...]]
// with an entry {"id": s, "text": s} (each key exactly once, no other) or [s, s]. Anything
// else, a repeated key included, stops the parse at once.
class StrictResponseReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Returning false from a handler stops the parser and makes sax_parse return false. No accepted
  // shape holds a value of these kinds.
  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(number_integer_t) { return false; }
  bool number_unsigned(number_unsigned_t) { return false; }
  bool number_float(number_float_t, const string_t&) { return false; }
  bool binary(binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // An object may only be the whole answer or an entry of the list; one nested inside an entry is
  // refused.
  bool start_object(std::size_t) {
    if (stack_.empty()) return push(Frame::kTopObject);
    if (top().kind == Frame::kList) return push(Frame::kEntryObject);
    return false;
  }

  bool start_array(std::size_t) {
    if (stack_.empty()) return push(Frame::kTopArray);
    // A push can move the stack's storage, so this reference must not be used after one.
    Level& level = top();
    switch (level.kind) {
      case Frame::kTopObject:
        if (!level.awaiting_value) return false;
        level.awaiting_value = false;
        return push(Frame::kList);
      case Frame::kTopArray:
        // The outer array holds exactly one list. In [[["p0","x"]]] the brackets open the top
        // array, the list and an entry in turn.
        if (level.count++ > 0) return false;
        return push(Frame::kList);
      case Frame::kList:
        return push(Frame::kEntryArray);
      default:
        return false;
    }
  }

  bool key(string_t& key) {
    Level& level = top();
    // The count marks that the key was seen, so a second "translations" is refused like an unknown
    // key.
    if (level.kind == Frame::kTopObject) {
      if (key != "translations" || level.count > 0) return false;
      level.count = 1;
      level.awaiting_value = true;
      return true;
    }
    if (level.kind != Frame::kEntryObject) return false;
    // An optional that is already filled reveals a repeated key.
    if (key == "id" && !level.id) {
      level.target = &level.id.emplace();
    } else if (key == "text" && !level.text) {
      level.target = &level.text.emplace();
    } else {
      return false;
    }
    return true;
  }

  bool string(string_t& value) {
    // An empty stack means that the whole answer is a bare string.
    if (stack_.empty()) return false;
    Level& level = top();
    if (level.kind == Frame::kEntryObject && level.target != nullptr) {
      *level.target = std::move(value);
      level.target = nullptr;
      return true;
    }
    // The first string of an entry array is the id and the second the text; a third one falls
    // through to the refusal.
    if (level.kind == Frame::kEntryArray && level.count < 2) {
      (level.count++ == 0 ? level.id : level.text) = std::move(value);
      return true;
    }
    return false;
  }

  bool end_object() {
    Level& level = top();
    if (level.kind == Frame::kTopObject) {
      // This refuses an answer of {}, which never named the list.
      if (level.count == 0) return false;
    } else if (!level.id || !level.text) {
      return false;
    } else {
      entries_.emplace_back(std::move(*level.id), std::move(*level.text));
    }
    stack_.pop_back();
    return true;
  }

  bool end_array() {
    Level& level = top();
    // An outer array without a list is refused. An empty list passes here, and match then reports
    // the sources left unanswered.
    if (level.kind == Frame::kTopArray && level.count != 1) return false;
    if (level.kind == Frame::kEntryArray) {
      if (level.count != 2) return false;
      entries_.emplace_back(std::move(*level.id), std::move(*level.text));
    }
    stack_.pop_back();
    return true;
  }

  // This empties the reader, so call it once, after a parse that succeeded.
  Entries take() { return std::move(entries_); }

 private:
  enum class Frame { kTopObject, kTopArray, kList, kEntryObject, kEntryArray };
  struct Level {
    Frame kind = Frame::kTopObject;
    // What is counted depends on the kind: the key seen in a top object, the lists opened in a top
    // array, or the strings read in an entry array.
    std::size_t count = 0;
    bool awaiting_value = false;
    std::optional<std::string> id;
    std::optional<std::string> text;
    // Points into this level's own id or text. It stays valid because the event after a key is
    // either a string, which uses and clears it, or a value that stops the parse before any push.
    std::string* target = nullptr;
  };

  bool push(Frame kind) {
    Level level;
    level.kind = kind;
    stack_.push_back(std::move(level));
    return true;
  }
  Level& top() { return stack_.back(); }

  std::vector<Level> stack_;
  Entries entries_;
};

// Matches entries to the sources: every id expected and once only, every source answered, and
// a source with text never answered by a blank.
core::UseCaseResult<std::vector<std::string>> match(Entries entries,
                                                    const std::vector<TranslationSource>& sources) {
  std::unordered_map<std::string_view, std::optional<std::string>> by_id;
  by_id.reserve(sources.size());
  // An empty slot means not answered yet, which differs from an answer with an empty text.
  for (const TranslationSource& source : sources) by_id.emplace(source.id, std::nullopt);
  for (auto& [id, text] : entries) {
    const auto slot = by_id.find(id);
    if (slot == by_id.end() || slot->second.has_value())
      return std::unexpected(ai_failure(kInvalidIds));
    slot->second = std::move(text);
  }
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (const TranslationSource& source : sources) {
    std::optional<std::string>& text = by_id.find(source.id)->second;
    // A blank source may get a blank answer but still needs one. For a source "Hi", the answer " "
    // counts as incomplete.
    if (!text || (!text::is_blank(source.text) && text::is_blank(*text))) {
      return std::unexpected(ai_failure(kIncomplete));
    }
    // A source id listed twice gets the same translation twice.
    out.push_back(*text);
  }
  return out;
}

}  // namespace

// The text is built on the first call and the reference stays valid afterwards. It describes only
// the object form with id and text, although aligned takes the array form as well.
const std::string& schema() {
  static const std::string text = [] {
    const Json string_type = {{"type", "string"}};
    const Json entry = {{"additionalProperties", false},
                        {"properties", {{"id", string_type}, {"text", string_type}}},
                        {"required", {"id", "text"}},
                        {"type", "object"}};
    const Json top = {{"additionalProperties", false},
                      {"properties", {{"translations", {{"items", entry}, {"type", "array"}}}}},
                      {"required", {"translations"}},
                      {"type", "object"}};
    return compact(top);
  }();
  return text;
}

core::UseCaseResult<std::vector<std::string>> aligned(
    std::string_view answer, const std::vector<TranslationSource>& sources) {
  // The limit applies to the whole answer, JSON syntax included, and is checked before any
  // parsing.
  if (answer.size() > kLimit || text::is_blank(answer)) {
    return std::unexpected(ai_failure(kInvalidOutput));
  }
  StrictResponseReader reader;
  if (starts_with_byte_order_mark(answer) || !Json::sax_parse(answer, &reader)) {
    return std::unexpected(ai_failure(kInvalidJson));
  }
  return match(reader.take(), sources);
}

core::UseCaseResult<std::vector<std::string>> validate_translations(
    std::string_view answer, const std::vector<TranslationSource>& sources) {
  if (starts_with_byte_order_mark(answer)) return std::unexpected(ai_failure(kInvalidJson));
  // With exceptions off, malformed input gives a discarded value, which the next line turns into a
  // failure.
  const Json value = Json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(ai_failure(kInvalidJson));
  const auto list = value.find("translations");
  if (list == value.end() || !list->is_array()) return std::unexpected(ai_failure(kInvalidJson));
  std::unordered_set<std::string_view> expected_ids;
  for (const TranslationSource& source : sources) expected_ids.insert(source.id);
  // These views point into the parsed value, which therefore has to outlive the set.
  std::unordered_set<std::string_view> seen_ids;
  Entries entries;
  entries.reserve(list->size());
  for (const Json& element : *list) {
    const Json* id = nullptr;
    const Json* text = nullptr;
    if (element.is_object()) {
      const auto i = element.find("id");
      const auto t = element.find("text");
      if (i != element.end()) id = &*i;
      if (t != element.end()) text = &*t;
    }
    // An element that is not an object leaves both pointers null and fails here, so the pair form
    // ["p0","x"] that aligned accepts is refused.
    if (id == nullptr || !id->is_string()) return std::unexpected(ai_failure(kInvalidId));
    if (text == nullptr || !text->is_string()) return std::unexpected(ai_failure(kInvalidText));
    // Ids are judged as they come, so a bad id fails before a later element's missing text.
    const auto& id_text = id->get_ref<const std::string&>();
    if (!expected_ids.contains(id_text) || !seen_ids.insert(id_text).second) {
      return std::unexpected(ai_failure(kInvalidIds));
    }
    entries.emplace_back(id_text, text->get_ref<const std::string&>());
  }
  // Unknown and repeated ids are already ruled out, so what match can still find is a missing or
  // blank answer.
  return match(std::move(entries), sources);
}

core::UseCaseResult<std::vector<records::TranslatedBlock>> native(
    std::vector<records::TranslatedBlock> blocks, const std::vector<records::TextBlock>& expected) {
  std::uint64_t total = 0;
  for (const records::TranslatedBlock& block : blocks) {
    total += block.text.size();
    // Stopping at the first excess keeps the sum close to the limit.
    if (total > kLimit) return std::unexpected(ai_failure(kOutputTooLarge));
  }
  std::unordered_map<std::string_view, const records::TextBlock*> by_id;
  by_id.reserve(expected.size());
  for (const records::TextBlock& block : expected) by_id.emplace(block.id, &block);
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const records::TranslatedBlock& block = blocks[i];
    const auto found = by_id.find(block.block_id);
    if (found == by_id.end()) return std::unexpected(ai_failure(kInvalidIds));
    const records::TextBlock& source = *found->second;
    // A block must repeat the exact text it was sent; a known id with a different or missing
    // source text is refused.
    if (!block.source_text || *block.source_text != source.text) {
      return std::unexpected(ai_failure(kInvalidIds));
    }
    if (!position.emplace(block.block_id, i).second)
      return std::unexpected(ai_failure(kInvalidIds));
    // Blank sources are exempt, so their translation may be blank too.
    if (!text::is_blank(source.text) && !plain(block.text)) {
      return std::unexpected(ai_failure(kInvalidOutput));
    }
  }
  // Completeness is settled before the loop below starts moving blocks out.
  for (const records::TextBlock& block : expected) {
    if (!position.contains(block.id)) return std::unexpected(ai_failure(kIncomplete));
  }
  std::vector<records::TranslatedBlock> ordered;
  ordered.reserve(blocks.size());
  for (const records::TextBlock& block : expected) {
    const auto at = position.find(block.id);
    if (at == position.end()) continue;  // an id sent twice is answered once
    const std::size_t index = at->second;
    // The map's key is a view of the id inside the block, so the entry has to go before the block
    // is moved; afterwards the key could no longer be relied on.
    position.erase(at);
    ordered.push_back(std::move(blocks[index]));
  }
  return ordered;
}

core::UseCaseResult<void> bounded_total(std::uint64_t accumulated, std::uint64_t added) {
  // The first test rules out a sum that wraps around, which would look small and pass the second.
  // A total equal to the limit is accepted.
  if (added > std::numeric_limits<std::uint64_t>::max() - accumulated ||
      accumulated + added > kLimit) {
    return std::unexpected(ai_failure(kOutputTooLarge));
  }
  return {};
}

bool plain(std::string_view text) { return text.size() <= kLimit && !text::is_blank(text); }

bool source_may_fit(std::string_view source) {
  // Each character is at least a byte, so a source this short needs no walk.
  if (source.size() <= kMostSourceCharacters) return true;
  std::uint64_t visible = 0;
  for (std::size_t at = 0; at < source.size();) {
    // White space is not counted, so a source with more bytes than the limit can still fit. The
    // call to next_character also moves the position on, as the loop header does not, and the walk
    // ends at the first character too many.
    if (!text::is_white_space(text::next_character(source, at)) &&
        ++visible > kMostSourceCharacters) {
      return false;
    }
  }
  return true;
}

}  // namespace pellix::translation::output
