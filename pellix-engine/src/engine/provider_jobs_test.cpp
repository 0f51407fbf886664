// Screen and summary jobs run end to end over the real providers: the two HTTP model services on
// a local HTTPS server with a CA of the test's own, and the two command-line agents as fake
// children. Every case reads the stored outcome and what the provider was sent; a provider that
// fails, stalls, answers garbage or dies midway leaves a clear failure and no result.

#include <sys/stat.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/claude_fake_test_support.h"
#include "agents/claude_provider.h"
#include "agents/codex_fake_test_support.h"
#include "agents/codex_provider.h"
#include "analysis/summary_job.h"
#include "analysis/summary_test_support.h"
#include "capture/capture_test_support.h"
#include "core/capture/screen_rules.h"
#include "core/inference/inference_selection.h"
#include "core/translation/output.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "inference/https_server_test_support.h"
#include "inference/key_store_test_support.h"
#include "inference/native_test_support.h"
#include "records/codec.h"
#include "storage/analysis_sources.h"
#include "storage/analysis_store.h"
#include "storage/capture_store.h"
#include "storage/store_test_support.h"
#include "storage/visual_store.h"

namespace pellix::engine {
namespace {

using namespace std::chrono_literals;
using inference::operations::ApiKeyProvider;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;
using State = records::AnalysisJobState;
using Json = nlohmann::json;

// Both services are given this one key; expect_received looks for it in the authorization header
// of each service's chat request.
constexpr std::string_view kKey = "sk-provider-jobs-0123456789";
// Every fake gives this same answer, so one comparison serves all providers. The dying cases send
// only its first words, "- Ship", which must never be stored as a summary.
constexpr std::string_view kAnswer = "- Ship on Friday";
// How long the providers here wait for an answer before they give up: a request to the local
// server, and an agent's whole command (several exchanges with a shell script). Every stalling
// case waits one out, so they are as short as leaves an answering case several times its own
// time under a sanitizer on a busy machine (a tenth and half a second without one). A request's
// limit also covers its connection and TLS handshake, which under AddressSanitizer on a loaded
// machine took over 1.5 s: the request then failed before the server saw it.
constexpr auto kServiceLimit = 5s;
// Used for both agents: in Codex's session limits and as Claude Code's generation limit.
constexpr auto kAgentLimit = 3s;

// What a provider does with a request: the request's text carries the marker of its case, so one
// server and one fake per agent serve every case.
enum class Behaviour { answers, fails, stalls, garbles, dies };
// Ties a behaviour to the words that call it up. The words travel inside the recognized text or
// the transcript, through the prompt, to the fake provider.
struct Marker {
  Behaviour behaviour;
  std::string_view text;
};
// No marker is contained in another, so a request carrying one marker matches one behaviour only.
// A new behaviour needs a row here as well as a branch in serve and in by_marker.
constexpr Marker kMarkers[] = {
    {Behaviour::answers, "case-answers"}, {Behaviour::fails, "case-fails"},
    {Behaviour::stalls, "case-stalls"},   {Behaviour::garbles, "case-garbles"},
    {Behaviour::dies, "case-dies"},
};
// A behaviour without a row would give an empty marker, and since an empty string is found in
// every text, carries would then be true for all requests. All five behaviours have a row.
std::string_view marker(Behaviour behaviour) {
  for (const auto& m : kMarkers) {
    if (m.behaviour == behaviour) return m.text;
  }
  return {};
}
bool carries(std::string_view text, Behaviour behaviour) {
  return text.find(marker(behaviour)) != std::string_view::npos;
}

// ---- the HTTP model services ------------------------------------------------------------------

std::string chat_chunk(std::string_view delta) {
  // The nested braces become an object whose "choices" is an array of one object. For "- Ship" the
  // event is data: {"choices":[{"delta":{"content":"- Ship"},"index":0}]}, and the blank line
  // after it ends the server-sent event.
  return "data: " + Json{{"choices", {{{"index", 0}, {"delta", {{"content", delta}}}}}}}.dump() + "\n\n";
}

// Answers for both services, since it looks only at the end of the path and at the marker in the
// body. The tests read the requests back from the server afterwards, so nothing is recorded here.
void serve(const ReceivedRequest& request, TestConnection& c) {
  const std::vector<std::pair<std::string, std::string>> json = {{"content-type", "application/json"}};
  const std::vector<std::pair<std::string, std::string>> sse = {{"content-type", "text/event-stream"}};
  if (request.target.ends_with("/models")) {
    // Both services are offered both models, so the one each selection names is in the list
    // whichever service asks.
    c.respond(200, json, R"({"data":[{"id":"glm-5.1"},{"id":"gpt-5.5"}]})");
    return;
  }
  if (!request.target.ends_with("/chat/completions")) {
    c.respond(404, json, "{}");
    return;
  }
  if (carries(request.body, Behaviour::fails)) {
    // Refused with a status before any stream begins, so the provider gets a definite no, unlike
    // the two cases that end with an unknown outcome.
    c.respond(400, json, R"({"error":{"message":"the request was refused"}})");
  } else if (carries(request.body, Behaviour::stalls)) {
    c.begin_chunked(200, sse);
    // The status and headers have been sent, but no event follows. The stall far outlasts the 5 s
    // request limit, so it is the provider that gives up.
    c.stall(30s);
  } else if (carries(request.body, Behaviour::garbles)) {
    c.begin_chunked(200, sse);
    // The stream is framed and ended properly, and only the JSON inside the event is cut short.
    // The failure is therefore one of parsing, not of transport.
    c.chunk("data: {\"choices\":[{\"index\":0,\"delta\":\n\n");
    c.chunk("data: [DONE]\n\n");
    c.end_chunks();
  } else if (carries(request.body, Behaviour::dies)) {
    c.begin_chunked(200, sse);
    c.chunk(chat_chunk("- Ship"));
    // The connection breaks after part of the answer and before any finish reason, so the text
    // received so far cannot count as a result.
    c.reset();
  } else {
    c.begin_chunked(200, sse);
    // A body with no failure marker lands here too. The order is the text, the finish reason, the
    // usage and the end mark.
    c.chunk(chat_chunk(kAnswer));
    c.chunk(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
            "\n\n");
    // The usage comes in an event of its own with no choices, after the finish reason, so a reader
    // that stopped at the finish would miss the 120 input tokens that the tests look for.
    c.chunk(R"(data: {"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":30}})"
            "\n\n");
    c.chunk("data: [DONE]\n\n");
    c.end_chunks();
  }
}

// ---- the command-line agents ------------------------------------------------------------------

using agents::testing::shell_say;

// A shell `case` over the request line in `$line`, one branch per behaviour.
std::string by_marker(std::string_view log, const std::string& fails, const std::string& garbles,
                      const std::string& dies, const std::string& answers) {
  // The line is logged before the branch is chosen, so a stalled or killed agent still leaves a
  // record of what it was sent. The stalling branch is empty and simply prints no reply. The dying
  // branch prints its partial output and then the shell kills itself with signal 9, which it
  // cannot catch. The log path stands in single quotes and so must not contain one. All four reply
  // arguments are strings, so a swapped pair would still compile.
  return "      printf '%s\\n' \"$line\" >> '" + std::string(log) + "'\n"
         "      case \"$line\" in\n"
         "        *" + std::string(marker(Behaviour::fails)) + "*)\n" + fails + "        ;;\n"
         "        *" + std::string(marker(Behaviour::stalls)) + "*) ;;\n"
         "        *" + std::string(marker(Behaviour::garbles)) + "*)\n" + garbles + "        ;;\n"
         "        *" + std::string(marker(Behaviour::dies)) + "*)\n" + dies + "        kill -9 $$ ;;\n"
         "        *)\n" + answers + "        ;;\n"
         "      esac\n";
}

// The thread, turn and item ids are the ones used by the started and completed messages in
// codex_script, so that the text belongs to the same item.
std::string codex_delta(std::string_view text) {
  return shell_say(Json{{"method", "item/agentMessage/delta"},
                        {"params", {{"threadId", "th-1"}, {"turnId", "tu-1"}, {"itemId", "m1"}, {"delta", text}}}}
                       .dump());
}

std::string codex_script(std::string_view log) {
  // Opens the agent message that the deltas add to; both the full answer and the one cut short
  // begin with it.
  const std::string started = shell_say(
      R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"agentMessage","id":"m1","phase":"final_answer"}}})");
  // A whole turn in order: the item starts, its text arrives as a delta, the item completes with
  // the full text, the token totals follow and the turn completes. The totals come before the
  // completion because that message ends the turn.
  const std::string answers =
      started + codex_delta(kAnswer) +
      shell_say(Json{{"method", "item/completed"},
                     {"params",
                      {{"threadId", "th-1"},
                       {"turnId", "tu-1"},
                       {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"phase", "final_answer"}, {"text", kAnswer}}}}}}
                    .dump()) +
      shell_say(R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":120,"outputTokens":30}}}})") +
      shell_say(R"({"method":"turn/completed","params":{"turn":{"id":"tu-1","status":"completed"}}})");
  // A refused turn is still a completed one: the message is the same as for success, and only its
  // status and error tell them apart. The garbage is a line that is no JSON at all.
  return agents::testing::codex_fake(by_marker(
      log,
      shell_say(R"({"method":"turn/completed","params":{"turn":{"id":"tu-1","status":"failed","error":{"codexErrorInfo":"badRequest"}}}})"),
      "      echo 'not json at all'\n", started + codex_delta("- Ship"), answers));
}

