#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/agent_launch.h"
#include "agents/child_process.h"
#include "agents/line_reader.h"
#include "core/errors/analysis_error.h"
#include "runtime/cancellation_token.h"

// The Codex app-server exchange: one JSON object per line in each direction, requests with
// increasing ids answered by responses, and notifications in between. JSON-RPC in style, without
// its version member.
namespace pellix::inference::codex {

inline constexpr std::size_t kMaxMessageBytes = 1048576;
inline constexpr std::size_t kMaxQueuedNotifications = 64;
inline constexpr std::uint64_t kInterruptRequestId = 999999;
inline constexpr std::chrono::seconds kWriteDeadline{15};
inline constexpr std::size_t kMaxAnswerBytes = 128000;

inline constexpr std::string_view kConnectionFailed = "codex_connection_failed";
inline constexpr std::string_view kRequestFailed = "codex_request_failed";
inline constexpr std::string_view kPipeFailed = "codex_pipe_failed";

// The coded failure of the Codex provider: Failed carrying its own copy of the code.
core::AnalysisError failed(std::string_view code);

// Maps an error object of a response or of a failed turn to a failure kind: sign in again, wait
// until a time, input too long, or a plain failure, which is "outcome unknown" when the agent may
// already have acted.
core::AnalysisError wire_error(const nlohmann::json& error, std::optional<std::uint64_t> retry_at_ms,
                               bool outcome_unknown);

// What the session has learnt from the agent.
struct Session {
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> login_id;
  // Set just before "turn/start" is written: from then on a broken connection may have cost a
  // turn, so it is no longer a plain failure.
  bool turn_submitted = false;
};

// Follows the final answer of the running turn and reports its text as it grows.
struct AnswerProgress {
  // Set while a generation that wants progress runs; called with the whole text so far.
  std::function<void(const std::string&)> on_text;
  std::optional<std::string> answer_item_id;
  std::string answer_text;
  bool answer_overflow = false;

  void observe(const nlohmann::json& message, const Session& session);
};

// One line the agent wrote (without its line feed) as a message: parsed, refused when it is a
// request from the agent or a tool run, and fed to what the session learns from messages.
std::expected<nlohmann::json, core::AnalysisError> interpret_line(std::string_view line,
                                                                  Session& session,
                                                                  AnswerProgress& progress);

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
