/*
 * Plays scripted event payloads into a fresh decoder for each case and boils the run down to one
 * string: the first failure, or the text with a mark telling whether the answer was complete. The
 * small builders below write the JSON of the events, so a case shows just what sets it apart. A
 * second test pins the limit on the text of a single block.
 */
#include "inference/stream_answer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellix::inference::wire {
namespace {

using records::Protocol;

// Payloads are fed in order until one fails, so for a failure the expected string also depends on
// the payloads before it being accepted.
struct Case {
  const char* name;
  Protocol protocol;
  bool structured;
  std::vector<std::string> payloads;
  // "done:<text>", "open:<text>" (not complete yet), or the first failure's display text.
  std::string expected;
  // Compared only when at least one of the two is given. Then both are, so a count left out is
  // expected to be absent; with neither given, the counts go unchecked.
  std::optional<std::uint64_t> input_tokens = std::nullopt;
  std::optional<std::uint64_t> output_tokens = std::nullopt;
};

// Both arguments are raw JSON, so a finish reason brings its own quotes, as in R"("stop")". The
// default null means the choice has not finished, and the decoder keeps the answer open.
std::string chat_delta(const std::string& delta_json, const std::string& finish = "null") {
  return R"({"choices":[{"index":0,"delta":)" + delta_json + R"(,"finish_reason":)" + finish + "}]}";
}
// The index is a signed int so that a case can send -1, which the decoder has to refuse. The block
// is raw JSON.
std::string block_start(int index, const std::string& block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + block + "}";
}
// The delta is raw JSON with its own "type", so a case can send a kind of delta that does not fit
// the block.
std::string block_delta(int index, const std::string& delta) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" +
         delta + "}";
}
std::string block_stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}
// The accepted ending in text mode. It also carries the 9 output tokens that the thinking case
// expects.
const std::string kStop = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})";
// The accepted ending in structured mode. It has no usage, so it brings no token count.
const std::string kToolStop = R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})";
// Completes an answer only after one of the two stop events above and with each opened block
// stopped.
const std::string kMessageStop = R"({"type":"message_stop"})";

// The output is a raw JSON array, while the status is plain text that gets its quotes here. The
// counts are fixed at 3 input and 4 output tokens.
std::string completed(const std::string& output, const std::string& status = "completed") {
  return R"({"type":"response.completed","response":{"status":")" + status +
         R"(","output":)" + output + R"(,"usage":{"input_tokens":3,"output_tokens":4}}})";
}