std::string claude_script(std::string_view log) {
  // The answer is sent twice, as a text delta and again in the closing result, which also carries
  // the token counts. The rate limit event between them reports a usage window during the turn.
  const std::string answers =
      shell_say(R"({"type":"stream_event","event":{"type":"message_start"}})") +
      shell_say(R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}})") +
      shell_say(Json{{"type", "stream_event"},
                     {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", kAnswer}}}}}}
                    .dump()) +
      shell_say(R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"five_hour","status":"allowed","utilization":0.3}})") +
      shell_say(Json{{"type", "result"},
                     {"subtype", "success"},
                     {"is_error", false},
                     {"result", kAnswer},
                     {"usage", {{"input_tokens", 120}, {"output_tokens", 30}}}}
                    .dump());
  agents::testing::ClaudeFake fake;
  // Claude Code gets its model and JSON schema as command-line arguments, so these are logged at
  // the script's start. They share the log with the request lines, and those who read the log
  // parse only the lines that contain the text they look for.
  fake.head = "printf '%s\\n' \"$*\" >> '" + std::string(log) + "'\n";
  // The refusal takes two messages, an assistant message with the error and then a failed result.
  // The dying turn sends a single delta and no result.
  fake.on_turn = by_marker(
      log,
      shell_say(R"({"type":"assistant","error":"invalid_request","message":{"content":[]}})") +
          shell_say(R"({"type":"result","subtype":"error_during_execution","is_error":true})"),
      "      echo 'garbage'\n",
      shell_say(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"- Ship"}}})"),
      answers);
  return fake.script();
}

