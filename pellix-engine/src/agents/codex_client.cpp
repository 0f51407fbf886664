#include "agents/codex_client.h"

#include <array>

#include "inference/coded_failure.h"
#include "inference/json_fields.h"

namespace pellix::inference::codex {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvalidRequest = "provider_invalid_request";
constexpr std::string_view kRequestTooLarge = "provider_request_too_large";
constexpr std::string_view kClosed = "provider_closed";
constexpr std::string_view kFrameTooLarge = "provider_frame_too_large";
constexpr std::string_view kInvalidJson = "provider_invalid_json";
constexpr std::string_view kUnexpectedToolRequest = "provider_unexpected_tool_request";
constexpr std::string_view kUnexpectedToolExecution = "provider_unexpected_tool_execution";
constexpr std::string_view kInvalidResponse = "provider_invalid_response";
constexpr std::string_view kNotificationOverflow = "provider_notification_overflow";

// The notifications a later step of the session still needs; the rest are dropped while a
// response is awaited.
constexpr std::array<std::string_view, 5> kQueued = {
    "item/completed", "turn/completed", "thread/tokenUsage/updated",
    "account/rateLimits/updated", "account/login/completed"};

using inference::json::member;
using inference::json::path;
using inference::json::present;
using inference::json::text_at;
using inference::json::text_is;

std::unexpected<core::AnalysisError> fail(std::string_view code) {
  return std::unexpected(failed(code));
}

}  // namespace

core::AnalysisError failed(std::string_view code) { return coded_failure(code); }

core::AnalysisError wire_error(const Json& error, std::optional<std::uint64_t> retry_at_ms,
                               bool outcome_unknown) {
  using core::AnalysisError;
  // A present top-level info (even null) is the one looked at; the copy under "data" stands in
  // only when it is missing (object form) or not a text (text form).
  const Json* info = present(error, "codexErrorInfo") ? &error.at("codexErrorInfo") : nullptr;
  const Json* fallback = path(error, {"data", "codexErrorInfo"});
  const std::string* kind = text_at(info);
  if (kind == nullptr) kind = text_at(fallback);
  if (kind != nullptr) {
    const std::string_view k = *kind;
    if (k == "unauthorized") return AnalysisError::authentication_required();
    if (k == "rateLimitExceeded" || k == "usageLimitExceeded" || k == "serverOverloaded") {
      return AnalysisError::rate_limited(retry_at_ms);
    }
    if (k == "contextWindowExceeded") return AnalysisError::context_limit();
    if (k == "badRequest" || k == "cyberPolicy" || k == "sandboxError" ||
        k == "misalignmentPolicyViolation") {
      return failed(kRequestFailed);
    }
  }
  const Json* value = info != nullptr ? info : fallback;
  if (value != nullptr && value->is_object()) {
    // Member values in ascending order of their names (the object is a sorted map).
    for (const auto& [name, entry] : value->items()) {
      const Json* status = member(entry, "httpStatusCode");
      if (status == nullptr || !status->is_number_unsigned()) continue;
      switch (status->get<std::uint64_t>()) {
        case 400:
          return failed(kRequestFailed);
        case 401:
        case 403:
          return AnalysisError::authentication_required();
        case 413:
          return AnalysisError::context_limit();
        case 429:
          return AnalysisError::rate_limited(retry_at_ms);
        default:
          break;
      }
      break;
    }
  }
  if (outcome_unknown) return AnalysisError::outcome_unknown();
  return failed(kRequestFailed);
}

void AnswerProgress::observe(const Json& message, const Session& session) {
  if (!on_text || !session.thread_id || !session.turn_id) return;
  const Json* params = member(message, "params");
  if (params == nullptr || !text_is(member(*params, "threadId"), *session.thread_id) ||
      !text_is(member(*params, "turnId"), *session.turn_id)) {
    return;
  }
  const auto* method = text_at(member(message, "method"));
  if (method == nullptr) return;
  const Json* item = member(*params, "item");
  const auto final_answer = [&] {
    return item != nullptr && text_is(member(*item, "type"), "agentMessage") &&
           text_is(member(*item, "phase"), "final_answer");
  };
  if (*method == "item/started" && final_answer()) {
    const auto* id = text_at(member(*item, "id"));
    answer_item_id = id != nullptr ? std::optional<std::string>(*id) : std::nullopt;
    answer_text.clear();
    answer_overflow = false;
    on_text(answer_text);
  } else if (*method == "item/agentMessage/delta") {
    const auto* delta = text_at(member(*params, "delta"));
    if (!answer_item_id || answer_overflow || delta == nullptr ||
        !text_is(member(*params, "itemId"), *answer_item_id)) {
      return;
    }
    if (answer_text.size() + delta->size() > kMaxAnswerBytes) {
      answer_overflow = true;
      return;
    }
    answer_text += *delta;
    on_text(answer_text);
  } else if (*method == "item/completed" && final_answer() && answer_item_id && !answer_overflow &&
             text_is(member(*item, "id"), *answer_item_id)) {
    const auto* text = text_at(member(*item, "text"));
    if (text == nullptr || text->size() > kMaxAnswerBytes) return;
    answer_text = *text;
    on_text(answer_text);
  }
}