// The table goes protocol by protocol: chat, then messages, then responses, with the cases that
// need computed payloads added at the end. Cases marked "open:" show that text alone does not
// complete an answer: a chat stream with finish reason "stop" but no "[DONE]" stays open.
std::vector<Case> cases() {
  // Starts out empty, so in cases using it the text comes from the deltas alone.
  const std::string text_block = R"({"type":"text","text":""})";
  // Two messages cases follow text across blocks. Out of order: block 2 gives "b", block 1 then
  // goes in front for "ab", and the delta "A" extends block 1, giving "aAb". Structured: "chatter"
  // in the text block is left out, and the two JSON pieces of the tool block join to {"k":true}.
  // In the first responses case the delta "draft" is replaced by "final" from the completed
  // output, and the reasoning events add nothing.
  std::vector<Case> out = {
      {"chat text with a usage-only chunk", Protocol::chat, false,
       {chat_delta(R"({"role":"assistant","content":"Hel"})"), chat_delta(R"({"content":"lo"})"),
        chat_delta("{}", R"("stop")"),
        R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})", "[DONE]"},
       "done:Hello", 5, 7},
      {"chat finish other than stop", Protocol::chat, false,
       {chat_delta(R"({"content":"x"})", R"("length")")}, "AI failed: provider_incomplete_output"},
      {"chat done marker before finishing", Protocol::chat, false,
       {chat_delta(R"({"content":"x"})"), "[DONE]"}, "provider_outcome_unknown"},
      {"chat finished without done marker", Protocol::chat, false,
       {chat_delta(R"({"content":"x"})", R"("stop")")}, "open:x"},
      {"chat structured name in pieces", Protocol::chat, true,
       {chat_delta(R"({"tool_calls":[{"index":0,"function":{"name":"return_","arguments":"{\"a\""}}]})"),
        chat_delta(R"({"content":"ignored","tool_calls":[{"index":0,"function":{"name":"result","arguments":":1}"}}]})"),
        chat_delta("{}", R"("tool_calls")"), "[DONE]"},
       R"(done:{"a":1})"},
      {"chat structured name runs on", Protocol::chat, true,
       {chat_delta(R"({"tool_calls":[{"index":0,"function":{"name":"return_result"}}]})"),
        chat_delta(R"({"tool_calls":[{"index":0,"function":{"name":"s"}}]})")},
       "AI failed: provider_unexpected_tool"},
      {"chat structured arguments not JSON", Protocol::chat, true,
       {chat_delta(R"({"tool_calls":[{"index":0,"function":{"name":"return_result","arguments":"{"}}]})",
                   R"("tool_calls")"),
        "[DONE]"},
       "AI failed: provider_invalid_structured_output"},
      {"chat tool call in text mode", Protocol::chat, false,
       {chat_delta(R"({"tool_calls":[{"index":0}]})")}, "AI failed: provider_unexpected_tool"},
      {"chat two choices", Protocol::chat, false,
       {R"({"choices":[{"index":0,"delta":{}},{"index":1,"delta":{}}]})"},
       "AI failed: provider_unexpected_choice"},
      {"chat choice index 1", Protocol::chat, false, {R"({"choices":[{"index":1,"delta":{}}]})"},
       "AI failed: provider_unexpected_choice"},
      {"chat choice after finish", Protocol::chat, false,
       {chat_delta(R"({"content":"x"})", R"("stop")"), chat_delta(R"({"content":"y"})")},
       "AI failed: provider_unexpected_choice"},
      {"chat refusal", Protocol::chat, false, {chat_delta(R"({"refusal":"no"})")},
       "AI failed: provider_unexpected_output"},
      {"chat null refusal is fine", Protocol::chat, false,
       {chat_delta(R"({"refusal":null,"content":"x"})")}, "open:x"},
      {"chat function_call even when null", Protocol::chat, false,
       {chat_delta(R"({"function_call":null})")}, "AI failed: provider_unexpected_output"},
      {"chat in-stream error", Protocol::chat, false, {R"({"error":{"message":"boom"}})"},
       "provider_outcome_unknown"},
      {"chat choices not an array", Protocol::chat, false, {R"({"choices":{}})"},
       "AI failed: provider_invalid_response"},
      {"chat white space only", Protocol::chat, false,
       {chat_delta(R"({"content":" \n\u3000 "})", R"("stop")"), "[DONE]"},
       "AI failed: provider_empty_output"},
      {"not JSON", Protocol::chat, false, {"{oops"}, "AI failed: provider_invalid_json"},
      {"event after completion", Protocol::chat, false,
       {chat_delta(R"({"content":"x"})", R"("stop")"), "[DONE]", R"({"choices":[]})"},
       "AI failed: provider_data_after_completion"},

      {"messages thinking then text", Protocol::messages, false,
       {R"({"type":"message_start","message":{"usage":{"input_tokens":11}}})",
        block_start(0, R"({"type":"thinking","thinking":""})"),
        block_delta(0, R"({"type":"thinking_delta","thinking":"hmm"})"), block_stop(0),
        R"({"type":"ping"})", block_start(1, text_block),
        block_delta(1, R"({"type":"text_delta","text":"Hi "})"),
        block_delta(1, R"({"type":"text_delta","text":"there"})"), block_stop(1), kStop,
        kMessageStop},
       "done:Hi there", 11, 9},
      {"messages stop with a block open", Protocol::messages, false,
       {block_start(0, text_block), block_delta(0, R"({"type":"text_delta","text":"x"})"), kStop,
        kMessageStop},
       "provider_outcome_unknown"},
      {"messages wrong delta type", Protocol::messages, false,
       {block_start(0, text_block), block_delta(0, R"({"type":"input_json_delta","partial_json":"x"})")},
       "AI failed: provider_unexpected_delta"},
      {"messages index reused", Protocol::messages, false,
       {block_start(0, text_block), block_stop(0), block_start(0, text_block)},
       "AI failed: provider_unexpected_block"},
      {"messages delta to a stopped block", Protocol::messages, false,
       {block_start(0, text_block), block_stop(0),
        block_delta(0, R"({"type":"text_delta","text":"x"})")},
       "AI failed: provider_invalid_block"},
      {"messages negative index", Protocol::messages, false, {block_start(-1, text_block)},
       "AI failed: provider_invalid_block"},
      {"messages unknown block type", Protocol::messages, false,
       {block_start(0, R"({"type":"image"})")}, "AI failed: provider_unexpected_block"},
      {"messages stop reason other than end_turn", Protocol::messages, false,
       {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"},
       "AI failed: provider_incomplete_output"},
      {"messages structured tool", Protocol::messages, true,
       {block_start(0, R"({"type":"text","text":"chatter"})"),
        block_start(1, R"({"type":"tool_use","name":"return_result","input":{}})"),
        block_delta(1, R"({"type":"input_json_delta","partial_json":"{\"k\":"})"),
        block_delta(1, R"({"type":"input_json_delta","partial_json":"true}"})"), block_stop(0),
        block_stop(1), kToolStop, kMessageStop},
       R"(done:{"k":true})"},
      {"messages tool in text mode", Protocol::messages, false,
       {block_start(0, R"({"type":"tool_use","name":"return_result"})")},
       "AI failed: provider_unexpected_tool"},
      {"messages unknown event", Protocol::messages, false, {R"({"type":"message_update"})"},
       "AI failed: provider_unexpected_event"},
      {"messages error event", Protocol::messages, false,
       {R"({"type":"error","error":{"type":"overloaded_error"}})"}, "provider_outcome_unknown"},
      {"messages blocks out of order", Protocol::messages, false,
       {block_start(2, R"({"type":"text","text":"b"})"), block_start(1, R"({"type":"text","text":"a"})"),
        block_delta(1, R"({"type":"text_delta","text":"A"})"), block_stop(1), block_stop(2), kStop,
        kMessageStop},
       "done:aAb"},

      {"responses completed output wins over deltas", Protocol::responses, false,
       {R"({"type":"response.created"})",
        R"({"type":"response.output_item.added","item":{"type":"message"}})",
        R"({"type":"response.output_text.delta","delta":"draft"})",
        R"({"type":"response.reasoning_summary_text.delta","delta":"x"})",
        completed(R"([{"type":"reasoning"},{"type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"final"}]}])")},
       "done:final", 3, 4},
      {"responses structured call", Protocol::responses, true,
       {R"({"type":"response.output_item.added","item":{"type":"function_call","name":"return_result"}})",
        R"({"type":"response.function_call_arguments.delta","delta":"{}"})",
        completed(R"([{"type":"function_call","name":"return_result","arguments":"[1]"}])")},
       "done:[1]"},
      {"responses two calls", Protocol::responses, true,
       {completed(R"([{"type":"function_call","name":"return_result","arguments":"1"},{"type":"function_call","name":"return_result","arguments":"2"}])")},
       "AI failed: provider_invalid_structured_output"},
      {"responses failed", Protocol::responses, false, {R"({"type":"response.failed"})"},
       "provider_outcome_unknown"},
      {"responses not completed", Protocol::responses, false, {completed("[]", "incomplete")},
       "provider_outcome_unknown"},
      {"responses text delta in structured mode", Protocol::responses, true,
       {R"({"type":"response.output_text.delta","delta":"x"})"},
       "AI failed: provider_unexpected_event"},
      {"responses delta not a string", Protocol::responses, false,
       {R"({"type":"response.output_text.delta","delta":5})"}, "AI failed: provider_invalid_delta"},
      {"responses refusal part", Protocol::responses, false,
       {completed(R"([{"type":"message","role":"assistant","status":"completed","content":[{"type":"refusal"}]}])")},
       "AI failed: provider_unexpected_output"},
      {"responses function call in text mode", Protocol::responses, false,
       {completed(R"([{"type":"function_call","name":"return_result","arguments":"1"}])")},
       "AI failed: provider_unexpected_tool"},
      {"responses unknown type", Protocol::responses, false, {R"({"type":"response.queued"})"},
       "AI failed: provider_unexpected_event"},
  };
  // The first payload brings the text to exactly 128000 bytes and is accepted; the "b" makes it
  // 128001. The limit is on the decoded text, so the JSON around it does not count.
  out.push_back({"output over the limit", Protocol::chat, false,
                 {chat_delta(R"({"content":")" + std::string(kMaxOutputBytes, 'a') + R"("})"),
                  chat_delta(R"({"content":"b"})")},
                 "AI failed: provider_output_too_large"});
  std::vector<std::string> many;
  // Indexes 0 to 32. The first 32 blocks are accepted and the 33rd is refused, though thinking
  // blocks add nothing to the result and none of them has been stopped.
  for (int i = 0; i < 33; ++i) many.push_back(block_start(i, R"({"type":"thinking"})"));
  out.push_back({"33 blocks", Protocol::messages, false, many, "AI failed: provider_too_many_blocks"});
  return out;
}

