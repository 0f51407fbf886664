/*
 * Turns each line from the agent into a message or a failure, and error objects into failure
 * kinds. interpret_line parses a line, refuses agent requests and tool items, records the turn's
 * id in the Session, and then hands the message to AnswerProgress::observe, which reports the
 * final answer's text. The caller owns both the Session and the AnswerProgress, and lines must be
 * fed in the order they arrived, because deltas build on the turn and item learnt earlier.
 */
#include "agents/codex_messages.h"

#include "inference/coded_failure.h"
#include "inference/json_fields.h"

namespace pellix::inference::codex {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvalidJson = "provider_invalid_json";
constexpr std::string_view kUnexpectedToolRequest = "provider_unexpected_tool_request";
constexpr std::string_view kUnexpectedToolExecution = "provider_unexpected_tool_execution";

using inference::json::member;
using inference::json::path;
using inference::json::present;
using inference::json::text_at;
using inference::json::text_is;

}  // namespace

// Looks at a named kind first, then at an HTTP status, and uses outcome_unknown only when neither
// is recognised. So a 429 is a rate limit even with the flag set, while a 502 becomes "outcome
// unknown" with it and a plain failure without.
core::AnalysisError wire_error(const Json& error, std::optional<std::uint64_t> retry_at_ms,
                               bool outcome_unknown) {
  using core::AnalysisError;
  // A present top-level info (even null) is the one looked at; the copy under "data" stands in
  // only when it is missing (object form) or not a text (text form).
  const Json* info = present(error, "codexErrorInfo") ? &error.at("codexErrorInfo") : nullptr;
  const Json* fallback = path(error, {"data", "codexErrorInfo"});
  const std::string* kind = text_at(info);
  // A top-level info that is not a text does not hide one under "data": with 5 at the top and
  // "unauthorized" below, the result is a sign-in failure.
  if (kind == nullptr) kind = text_at(fallback);
  if (kind != nullptr) {
    const std::string_view k = *kind;
    if (k == "unauthorized") return AnalysisError::authentication_required();
    if (k == "rateLimitExceeded" || k == "usageLimitExceeded" || k == "serverOverloaded") {
      return AnalysisError::rate_limited(retry_at_ms);
    }
    if (k == "contextWindowExceeded") return AnalysisError::context_limit();
    // Returned here so that these kinds stay plain failures and do not reach the outcome_unknown
    // check at the end.
    if (k == "badRequest" || k == "cyberPolicy" || k == "sandboxError" ||
        k == "misalignmentPolicyViolation") {
      return coded_failure(kRequestFailed);
    }
  }
  // Here a present top-level info does hide the copy: an unknown text at the top is not an object,
  // so a status under "data" is not looked at.
  const Json* value = info != nullptr ? info : fallback;
  if (value != nullptr && value->is_object()) {
    // Member values in ascending order of their names (the object is a sorted map).
    for (const auto& [name, entry] : value->items()) {
      const Json* status = member(entry, "httpStatusCode");
      // Only unsigned integers count, so "429" as a text is skipped and the next member gets its
      // turn.
      if (status == nullptr || !status->is_number_unsigned()) continue;
      switch (status->get<std::uint64_t>()) {
        case 400:
          return coded_failure(kRequestFailed);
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
      // The first usable status decides. The default case leaves only the switch; this leaves the
      // loop, so a 502 in "a" is not followed by a look at "b".
      break;
    }
  }
  if (outcome_unknown) return AnalysisError::outcome_unknown();
  return coded_failure(kRequestFailed);
}

// Does nothing until a callback is set and both ids are known, and skips messages of other threads
// or turns.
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
  // A new final answer starts afresh and reports an empty text, which replaces what an earlier one
  // had shown. Without an id, its deltas and completion are ignored.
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
    // Exactly kMaxAnswerBytes still fits. A delta beyond it is dropped whole, and the flag stops
    // further reports until the next final answer starts, so no text with a gap is shown.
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
    // The completed text replaces the collected deltas, so it corrects any difference between
    // them.
    answer_text = *text;
    on_text(answer_text);
  }
}

std::expected<Json, core::AnalysisError> interpret_line(std::string_view line, Session& session,
                                                       AnswerProgress& progress) {
  // With exceptions off, bad input, an empty line included, gives a discarded value and does not
  // throw.
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return coded_unexpected(kInvalidJson);
  const Json* method = member(message, "method");
  // A response has no method and a notification has no id, so a message with both is the agent
  // asking for something.
  if (present(message, "method") && present(message, "id")) return coded_unexpected(kUnexpectedToolRequest);
  const Json* params = member(message, "params");
  if (text_is(method, "turn/started") && !session.turn_id) {
    const Json* thread = params != nullptr ? member(*params, "threadId") : nullptr;
    // A named thread must match the session's; an unnamed one is accepted only while the session
    // knows no thread. Once a turn id is held, later turn/started messages leave it alone.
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
    // A list of what is allowed: an unknown or missing type ends in a failure too, so a new
    // harmless item type has to be added here.
    if (type == nullptr || (*type != "reasoning" && *type != "userMessage" && *type != "agentMessage")) {
      return coded_unexpected(kUnexpectedToolExecution);
    }
  }
  // Comes after the checks, so a refused message never reaches the callback.
  progress.observe(message, session);
  return message;
}

}  // namespace pellix::inference::codex