// ---- the providers ----------------------------------------------------------------------------

struct Provider {
  const char* name;
  records::InferenceSelection selection;
  // True for a command-line agent, whose requests are read from its log file; false for a service,
  // whose requests the server keeps. It also decides which error column applies.
  bool agent;
};
// The services are selected without an effort and the agents with "high". Every entry names a
// model, which expect_received relies on when it dereferences it.
const Provider kProviders[] = {
    {"opencode-go", {"opencode-go", std::string("glm-5.1"), std::nullopt, records::InferenceSpeed::standard}, false},
    {"command-code", {"command-code", std::string("gpt-5.5"), std::nullopt, records::InferenceSpeed::standard}, false},
    {"codex", {"codex", std::string("gpt-5.5"), std::string("high"), records::InferenceSpeed::standard}, true},
    {"claude-code", {"claude-code", std::string("claude-sonnet-5"), std::string("high"), records::InferenceSpeed::standard}, true},
};

// What a job of each behaviour ends as, per kind of provider.
struct Expected {
  Behaviour behaviour;
  State state;
  // Shared by both HTTP services, while each agent has a column of its own.
  const char* service_error;
  const char* codex_error;
  const char* claude_error;
};
// Only a refusal is worded differently by each kind of provider. A stall and a death both end in
// provider_outcome_unknown, without the "AI failed:" prefix that refusals and garbage carry: the
// request had gone out, and nothing told how it ended.
const Expected kExpected[] = {
    {Behaviour::answers, State::Succeeded, "", "", ""},
    {Behaviour::fails, State::Failed, "AI failed: provider_request_rejected",
     "AI failed: codex_request_failed", "AI failed: provider_request_failed"},
    {Behaviour::stalls, State::Failed, "provider_outcome_unknown", "provider_outcome_unknown",
     "provider_outcome_unknown"},
    {Behaviour::garbles, State::Failed, "AI failed: provider_invalid_json",
     "AI failed: provider_invalid_json", "AI failed: provider_invalid_json"},
    {Behaviour::dies, State::Failed, "provider_outcome_unknown", "provider_outcome_unknown",
     "provider_outcome_unknown"},
};
// Empty for a success, which is why the tests compare it with the job's error or an empty string.
std::string expected_error(const Expected& e, const Provider& p) {
  if (!p.agent) return e.service_error;
  return p.selection.provider == "codex" ? e.codex_error : e.claude_error;
}

