/*
 * Builds the JSON messages for a Claude Code stream child and judges the ones that come back. A
 * received line is parsed first, and the resulting value then goes to the checks that refuse tool
 * use or a wrong sign-in, to the running preview of the answer, or to the mapping of a failed turn
 * onto an AnalysisError. Refusals come back as error values, which the caller must check before it
 * uses the message. Only AnswerPreview keeps state between calls, so it needs the events of a
 * stream in the order they arrived.
 */
#include "agents/claude_messages.h"

#include "inference/coded_failure.h"
#include "inference/image_input.h"
#include "inference/json_fields.h"

namespace pellix::inference::claude {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvalidJson = "provider_invalid_json";
constexpr std::string_view kUnexpectedToolRequest = "provider_unexpected_tool_request";
constexpr std::string_view kUnexpectedTools = "provider_unexpected_tools";
constexpr std::string_view kUnexpectedToolExecution = "provider_unexpected_tool_execution";
constexpr std::string_view kRequestFailed = "provider_request_failed";
constexpr std::string_view kInvalidImage = "provider_invalid_image_attachment";
constexpr std::string_view kImageDimensionsExceeded = "provider_image_dimensions_exceeded";

// Counts the raw bytes of the file. Base64 writes 4 characters for every 3 bytes, so an image at
// the limit takes 10,000,000 characters in the message.
constexpr std::uint64_t kMaxImageBytes = 7500000;
constexpr std::uint32_t kMaxImageSide = 8000;

using inference::json::member;
using inference::json::path;
using inference::json::text_at;
using inference::json::text_is;
using inference::json::unsigned_at;

bool non_empty_array(const Json* value) {
  return value != nullptr && value->is_array() && !value->empty();
}

}  // namespace

// With exceptions off, a malformed line yields a discarded value, which becomes an error here.
// Control requests may only go to the child, so one coming from it ends in an error too.
std::expected<Json, core::AnalysisError> parse_line(std::string_view line) {
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return coded_unexpected(kInvalidJson);
  if (text_is(member(message, "type"), "control_request")) return coded_unexpected(kUnexpectedToolRequest);
  return message;
}

// The fixed request_id comes back in the child's answer, which tells it from the answer to
// model_request.
Json initialize_request(std::string_view system_prompt) {
  return {{"type", "control_request"},
          {"request_id", "init"},
          {"request",
           {{"subtype", "initialize"}, {"hooks", Json::object()}, {"systemPrompt", system_prompt}}}};
}

Json model_request(std::string_view model) {
  return {{"type", "control_request"},
          {"request_id", "model"},
          {"request", {{"subtype", "set_model"}, {"model", model}}}};
}

Json interrupt_request() {
  return {{"type", "control_request"}, {"request_id", "stop"}, {"request", {{"subtype", "interrupt"}}}};
}

// The content is an array even for a lone prompt, and an image block, when given, comes before the
// text.
Json user_message(std::string_view prompt, std::optional<Json> image_block) {
  Json content = Json::array();
  if (image_block) content.push_back(std::move(*image_block));
  content.push_back({{"type", "text"}, {"text", prompt}});
  return {{"type", "user"},
          {"session_id", ""},
          {"message", {{"role", "user"}, {"content", std::move(content)}}},
          {"parent_tool_use_id", nullptr}};
}

