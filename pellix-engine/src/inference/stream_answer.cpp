/*
 * Folds the JSON events of a streamed answer, one at a time and in stream order, into a single
 * result text. observe() parses a payload, hands it to the handler of the answer's protocol, then
 * applies the size limit and, once done_ is set, the final checks in complete(). The handlers
 * share text_, tool_name_ and two flags: completed_ says the model gave an accepted reason for
 * stopping, done_ that the stream has reached its end. Chat and messages need the first before the
 * second; responses sets done_ straight from its closing event.
 */
#include "inference/stream_answer.h"

#include "core/text/utf8.h"
#include "inference/coded_failure.h"
#include "inference/json_fields.h"
#include "inference/wire_request.h"

namespace pellix::inference::wire {

namespace {

using Json = nlohmann::json;
using json::member;
using json::present;
using json::unsigned_at;

constexpr std::string_view kDataAfterCompletion = "provider_data_after_completion";
constexpr std::string_view kInvalidJson = "provider_invalid_json";
constexpr std::string_view kOutputTooLarge = "provider_output_too_large";
constexpr std::string_view kInvalidResponse = "provider_invalid_response";
constexpr std::string_view kUnexpectedChoice = "provider_unexpected_choice";
constexpr std::string_view kUnexpectedOutput = "provider_unexpected_output";
constexpr std::string_view kUnexpectedTool = "provider_unexpected_tool";
constexpr std::string_view kIncompleteOutput = "provider_incomplete_output";
constexpr std::string_view kUnexpectedEvent = "provider_unexpected_event";
constexpr std::string_view kInvalidBlock = "provider_invalid_block";
constexpr std::string_view kUnexpectedBlock = "provider_unexpected_block";
constexpr std::string_view kUnexpectedDelta = "provider_unexpected_delta";
constexpr std::string_view kTooManyBlocks = "provider_too_many_blocks";
constexpr std::string_view kInvalidDelta = "provider_invalid_delta";
constexpr std::string_view kInvalidStructuredOutput = "provider_invalid_structured_output";
constexpr std::string_view kEmptyOutput = "provider_empty_output";

// For answers whose fate cannot be told from the stream: the service reported an error, or the end
// came before the answer was complete. Broken protocol rules get one of the codes above instead.
std::unexpected<core::AnalysisError> outcome_unknown() {
  return std::unexpected(core::AnalysisError::outcome_unknown());
}

const Json* path(const Json& value, std::string_view a, std::string_view b) {
  return json::path(value, {a, b});
}
// Needs a number to have been read as well as to be 0, so a failed read is not taken for index 0.
bool is_integer_zero(const Json* value) {
  const auto n = unsigned_at(value);
  return n && *n == 0;
}

}  // namespace

Answer::Answer(records::Protocol protocol, bool structured)
    : protocol_(protocol), structured_(structured) {}

std::expected<void, core::AnalysisError> Answer::observe(std::string_view payload) {
  if (done_) return coded_unexpected(kDataAfterCompletion);
  // The marker is not JSON, so it has to be matched before parsing. It is accepted only for chat,
  // and only after a finish reason.
  if (payload == "[DONE]") {
    if (protocol_ != records::Protocol::chat || !completed_) return outcome_unknown();
    // Set before the final checks, so a later payload is refused even if complete() fails.
    done_ = true;
    return complete();
  }
  const Json value = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return coded_unexpected(kInvalidJson);
  // Checked before the protocol handlers, so an error inside the stream ends the answer the same
  // way in all three.
  if (present(value, "error") || json::text_is(member(value, "type"), "error")) {
    return outcome_unknown();
  }
  Result applied;
  switch (protocol_) {
    case records::Protocol::chat:
      applied = chat(value);
      break;
    case records::Protocol::messages:
      applied = messages(value);
      break;
    case records::Protocol::responses:
      applied = responses(value);
      break;
  }
  if (!applied) return applied;
  // Runs after the handler has added its text: 128000 bytes pass, 128001 fail. It comes before
  // complete(), so an oversize result is reported as such and is not parsed.
  if (text_.size() > kMaxOutputBytes) return coded_unexpected(kOutputTooLarge);
  if (done_) return complete();
  return {};
}

Answer::Result Answer::chat(const Json& chunk) {
  // Usage is read before the choices because it can come in a chunk whose choices array is empty,
  // which returns early below. A later usage object replaces the counts of an earlier one.
  if (const Json* usage = member(chunk, "usage"); usage != nullptr && usage->is_object()) {
    input_tokens_ = unsigned_at(member(*usage, "prompt_tokens"));
    output_tokens_ = unsigned_at(member(*usage, "completion_tokens"));
  }
  const Json* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return coded_unexpected(kInvalidResponse);
  // Accepted even after the finish reason, which is when a usage-only chunk may arrive.
  if (choices->empty()) return {};
  if (choices->size() > 1) return coded_unexpected(kUnexpectedChoice);
  const Json& choice = (*choices)[0];
  // Once a finish reason was seen, another choice is refused, even one with an empty delta.
  if (!is_integer_zero(member(choice, "index")) || completed_) return coded_unexpected(kUnexpectedChoice);

  // A choice without a delta is read as one with an empty delta, so its finish reason still
  // counts.
  static const Json kNoDelta = Json::object();
  const Json* delta_value = member(choice, "delta");
  const Json& delta = delta_value != nullptr ? *delta_value : kNoDelta;
  // The two lookups treat null differently: a null function_call still counts as present and
  // fails, while a null refusal counts as absent and passes.
  if (present(delta, "function_call") || member(delta, "refusal") != nullptr) {
    return coded_unexpected(kUnexpectedOutput);
  }
  if (const Json* calls = member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    if (!structured_ || calls->size() != 1 || !is_integer_zero(member((*calls)[0], "index"))) {
      return coded_unexpected(kUnexpectedTool);
    }
    const Json& call = (*calls)[0];
    // The name may come in pieces, so what has arrived must be a beginning of the expected name:
    // "return_" then "result" passes, "return_result" then "s" fails. A name that stays too short
    // is caught in complete().
    if (const auto* name = json::text_at(path(call, "function", "name"))) {
      tool_name_ += *name;
      if (tool_name_.size() > kResultToolName.size() || !kResultToolName.starts_with(tool_name_)) {
        return coded_unexpected(kUnexpectedTool);
      }
    }
    if (const auto* arguments = json::text_at(path(call, "function", "arguments"))) {
      text_ += *arguments;
    }
  }
  // In structured mode the content is ignored, so that text_ holds nothing but the call's
  // arguments.
  if (!structured_) {
    if (const auto* content = json::text_at(member(delta, "content"))) text_ += *content;
  }
  // Read after the delta, so text in the same chunk as the finish reason is kept.
  const auto* reason = json::text_at(member(choice, "finish_reason"));
  if (reason == nullptr) return {};
  if (*reason != (structured_ ? "tool_calls" : "stop")) return coded_unexpected(kIncompleteOutput);
  // Not done_ yet: the answer stays open until "[DONE]", which leaves room for a usage chunk.
  completed_ = true;
  return {};
}

// Thinking blocks count in neither mode; they are tracked for order and number only.
bool Answer::counts(const ContentBlock& block) const {
  return block.kind == (structured_ ? "tool_use" : "text");
}

void Answer::rebuild_text() {
  text_.clear();
  for (const auto& [index, block] : blocks_) {
    if (counts(block)) text_ += block.text;
  }
}

Answer::Result Answer::messages(const Json& event) {
  const auto* type = json::text_at(member(event, "type"));
  if (type == nullptr) return coded_unexpected(kUnexpectedEvent);
  // Blocks are named by index; a block not yet stopped may still grow.
  const auto open_block = [&]() -> std::expected<std::map<std::uint64_t, ContentBlock>::iterator,
                                                 core::AnalysisError> {
    // An index of -1 is not unsigned and fails here.
    const auto index = unsigned_at(member(event, "index"));
    if (!index) return coded_unexpected(kInvalidBlock);
    const auto found = blocks_.find(*index);
    if (found == blocks_.end() || found->second.stopped) return coded_unexpected(kInvalidBlock);
    return found;
  };
  if (*type == "ping") return {};
  if (*type == "message_start") {
    const Json* usage = path(event, "message", "usage");
    input_tokens_ = unsigned_at(usage == nullptr ? nullptr : member(*usage, "input_tokens"));
  } else if (*type == "message_delta") {
    output_tokens_ = unsigned_at(path(event, "usage", "output_tokens"));
    // A message_delta without a stop reason leaves the answer open. A reason such as "max_tokens"
    // means the text was cut short, so it fails.
    if (const auto* stop = json::text_at(path(event, "delta", "stop_reason"))) {
      if (*stop != (structured_ ? "tool_use" : "end_turn")) return coded_unexpected(kIncompleteOutput);
      completed_ = true;
    }
  } else if (*type == "content_block_start") {
    const auto index = unsigned_at(member(event, "index"));
    if (!index) return coded_unexpected(kInvalidBlock);
    const Json* block = member(event, "content_block");
    const auto* kind = json::text_at(block == nullptr ? nullptr : member(*block, "type"));
    // Stopped blocks stay in the map, so an index cannot be used a second time.
    if (kind == nullptr ||
        (*kind != "text" && *kind != "tool_use" && *kind != "thinking" &&
         *kind != "redacted_thinking") ||
        blocks_.contains(*index)) {
      return coded_unexpected(kUnexpectedBlock);
    }
    // The name comes whole here, unlike in chat. A tool_name_ already set means a call was opened
    // before, and a second one is refused.
    if (*kind == "tool_use") {
      if (!structured_ || !json::text_is(member(*block, "name"), kResultToolName) ||
          !tool_name_.empty()) {
        return coded_unexpected(kUnexpectedTool);
      }
      tool_name_ = std::string(kResultToolName);
    }
    ContentBlock added{*kind, {}, false};
    if (const auto* initial = json::text_at(member(*block, "text"))) added.text = *initial;
    // Must be worked out before the insertion, after which the new block would itself be the last
    // key.
    const bool last = blocks_.empty() || blocks_.rbegin()->first < *index;
    const auto& inserted = blocks_.emplace(*index, std::move(added)).first->second;
    if (last) {
      if (counts(inserted)) text_ += inserted.text;
    } else {
      // The new block belongs before text already added: with "b" at index 2, a block "a" at index
      // 1 must give "ab", not "ba".
      rebuild_text();
    }
  } else if (*type == "content_block_delta") {
    auto found = open_block();
    if (!found) return std::unexpected(found.error());
    auto& block = (*found)->second;
    // Stays empty for thinking blocks, whose deltas are accepted without a look at their type and
    // leave no text behind.
    std::string_view piece;
    if (block.kind == "text" || block.kind == "tool_use") {
      const bool text_block = block.kind == "text";
      if (!json::text_is(path(event, "delta", "type"), text_block ? "text_delta" : "input_json_delta")) {
        return coded_unexpected(kUnexpectedDelta);
      }
      if (const auto* value = json::text_at(path(event, "delta", text_block ? "text" : "partial_json"))) {
        piece = *value;
      }
    }
    block.text += piece;
    // Also bounds blocks that do not count, such as plain text in structured mode, which the check
    // on text_ in observe() would not see.
    if (block.text.size() > kMaxOutputBytes) return coded_unexpected(kOutputTooLarge);
    if (counts(block)) {
      // Deltas nearly always extend the last block: append instead of rebuilding the text.
      if ((*found)->first == blocks_.rbegin()->first) {
        text_ += piece;
      } else {
        rebuild_text();
      }
    }
  } else if (*type == "content_block_stop") {
    // A second stop for the same block fails, since a stopped block is no longer open.
    auto found = open_block();
    if (!found) return std::unexpected(found.error());
    (*found)->second.stopped = true;
  } else if (*type == "message_stop") {
    // Stays true with no blocks at all; such an answer then fails in complete() as empty.
    bool all_stopped = true;
    for (const auto& [index, block] : blocks_) all_stopped = all_stopped && block.stopped;
    if (!completed_ || !all_stopped) return outcome_unknown();
    done_ = true;
  } else {
    return coded_unexpected(kUnexpectedEvent);
  }
  // Checked after the insertion, so 32 blocks pass and the 33rd fails. Thinking blocks are
  // included in the count.
  if (blocks_.size() > kMaxContentBlocks) return coded_unexpected(kTooManyBlocks);
  return {};
}

Answer::Result Answer::responses(const Json& event) {
  const auto* type = json::text_at(member(event, "type"));
  if (type == nullptr) return coded_unexpected(kUnexpectedEvent);
  const std::string_view t = *type;
  // Nothing is taken from these events: the final text comes from "response.completed", and
  // progress from the deltas below.
  if (t == "response.created" || t == "response.in_progress" || t == "response.output_item.done" ||
      t == "response.output_text.done" || t == "response.content_part.added" ||
      t == "response.content_part.done" || t == "response.function_call_arguments.done" ||
      t.starts_with("response.reasoning")) {
    return {};
  }
  if (t == "response.failed" || t == "response.incomplete") return outcome_unknown();
  if (t == "response.output_text.delta" || t == "response.function_call_arguments.delta") {
    const bool for_text = t == "response.output_text.delta";
    // True for a text delta in structured mode and for an arguments delta in text mode; both are
    // of the wrong kind.
    if (for_text == structured_) return coded_unexpected(kUnexpectedEvent);
    const auto* delta = json::text_at(member(event, "delta"));
    if (delta == nullptr) return coded_unexpected(kInvalidDelta);
    // Progress only, replaced when the response completes, but still held to the size limit.
    text_ += *delta;
    return {};
  }
  if (t == "response.output_item.added") {
    const auto* item_type = json::text_at(path(event, "item", "type"));
    if (item_type != nullptr && (*item_type == "message" || *item_type == "reasoning")) return {};
    // A tool_name_ already set means an earlier call was announced, so a second one falls through
    // to the refusal.
    if (item_type != nullptr && *item_type == "function_call" && structured_ &&
        json::text_is(path(event, "item", "name"), kResultToolName) && tool_name_.empty()) {
      tool_name_ = std::string(kResultToolName);
      return {};
    }
    return coded_unexpected(kUnexpectedTool);
  }
  if (t != "response.completed") return coded_unexpected(kUnexpectedEvent);

  static const Json kNone = Json::object();
  const Json* r_value = member(event, "response");
  const Json& r = r_value != nullptr ? *r_value : kNone;
  if (!json::text_is(member(r, "status"), "completed") || member(r, "error") != nullptr) {
    return outcome_unknown();
  }
  const Json* output = member(r, "output");
  if (output == nullptr || !output->is_array()) return coded_unexpected(kInvalidResponse);
  // Built afresh from the completed output, so the result does not depend on which deltas arrived.
  std::string result;
  std::size_t calls = 0;
  for (const auto& item : *output) {
    const auto* item_type = json::text_at(member(item, "type"));
    if (item_type != nullptr && *item_type == "message") {
      const Json* content = member(item, "content");
      if (!json::text_is(member(item, "role"), "assistant") ||
          !json::text_is(member(item, "status"), "completed") || content == nullptr ||
          !content->is_array()) {
        return coded_unexpected(kInvalidResponse);
      }
      for (const auto& part : *content) {
        if (!json::text_is(member(part, "type"), "output_text")) return coded_unexpected(kUnexpectedOutput);
        // The part's type is checked first, so a refusal part fails in structured mode too, though
        // the text itself is not used.
        if (structured_) continue;
        const auto* text = json::text_at(member(part, "text"));
        if (text == nullptr) return coded_unexpected(kInvalidResponse);
        result += *text;
      }
    } else if (item_type != nullptr && *item_type == "reasoning") {
      continue;
    } else if (item_type != nullptr && *item_type == "function_call" && structured_) {
      if (!json::text_is(member(item, "name"), kResultToolName)) return coded_unexpected(kUnexpectedTool);
      const auto* arguments = json::text_at(member(item, "arguments"));
      if (arguments == nullptr) return coded_unexpected(kInvalidResponse);
      result += *arguments;
      ++calls;
    } else {
      return coded_unexpected(kUnexpectedTool);
    }
  }
  // Two calls must be refused here: arguments "1" and "2" would join to "12", which is valid JSON
  // and would pass complete().
  if (structured_ && calls != 1) return coded_unexpected(kInvalidStructuredOutput);
  text_ = std::move(result);
  // Overwrites what the stream announced, so complete() judges the call found in the final output.
  tool_name_ = calls == 1 ? std::string(kResultToolName) : std::string();
  const Json* usage = member(r, "usage");
  input_tokens_ = unsigned_at(usage == nullptr ? nullptr : member(*usage, "input_tokens"));
  output_tokens_ = unsigned_at(usage == nullptr ? nullptr : member(*usage, "output_tokens"));
  done_ = true;
  return {};
}

Answer::Result Answer::complete() {
  // Comes first, so a structured answer without arguments is reported as empty rather than as bad
  // JSON.
  if (text::is_blank(text_)) return coded_unexpected(kEmptyOutput);
  if (!structured_) return {};
  // Asks for the full name, where chat() lets a mere beginning of it through. The parse checks
  // syntax only: a bare array such as [1] is accepted.
  if (tool_name_ != kResultToolName ||
      Json::parse(text_, nullptr, /*allow_exceptions=*/false).is_discarded()) {
    return coded_unexpected(kInvalidStructuredOutput);
  }
  return {};
}

}  // namespace pellix::inference::wire
