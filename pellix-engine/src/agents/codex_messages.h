#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors/analysis_error.h"
#include "inference/coded_failure.h"

// The Codex app-server messages: one JSON object per line in each direction, requests with
// increasing ids answered by responses, and notifications in between. JSON-RPC in style, without
// its version member. What is read is interpreted here; the child's streams are codex_client.h's.
namespace pellix::inference::codex {

inline constexpr std::size_t kMaxMessageBytes = 1048576;
inline constexpr std::size_t kMaxQueuedNotifications = 64;
inline constexpr std::uint64_t kInterruptRequestId = 999999;
inline constexpr std::chrono::seconds kWriteDeadline{15};
inline constexpr std::size_t kMaxAnswerBytes = 128000;

inline constexpr std::string_view kConnectionFailed = "codex_connection_failed";
inline constexpr std::string_view kRequestFailed = "codex_request_failed";
inline constexpr std::string_view kPipeFailed = "codex_pipe_failed";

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

}  // namespace pellix::inference::codex