// The size limit applies while reading, before the bytes are decoded or encoded. Only data with a
// readable PNG size gets through, which is why the media type can be fixed.
std::expected<Json, core::AnalysisError> image_content(const std::filesystem::path& path) {
  auto bytes = read_file_within(path, kMaxImageBytes);
  if (!bytes) return coded_unexpected(bytes.error().too_large ? kImageTooLarge : kImageUnavailable);
  const auto size = png_size(*bytes);
  if (!size) return coded_unexpected(kInvalidImage);
  // Both ends count: 8000 by 1 passes, while a side of 0 or 8001 is refused.
  const auto within = [](std::uint32_t side) { return side >= 1 && side <= kMaxImageSide; };
  if (!within(size->width) || !within(size->height)) return coded_unexpected(kImageDimensionsExceeded);
  return Json{{"type", "image"},
              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", base64(*bytes)}}}};
}

// With `structured` set, kStructuredOutputTool is the one tool the child may list or call; without
// it, a single listed or called tool is an error.
std::expected<void, core::AnalysisError> reject_execution(const Json& message, bool structured) {
  const Json* type = member(message, "type");
  const auto* subtype = text_at(member(message, "subtype"));
  if (text_is(type, "system") && subtype != nullptr && *subtype == "init") {
    if (const Json* tools = member(message, "tools"); tools != nullptr && tools->is_array()) {
      for (const auto& tool : *tools) {
        if (!structured || !tool.is_string() || tool.get_ref<const std::string&>() != kStructuredOutputTool) {
          return coded_unexpected(kUnexpectedTools);
        }
      }
    }
    // These must be empty whether or not `structured` is set.
    if (non_empty_array(member(message, "mcp_servers")) || non_empty_array(member(message, "plugins"))) {
      return coded_unexpected(kUnexpectedTools);
    }
  }
  // Matched by prefix, so a subtype such as "status" passes.
  if (text_is(type, "system") && subtype != nullptr &&
      (subtype->starts_with("hook_") || subtype->starts_with("task_"))) {
    return coded_unexpected(kUnexpectedToolExecution);
  }
  if (text_is(type, "assistant")) {
    const Json* content = path(message, {"message", "content"});
    if (content != nullptr && content->is_array()) {
      for (const auto& block : *content) {
        // A tool call can follow text in the same message, so the loop goes on past other blocks.
        if (!text_is(member(block, "type"), "tool_use")) continue;
        if (!structured || !text_is(member(block, "name"), kStructuredOutputTool)) {
          return coded_unexpected(kUnexpectedToolExecution);
        }
      }
    }
  }
  return {};
}

// Expects the inner response object, where `account` sits at the top level. A key source that is
// absent, empty or "none" counts as no key; a missing account fails.
std::expected<void, core::AnalysisError> check_account(const Json& answer) {
  const Json* account = member(answer, "account");
  const bool first_party = account != nullptr && text_is(member(*account, "apiProvider"), "firstParty");
  const auto* key_source = account != nullptr ? text_at(member(*account, "apiKeySource")) : nullptr;
  const bool no_key = key_source == nullptr || key_source->empty() || *key_source == "none";
  if (!first_party || !no_key) {
    return std::unexpected(core::AnalysisError::authentication_required());
  }
  return {};
}

// Returns the whole preview so far, not just the new piece: after "Hel" and "lo" the second call
// gives "Hello". An empty string tells the caller to clear the preview, and nullopt that nothing
// changed.
std::optional<std::string> AnswerPreview::observe(const Json& event, bool structured) {
  const auto* type = text_at(member(event, "type"));
  if (type == nullptr) return std::nullopt;
  if (*type == "message_start") {
    text_.clear();
    has_block_ = false;
    overflow_ = false;
    return std::string();
  }
  if (*type == "content_block_start") {
    const Json* block = member(event, "content_block");
    const bool followed =
        block != nullptr &&
        (structured ? text_is(member(*block, "type"), "tool_use") &&
                          text_is(member(*block, "name"), kStructuredOutputTool)
                    : text_is(member(*block, "type"), "text"));
    const auto index = unsigned_at(member(event, "index"));
    // Starting a block that isn't followed also stops the previous one, while the text gathered so
    // far stays.
    has_block_ = followed && index.has_value();
    if (has_block_) block_index_ = *index;
    return std::nullopt;
  }
  if (*type == "content_block_delta" && has_block_ && !overflow_) {
    const auto index = unsigned_at(member(event, "index"));
    if (!index || *index != block_index_) return std::nullopt;
    const Json* delta = member(event, "delta");
    const auto* piece =
        delta == nullptr ? nullptr
        : structured     ? (text_is(member(*delta, "type"), "input_json_delta")
                                ? text_at(member(*delta, "partial_json"))
                                : nullptr)
                         : (text_is(member(*delta, "type"), "text_delta") ? text_at(member(*delta, "text"))
                                                                           : nullptr);
    if (piece == nullptr) return std::nullopt;
    // Checked before appending, so the text never passes the limit. The flag holds until the next
    // message_start; otherwise a later, shorter piece could be joined on after a gap.
    if (text_.size() + piece->size() > kMaxPreviewBytes) {
      overflow_ = true;
      return std::nullopt;
    }
    text_ += *piece;
    return text_;
  }
  return std::nullopt;
}

// The assistant's error code decides first, and a code not listed here falls through to the texts
// in `errors`. `retry_at_ms` matters only for the rate limit result.
core::AnalysisError result_error(const std::optional<std::string>& assistant_error,
                                 const Json& result, std::optional<std::uint64_t> retry_at_ms) {
  using core::AnalysisError;
  if (assistant_error) {
    const std::string_view e = *assistant_error;
    if (e == "unknown" || e == "server_error") return AnalysisError::outcome_unknown();
    if (e == "rate_limit" || e == "overloaded") return AnalysisError::rate_limited(retry_at_ms);
    if (e == "model_not_found") return AnalysisError::model_unavailable();
    if (e == "max_output_tokens") return AnalysisError::context_limit();
    if (e == "authentication_failed" || e == "oauth_org_not_allowed") {
      return AnalysisError::authentication_required();
    }
  }
  std::string text;
  if (const Json* errors = member(result, "errors"); errors != nullptr && errors->is_array()) {
    for (const auto& entry : *errors) {
      if (!entry.is_string()) continue;
      if (!text.empty()) text += ' ';
      text += entry.get_ref<const std::string&>();
    }
  }
  // The phrases below are in lower case. Only ASCII letters change ('A', 65, becomes 'a', 97), so
  // UTF-8 bytes stay intact.
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // Tested before the connection phrases, so a text holding both counts as a context limit.
  if (text.find("prompt is too long") != std::string::npos ||
      text.find("context window") != std::string::npos) {
    return AnalysisError::context_limit();
  }
  if (text.find("connection") != std::string::npos || text.find("timed out") != std::string::npos) {
    return AnalysisError::outcome_unknown();
  }
  return coded_failure(kRequestFailed);
}

}  // namespace pellix::inference::claude