// Holds one engine with all four providers signed in. A job's text enters through the fake
// recognizer or a stored transcript, passes through the engine to the selected provider, and the
// marker in it decides the reply. The helpers then read three places: the stored job, what the
// provider was sent and the provider's snapshot. The engine is kept for all cases of a test, so a
// provider has to recover from one case before the next.
class ProviderJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tools());
    ::chmod(tools().c_str(), 0755);
    auto config = testing::config_for(dir_.path() / "library");
    // Each service gets a base path of its own on the shared server, so a request sent for the
    // wrong service shows in its target.
    config.services.opencode_go_base = server_.base() + "/zen/go/v1";
    config.services.command_code_base = server_.base() + "/provider/v1";
    config.services.trust_anchors_pem = server_.ca_pem();
    config.services.request_limit = kServiceLimit;
    // The engine's own four providers, with limits short enough for a test to wait out.
    EngineHooks hooks;
    // The engine's own blocking pool, as its built-in providers get: the shutdown joins it before
    // the executor that its reads finish into goes.
    hooks.providers = [services = config.services](asio::any_io_executor executor,
                                                   std::shared_ptr<scheduling::Scheduler> scheduler,
                                                   asio::thread_pool& pool) {
      // The providers take the pool as a pointer and do not own it; it belongs to the engine,
      // which passes it in here.
      asio::thread_pool* blocking = &pool;
      std::vector<inference::ProviderEntry> entries;
      for (const auto service : {inference::http_api::Service::opencode_go,
                                 inference::http_api::Service::command_code}) {
        auto http = inference::HttpApiProvider::create(service, services, executor, blocking, scheduler);
        // An entry takes the provider twice, and both places share the same object, so whatever is
        // done through one is seen through the other.
        entries.push_back({http, http});
      }
      // Ending an agent is given short limits as well, so that the stalling and dying cases do not
      // add long waits.
      const inference::ShutdownLimits shutdown{300ms, 300ms};
      auto codex = inference::codex::CodexProvider::with_scheduler(
          executor, scheduler, inference::codex::SessionLimits{15s, kAgentLimit, shutdown});
      entries.push_back({codex, codex});
      inference::claude::ClaudeLimits limits;
      limits.generation = kAgentLimit;
      limits.shutdown = shutdown;
      auto claude = inference::claude::ClaudeProvider::with_scheduler(executor, scheduler, limits, blocking);
      entries.push_back({claude, claude});
      return entries;
    };
    auto opened = Engine::open(config, std::make_shared<testing::UnusedAudioCodec>(), nullptr, nullptr,
                               std::move(hooks));
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    // The recognizer and translator have to be in place before the first screen job, since a
    // summary starts from recognized text.
    ASSERT_TRUE(engine_->install_visual_providers(recognizer_, translator_, nullptr));
    // The reply is made at the time of the call, not when it is installed, so each case can change
    // recognized_ and get its own text back through the same recognizer.
    recognizer_->respond = [this](const records::OcrRequest&) {
      records::TextBlock block;
      block.id = "b1";
      {
        // Recognition may run on a thread of the engine while the test thread sets the text, so
        // both sides take this lock. It is held only for the copy.
        std::lock_guard lock(recognized_mutex_);
        block.text = recognized_;
      }
      block.rect = {0.1, 0.1, 0.5, 0.1};
      block.confidence = 0.9;
      return std::optional<AnalysisResult<std::vector<records::TextBlock>>>(
          std::vector<records::TextBlock>{block});
    };
    // Comes last, as it needs the open engine and its providers. A failed assertion inside it
    // returns only from sign_in, but GoogleTest then skips the test body because SetUp recorded a
    // fatal failure.
    sign_in();
  }
  void TearDown() override {
    // Shutting down here, before any member is destroyed, lets running work end while the server,
    // the fakes and the scratch folder still exist.
    if (engine_) engine_->shutdown();
  }

  std::filesystem::path tools() const { return dir_.path() / "tools"; }
  // Named after the provider's id, not the executable: the script "claude" writes to
  // claude-code.log. The scripts are written with the same function that the checks later read
  // through, so the two paths agree.
  std::string log_of(std::string_view agent) const { return (dir_.path() / (std::string(agent) + ".log")).string(); }
  EngineState& state() { return *engine_->state(); }
  storage::Storage& library() { return *state().storage(); }

  // Both services get a key, both agents their fake, and all four are refreshed to available.
  void sign_in() {
    // The stores are installed first because setting a key without one fails. Both services share
    // one store object, which works here because both are given the same key.
    for (const auto service : {ApiKeyProvider::opencode_go, ApiKeyProvider::command_code}) {
      ASSERT_TRUE(engine_->configure_api_key_credentials(service, keys_));
    }
    for (const auto service : {ApiKeyProvider::opencode_go, ApiKeyProvider::command_code}) {
      ASSERT_TRUE(engine_->set_provider_api_key(service, std::string(kKey)));
    }
    const auto codex = agents::testing::write_script(tools(), "codex", codex_script(log_of("codex")));
    ::chmod(codex.c_str(), 0755);
    ASSERT_TRUE(engine_->configure_codex(codex));
    const auto claude = agents::testing::write_script(tools(), "claude", claude_script(log_of("claude-code")));
    ::chmod(claude.c_str(), 0755);
    ASSERT_TRUE(engine_->configure_provider("claude-code", claude));
    // Configuring is not enough for a job to run; the refresh asks each provider for its state.
    // Checking it here makes a broken fake fail at setup, under the provider's name, instead of as
    // an unexplained job failure.
    for (const auto& p : kProviders) {
      auto refreshed = engine_->refresh_provider(p.selection.provider);
      ASSERT_TRUE(refreshed) << p.name << ": " << refreshed.error().text();
      ASSERT_EQ(Json::parse(*refreshed)["state"], "available") << p.name << ": " << *refreshed;
    }
  }

  // The provider was sent `text` once, as the selection asks, with the key only where it belongs.
  void expect_received(const Provider& p, const std::string& text, const std::string& name) {
    const auto& selection = p.selection;
    if (!p.agent) {
      std::vector<ReceivedRequest> sent;
      for (auto& request : server_.requests()) {
        if (request.body.find(text) != std::string::npos) sent.push_back(std::move(request));
      }
      // Exactly one: none would mean the text never arrived, and two would mean the job was sent
      // again after its failure. This works because every case's text is unique within its test.
      ASSERT_EQ(sent.size(), 1u) << name;
      const auto& request = sent.front();
      const std::string base = selection.provider == "opencode-go" ? "/zen/go/v1" : "/provider/v1";
      EXPECT_EQ(request.method, "POST") << name;
      EXPECT_EQ(request.target, base + "/chat/completions") << name;
      EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kKey)) << name;
      const auto body = Json::parse(request.body);
      EXPECT_EQ(body["model"], *selection.model) << name;
      EXPECT_EQ(body["stream"], true) << name;
      return;
    }
    std::vector<Json> sent;
    std::istringstream lines(agents::testing::read_text(log_of(selection.provider)));
    for (std::string line; std::getline(lines, line);) {
      // Parsed only after the text is found, because Claude Code's log also holds argument lines
      // that are not JSON.
      if (line.find(text) != std::string::npos) sent.push_back(Json::parse(line));
    }
    ASSERT_EQ(sent.size(), 1u) << name;
    if (selection.provider == "codex") {
      EXPECT_EQ(sent.front()["method"], "turn/start") << name;
      EXPECT_EQ(sent.front()["params"]["model"], *selection.model) << name;
      EXPECT_EQ(sent.front()["params"]["effort"], *selection.effort) << name;
    } else {
      EXPECT_EQ(sent.front()["type"], "user") << name;
      // Claude Code is told its model on the command line rather than in the request, so the whole
      // log is searched and not just the matching line.
      EXPECT_NE(agents::testing::read_text(log_of(selection.provider))
                    .find("--model " + *selection.model),
                std::string::npos)
          << name;
    }
  }

  // The provider's snapshot tells of the failure the job stored; an agent that answered has its
  // usage windows updated from the turn.
  void expect_snapshot(const Provider& p, const Expected& e, const std::string& name) {
    auto text = engine_->provider_snapshot(p.selection.provider);
    ASSERT_TRUE(text) << name;
    const auto snapshot = Json::parse(*text);
    // Holds after failures too: a request that was refused, stalled or cut off does not make the
    // provider itself unavailable.
    EXPECT_EQ(snapshot["state"], "available") << name;
    // A service that answered gets no further check; usage windows are expected of the agents
    // only.
    if (e.state != State::Succeeded) {
      EXPECT_EQ(snapshot["error"], expected_error(e, p)) << name;
    } else if (p.agent) {
      EXPECT_EQ(snapshot["usage_availability"], "available") << name;
      EXPECT_FALSE(snapshot["usage"].empty()) << name;
    }
  }

  // Polls until `condition` holds, for at most 20 s. The pause grows from 10 ms to 100 ms: a
  // condition here reads and decodes the job's stored record, and the stalling cases wait out a
  // provider's whole limit (at every 10 ms, a fifth of this test's CPU time under the sanitizers).
  template <class F>
  static bool eventually(F condition) {
    // The 20 s leave ample room above the 5 s and 3 s provider limits, so a stalling case settles
    // by itself. The steady clock keeps a change of the system time from shortening or stretching
    // the wait.
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto pause = 10ms;
    while (!condition()) {
      // Looked at only after the condition failed, so the condition is tried at least once, and
      // once more after each pause.
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(pause);
      // Integer division rounds down, so the pauses run 10, 15, 22, 33, 49, 73 and then 100 ms,
      // where they stay.
      pause = std::min(pause * 3 / 2, std::chrono::milliseconds(100));
    }
    return true;
  }
  // Any state outside these three counts as an end, Interrupted included, so a job that ends the
  // wrong way is reported at once instead of being waited on for 20 s.
  static bool settled(State state) {
    return state != State::Queued && state != State::Running && state != State::Cancelling;
  }

  // A screenshot whose recognized text is `text`, analysed with a summary by `selection`; the
  // summary job's stored work once it has settled.
  std::optional<records::VisualWork> screen_job(const records::InferenceSelection& selection,
                                                const std::string& text) {
    {
      // Set before the image is handed over, so that recognition cannot pick up the text of the
      // previous case. The lock is released before the engine is called, as the recognizer needs
      // it too.
      std::lock_guard lock(recognized_mutex_);
      recognized_ = text;
    }
    auto item = engine_->start_screen(capture::testing::screen_start(true));
    EXPECT_TRUE(item) << (item ? "" : item.error().text());
    if (!item) return std::nullopt;
    EXPECT_TRUE(engine_->store_screen_image(item->id, capture::testing::png_bytes()));
    // The summary is asked for through the item's settings, not submitted directly: the retried
    // recognition below plans it with this selection.
    auto settings = capture::default_screen_settings();
    settings.summarize = true;
    settings.summary_inference = selection;
    settings.template_id = "general";
    settings.target_language = records::RecognitionLanguage::English;
    EXPECT_TRUE(engine_->update_screen_settings(item->id, settings));
    // Kept for the tests, which look up the screen's results after this function has returned only
    // the job.
    item_ = item->id;
    // A recognition submitted before its capture had a plan: retrying it plans the analysis.
    auto stored = capture::store::item(library(), item->id);
    EXPECT_TRUE(stored);
    if (!stored) return std::nullopt;
    // A recognition job is written by hand as one that was interrupted, so that the public retry
    // call has something to take up. Title and epoch come from the stored item, read after the
    // settings were updated.
    records::VisualWork work;
    work.job.id = "rec-" + item->id;
    work.job.owner_id = item->id;
    work.job.title = stored->title;
    work.job.kind = records::AIKind::recognition;
    work.job.state = State::Interrupted;
    work.job.inference = inference::default_for(records::AIKind::recognition);
    work.job.created_at_ms = 1'700'000'000'000;
    work.request = records::VisualJobRequest{
        item->id, records::AIKind::recognition, records::SummaryScope::current,
        records::ScreenFrame{item->id, stored->epoch, 1, 0, std::string(analysis::kSavedMediaHandle)},
        false};
    work.language = records::RecognitionLanguage::English;
    work.template_id = "general";
    work.prompt = "Summarize the screen.";
    work.epoch = stored->epoch;
    // The record has to be stored before the retry, which is given nothing but the job's id.
    EXPECT_TRUE(capture::store::save_visual_job(library(), work.job.id, item->id, work));
    auto retried = engine_->retry_visual_job(work.job.id);
    EXPECT_TRUE(retried) << (retried ? "" : retried.error().text());
    if (!retried) return std::nullopt;
    std::optional<records::VisualWork> summary;
    // The result of the wait is not checked: after a timeout the caller gets the last state seen,
    // or nothing if no summary job appeared, and its own assertions then fail with the case's
    // name.
    eventually([&] {
      summary = summary_of(item->id);
      return summary && settled(summary->job.state);
    });
    return summary;
  }
  // Jobs of all kinds for a screen share one table and the kind is inside the JSON body, so every
  // row of the item is decoded. A body that cannot be decoded is passed over. The last match is
  // kept and the query sets no order, so this relies on one job of a kind per item, which
  // screen_job provides by making a new item each time.
  std::optional<records::VisualWork> summary_of(const std::string& item_id,
                                                records::AIKind kind = records::AIKind::summary) {
    std::optional<records::VisualWork> found;
    auto each = storage::testing::with_db(library(), [&](database::Connection& conn) {
      return conn.query_each("SELECT body FROM visual_jobs WHERE item_id=?1", {item_id},
                             [&](const database::Row& row) -> database::DbResult<void> {
                               auto text = row.get<std::string>(0);
                               if (!text) return std::unexpected(text.error());
                               auto work = records::read_json<records::VisualWork>(*text);
                               if (work && work->job.kind == kind) found = *work;
                               return {};
                             });
    });
    EXPECT_TRUE(each);
    return found;
  }

  // A ready recording whose published transcript holds `text`, summarized by `selection` through
  // the summary job; the job once it has settled.
  std::optional<records::SummaryJob> summary_job(const std::string& id,
                                                 const records::InferenceSelection& selection,
                                                 const std::string& text) {
    records::RecordingSnapshot recording;
    recording.id = id;
    recording.title = "Meeting";
    recording.state = records::RecordingState::Ready;
    // The values are joined into the SQL text, so no id, title or prompt used here may contain a
    // single quote, which would end the literal early.
    sql("INSERT INTO recordings(id,snapshot,revision,deleted) VALUES('" + id + "','" +
        records::write_json(recording) + "',1,0)");
    // The engine keeps recordings in memory as well, so the same snapshot goes into its table; the
    // row alone would leave the two apart.
    state().with_table([&](EngineTable& table) { table.snapshots[id] = recording; });
    records::TranscriptionRun run;
    run.id = "run-" + id;
    run.recording_id = id;
    run.language = records::RecognitionLanguage::English;
    run.state = State::Running;
    run.sources = {{records::AudioSource::Microphone, State::Running, "mic", 0, false, {}}};
    EXPECT_TRUE(analysis::store::insert_run(library(), run));
    // The transcript is built in the order of a real run: the run and its source are running, the
    // text is saved, the source is finished, and only then is the transcript published.
    EXPECT_TRUE(analysis::store::save_segment(library(), run.id, "mic", records::AudioSource::Microphone,
                                              {0, 0, 48000, text, true}));
    EXPECT_TRUE(analysis::store::update_transcription_run(
        library(), run.id,
        analysis::store::finish_source(records::AudioSource::Microphone, "mic", {}, false, State::Succeeded)));
    auto transcript = analysis::store::publish_transcript(library(), run.id);
    // Publishing can fail, or succeed with no transcript to show; both end the case, since the job
    // needs the transcript's id.
    EXPECT_TRUE(transcript && *transcript);
    if (!transcript || !*transcript) return std::nullopt;
    records::StoredSummary stored;
    stored.job.id = "summary-" + id;
    stored.job.recording_id = id;
    // Ties the job to the transcript just published, which is why the job can only be made after
    // it.
    stored.job.transcript_id = (*transcript)->id;
    stored.job.language = records::RecognitionLanguage::English;
    stored.job.state = State::Queued;
    stored.job.template_id = "meeting";
    stored.job.template_name = "Meeting";
    stored.job.template_version = 1;
    stored.job.inference = selection;
    stored.prompt = "Organize the material into decisions and actions.";
    // The row comes before the start, so that the job has a stored record to update and the
    // polling below has one to load by id.
    sql("INSERT INTO summary_jobs(id,recording_id,body) VALUES('" + stored.job.id + "','" + id + "','" +
        records::write_json(stored) + "')");
    EXPECT_TRUE(analysis::testing::start_when_free(state(), stored));
    std::optional<records::SummaryJob> job;
    eventually([&] {
      auto loaded = analysis::store::load_summary_job(library(), stored.job.id);
      // A failed load keeps the previous value and is tried again at the next poll, so it does not
      // end the wait.
      if (loaded) job = loaded->job;
      return job && settled(job->state);
    });
    return job;
  }
  void sql(const std::string& batch) {
    auto done = library().with_connection(
        [&](database::Connection& conn) { return storage::stored(conn.execute_batch(batch)); });
    // A failed assertion returns from this helper only, so the caller goes on; the test is still
    // marked as failed.
    ASSERT_TRUE(done) << done.error().text();
  }

  // Members are destroyed in reverse order, so the order here matters: the engine goes first, then
  // the fakes, the keys and the server, and the folder with the library, scripts and logs goes
  // last.
  database::ScratchDirectory dir_;
  inference::testing::HttpsTestServer server_{serve};
  // Starts without a key, so the services' available state depends on the key that sign_in sets.
  std::shared_ptr<inference::testing::MemoryKeyStore> keys_ =
      std::make_shared<inference::testing::MemoryKeyStore>(std::nullopt);
  std::shared_ptr<inference::testing::FakeRecognizer> recognizer_ =
      std::make_shared<inference::testing::FakeRecognizer>();
  std::shared_ptr<inference::testing::FakeTranslator> translator_ =
      std::make_shared<inference::testing::FakeTranslator>();
  std::mutex recognized_mutex_;
  std::string recognized_;  // guarded by recognized_mutex_
  // The screen made by the latest screen_job call; each call replaces it.
  std::string item_;
  // Optional because the engine can only be opened in SetUp, once the server's address is known.
  std::optional<Engine> engine_;
};

