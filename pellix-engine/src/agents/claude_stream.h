#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/agent_launch.h"
#include "agents/child_process.h"
#include "agents/line_reader.h"
#include "core/errors/analysis_error.h"
#include "runtime/cancellation_token.h"

// The Claude Code stream protocol: one JSON object per line on the child's standard input and
// output ("--input-format stream-json --output-format stream-json"), the messages the engine
// writes, and the rules that turn what the child says into previews, failures and usage. The
// engine answers no request of the child: a tool permission, a hook or an announced tool ends
// the turn.
namespace pellix::inference::claude {

inline constexpr std::size_t kMaxLineBytes = 1048576;
inline constexpr std::size_t kMaxMessageBytes = 16777216;
inline constexpr std::size_t kMaxPreviewBytes = 128000;
inline constexpr std::string_view kDefaultSystemPrompt =
    "Return only the requested answer. Use no tools.";
inline constexpr std::string_view kStructuredOutputTool = "StructuredOutput";

inline constexpr std::string_view kDisconnected = "provider_disconnected";

// The coded failure of the Claude Code provider: Failed carrying its own copy of the code.
core::AnalysisError failed(std::string_view code);

// One line the child wrote (without its line feed) as a message; a request of the child (a
// tool permission or a hook answer) is refused.
std::expected<nlohmann::json, core::AnalysisError> parse_line(std::string_view line);

// One stream child and the framing of its two streams.
class Client {
 public:
  // Starts the child with Claude Code's head, settings, environment and the caller's arguments.
  static std::expected<std::unique_ptr<Client>, core::AnalysisError> spawn(
      asio::any_io_executor executor, const LaunchSettings& settings,
      const std::vector<std::string>& extra_arguments,
      const std::optional<std::filesystem::path>& login_browser_dir,
      const std::optional<DefaultModels>& default_models);
  explicit Client(std::unique_ptr<agents::ChildProcess> child);

  // Ends every wait here with Cancelled once the token fires.
  void set_cancellation(runtime::CancellationToken token) { cancel_ = std::move(token); }

  // One message and its line feed; a broken write is OutcomeUnknown.
  asio::awaitable<std::expected<void, core::AnalysisError>> write_message(
      const nlohmann::json& message);
  // The next message. A last line without its line feed still counts; after it, the end of
  // output is a lost child.
  asio::awaitable<std::expected<nlohmann::json, core::AnalysisError>> read_message();

  // The failure of a lost child: OutcomeUnknown once the prompt has been handed over.
  core::AnalysisError disconnected() const;

  // Set just before the user message is written.
  bool prompt_sent = false;

  agents::ChildProcess& child() { return *child_; }

 private:
  std::unique_ptr<agents::ChildProcess> child_;
  agents::LineReader lines_;
  std::optional<runtime::CancellationToken> cancel_;
};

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
