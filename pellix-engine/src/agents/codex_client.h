#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/agent_launch.h"
#include "agents/child_process.h"
#include "agents/codex_messages.h"
#include "agents/line_reader.h"
#include "core/errors/analysis_error.h"
#include "runtime/cancellation_token.h"

namespace pellix::inference::codex {

// One app-server child and the message layer over its standard streams. A session belongs to
// one command at a time, so nothing here locks.
class Client {
 public:
  // Starts the child (Codex's command line and environment).
  static std::expected<std::unique_ptr<Client>, core::AnalysisError> spawn(
      asio::any_io_executor executor, const LaunchSettings& settings);
  explicit Client(std::unique_ptr<agents::ChildProcess> child);

  // Ends every wait of the message layer with Cancelled once the token fires.
  void set_cancellation(runtime::CancellationToken token) { cancel_ = std::move(token); }

  // One message and its line feed, compact with sorted keys, within the write deadline.
  asio::awaitable<std::expected<void, core::AnalysisError>> write_message(
      const nlohmann::json& message);
  // The next message that is not a request from the agent (which fails the operation).
  asio::awaitable<std::expected<nlohmann::json, core::AnalysisError>> read_message();
  // Writes a request with the next id and returns its response's result, queueing the
  // notifications that arrive meanwhile.
  asio::awaitable<std::expected<nlohmann::json, core::AnalysisError>> request(
      std::string_view method, nlohmann::json params);
  // The oldest queued notification, else the next message read.
  asio::awaitable<std::expected<nlohmann::json, core::AnalysisError>> next_message();

  // The failure of a broken connection: OutcomeUnknown once a turn was submitted.
  core::AnalysisError disconnected() const;

  // Sends "turn/interrupt" (always under id 999999) and takes messages until the turn ends; any
  // failure ends the wait.
  asio::awaitable<void> interrupt_turn();
  // Ends the session, each step bounded and none failing it: cancels a pending sign-in,
  // interrupts the started turn when `interrupt` is set, closes the child's input and ends the
  // child, killed when it does not exit in time.
  asio::awaitable<agents::ExitStatus> shutdown(bool interrupt, ShutdownLimits limits = {});

  Session& session() { return session_; }
  AnswerProgress& progress() { return progress_; }
  agents::ChildProcess& child() { return *child_; }
  std::uint64_t next_request_id() const { return next_request_id_; }

 private:
  std::unique_ptr<agents::ChildProcess> child_;
  agents::LineReader lines_;
  std::optional<runtime::CancellationToken> cancel_;
  std::uint64_t next_request_id_ = 1;
  std::deque<nlohmann::json> notifications_;
  Session session_;
  AnswerProgress progress_;
};

}  // namespace pellix::inference::codex