// A signed-in Claude Code's models are offered: the agent lists some with no effort levels, and
// those are offered with no effort rather than failing the whole list of targets.
TEST_F(ProviderJobsTest, ASignedInClaudeCodesModelsAreAllOfferedAsTargets) {
  auto targets = engine_->inference_targets();
  ASSERT_TRUE(targets) << targets.error().text();
  std::vector<std::string> offered;
  for (const auto& target : *targets) {
    // The other providers' targets are in the same list and are not judged here.
    if (target.provider_id != "claude-code") continue;
    offered.push_back(target.model.id);
    EXPECT_EQ(target.model.state, records::AvailabilityState::available)
        << target.model.id << ": " << target.model.reason.value_or("");
    // A model without effort levels must not name a default, which would be a level it does not
    // offer.
    if (target.efforts.empty()) {
      EXPECT_FALSE(target.default_effort) << target.model.id;
    }
  }
  // "opus" lists no effort levels and stands for the newest Opus; "haiku" keeps none.
  EXPECT_NE(std::find(offered.begin(), offered.end(), "claude-opus-5"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "claude-haiku-4-5-20251001"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "claude-sonnet-5"), offered.end());
}

TEST_F(ProviderJobsTest, AScreenSummaryIsStoredOrFailsClearlyOverEveryProvider) {
  int n = 0;
  for (const auto& p : kProviders) {
    for (const auto& e : kExpected) {
      // Four providers times five behaviours make 20 screens in one library. The running number
      // makes each text unique, such as "Release plan 1 case-fails", and the space after it keeps
      // plan 1 from matching plan 11.
      const std::string text = "Release plan " + std::to_string(n++) + " " + std::string(marker(e.behaviour));
      const std::string name = std::string(p.name) + " " + std::string(marker(e.behaviour));
      auto work = screen_job(p.selection, text);
      ASSERT_TRUE(work) << name;
      EXPECT_EQ(work->job.state, e.state) << name << ": " << work->job.error.value_or("");
      EXPECT_EQ(work->job.error.value_or(""), expected_error(e, p)) << name;
      expect_received(p, text, name);
      expect_snapshot(p, e, name);
      const auto results = capture::store::recent_screen_results(library(), item_);
      ASSERT_TRUE(results) << name;
      std::vector<records::ScreenResult> summaries;
      for (const auto& result : *results) {
        // A screen's results may come from several jobs, so only those of the summary job are
        // counted; otherwise a failed summary could seem to have left one.
        if (result.job_id == work->job.id) summaries.push_back(result);
      }
      if (e.state == State::Succeeded) {
        ASSERT_EQ(summaries.size(), 1u) << name;
        // The whole answer is compared, so a summary made from only part of the stream would fail
        // here.
        EXPECT_EQ(summaries.front().summary, std::string(kAnswer)) << name;
        EXPECT_EQ(summaries.front().usage.input_tokens, 120u) << name;
        EXPECT_EQ(summaries.front().inference, p.selection) << name;
      } else {
        EXPECT_TRUE(summaries.empty()) << name;
      }
    }
  }
}

