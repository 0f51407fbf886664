#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors/analysis_error.h"
#include "inference/coded_failure.h"

// The Claude Code stream protocol: one JSON object per line on the child's standard input and
// output ("--input-format stream-json --output-format stream-json"), the messages the engine
// writes, and the rules that turn what the child says into previews, failures and usage. The
// engine answers no request of the child: a tool permission, a hook or an announced tool ends
// the turn. The child's streams are claude_stream.h's.
namespace pellix::inference::claude {

inline constexpr std::size_t kMaxLineBytes = 1048576;
inline constexpr std::size_t kMaxMessageBytes = 16777216;
inline constexpr std::size_t kMaxPreviewBytes = 128000;
inline constexpr std::string_view kDefaultSystemPrompt =
    "Return only the requested answer. Use no tools.";
inline constexpr std::string_view kStructuredOutputTool = "StructuredOutput";

inline constexpr std::string_view kDisconnected = "provider_disconnected";

// One line the child wrote (without its line feed) as a message; a request of the child (a
// tool permission or a hook answer) is refused.
std::expected<nlohmann::json, core::AnalysisError> parse_line(std::string_view line);

// Messages the engine writes.
nlohmann::json initialize_request(std::string_view system_prompt);
nlohmann::json model_request(std::string_view model);
nlohmann::json interrupt_request();
// One image block per attached image, then the text block.
nlohmann::json user_message(std::string_view prompt, std::optional<nlohmann::json> image_block);

// The image block of a PNG file: at most 7,500,000 bytes, 1 to 8,000 pixels each way. Blocking
// file work: call it off the runtime's workers.
std::expected<nlohmann::json, core::AnalysisError> image_content(const std::filesystem::path& path);

// The lock-down check of every message read: the child's announced tools, MCP servers and
// plugins, hook and task runs, and tool use in assistant messages. With an output schema the one
// tool allowed is "StructuredOutput".
std::expected<void, core::AnalysisError> reject_execution(const nlohmann::json& message,
                                                          bool structured);

// The account rules of the initialize answer: a first-party provider and no API key source.
std::expected<void, core::AnalysisError> check_account(const nlohmann::json& initialize_answer);

// Follows the answer's partial output (text, or the structured tool's JSON) for progress.
class AnswerPreview {
 public:
  // A "stream_event"'s "event" of the main conversation; the text to report, if any.
  std::optional<std::string> observe(const nlohmann::json& event, bool structured);

 private:
  bool has_block_ = false;
  std::uint64_t block_index_ = 0;
  std::string text_;
  bool overflow_ = false;
};

// The failure of a turn whose "result" is an error, from the last assistant error string and
// the result's "errors".
core::AnalysisError result_error(const std::optional<std::string>& assistant_error,
                                 const nlohmann::json& result,
                                 std::optional<std::uint64_t> retry_at_ms);

}  // namespace pellix::inference::claude
