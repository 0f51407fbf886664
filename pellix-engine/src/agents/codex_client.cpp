/*
 * Holds a request and response exchange with a Codex child process, one JSON message per line.
 * request writes under a fresh id and reads until its response comes, setting aside the
 * notifications named in kQueued; next_message hands those out before it reads again. read_message
 * passes each complete line to interpret_line along with the session and progress state. shutdown
 * cancels a pending sign-in, interrupts a started turn and stops the child, in that order, with a
 * separate cancellation token for each of the first two steps.
 */
#include "agents/codex_client.h"

#include <array>

#include <asio/this_coro.hpp>

#include "agents/json_lines.h"
#include "agents/step_deadline.h"

#include "inference/coded_failure.h"
#include "inference/json_fields.h"

namespace pellix::inference::codex {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRequestTooLarge = "provider_request_too_large";
constexpr std::string_view kInvalidResponse = "provider_invalid_response";
constexpr std::string_view kNotificationOverflow = "provider_notification_overflow";

// The notifications a later step of the session still needs; the rest are dropped while a
// response is awaited.
constexpr std::array<std::string_view, 5> kQueued = {
    "item/completed", "turn/completed", "thread/tokenUsage/updated",
    "account/rateLimits/updated", "account/login/completed"};

using inference::json::member;
using inference::json::present;
using inference::json::text_at;

}  // namespace

std::expected<std::unique_ptr<Client>, core::AnalysisError> Client::spawn(
    asio::any_io_executor executor, const LaunchSettings& settings) {
  auto child = start_agent(std::move(executor), launch_command(settings), kHomeUnavailable,
                           kStartFailed);
  if (!child) return std::unexpected(child.error());
  return std::make_unique<Client>(std::move(*child));
}

Client::Client(std::unique_ptr<agents::ChildProcess> child)
    : child_(std::move(child)), lines_(*child_, kMaxMessageBytes) {}

core::AnalysisError Client::disconnected() const {
  if (session_.turn_submitted) return core::AnalysisError::outcome_unknown();
  return coded_failure(kConnectionFailed);
}

asio::awaitable<std::expected<void, core::AnalysisError>> Client::write_message(const Json& message) {
  return agents::write_json_line(*child_, message, kMaxMessageBytes, kRequestTooLarge, kWriteDeadline,
                                 cancel_, disconnected());
}

asio::awaitable<std::expected<Json, core::AnalysisError>> Client::read_message() {
  auto line = co_await agents::read_json_line(lines_, cancel_, disconnected());
  if (!line) co_return std::unexpected(line.error());
  // The end of output, also in the middle of a line, is a lost connection.
  if (!*line || !(*line)->terminated) co_return std::unexpected(disconnected());
  // Interpretation happens as the line is read, so a notification queued by request has already
  // been through it and next_message returns it as it is.
  co_return interpret_line((*line)->text, session_, progress_);
}

asio::awaitable<std::expected<Json, core::AnalysisError>> Client::request(std::string_view method,
                                                                          Json params) {
  // Ids count up from 1, and one is used up even when the write fails, so a later request cannot
  // be matched with a response to this one.
  const std::uint64_t id = next_request_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto written = co_await write_message(message); !written) {
    co_return std::unexpected(written.error());
  }
  for (;;) {
    auto incoming = co_await read_message();
    if (!incoming) co_return std::unexpected(incoming.error());
    const Json* answered = member(*incoming, "id");
    // The type is checked before get, so a string id simply does not match. A response under
    // another id that names no queued method is dropped below.
    if (answered != nullptr && answered->is_number_unsigned() &&
        answered->get<std::uint64_t>() == id) {
      // An "error" member, even null, makes the response a failure; a null result is a result.
      if (present(*incoming, "error")) {
        co_return std::unexpected(
            wire_error(incoming->at("error"), std::nullopt, session_.turn_submitted));
      }
      if (!present(*incoming, "result")) co_return coded_unexpected(kInvalidResponse);
      co_return incoming->at("result");
    }
    const auto* name = text_at(member(*incoming, "method"));
    if (name != nullptr && std::find(kQueued.begin(), kQueued.end(), *name) != kQueued.end()) {
      // A full queue fails the request instead of losing a notification unnoticed; the awaited
      // response is then left unread.
      if (notifications_.size() >= kMaxQueuedNotifications) co_return coded_unexpected(kNotificationOverflow);
      notifications_.push_back(std::move(*incoming));
    }
  }
}

asio::awaitable<std::expected<Json, core::AnalysisError>> Client::next_message() {
  if (!notifications_.empty()) {
    Json front = std::move(notifications_.front());
    notifications_.pop_front();
    co_return front;
  }
  co_return co_await read_message();
}

asio::awaitable<void> Client::interrupt_turn() {
  Json params = {{"threadId", session_.thread_id.value_or("")},
                 {"turnId", session_.turn_id.value_or("")}};
  Json message = {{"id", kInterruptRequestId}, {"method", "turn/interrupt"}, {"params", std::move(params)}};
  if (!co_await write_message(message)) co_return;
  for (;;) {
    // turn/completed may already be queued from an earlier request, and reading only from the
    // stream would wait past it. The response to the interrupt itself has no method and does not
    // end the loop.
    auto incoming = co_await next_message();
    if (!incoming || inference::json::text_is(member(*incoming, "method"), "turn/completed")) co_return;
  }
}

asio::awaitable<agents::ExitStatus> Client::shutdown(bool interrupt, ShutdownLimits limits) {
  // The session's own token has usually fired by now: each step is bounded by a token of its own.
  const auto saved = cancel_;
  const auto executor = co_await asio::this_coro::executor;
  if (session_.login_id) {
    // exchange clears the id before the request goes out, so a second shutdown does not cancel the
    // same sign-in again.
    Json params = {{"loginId", *std::exchange(session_.login_id, std::nullopt)}};
    const agents::StepDeadline deadline(executor, limits.step);
    cancel_ = deadline.token();
    (void)co_await request("account/login/cancel", std::move(params));
  }
  // Both ids are needed to name the turn, so without a started turn nothing is sent.
  if (interrupt && session_.thread_id && session_.turn_id) {
    const agents::StepDeadline deadline(executor, limits.step);
    cancel_ = deadline.token();
    co_await interrupt_turn();
  }
  // Puts the caller's token back, so cancel_ does not keep the token of a finished step.
  cancel_ = saved;
  co_return co_await child_->stop(limits.step, limits.terminate);
}

}  // namespace pellix::inference::codex