// A screen's translation aligned with its text blocks asks each provider for its answer in the
// shape the engine reads (the service's result tool, Codex's output schema, Claude Code's JSON
// schema), and an answer of free text instead is refused, never kept as the translation.
TEST_F(ProviderJobsTest, AnAlignedScreenTranslationAsksForItsShapeAndRefusesFreeText) {
  // Kept both as text and parsed: the command line is compared character by character, while the
  // parsed form ignores the order of keys in the requests.
  const std::string schema = translation::output::schema();
  const auto schema_json = Json::parse(schema);
  int n = 0;
  for (const auto& p : kProviders) {
    const std::string text = "Release plan " + std::to_string(n++) + " case-answers";
    // Runs a full summary first, which leaves the screen with the recognized text that the
    // translation needs.
    ASSERT_TRUE(screen_job(p.selection, text)) << p.name;
    auto stored = capture::store::item(library(), item_);
    ASSERT_TRUE(stored) << p.name;
    // Starts from the item's present settings, so only the translation's provider changes.
    auto settings = stored->settings;
    settings.translation_inference = p.selection;
    ASSERT_TRUE(engine_->update_screen_settings(item_, settings)) << p.name;
    records::VisualJobRequest request{
        item_, records::AIKind::translation, records::SummaryScope::current,
        records::ScreenFrame{item_, stored->epoch, 1, 0, std::string(analysis::kSavedMediaHandle)},
        false};
    auto submitted = engine_->submit_visual_job(request);
    ASSERT_TRUE(submitted) << p.name << ": " << submitted.error().text();
    std::optional<records::VisualWork> work;
    // Asserted, unlike in screen_job, because the job is dereferenced right after: a timeout must
    // not reach that with an empty value.
    ASSERT_TRUE(eventually([&] {
      work = summary_of(item_, records::AIKind::translation);
      return work && settled(work->job.state);
    }));
    // The fake answers with "- Ship on Friday", a complete and successful reply that does not have
    // the schema's shape. The job therefore fails on the content, not on the request.
    EXPECT_EQ(work->job.state, State::Failed) << p.name;
    const auto results = capture::store::recent_screen_results(library(), item_);
    ASSERT_TRUE(results) << p.name;
    for (const auto& result : *results) EXPECT_NE(result.job_id, work->job.id) << p.name;

    // The request that carried the entries, as the provider received it.
    const std::string entry = R"(\"sources\":[{\"id\":\"p0-0\",\"text\":\")" + text;
    if (!p.agent) {
      std::vector<Json> sent;
      for (const auto& received : server_.requests()) {
        if (received.body.find(entry) != std::string::npos) {
          sent.push_back(Json::parse(received.body));
        }
      }
      ASSERT_EQ(sent.size(), 1u) << p.name;
      EXPECT_EQ(sent.front()["tools"][0]["function"]["name"], "return_result") << p.name;
      EXPECT_EQ(sent.front()["tools"][0]["function"]["parameters"], schema_json) << p.name;
      // Offering the tool is not enough: the request also has to name it as the choice, so that
      // the model is told to use it.
      EXPECT_EQ(sent.front()["tool_choice"]["function"]["name"], "return_result") << p.name;
      continue;
    }
    const std::string log = agents::testing::read_text(log_of(p.selection.provider));
    std::vector<Json> sent;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(entry) != std::string::npos) sent.push_back(Json::parse(line));
    }
    ASSERT_EQ(sent.size(), 1u) << p.name;
    if (p.selection.provider == "codex") {
      EXPECT_EQ(sent.front()["params"]["outputSchema"], schema_json) << p.name;
    } else {
      // The arguments are logged joined by spaces with a newline at the end, so the newline here
      // also requires the schema to be the last argument and to arrive whole.
      EXPECT_NE(log.find("--json-schema " + schema + "\n"), std::string::npos) << p.name;
    }
  }
}

