#include "agents/claude_stream.h"

#include <chrono>

#include <asio/this_coro.hpp>

#include "agents/step_deadline.h"
#include "inference/json_fields.h"

namespace pellix::inference::claude {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kInputTooLarge = "provider_input_too_large";
constexpr std::string_view kInvalidRequest = "provider_invalid_request";
constexpr std::string_view kClosed = "provider_closed";
constexpr std::string_view kFrameTooLarge = "provider_frame_too_large";
constexpr std::string_view kReapFailed = "provider_reap_failed";
constexpr std::string_view kProcessFailed = "provider_process_failed";

std::unexpected<core::AnalysisError> fail(std::string_view code) {
  return std::unexpected(failed(code));
}

}  // namespace

std::expected<std::unique_ptr<Client>, core::AnalysisError> Client::spawn(
    asio::any_io_executor executor, const LaunchSettings& settings,
    const std::vector<std::string>& extra_arguments,
    const std::optional<std::filesystem::path>& login_browser_dir,
    const std::optional<DefaultModels>& default_models) {
  auto child = start_agent(std::move(executor),
                           launch_command(settings, extra_arguments, login_browser_dir,
                                          default_models),
                           kHomeUnavailable, kStartFailed);
  if (!child) return std::unexpected(child.error());
  return std::make_unique<Client>(std::move(*child));
}

Client::Client(std::unique_ptr<agents::ChildProcess> child)
    : child_(std::move(child)), lines_(*child_, kMaxLineBytes) {}

core::AnalysisError Client::disconnected() const {
  if (prompt_sent) return core::AnalysisError::outcome_unknown();
  return failed(kDisconnected);
}

asio::awaitable<std::expected<void, core::AnalysisError>> Client::write_message(const Json& message) {
  std::string text;
  try {
    text = message.dump();
  } catch (const Json::exception&) {
    co_return fail(kInvalidRequest);
  }
  if (text.size() > kMaxMessageBytes) co_return fail(kInputTooLarge);
  text.push_back('\n');
  if (!child_->stdin_open()) co_return fail(kClosed);
  // No deadline of its own: the session's deadline bounds a child that stops reading.
  auto written = co_await child_->write_all(std::move(text), std::chrono::hours(24), cancel_);
  if (written) co_return std::expected<void, core::AnalysisError>{};
  if (written.error().kind == agents::ChildIoError::Kind::Cancelled) {
    co_return std::unexpected(core::AnalysisError::cancelled());
  }
  co_return std::unexpected(core::AnalysisError::outcome_unknown());
}

asio::awaitable<std::expected<Json, core::AnalysisError>> Client::read_message() {
  auto line = co_await lines_.next(cancel_);
  if (!line) {
    switch (line.error().kind) {
      case agents::LineReadError::Kind::TooLong:
        co_return fail(kFrameTooLarge);
      case agents::LineReadError::Kind::Cancelled:
        co_return std::unexpected(core::AnalysisError::cancelled());
      case agents::LineReadError::Kind::Broken:
        co_return std::unexpected(disconnected());
    }
  }
  if (!*line) co_return std::unexpected(disconnected());
  co_return parse_line((*line)->text);
}

asio::awaitable<void> interrupt_turn(Client& client) {
  if (!co_await client.write_message(interrupt_request())) co_return;
  for (;;) {
    auto message = co_await client.read_message();
    if (!message || json::text_is(json::member(*message, "type"), "result") ||
        json::text_is(json::path(*message, {"response", "request_id"}), "stop")) {
      co_return;
    }
  }
}

asio::awaitable<std::expected<void, core::AnalysisError>> shutdown_child(Client& client,
                                                                         bool interrupt,
                                                                         ShutdownLimits limits) {
  if (interrupt && client.prompt_sent) {
    const agents::StepDeadline deadline(co_await asio::this_coro::executor, limits.step);
    client.set_cancellation(deadline.token());
    co_await interrupt_turn(client);
  }
  const auto status = co_await client.child().stop(limits.step, limits.terminate);
  // Neither exited nor signalled: the exit could not be read (the child was reaped elsewhere).
  if (!status.exited && status.signal == 0) co_return fail(kReapFailed);
  if (!interrupt && !status.success()) co_return fail(kProcessFailed);
  co_return std::expected<void, core::AnalysisError>{};
}

}  // namespace pellix::inference::claude
