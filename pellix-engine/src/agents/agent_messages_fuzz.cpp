// libFuzzer target over what the two command-line agents write: each input line goes through
// the Codex message reading (request refusal, tool check, turn learning, answer progress) and
// the Claude Code one (request refusal, lock-down check, preview, result mapping, usage
// windows), as a child would hand them over. Byte 0 sets structured mode (bit 0) and whether
// the Codex session already knows its thread (bit 1).
// Besides "no crash, leak or overflow": the preview and the answer progress stay within their
// limits, and the usage windows never pass their bound.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/claude_messages.h"
#include "agents/codex_messages.h"
#include "agents/usage_windows.h"

namespace {

namespace codex = pellix::inference::codex;
namespace claude = pellix::inference::claude;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool structured = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  codex::Session session;
  if ((data[0] & 2) != 0) session.thread_id = "th";
  codex::AnswerProgress progress;
  std::size_t longest = 0;
  progress.on_text = [&](const std::string& text) { longest = std::max(longest, text.size()); };
  claude::AnswerPreview preview;
  pellix::records::ProviderSnapshot snapshot;
  std::optional<std::string> assistant_error;

  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    if (auto message = codex::interpret_line(line, session, progress); message && message->is_object()) {
      if (message->contains("error")) (void)codex::wire_error(message->at("error"), 5, structured);
      if (message->contains("params")) codex::update_usage(message->at("params"), snapshot, 1);
    }
    auto message = claude::parse_line(line);
    if (!message || !message->is_object()) continue;
    (void)claude::reject_execution(*message, structured);
    (void)claude::check_account(*message);
    const auto* type_value = message->contains("type") ? &message->at("type") : nullptr;
    const std::string type =
        type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
    if (type == "stream_event" && message->contains("event")) {
      if (const auto shown = preview.observe(message->at("event"), structured)) {
        if (shown->size() > claude::kMaxPreviewBytes) fail("preview past its limit");
      }
    } else if (type == "assistant" && message->contains("error") && message->at("error").is_string()) {
      assistant_error = message->at("error").get<std::string>();
    } else if (type == "rate_limit_event" && message->contains("rate_limit_info")) {
      claude::update_usage(message->at("rate_limit_info"), snapshot, 2);
    } else if (type == "result") {
      (void)claude::result_error(assistant_error, *message,
                                 pellix::inference::reset_time(snapshot, "claude-opus-4-8", 3));
    }
    if (snapshot.usage.size() > 2 * pellix::inference::kMaxClaudeWindows) fail("too many windows");
  }
  if (longest > codex::kMaxAnswerBytes) fail("answer progress past its limit");
  return 0;
}
