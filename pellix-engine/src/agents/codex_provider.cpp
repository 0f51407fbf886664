/*
 * Runs one provider command (generation, sign-in, sign-out or refresh) as an exchange of JSON
 * messages with an agent child process. CodexProvider::run spawns the client, does the handshake
 * under one deadline, hands the command to run_command under a second one, then shuts the child
 * down. The command coroutines share the session's state: refresh_account fills it with account,
 * models and usage, and both sign-in and generation go through it. A generation is judged against
 * that fresh state before it starts a thread and then a turn, whose messages it reads until the
 * turn ends.
 */
#include "agents/codex_provider.h"

#include <algorithm>
#include <set>
#include <utility>

#include "agents/codex_overrides.h"
#include "agents/step_deadline.h"
#include "agents/usage_windows.h"
#include "core/inference/inference_selection.h"
#include "core/models/known_model.h"
#include "core/providers/provider_snapshot_rules.h"
#include "inference/coded_failure.h"
#include "inference/json_fields.h"
#include "runtime/wall_clock.h"

namespace pellix::inference::codex {

namespace codex_session_detail {

using core::AnalysisError;
using Json = nlohmann::json;
using json::member;
using json::path;
using json::text_at;
using json::text_is;

constexpr std::size_t kPageSize = 100;
// Counts visible models after duplicates are dropped: 500 are accepted, the 501st ends the refresh
// with kTooManyModels.
constexpr std::size_t kMaxModels = 500;
// Compared with std::string::size, so it counts bytes: 128000 pass, 128001 are refused, and a
// character outside ASCII uses up more than one.
constexpr std::size_t kMaxAnswer = 128000;
constexpr std::string_view kDefaultEffort = "medium";
constexpr std::string_view kInvalidModels = "provider_invalid_models";
constexpr std::string_view kTooManyModels = "provider_too_many_models";
constexpr std::string_view kInvalidLogin = "provider_invalid_login";
constexpr std::string_view kInvalidLoginUrl = "provider_invalid_login_url";
constexpr std::string_view kInvalidThread = "provider_invalid_thread";
constexpr std::string_view kInvalidSchema = "provider_invalid_schema";
constexpr std::string_view kImageInputUnsupported = "provider_image_input_unsupported";
constexpr std::string_view kEmptyOutput = "provider_empty_output";
constexpr std::string_view kOutputTooLarge = "provider_output_too_large";

using Step = std::expected<void, AnalysisError>;

// The built-in row's id for an id the table knows (under "codex"), else the id itself.
std::string table_id(const std::string& id) {
  const auto* spec = models::model_spec_for_provider(kProviderId, id);
  return spec != nullptr ? std::string(spec->id) : id;
}

// Gives none for an entry that is hidden or has no id, and refresh_account then skips it without
// failing the page. The id goes through table_id before anything compares it, which lets an alias
// and the table's own id count as one model.
std::optional<InferenceModel> listed_model(const Json& entry) {
  if (const Json* hidden = member(entry, "hidden"); hidden != nullptr && *hidden == true) {
    return std::nullopt;
  }
  const std::string* id = text_at(member(entry, "model"));
  if (id == nullptr) id = text_at(member(entry, "id"));
  if (id == nullptr) return std::nullopt;
  InferenceModel model;
  model.id = table_id(*id);
  const std::string* name = text_at(member(entry, "displayName"));
  model.name = name != nullptr ? *name : model.id;
  // Without a usable list the efforts stay empty, and supports_model_effort then refuses every
  // effort, so the model is listed but no generation can select it.
  if (const Json* efforts = member(entry, "supportedReasoningEfforts");
      efforts != nullptr && efforts->is_array()) {
    for (const auto& effort : *efforts) {
      if (const auto* text = text_at(member(effort, "reasoningEffort"))) model.efforts.push_back(*text);
    }
  }
  // Taken as reported and not checked against the efforts above: a model offering only low and
  // high can still carry medium here.
  const std::string* effort = text_at(member(entry, "defaultReasoningEffort"));
  model.default_effort = effort != nullptr ? *effort : std::string(kDefaultEffort);
  model.is_default = member(entry, "isDefault") != nullptr && *member(entry, "isDefault") == true;
  // Standard is offered without being reported. Fast needs a tier with the id "priority", the same
  // word generate sends as serviceTierForTurn.
  model.supported_speeds = {records::InferenceSpeed::standard};
  if (const Json* tiers = member(entry, "serviceTiers"); tiers != nullptr && tiers->is_array()) {
    const bool fast = std::any_of(tiers->begin(), tiers->end(),
                                  [](const Json& tier) { return text_is(member(tier, "id"), "priority"); });
    if (fast) model.supported_speeds.push_back(records::InferenceSpeed::fast);
  }
  if (const Json* modalities = member(entry, "inputModalities");
      modalities != nullptr && modalities->is_array()) {
    std::vector<std::string> texts;
    for (const auto& m : *modalities) {
      if (m.is_string()) texts.push_back(m.get<std::string>());
    }
    model.input_modalities = std::move(texts);
  }
  return model;
}

// The release the agent names in its user agent, "pellix/<release> (<system>) ...": the client's
// name, then the agent's own release. None when the answer has no such text.
std::optional<std::string_view> named_release(const Json& answer) {
  // The view points into the answer's own string, so the answer must outlive it. From
  // "pellix/0.153.4 (x) y" the prefix goes and the text up to the first space, "0.153.4", remains;
  // without a space the whole rest is the release.
  const std::string* agent = text_at(member(answer, "userAgent"));
  constexpr std::string_view kClientPrefix = "pellix/";
  if (agent == nullptr || !std::string_view(*agent).starts_with(kClientPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(*agent).substr(kClientPrefix.size());
  return rest.substr(0, rest.find(' '));
}

// `checks_release`: a release other than the pinned one is refused here, before the account is
// read or a sign-in starts that every later generation would refuse after the thread starts.
asio::awaitable<Step> initialize(Client& client, bool checks_release) {
  Json params = {{"clientInfo", {{"name", "pellix"}, {"title", "Pellix"}, {"version", "0.1.0"}}},
                 {"capabilities", {{"experimentalApi", true}}}};
  auto answered = co_await client.request("initialize", std::move(params));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  // An answer that names no release passes here; generate still compares the thread's cliVersion.
  if (const auto release = named_release(*answered);
      checks_release && release && *release != kCodexVersion) {
    co_return std::unexpected(release_mismatch(kVersionMismatch, *release, kCodexVersion));
  }
  const Json initialized = {{"method", "initialized"}, {"params", Json::object()}};
  auto written = co_await client.write_message(initialized);
  co_return written;
}

// The account, the models and the usage, into the state the session works on.
asio::awaitable<Step> refresh_account(Client& client, agent::StateView& state) {
  Json read_params = {{"refreshToken", false}};
  auto account = co_await client.request("account/read", std::move(read_params));
  if (!account) co_return std::unexpected(std::move(account.error()));
  // Any other account type, or none, counts as signed out. That is still a successful refresh, so
  // a caller that needs an account must look at the state afterwards, as check_request does.
  if (!text_is(path(*account, {"account", "type"}), "chatgpt")) {
    state.with([](agent::ConnectionState& s) {
      s.snapshot.state = std::string(agent::kNeedsAuth);
      s.snapshot.account.reset();
      s.models.clear();
    });
    co_return Step{};
  }
  // Collected apart from the shared state and moved in after the last page, so a failure on a
  // later page leaves the earlier account and models as they were.
  std::vector<InferenceModel> listed;
  std::set<std::string> seen_ids;
  std::set<std::string> seen_cursors;
  std::optional<std::string> cursor;
  for (;;) {
    Json params = {{"limit", kPageSize}, {"includeHidden", false},
                   {"cursor", cursor ? Json(*cursor) : Json(nullptr)}};
    auto page = co_await client.request("model/list", std::move(params));
    if (!page) co_return std::unexpected(std::move(page.error()));
    const Json* data = member(*page, "data");
    if (data == nullptr || !data->is_array()) co_return coded_unexpected(kInvalidModels);
    for (const auto& entry : *data) {
      auto model = listed_model(entry);
      // The first entry for an id wins, across pages as well.
      if (!model || !seen_ids.insert(model->id).second) continue;
      listed.push_back(std::move(*model));
      if (listed.size() > kMaxModels) co_return coded_unexpected(kTooManyModels);
    }
    const std::string* next = text_at(member(*page, "nextCursor"));
    if (next == nullptr) break;
    // A cursor seen before would lead round the same pages without end, so it counts as an invalid
    // answer.
    if (!seen_cursors.insert(*next).second) co_return coded_unexpected(kInvalidModels);
    cursor = *next;
  }
  const std::string* email = text_at(path(*account, {"account", "email"}));
  state.with([&](agent::ConnectionState& s) {
    s.snapshot.state = std::string(providers::kAvailableState);
    s.snapshot.account = email != nullptr ? std::optional<std::string>(*email) : std::nullopt;
    s.models = std::move(listed);
    s.snapshot.error.reset();
    s.snapshot.login_url.reset();
    s.snapshot.runtime_version = std::string(kCodexVersion);
  });
  // Usage comes last and may fail: the account is already marked available, and a failed read only
  // turns the usage stale instead of failing the refresh.
  auto limits = co_await client.request("account/rateLimits/read", Json::object());
  state.with([&](agent::ConnectionState& s) {
    if (limits) {
      update_usage(*limits, s.snapshot, runtime::unix_ms());
    } else {
      s.snapshot.usage_availability = records::UsageAvailability::stale;
    }
  });
  co_return Step{};
}

// Starts a browser sign-in and stays until the agent reports its end. The caller gets the address
// through login_reply as soon as it passes the checks, while this coroutine goes on waiting,
// bounded by the command deadline of 300000 ms, or five minutes, by default.
asio::awaitable<agent::Reply> login(Client& client, agent::Session& session) {
  Json start_params = {{"type", "chatgpt"}};
  auto started = co_await client.request("account/login/start", std::move(start_params));
  if (!started) co_return std::unexpected(std::move(started.error()));
  const std::string* login_id = text_at(member(*started, "loginId"));
  if (login_id == nullptr) co_return coded_unexpected(kInvalidLogin);
  client.session().login_id = *login_id;
  const std::string* address = text_at(member(*started, "authUrl"));
  if (address == nullptr) co_return coded_unexpected(kInvalidLogin);
  const bool known = std::any_of(std::begin(kSignInPrefixes), std::end(kSignInPrefixes),
                                 [&](std::string_view prefix) { return address->starts_with(prefix); });
  if (!known) co_return coded_unexpected(kInvalidLoginUrl);
  // Kept while the sign-in waits, so that the page can be opened again when no browser opened.
  session.state.with([&](agent::ConnectionState& s) {
    s.snapshot.state = std::string(agent::kConnecting);
    s.snapshot.login_url = *address;
  });
  if (session.command.login_reply) {
    session.command.login_reply->send(records::ProviderLogin{session.request_id, *address});
  }
  for (;;) {
    auto message = co_await client.next_message();
    if (!message) co_return std::unexpected(std::move(message.error()));
    // Completions of another login id are skipped, so the failure of a different attempt cannot
    // end this one. The id was stored above, which makes the dereference valid.
    if (!text_is(member(*message, "method"), "account/login/completed") ||
        !text_is(path(*message, {"params", "loginId"}), *client.session().login_id)) {
      continue;
    }
    // Only a JSON true is success; a missing field or another value means the account still has to
    // sign in.
    const Json* success = path(*message, {"params", "success"});
    if (success == nullptr || *success != true) {
      co_return std::unexpected(AnalysisError::authentication_required());
    }
    // Cleared before the refresh, so a refresh that fails leaves no id of a finished sign-in
    // behind.
    client.session().login_id.reset();
    auto refreshed = co_await refresh_account(client, session.state);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    co_return std::optional<GenerationOutput>{};
  }
}

// The state changes only after the agent has answered the sign-out, so a failed request keeps the
// account and models.
asio::awaitable<agent::Reply> logout(Client& client, agent::Session& session) {
  auto answered = co_await client.request("account/logout", Json::object());
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  session.state.with([](agent::ConnectionState& s) {
    // The blank state drops the models along with everything else; the snapshot is then rebuilt
    // with what a signed-out provider still shows.
    s = agent::ConnectionState{};
    s.snapshot = providers::new_snapshot(kProviderId, kDisplayName);
    s.snapshot.state = std::string(agent::kNeedsAuth);
    s.snapshot.runtime_version = std::string(kCodexVersion);
  });
  co_return std::optional<GenerationOutput>{};
}

// The checks of a generation against the freshly refreshed state.
Step check_request(const agent::ConnectionState& state, const GenerationRequest& request,
                   bool image) {
  // Comes first because refresh_account empties the models when signed out: the next check would
  // then blame the model instead of the missing sign-in.
  if (state.snapshot.state != providers::kAvailableState) {
    return std::unexpected(AnalysisError::authentication_required());
  }
  const auto& selection = request.selection;
  if (!supports_model_effort(state.models, selection.model, selection.effort)) {
    return std::unexpected(AnalysisError::model_unavailable());
  }
  // Cannot be null, since supports_model_effort has just found a match in the same list through
  // the same matches_model.
  const auto* model = find_reported_model(state.models, selection.model);
  if (std::find(model->supported_speeds.begin(), model->supported_speeds.end(), selection.speed) ==
      model->supported_speeds.end()) {
    return std::unexpected(AnalysisError::service_tier_unavailable());
  }
  if (image) {
    const auto& modalities = model->input_modalities;
    if (!modalities || std::find(modalities->begin(), modalities->end(), "image") == modalities->end()) {
      return coded_unexpected(kImageInputUnsupported);
    }
  }
  return {};
}

// Refreshes, checks the request, starts a thread, submits one turn and reads messages until that
// turn completes. The checks run before the thread starts, so a request that the account cannot
// serve costs no thread.
asio::awaitable<agent::Reply> generate(Client& client, agent::Session& session) {
  if (auto refreshed = co_await refresh_account(client, session.state); !refreshed) {
    co_return std::unexpected(std::move(refreshed.error()));
  }
  const auto& request = *session.command.request;
  const bool image = session.command.image.has_value();
  if (auto checked = session.state.with([&](const agent::ConnectionState& s) {
        return check_request(s, request, image);
      });
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // Model and effort are both present from here on, because supports_model_effort is false when
  // either is missing.
  const std::string model = *request.selection.model;
  // The message loop below has no branch that answers an approval question, so the thread is
  // started with approvals set to never and a read-only sandbox.
  Json thread_params = {{"model", model},
                        {"modelProvider", kModelProvider},
                        {"ephemeral", true},
                        {"environments", Json::array()},
                        {"allowProviderModelFallback", false},
                        {"selectedCapabilityRoots", Json::array()},
                        {"approvalPolicy", "never"},
                        {"sandbox", "read-only"},
                        {"developerInstructions", request.system_text}};
  auto thread = co_await client.request("thread/start", std::move(thread_params));
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  // Only the answer to thread/start carries this version, so the comparison cannot come earlier. A
  // thread without one is let through.
  if (const auto* version = text_at(path(*thread, {"thread", "cliVersion"}));
      version != nullptr && *version != kCodexVersion) {
    co_return std::unexpected(release_mismatch(kVersionMismatch, *version, kCodexVersion));
  }
  const std::string* thread_id = text_at(path(*thread, {"thread", "id"}));
  if (thread_id == nullptr) co_return coded_unexpected(kInvalidThread);
  client.session().thread_id = *thread_id;
  Json schema = nullptr;
  if (request.response_schema) {
    // Parsing with exceptions off gives a discarded value for malformed text, which has to be
    // caught before it goes into a message. A request without a schema sends null.
    schema = Json::parse(*request.response_schema, nullptr, false);
    if (schema.is_discarded()) co_return coded_unexpected(kInvalidSchema);
  }
  const auto& sink = session.command.progress;
  // The sink can still call the generation off here, before a turn is submitted. The callback
  // holds its own copy of the sink, because it is kept in the client and outlives this block.
  if (sink) {
    sink->update({progress::ProgressUpdate::Ready{}});
    if (!sink->will_send()) co_return std::unexpected(AnalysisError::cancelled());
    client.progress().on_text = [sink](const std::string& text) {
      sink->update({progress::ProgressUpdate::Text{text}});
    };
  }
  // Set before turn/start goes out: once the write begins, a failure no longer proves that the
  // turn did not start.
  client.session().turn_submitted = true;
  Json input = Json::array({{{"type", "text"}, {"text", request.user_text}}});
  if (session.command.image) {
    input.push_back({{"type", "localImage"}, {"path", session.command.image->string()}});
  }
  if (sink) sink->update({progress::ProgressUpdate::Sent{}});
  Json turn_params = {{"threadId", *client.session().thread_id},
                      {"input", std::move(input)},
                      {"model", model},
                      {"effort", request.selection.effort.value_or("")},
                      {"serviceTierForTurn",
                       request.selection.speed == records::InferenceSpeed::fast ? "priority" : "default"},
                      {"outputSchema", std::move(schema)}};
  auto turn = co_await client.request("turn/start", std::move(turn_params));
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  // A missing turn id is no error; the loop below does not compare ids.
  if (const auto* turn_id = text_at(path(*turn, {"turn", "id"}))) client.session().turn_id = *turn_id;

  std::string answer;
  GenerationOutput output;
  output.runtime_version = std::string(kCodexVersion);
  records::GenerationUsage usage;
  for (;;) {
    auto message = co_await client.next_message();
    if (!message) co_return std::unexpected(std::move(message.error()));
    const std::string* method = text_at(member(*message, "method"));
    if (method == nullptr) continue;
    const Json empty;
    const Json* params = member(*message, "params");
    const Json& p = params != nullptr ? *params : empty;
    if (*method == "item/completed" && text_is(path(p, {"item", "type"}), "agentMessage")) {
      const std::string* text = text_at(path(p, {"item", "text"}));
      // Each finished message replaces the one before, so the answer is the turn's last agent
      // message, not a concatenation. One without text empties it, and a completed turn then ends
      // with kEmptyOutput.
      answer = text != nullptr ? *text : std::string();
      if (answer.size() > kMaxAnswer) co_return coded_unexpected(kOutputTooLarge);
    } else if (*method == "thread/tokenUsage/updated") {
      // Overwritten, not added up: the numbers come from the update's total, and adding them would
      // count earlier tokens again.
      usage.input_tokens = json::unsigned_at(path(p, {"tokenUsage", "total", "inputTokens"}));
      usage.output_tokens = json::unsigned_at(path(p, {"tokenUsage", "total", "outputTokens"}));
    } else if (*method == "account/rateLimits/updated") {
      // Stored at once, since reset_time reads this snapshot if the turn fails later.
      session.state.with([&](agent::ConnectionState& s) { update_usage(p, s.snapshot, runtime::unix_ms()); });
    } else if (*method == "turn/completed") {
      const std::string* status = text_at(path(p, {"turn", "status"}));
      if (status != nullptr && *status == "interrupted") {
        co_return std::unexpected(AnalysisError::cancelled());
      }
      if (status != nullptr && *status == "completed") {
        if (agent::blank(answer)) co_return coded_unexpected(kEmptyOutput);
        output.text = std::move(answer);
        output.usage = usage;
        co_return std::optional<GenerationOutput>(std::move(output));
      }
      // Reached for a status that is missing or neither interrupted nor completed. The reset time
      // is worked out from the usage in the state, including updates received during this turn.
      const auto retry = session.state.with([&](const agent::ConnectionState& s) {
        return reset_time(s.snapshot, request.selection.model, runtime::unix_ms());
      });
      const Json* error = path(p, {"turn", "error"});
      co_return std::unexpected(wire_error(error != nullptr ? *error : Json(), retry, true));
    }
  }
}

// Refresh leaves the switch and runs below it. Commands other than a generation answer success
// with an empty optional.
asio::awaitable<agent::Reply> run_command(Client& client, agent::Session& session) {
  switch (session.command.kind) {
    case agent::CommandKind::generate: co_return co_await generate(client, session);
    case agent::CommandKind::login: co_return co_await login(client, session);
    case agent::CommandKind::logout: co_return co_await logout(client, session);
    case agent::CommandKind::refresh: break;
  }
  auto refreshed = co_await refresh_account(client, session.state);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return std::optional<GenerationOutput>{};
}

}  // namespace codex_session_detail

using core::AnalysisError;

// Two different ids that the table does not know both give null, so the null checks keep them from
// matching. "gpt-5.6" and "gpt-5.6-sol" match through their shared row, while "GPT-5.5" and
// "gpt-5.5" differ because case counts.
bool matches_model(std::string_view listed, std::string_view requested) {
  if (listed == requested) return true;
  const auto* a = models::model_spec_for_provider(kProviderId, listed);
  const auto* b = models::model_spec_for_provider(kProviderId, requested);
  return a != nullptr && b != nullptr && a->id == b->id;
}

bool supports_model_effort(std::span<const InferenceModel> reported,
                           const std::optional<std::string>& model,
                           const std::optional<std::string>& effort) {
  if (reported.empty() || !model || !effort) return false;
  // The search goes on past a match that lacks the effort, so a later entry for the same model can
  // still satisfy it.
  return std::any_of(reported.begin(), reported.end(), [&](const InferenceModel& entry) {
    return matches_model(entry.id, *model) &&
           std::find(entry.efforts.begin(), entry.efforts.end(), *effort) != entry.efforts.end();
  });
}

// The pointer leads into the caller's list and must not be used once that list changes, as it does
// when refresh_account moves new models in.
const InferenceModel* find_reported_model(std::span<const InferenceModel> reported,
                                          const std::optional<std::string>& model) {
  if (!model) return nullptr;
  for (const auto& entry : reported) {
    if (matches_model(entry.id, *model)) return &entry;
  }
  return nullptr;
}

std::shared_ptr<CodexProvider> CodexProvider::with_scheduler(
    asio::any_io_executor executor, std::shared_ptr<scheduling::Scheduler> scheduler,
    SessionLimits limits) {
  return std::make_shared<CodexProvider>(std::move(executor), std::move(scheduler), limits);
}

CodexProvider::CodexProvider(asio::any_io_executor executor,
                             std::shared_ptr<scheduling::Scheduler> scheduler, SessionLimits limits)
    : agent::AgentProvider({kProviderId, kDisplayName, kCodexVersion, kRuntimeMissing, false},
                           std::move(executor), std::move(scheduler)),
      limits_(limits) {}

// Judges the selection by the state already held, whereas a generation repeats these checks on a
// state it has just refreshed. A selection can therefore pass here and still be refused later.
ProviderResult<void> CodexProvider::validate_model(const records::InferenceSelection& selection) const {
  if (auto valid = inference::validate(selection); !valid) return std::unexpected(valid.error());
  if (selection.provider != kProviderId) return std::unexpected(coded_failure(agent::kUnsupportedProvider));
  return with_state_check([&](const agent::ConnectionState& state) -> std::expected<void, AnalysisError> {
    if (state.snapshot.state != providers::kAvailableState) {
      return std::unexpected(AnalysisError::authentication_required());
    }
    if (!supports_model_effort(state.models, selection.model, selection.effort)) {
      return std::unexpected(AnalysisError::model_unavailable());
    }
    const auto* model = find_reported_model(state.models, selection.model);
    const auto& speeds = model->supported_speeds;
    if (std::find(speeds.begin(), speeds.end(), selection.speed) == speeds.end()) {
      return std::unexpected(AnalysisError::service_tier_unavailable());
    }
    return {};
  });
}

// Looks at the path alone, not at the file. The extension is compared with its case:
// "/tmp/shot.png" passes, "/tmp/shot.PNG" and the relative "shot.png" do not.
bool CodexProvider::acceptable_image(const std::filesystem::path& path) const {
  return path.is_absolute() && path.extension() == ".png";
}

// Once a child is spawned, each way out passes through client.shutdown. The two phases have
// separate deadlines, so a slow handshake takes nothing from the command's time.
asio::awaitable<agent::Reply> CodexProvider::run(agent::Session& session) {
  if (session.cancel.is_cancelled()) co_return std::unexpected(AnalysisError::cancelled());
  auto spawned = Client::spawn(session.executor, session.settings);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  auto& client = **spawned;
  {
    const agents::ChildDeadline deadline(session.executor, session.cancel, limits_.initialize);
    client.set_cancellation(deadline.token());
    auto opened = co_await codex_session_detail::initialize(
        client, session.command.kind != agent::CommandKind::logout);
    if (!opened) {
      AnalysisError error = std::move(opened.error());
      // A cancellation is tested before the deadline, so it wins when both have happened; the
      // error from the client stands only if neither did.
      if (session.cancel.is_cancelled()) {
        error = AnalysisError::cancelled();
      } else if (deadline.expired()) {
        error = coded_failure(kStartTimeout);
      }
      co_await client.shutdown(false, limits_.shutdown);
      if (!session.cancel.is_cancelled()) {
        co_await agent::keep_error_output(client.child(), session.state);
      }
      co_return std::unexpected(std::move(error));
    }
  }
  // Declared outside the block because it must outlive the deadline; run_command's answer replaces
  // this first value.
  agent::Reply result = std::unexpected(AnalysisError::cancelled());
  {
    const agents::ChildDeadline deadline(session.executor, session.cancel, limits_.command);
    client.set_cancellation(deadline.token());
    result = co_await codex_session_detail::run_command(client, session);
    // Only failures are rewritten: a result that arrived just before a cancellation or timeout is
    // kept. A timeout is reported as an unknown outcome, unlike kStartTimeout above, because the
    // command may already have taken effect.
    if (!result) {
      if (session.cancel.is_cancelled()) {
        result = std::unexpected(AnalysisError::cancelled());
      } else if (deadline.expired()) {
        result = std::unexpected(AnalysisError::outcome_unknown());
      }
    }
  }
  co_await client.shutdown(!result.has_value(), limits_.shutdown);
  // Follows the shutdown, and is left out for a cancelled session, whose end is not the child's
  // failure.
  if (!result && !session.cancel.is_cancelled()) {
    co_await agent::keep_error_output(client.child(), session.state);
  }
  co_return result;
}

}  // namespace pellix::inference::codex
