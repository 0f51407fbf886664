#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors/analysis_error.h"
#include "records/planning_enums.h"

namespace pellix::inference::wire {

// Largest result text, and largest text of one content block, of a streamed answer.
inline constexpr std::size_t kMaxOutputBytes = 128000;
// Content blocks one messages-protocol answer may open.
inline constexpr std::size_t kMaxContentBlocks = 32;

// One content block of a messages-protocol answer.
struct ContentBlock {
  // "text", "tool_use", "thinking" or "redacted_thinking", as received.
  std::string kind;
  std::string text;
  bool stopped = false;
};

// Turns the event payloads of one streamed answer into its result: the assistant text, or in
// structured mode the arguments of the single "return_result" tool call, with the token counts
// the service reports. Enforces each protocol's order rules and says when the answer is complete.
// The first failure ends the answer: the caller discards the decoder.
class Answer {
 public:
  Answer(records::Protocol protocol, bool structured);

  std::expected<void, core::AnalysisError> observe(std::string_view payload);

  // The running result (progress), and the result once done().
  const std::string& text() const { return text_; }
  bool done() const { return done_; }
  std::optional<std::uint64_t> input_tokens() const { return input_tokens_; }
  std::optional<std::uint64_t> output_tokens() const { return output_tokens_; }

 private:
  using Json = nlohmann::json;
  using Result = std::expected<void, core::AnalysisError>;

  Result chat(const Json& chunk);
  Result messages(const Json& event);
  Result responses(const Json& event);
  Result complete();
  // The text of the blocks that count in this mode, in ascending index order.
  void rebuild_text();
  bool counts(const ContentBlock& block) const;

  records::Protocol protocol_;
  bool structured_;
  std::optional<std::uint64_t> input_tokens_;
  std::optional<std::uint64_t> output_tokens_;
  std::string text_;
  std::string tool_name_;
  std::map<std::uint64_t, ContentBlock> blocks_;
  bool completed_ = false;
  bool done_ = false;
};

}  // namespace pellix::inference::wire