TEST(StreamAnswer, DecodesEachProtocolByItsRules) {
  // The returned table is a temporary, which the range-based for keeps alive until the loop ends.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case, since blocks, flags and text carry over from one payload to the
    // next.
    Answer answer(c.protocol, c.structured);
    std::string outcome;
    for (const auto& payload : c.payloads) {
      const auto result = answer.observe(payload);
      if (!result) {
        // This is the display text, with "AI failed: " before a coded failure; the test below
        // compares message(), the bare code.
        outcome = result.error().text();
        break;
      }
    }
    // Reached with an empty outcome when no payload failed. A failure has to win over done(),
    // which is already true when the final checks refuse an answer, as in the case with white
    // space only.
    if (outcome.empty()) outcome = (answer.done() ? "done:" : "open:") + answer.text();
    EXPECT_EQ(outcome, c.expected);
    // Both are compared even if the case gives one, so a count the decoder should not have set
    // shows up as well.
    if (c.input_tokens || c.output_tokens) {
      EXPECT_EQ(answer.input_tokens(), c.input_tokens);
      EXPECT_EQ(answer.output_tokens(), c.output_tokens);
    }
  }
}

TEST(StreamAnswer, BlockTextHasItsOwnLimit) {
  Answer answer(Protocol::messages, false);
  // Takes index 0, so the text block below is the second one and the highest, and its text is
  // appended without a rebuild.
  ASSERT_TRUE(answer.observe(block_start(0, R"({"type":"thinking"})")));
  // A block at the limit is accepted; one byte more is not.
  ASSERT_TRUE(answer.observe(block_start(1, R"({"type":"text","text":")" +
                                                std::string(kMaxOutputBytes, 'x') + R"("})")));
  // Block 1 grows to 128001 bytes and is refused by the check on the block, before the byte
  // reaches the result text. The starting text was held to the same limit through the result text,
  // in observe().
  const auto result = answer.observe(block_delta(1, R"({"type":"text_delta","text":"y"})"));
  // Must stop the test here, because error() may not be read from a result that holds no error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "provider_output_too_large");
}

}  // namespace
}  // namespace pellix::inference::wire