std::expected<Json, core::AnalysisError> interpret_line(std::string_view line, Session& session,
                                                       AnswerProgress& progress) {
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return fail(kInvalidJson);
  const Json* method = member(message, "method");
  if (present(message, "method") && present(message, "id")) return fail(kUnexpectedToolRequest);
  const Json* params = member(message, "params");
  if (text_is(method, "turn/started") && !session.turn_id) {
    const Json* thread = params != nullptr ? member(*params, "threadId") : nullptr;
    const bool same_thread = text_at(thread) != nullptr
                                 ? session.thread_id && *text_at(thread) == *session.thread_id
                                 : !session.thread_id;
    if (same_thread) {
      const auto* turn = text_at(params != nullptr ? path(*params, {"turn", "id"}) : nullptr);
      if (turn != nullptr) session.turn_id = *turn;
    }
  }
  if (text_is(method, "item/started") || text_is(method, "item/completed")) {
    const auto* type = text_at(params != nullptr ? path(*params, {"item", "type"}) : nullptr);
    if (type == nullptr || (*type != "reasoning" && *type != "userMessage" && *type != "agentMessage")) {
      return fail(kUnexpectedToolExecution);
    }
  }
  progress.observe(message, session);
  return message;
}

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
  return failed(kConnectionFailed);
}

asio::awaitable<std::expected<void, core::AnalysisError>> Client::write_message(const Json& message) {
  std::string text;
  try {
    text = message.dump();
  } catch (const Json::exception&) {
    co_return fail(kInvalidRequest);
  }
  if (text.size() > kMaxMessageBytes) co_return fail(kRequestTooLarge);
  text.push_back('\n');
  if (!child_->stdin_open()) co_return fail(kClosed);
  auto written = co_await child_->write_all(std::move(text), kWriteDeadline, cancel_);
  if (written) co_return std::expected<void, core::AnalysisError>{};
  if (written.error().kind == agents::ChildIoError::Kind::Cancelled) {
    co_return std::unexpected(core::AnalysisError::cancelled());
  }
  co_return std::unexpected(disconnected());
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
  // The end of output, also in the middle of a line, is a lost connection.
  if (!*line || !(*line)->terminated) co_return std::unexpected(disconnected());
  co_return interpret_line((*line)->text, session_, progress_);
}

asio::awaitable<std::expected<Json, core::AnalysisError>> Client::request(std::string_view method,
                                                                          Json params) {
  const std::uint64_t id = next_request_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto written = co_await write_message(message); !written) {
    co_return std::unexpected(written.error());
  }
  for (;;) {
    auto incoming = co_await read_message();
    if (!incoming) co_return std::unexpected(incoming.error());
    const Json* answered = member(*incoming, "id");
    if (answered != nullptr && answered->is_number_unsigned() &&
        answered->get<std::uint64_t>() == id) {
      // An "error" member, even null, makes the response a failure; a null result is a result.
      if (present(*incoming, "error")) {
        co_return std::unexpected(
            wire_error(incoming->at("error"), std::nullopt, session_.turn_submitted));
      }
      if (!present(*incoming, "result")) co_return fail(kInvalidResponse);
      co_return incoming->at("result");
    }
    const auto* name = text_at(member(*incoming, "method"));
    if (name != nullptr && std::find(kQueued.begin(), kQueued.end(), *name) != kQueued.end()) {
      if (notifications_.size() >= kMaxQueuedNotifications) co_return fail(kNotificationOverflow);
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

}  // namespace pellix::inference::codex
