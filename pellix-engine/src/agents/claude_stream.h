#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/agent_launch.h"
#include "agents/child_process.h"
#include "agents/claude_messages.h"
#include "agents/line_reader.h"
#include "core/errors/analysis_error.h"
#include "runtime/cancellation_token.h"

namespace pellix::inference::claude {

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

// Writes the interrupt request and reads (without the lock-down check) until the turn's result
// or the interrupt's answer; any failure ends the wait.
asio::awaitable<void> interrupt_turn(Client& client);

// Ends a stream child: interrupts a turn whose prompt was sent when `interrupt` is set (bounded,
// its failures dropped), closes the child's input and ends the child, killed when it does not
// exit in time. Without an interrupt a child that did not exit successfully is a failure.
asio::awaitable<std::expected<void, core::AnalysisError>> shutdown_child(Client& client,
                                                                         bool interrupt,
                                                                         ShutdownLimits limits = {});

}  // namespace pellix::inference::claude
