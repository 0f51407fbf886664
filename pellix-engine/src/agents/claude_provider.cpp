/*
 * Runs the engine's commands for Claude Code by starting the agent as a child process, one child
 * per step. Version, account, sign-in and sign-out are short invocations read to the end of their
 * output; listing and generation hold a message stream under a deadline. A generation passes the
 * version and account checks before its stream starts, and sign-in and refresh end with the same
 * checks and a new model list. The connection state of the session carries the account, models,
 * usage and errors from one step to the next. After each step the child is shut down, and a cancel
 * by the user outranks any other outcome.
 */
#include "agents/claude_provider.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "agents/claude_settings.h"
#include "agents/login_browser.h"
#include "agents/step_deadline.h"
#include "agents/usage_windows.h"
#include "core/providers/provider_snapshot_rules.h"
#include "inference/coded_failure.h"
#include "inference/image_input.h"
#include "inference/json_fields.h"
#include "runtime/run_blocking.h"
#include "runtime/wall_clock.h"

namespace pellix::inference::claude {

namespace claude_session_detail {

using core::AnalysisError;
using Json = nlohmann::json;
using json::member;
using json::path;
using json::text_at;
using json::text_is;

constexpr std::size_t kMaxOutputBytes = 1048576;
constexpr std::size_t kMaxAnswerBytes = 128000;
// A longer address leaves the account empty instead of failing the check.
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::string_view kInitializeFailed = "provider_initialize_failed";
constexpr std::string_view kInvalidStructuredOutput = "provider_invalid_structured_output";
constexpr std::string_view kFrameTooLarge = "provider_frame_too_large";

// The result is a view into the argument, which must outlive it. Blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

// What one command of the session needs besides the session itself.
struct Context {
  // The context is copied into each coroutine but only refers to the session and limits, so both
  // must outlive the command. The pool may be null.
  agent::Session& session;
  const ClaudeLimits& limits;
  asio::thread_pool* blocking;
};

// One short invocation: its whole standard output, bounded in size and time. A sign-in also
// watches the browser script's file and publishes the address it finds.
asio::awaitable<std::expected<std::string, AnalysisError>> run_cli(
    Context context, std::vector<std::string> arguments, bool sign_in,
    std::chrono::milliseconds time_limit, std::string_view timeout_code) {
  auto& session = context.session;
  if (session.cancel.is_cancelled()) co_return std::unexpected(AnalysisError::cancelled());
  // Declared before the child, so the browser script's directory is released only after the
  // child's handle is gone.
  std::optional<login_browser::LoginBrowser> browser;
  if (sign_in) {
    auto made = login_browser::LoginBrowser::create(session.settings.state_dir);
    if (!made) co_return std::unexpected(std::move(made.error()));
    browser.emplace(std::move(*made));
  }
  auto spawned =
      Client::spawn(session.executor, session.settings, arguments,
                    browser ? std::optional(browser->directory()) : std::nullopt, std::nullopt);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  auto& client = **spawned;
  // The reply goes out as soon as the child has started and carries no address yet; the address
  // reaches the user later through the snapshot.
  if (sign_in && session.command.login_reply) {
    session.command.login_reply->send(records::ProviderLogin{session.request_id, std::nullopt});
  }
  const auto started = std::chrono::steady_clock::now();
  // One limit covers all the reading below, however many pieces arrive; the shutdown has limits of
  // its own.
  const agents::ChildDeadline limit(session.executor, session.cancel, time_limit);
  std::string output;
  std::optional<AnalysisError> failure;
  bool address_found = false;
  const auto publish = [&](const std::string& address) {
    session.state.with([&](agent::ConnectionState& s) { s.snapshot.login_url = address; });
  };
  for (;;) {
    std::optional<agents::ChildDeadline> poll;
    // Only while the address is unknown does a read get the short poll limit, so that the file is
    // looked at even when the child prints nothing. Afterwards a read may use up the whole time
    // limit.
    if (browser && !address_found) poll.emplace(session.executor, limit.token(), context.limits.address_poll);
    // The poll token hangs on the limit's token, and that one on the session's cancel, so an outer
    // cause can end a read as well. The branches therefore test cancel first, then the whole
    // limit, and the poll last.
    auto piece = co_await client.child().read_some(poll ? poll->token() : limit.token());
    if (piece) {
      // An empty piece marks the end of the output.
      if (piece->empty()) break;
      // Checked before appending, so the text held never grows past the limit.
      if (output.size() + piece->size() > kMaxOutputBytes) {
        failure = coded_failure(kFrameTooLarge);
        break;
      }
      output += *piece;
    } else if (session.cancel.is_cancelled()) {
      failure = AnalysisError::cancelled();
      break;
    } else if (limit.expired()) {
      failure = coded_failure(timeout_code);
      break;
    } else if (poll && poll->expired()) {
      // A poll that runs out is no failure by itself: the file is read, and the loop goes on
      // unless the address is still missing after the longer wait, which counts from the start of
      // the invocation.
      auto address = browser->read_url();
      if (!address) {
        failure = std::move(address.error());
        break;
      }
      if (*address) {
        publish(**address);
        address_found = true;
      } else if (std::chrono::steady_clock::now() - started >= context.limits.address_wait) {
        failure = coded_failure(login_browser::kUrlUnavailable);
        break;
      }
    } else {
      break;  // a broken pipe ends the output like its end
    }
  }
  // The child may end between two polls, so the file is read once more. A sign-in that never gave
  // an address fails even if its output ended normally.
  if (!failure && browser) {
    auto address = browser->read_url();
    if (!address) {
      failure = std::move(address.error());
    } else if (!*address) {
      failure = coded_failure(login_browser::kUrlUnavailable);
    } else {
      publish(**address);
    }
  }
  // A cancelled invocation is told to end at once: a sign-in never ends by itself when its input
  // closes (it waits for the browser), so the exit wait would only hold up the user's Cancel.
  ShutdownLimits limits = context.limits.shutdown;
  if (session.cancel.is_cancelled()) limits.step = std::chrono::milliseconds(0);
  auto ended = co_await shutdown_child(client, failure.has_value(), limits);
  // Tested again because a cancel can arrive during the shutdown; it replaces both a failure and a
  // complete output.
  if (session.cancel.is_cancelled()) co_return std::unexpected(AnalysisError::cancelled());
  // Must happen while the client still exists, since the child's error output is read through it.
  if (failure || !ended) co_await agent::keep_error_output(client.child(), session.state);
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return output;
}

// The pinned release, else the release the agent named.
asio::awaitable<std::expected<void, AnalysisError>> check_version(Context context) {
  std::vector<std::string> version_query = {"--version"};
  auto version =
      co_await run_cli(context, std::move(version_query), false, context.limits.query, kStartTimeout);
  if (!version) co_return std::unexpected(std::move(version.error()));
  // The view points into the version text held by this coroutine.
  const std::string_view line = trimmed(*version);
  if (line == kVersionOutput) co_return std::expected<void, AnalysisError>{};
  // Only the text before the first space is reported as the release found: "1.2.3 (name)" gives
  // "1.2.3". Without a space the whole line is used.
  co_return std::unexpected(
      release_mismatch(kVersionMismatch, line.substr(0, line.find(' ')), kClaudeVersion));
}

// The pinned version and an account signed in through the web sign-in, published on success.
asio::awaitable<std::expected<void, AnalysisError>> check_version_and_account(Context context) {
  if (auto version = co_await check_version(context); !version) co_return version;
  std::vector<std::string> status_query = {"auth", "status", "--json"};
  auto status =
      co_await run_cli(context, std::move(status_query), false, context.limits.query, kStartTimeout);
  if (!status) {
    // A cancel stays a cancel; every other failure of the query, a timeout included, is reported
    // as a missing sign-in.
    if (status.error().is(AnalysisError::Kind::Cancelled)) co_return std::unexpected(std::move(status.error()));
    co_return std::unexpected(AnalysisError::authentication_required());
  }
  const Json answer = Json::parse(*status, nullptr, false);
  // Parsing runs without exceptions, so malformed output shows up as a discarded value.
  if (answer.is_discarded()) co_return coded_unexpected(kInvalidAuthStatus);
  const Json* logged_in = member(answer, "loggedIn");
  // The comparison is with a JSON boolean, so the string "true" or the number 1 does not count as
  // signed in.
  if (logged_in == nullptr || *logged_in != true || !text_is(member(answer, "authMethod"), kWebSignInMethod) ||
      !text_is(member(answer, "apiProvider"), "firstParty")) {
    co_return std::unexpected(AnalysisError::authentication_required());
  }
  const std::string* email = text_at(member(answer, "email"));
  // All fields change in one step and only after every check has passed, so an old sign-in address
  // or error disappears together with the new available state.
  context.session.state.with([&](agent::ConnectionState& s) {
    s.snapshot.account = email != nullptr && email->size() <= kMaxEmailBytes
                             ? std::optional<std::string>(*email)
                             : std::nullopt;
    s.snapshot.state = std::string(providers::kAvailableState);
    s.snapshot.login_url.reset();
    s.snapshot.error.reset();
    s.snapshot.runtime_version = std::string(kClaudeVersion);
  });
  co_return std::expected<void, AnalysisError>{};
}

using StreamOutcome = std::variant<std::vector<InferenceModel>, GenerationOutput>;
using StreamResult = std::expected<StreamOutcome, AnalysisError>;

// The next message that passes the lock-down check.
asio::awaitable<std::expected<Json, AnalysisError>> read_checked(Client& client, bool structured) {
  // Each message the session acts on comes through here, so a forbidden tool or hook ends the turn
  // before anything else looks at the message.
  auto message = co_await client.read_message();
  if (!message) co_return std::unexpected(std::move(message.error()));
  if (auto allowed = reject_execution(*message, structured); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return std::move(*message);
}

// Reads until the control response to `request_id`, which it returns.
asio::awaitable<std::expected<Json, AnalysisError>> await_control(Client& client, std::string_view request_id) {
  for (;;) {
    // Even the structured output tool is refused here, since no prompt has been sent yet. Messages
    // other than the awaited response are dropped, and only a failed read or check ends the wait
    // early.
    auto message = co_await read_checked(client, false);
    if (!message) co_return message;
    if (text_is(member(*message, "type"), "control_response") &&
        text_is(path(*message, {"response", "request_id"}), request_id)) {
      co_return message;
    }
  }
}

// The image block of the attached file, read off the runtime's workers when a pool is given.
asio::awaitable<std::expected<Json, AnalysisError>> image_block(const std::filesystem::path& path,
                                                                asio::thread_pool* blocking) {
  // Without a pool the file is read on the calling thread, which blocks it for that time.
  if (blocking == nullptr) co_return image_content(path);
  // Named, not temporaries: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto read = [path] { return image_content(path); };
  auto broken = [](std::string) -> std::expected<Json, AnalysisError> {
    return std::unexpected(coded_failure(kImageUnavailable));
  };
  auto block = co_await runtime::run_blocking(*blocking, std::move(read), std::move(broken));
  co_return block;
}

// Talks to one child in a fixed order: initialize, account, model list, model switch, image,
// prompt, answer. Without a request it stops after the list. Each step before the prompt can fail
// without the model having been asked anything.
asio::awaitable<StreamResult> session_loop(Client& client, agent::Session& session,
                                           const models::ModelPins& pins,
                                           const GenerationRequest* request,
                                           asio::thread_pool* blocking) {
  const bool structured = request != nullptr && request->response_schema.has_value();
  const std::string_view system_prompt =
      request != nullptr && !request->system_text.empty() ? std::string_view(request->system_text)
                                                          : kDefaultSystemPrompt;
  if (auto written = co_await client.write_message(initialize_request(system_prompt)); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  auto init = co_await await_control(client, "init");
  if (!init) co_return std::unexpected(std::move(init.error()));
  if (!text_is(path(*init, {"response", "subtype"}), "success")) co_return coded_unexpected(kInitializeFailed);
  // A missing answer is handed on as JSON null, so the checks decide about it and no null pointer
  // is followed.
  const Json empty;
  const Json* answer = path(*init, {"response", "response"});
  if (auto account = claude::check_account(answer != nullptr ? *answer : empty); !account) {
    co_return std::unexpected(std::move(account.error()));
  }
  auto listed = models::discover_models(answer != nullptr ? *answer : empty, pins);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (request == nullptr) {
    // Copied into the state first, because the next line moves the list away.
    session.state.with([&](agent::ConnectionState& s) { s.models = *listed; });
    co_return StreamOutcome(std::move(*listed));
  }
  const auto& selection = request->selection;
  // The list is the one this very child reported. Passing also proves that the selection has a
  // model, which the next step dereferences.
  if (auto valid = models::validate_selection(selection, *listed); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (auto written = co_await client.write_message(model_request(*selection.model)); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  auto switched = co_await await_control(client, "model");
  if (!switched) co_return std::unexpected(std::move(switched.error()));
  // The prompt must wait for this confirmation, or it could be answered by a model other than the
  // selected one.
  if (!text_is(path(*switched, {"response", "subtype"}), "success")) {
    co_return std::unexpected(AnalysisError::model_unavailable());
  }
  std::optional<Json> image;
  if (session.command.image) {
    // Read before the prompt goes out, so an unusable image costs no model request.
    auto block = co_await image_block(*session.command.image, blocking);
    if (!block) co_return std::unexpected(std::move(block.error()));
    image = std::move(*block);
  }
  const auto& sink = session.command.progress;
  if (sink) sink->update({progress::ProgressUpdate::Ready{}});
  // The last point where the turn can stop with nothing sent. The progress sink may refuse the
  // sending here; without a sink only a cancel stops it.
  if (session.cancel.is_cancelled() || (sink && !sink->will_send())) {
    co_return std::unexpected(AnalysisError::cancelled());
  }
  // Set before the write, because a write that breaks off may already have delivered the prompt.
  // The deadline handling relies on it to tell an unknown outcome from a plain disconnect.
  client.prompt_sent = true;
  if (auto written = co_await client.write_message(user_message(request->user_text, std::move(image)));
      !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  if (sink) sink->update({progress::ProgressUpdate::Sent{}});
  AnswerPreview preview;
  // Keeps the latest error text of an assistant message, since the result that ends the turn is
  // read together with it.
  std::optional<std::string> assistant_error;
  for (;;) {
    auto message = co_await read_checked(client, structured);
    if (!message) co_return std::unexpected(std::move(message.error()));
    const std::string* type = text_at(member(*message, "type"));
    if (type == nullptr) continue;
    if (*type == "system" && text_is(member(*message, "subtype"), "api_retry")) {
      // The turn ends as soon as the child announces a retry, instead of waiting for the second
      // attempt.
      co_return std::unexpected(AnalysisError::outcome_unknown());
    }
    if (*type == "assistant") {
      if (const auto* error = text_at(member(*message, "error"))) assistant_error = *error;
    } else if (*type == "stream_event") {
      const Json* event = member(*message, "event");
      // Output that belongs to a tool use is not part of the main answer and stays out of the
      // preview.
      if (member(*message, "parent_tool_use_id") != nullptr || event == nullptr) continue;
      if (auto shown = preview.observe(*event, structured); shown && sink) {
        sink->update({progress::ProgressUpdate::Text{std::move(*shown)}});
      }
    } else if (*type == "rate_limit_event") {
      const Json* info = member(*message, "rate_limit_info");
      session.state.with([&](agent::ConnectionState& s) {
        // Updates the same snapshot from which a failed result below takes its retry time.
        update_usage(info != nullptr ? *info : empty, s.snapshot, runtime::unix_ms());
      });
    } else if (*type == "result") {
      const Json* is_error = member(*message, "is_error");
      // Success needs both signs: no true "is_error" and the subtype "success". A missing subtype
      // therefore counts as a failure.
      if ((is_error != nullptr && *is_error == true) || !text_is(member(*message, "subtype"), "success")) {
        const auto retry = session.state.with([&](const agent::ConnectionState& s) {
          return reset_time(s.snapshot, selection.model, runtime::unix_ms());
        });
        co_return std::unexpected(result_error(assistant_error, *message, retry));
      }
      std::string text;
      if (structured) {
        const Json* value = member(*message, "structured_output");
        if (value == nullptr) co_return coded_unexpected(kInvalidStructuredOutput);
        // The value is serialized again, so the caller gets JSON text; the plain "result" text is
        // ignored in this mode.
        text = value->dump();
      } else {
        const std::string* result = text_at(member(*message, "result"));
        if (result == nullptr) co_return coded_unexpected(agent::kInvalidOutput);
        text = *result;
      }
      // The size is that of the final text in bytes, after serializing. Exactly 128000 bytes still
      // pass.
      if (agent::blank(text) || text.size() > kMaxAnswerBytes) co_return coded_unexpected(agent::kInvalidOutput);
      // Sends the whole answer whatever the preview has shown, so the last progress text equals
      // the returned one. It must come before the text is moved into the output.
      if (sink) sink->update({progress::ProgressUpdate::Text{text}});
      GenerationOutput output;
      output.text = std::move(text);
      output.usage = records::GenerationUsage{json::unsigned_at(path(*message, {"usage", "input_tokens"})),
                                              json::unsigned_at(path(*message, {"usage", "output_tokens"}))};
      output.runtime_version = std::string(kClaudeVersion);
      co_return StreamOutcome(std::move(output));
    }
  }
}

// One stream child under its deadline, shut down after.
asio::awaitable<StreamResult> run_stream_session(Context context, const models::ModelPins& pins,
                                                 const GenerationRequest* request) {
  auto& session = context.session;
  if (session.cancel.is_cancelled()) co_return std::unexpected(AnalysisError::cancelled());
  // The model is dereferenced below when the arguments are built, so its absence has to end the
  // call here.
  if (request != nullptr && !request->selection.model) {
    co_return std::unexpected(AnalysisError::model_unavailable());
  }
  std::vector<std::string> arguments = stream_arguments();
  if (request != nullptr) {
    std::optional<std::string_view> effort;
    if (request->selection.effort) effort = *request->selection.effort;
    std::optional<std::string_view> schema;
    if (request->response_schema) schema = *request->response_schema;
    arguments = generation_arguments(*request->selection.model, effort, schema);
  }
  // The child gets the same pins that the session later reads its list under.
  auto spawned = Client::spawn(session.executor, session.settings, arguments, std::nullopt, pins.defaults());
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  auto& client = **spawned;
  // A placeholder that the session's outcome replaces. The inner block ends the deadline object
  // before the shutdown starts.
  StreamResult result = std::unexpected(AnalysisError::cancelled());
  {
    const agents::ChildDeadline deadline(
        session.executor, session.cancel,
        request != nullptr ? context.limits.generation : context.limits.listing);
    client.set_cancellation(deadline.token());
    result = co_await session_loop(client, session, pins, request, context.blocking);
    // An expired deadline shows up only as a failed read or write, so the error is replaced here.
    // Once the prompt may have gone out, the model could have answered, hence the unknown outcome.
    // A result that was already complete is kept.
    if (!result && !session.cancel.is_cancelled() && deadline.expired()) {
      result = std::unexpected(client.prompt_sent ? AnalysisError::outcome_unknown()
                                                  : coded_failure(kDisconnected));
    }
  }
  auto ended = co_await shutdown_child(client, !result.has_value(), context.limits.shutdown);
  // Even a finished answer is dropped when the user cancelled before the child was down.
  if (session.cancel.is_cancelled()) co_return std::unexpected(AnalysisError::cancelled());
  if (!result || !ended) co_await agent::keep_error_output(client.child(), session.state);
  if (!result) co_return result;
  // An answer from a child that did not end properly is not returned; the shutdown's error is.
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return result;
}

// Both pin sets' lists, merged, into the state the command works on.
asio::awaitable<std::expected<void, AnalysisError>> refresh_models(Context context) {
  // The listings work on a copy, because each one stores its own partial list in the state it is
  // given. The real state sees only the merged list, or the error output of a failed listing.
  agent::ConnectionState copy = context.session.state.with([](const agent::ConnectionState& s) { return s; });
  agent::Session listing{context.session.command, context.session.request_id, context.session.settings,
                         context.session.cancel, agent::StateView(copy, nullptr), context.session.executor};
  std::vector<InferenceModel> merged;
  // The pins are fixed when a child starts, so each set needs its own child. The alias "opus"
  // stands for row 1 in the first and row 4 in the second.
  for (const auto& pins : models::kRefreshPins) {
    auto listed =
        co_await run_stream_session(Context{listing, context.limits, context.blocking}, pins, nullptr);
    if (!listed) {
      context.session.state.with(
          [&](agent::ConnectionState& s) { s.snapshot.error_output = copy.snapshot.error_output; });
      co_return std::unexpected(std::move(listed.error()));
    }
    // A run without a request yields the model list alternative, so this access holds.
    models::merge_models(merged, std::get<std::vector<InferenceModel>>(*listed));
  }
  // Both listings can succeed and still name nothing the engine knows. The previous models then
  // stay in place.
  if (merged.empty()) co_return std::unexpected(AnalysisError::model_unavailable());
  context.session.state.with([&](agent::ConnectionState& s) { s.models = std::move(merged); });
  co_return std::expected<void, AnalysisError>{};
}

// Generation and sign-out return from their own case. Sign-in and refresh leave the switch and
// share the account check and model listing at the end.
asio::awaitable<agent::Reply> run_command(Context context) {
  auto& session = context.session;
  // An empty optional means success without an answer.
  const auto done = []() -> agent::Reply { return std::optional<GenerationOutput>{}; };
  switch (session.command.kind) {
    case agent::CommandKind::generate: {
      // A generate command must carry its request; it is dereferenced without a test.
      const auto& request = *session.command.request;
      // Worked out first, so an unknown model fails before any child is started.
      auto pins = models::ModelPins::for_selection(request.selection);
      if (!pins) co_return std::unexpected(std::move(pins.error()));
      if (auto checked = co_await check_version_and_account(context); !checked) {
        co_return std::unexpected(std::move(checked.error()));
      }
      auto streamed = co_await run_stream_session(context, *pins, &request);
      if (!streamed) co_return std::unexpected(std::move(streamed.error()));
      co_return std::optional<GenerationOutput>(std::get<GenerationOutput>(std::move(*streamed)));
    }
    case agent::CommandKind::login: {
      // A sign-in to a release the account check will refuse afterwards cannot lead anywhere.
      if (auto version = co_await check_version(context); !version) {
        co_return std::unexpected(std::move(version.error()));
      }
      // Set only after the release has been accepted, so a refused release never shows as
      // connecting.
      session.state.with([](agent::ConnectionState& s) { s.snapshot.state = std::string(agent::kConnecting); });
      std::vector<std::string> sign_in = {"auth", "login", "--claudeai"};
      auto signed_in =
          co_await run_cli(context, std::move(sign_in), true, context.limits.login, kLoginTimeout);
      if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
      break;
    }
    case agent::CommandKind::logout: {
      std::vector<std::string> sign_out = {"auth", "logout"};
      auto signed_out =
          co_await run_cli(context, std::move(sign_out), false, context.limits.query, kStartTimeout);
      if (!signed_out) co_return std::unexpected(std::move(signed_out.error()));
      // Runs only after the agent confirmed the sign-out. Replacing the whole state also drops the
      // models and usage of the old account.
      session.state.with([](agent::ConnectionState& s) {
        s = agent::ConnectionState{};
        s.snapshot = providers::new_snapshot(kProviderId, kDisplayName);
        s.snapshot.state = std::string(agent::kNeedsAuth);
        s.snapshot.runtime_version = std::string(kClaudeVersion);
      });
      co_return done();
    }
    case agent::CommandKind::refresh: break;
  }
  if (auto checked = co_await check_version_and_account(context); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto listed = co_await refresh_models(context); !listed) {
    co_return std::unexpected(std::move(listed.error()));
  }
  co_return done();
}

}  // namespace claude_session_detail

using core::AnalysisError;

// The pool is passed as a plain pointer and not owned, so it must outlive the provider. Null makes
// image files be read on the calling thread.
std::shared_ptr<ClaudeProvider> ClaudeProvider::with_scheduler(
    asio::any_io_executor executor, std::shared_ptr<scheduling::Scheduler> scheduler,
    ClaudeLimits limits, asio::thread_pool* blocking) {
  return std::make_shared<ClaudeProvider>(std::move(executor), std::move(scheduler), limits, blocking);
}

ClaudeProvider::ClaudeProvider(asio::any_io_executor executor,
                               std::shared_ptr<scheduling::Scheduler> scheduler, ClaudeLimits limits,
                               asio::thread_pool* blocking)
    : agent::AgentProvider({kProviderId, kDisplayName, kClaudeVersion, kRuntimeMissing, true},
                           std::move(executor), std::move(scheduler)),
      limits_(limits),
      blocking_(blocking) {}

// Answers from the stored state without starting a child. A generation repeats the check against
// the list of its own child, which may differ from the stored one.
ProviderResult<void> ClaudeProvider::validate_model(const records::InferenceSelection& selection) const {
  return with_state_check([&](const agent::ConnectionState& state) -> std::expected<void, AnalysisError> {
    if (state.snapshot.state != providers::kAvailableState) {
      return std::unexpected(AnalysisError::authentication_required());
    }
    return models::validate_selection(selection, state.models);
  });
}

// Looks at the name only, and only at the lower-case extension; the file itself is read when the
// image block is built.
bool ClaudeProvider::acceptable_image(const std::filesystem::path& path) const {
  return path.extension() == ".png";
}

// The context refers to the provider's own limits, so the provider must stay alive until this
// coroutine has finished.
asio::awaitable<agent::Reply> ClaudeProvider::run(agent::Session& session) {
  const claude_session_detail::Context context{session, limits_, blocking_};
  auto ran = co_await claude_session_detail::run_command(context);
  co_return ran;
}

}  // namespace pellix::inference::claude
