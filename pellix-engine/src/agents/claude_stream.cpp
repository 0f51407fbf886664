/*
 * Exchanges JSON messages with a Claude child process, one message per line over its standard
 * streams, and ends that child. Client::spawn launches it, write_message and read_message frame
 * the traffic, and shutdown_child interrupts a running turn before it stops the process. The flag
 * prompt_sent decides both how a lost child is reported and whether there is a turn to interrupt,
 * so it has to be set before the user message goes out.
 */
#include "agents/claude_stream.h"

#include <chrono>

#include <asio/this_coro.hpp>

#include "agents/json_lines.h"
#include "agents/step_deadline.h"
#include "inference/json_fields.h"

namespace pellix::inference::claude {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kInputTooLarge = "provider_input_too_large";
constexpr std::string_view kReapFailed = "provider_reap_failed";
constexpr std::string_view kProcessFailed = "provider_process_failed";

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

// lines_ is built from *child_, so child_ must stay declared before it in the class; in the other
// order an unset pointer would be dereferenced here.
Client::Client(std::unique_ptr<agents::ChildProcess> child)
    : child_(std::move(child)), lines_(*child_, kMaxLineBytes) {}

core::AnalysisError Client::disconnected() const {
  if (prompt_sent) return core::AnalysisError::outcome_unknown();
  return coded_failure(kDisconnected);
}

asio::awaitable<std::expected<void, core::AnalysisError>> Client::write_message(const Json& message) {
  // No deadline of its own: the session's deadline bounds a child that stops reading. A broken
  // write may have cost a turn already.
  return agents::write_json_line(*child_, message, kMaxMessageBytes, kInputTooLarge,
                                 std::chrono::hours(24), cancel_,
                                 core::AnalysisError::outcome_unknown());
}

asio::awaitable<std::expected<Json, core::AnalysisError>> Client::read_message() {
  // disconnected() is evaluated before the wait starts, so the error passed in reflects
  // prompt_sent at that moment.
  auto line = co_await agents::read_json_line(lines_, cancel_, disconnected());
  if (!line) co_return std::unexpected(line.error());
  // A last line without its line feed still counts; the end of output after it does not.
  if (!*line) co_return std::unexpected(disconnected());
  co_return parse_line((*line)->text);
}

asio::awaitable<void> interrupt_turn(Client& client) {
  const auto request = interrupt_request();
  if (!co_await client.write_message(request)) co_return;
  for (;;) {
    auto message = co_await client.read_message();
    // The failed read is tested first because the later checks dereference the message. Other
    // messages, such as a stream event still on its way, are thrown away.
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
  // stop gets its own limits, so a child that ignored the interrupt is still ended.
  const auto status = co_await client.child().stop(limits.step, limits.terminate);
  // Neither exited nor signalled: the exit could not be read (the child was reaped elsewhere).
  if (!status.exited && status.signal == 0) co_return coded_unexpected(kReapFailed);
  // After an interrupt the exit code does not count: exit 4 passes then, while exit 3 without an
  // interrupt is a failure.
  if (!interrupt && !status.success()) co_return coded_unexpected(kProcessFailed);
  co_return std::expected<void, core::AnalysisError>{};
}

}  // namespace pellix::inference::claude