// The recording's summary goes through the analysis module's summary job: the engine does not yet
// start it from a public call of its own.
TEST_F(ProviderJobsTest, ATranscriptSummaryIsStoredOrFailsClearlyOverEveryProvider) {
  int n = 0;
  for (const auto& p : kProviders) {
    for (const auto& e : kExpected) {
      // A new recording for each case, rec-0 to rec-19, so a summary from an earlier case cannot
      // be taken for this one's.
      const std::string id = "rec-" + std::to_string(n++);
      const std::string name = std::string(p.name) + " " + std::string(marker(e.behaviour));
      // The id makes the text unique, and the space after it keeps rec-1 from matching rec-11 when
      // the sent requests are searched.
      const std::string text = "We agreed in meeting " + id + " to ship, " + std::string(marker(e.behaviour));
      auto job = summary_job(id, p.selection, text);
      ASSERT_TRUE(job) << name;
      EXPECT_EQ(job->state, e.state) << name << ": " << job->error.value_or("");
      EXPECT_EQ(job->error.value_or(""), expected_error(e, p)) << name;
      expect_received(p, text, name);
      expect_snapshot(p, e, name);
      auto analysis = analysis::store::load_analysis(library(), id);
      ASSERT_TRUE(analysis) << name;
      if (e.state == State::Succeeded) {
        ASSERT_TRUE(analysis->summary) << name;
        EXPECT_EQ(analysis->summary->markdown, kAnswer) << name;
        EXPECT_EQ(analysis->summary->usage.input_tokens, 120u) << name;
      } else {
        // The recording was new, so an empty summary shows that the failed job left nothing, not
        // even the "- Ship" received before a provider died.
        EXPECT_FALSE(analysis->summary) << name;
      }
    }
  }
}

}  // namespace
}  // namespace pellix::engine
