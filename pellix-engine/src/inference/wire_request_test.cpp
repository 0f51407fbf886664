/*
 * Pins the request bodies as exact text and the refusals as exact messages. Models come from the
 * two real catalogues, so a change to an entry's protocol, token limit or flags can change what
 * these tests expect. text_of() folds a body or its error into one string, which lets successes
 * and refusals go through the same comparison; the Command Code test looks at single keys instead,
 * since it cares only about what differs from the common body.
 */
#include "inference/wire_request.h"

#include <string>

#include <gtest/gtest.h>

#include "inference/model_catalogues.h"

namespace pellix::inference {
namespace {

// The id must be in the catalogue, because the lookup's result is dereferenced at once.
RequestModel go_model(std::string_view id) {
  return opencode_go::request_model(*opencode_go::catalogue_entry(id));
}
RequestModel cc_model(std::string_view id) {
  return command_code::request_model(*command_code::catalogue_entry(id));
}

// Only for bodies whose texts are valid UTF-8: the result of body_text() is dereferenced
// unchecked, so the test for bad bytes calls it directly.
std::string text_of(const std::expected<nlohmann::json, core::AnalysisError>& body) {
  if (!body) return body.error().text();
  return *wire::body_text(*body);
}

TEST(WireRequest, BuildsEachProtocolsBodyKeyByKey) {
  // The input holds string views, which is fine here because they point at literals.
  struct Case {
    const char* name;
    RequestModel model;
    wire::BodyInput input;
    std::optional<std::string> image;
    std::string expected;
  };
  // Keys are compared in sorted order, not in the order body() sets them, so "content" stands
  // before "role". The rows cover the three protocols: the image "QUJD" must come out unchanged,
  // behind a data URL prefix or as bare data, and the effort appears flat for chat but nested
  // under "reasoning" for responses. Rows without a schema must end up with an empty tool list and
  // no tool choice.
  const Case cases[] = {
      {"chat plain", go_model("glm-5.1"), {"sys", "hi", std::nullopt, std::nullopt}, std::nullopt,
       R"({"max_tokens":16384,"messages":[{"content":"sys","role":"system"},{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"glm-5.1","stream":true,"stream_options":{"include_usage":true},"tools":[]})"},
      {"chat image schema effort", go_model("glm-5.3-flash"), {"", "", "low", R"({"type":"object"})"},
       "QUJD",
       R"({"max_tokens":16384,"messages":[{"content":"","role":"system"},{"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"}],"model":"glm-5.3-flash","parallel_tool_calls":false,"reasoning_effort":"low","stream":true,"stream_options":{"include_usage":true},"tool_choice":{"function":{"name":"return_result"},"type":"function"},"tools":[{"function":{"description":"Return the requested result only.","name":"return_result","parameters":{"type":"object"}},"type":"function"}]})"},
      {"messages image schema", go_model("minimax-m3"), {"sys", "hi", std::nullopt, R"({"type":"object"})"},
       "QUJD",
       R"({"max_tokens":16384,"messages":[{"content":[{"text":"hi","type":"text"},{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}],"model":"minimax-m3","stream":true,"system":"sys","tool_choice":{"disable_parallel_tool_use":true,"name":"return_result","type":"tool"},"tools":[{"description":"Return the requested result only.","input_schema":{"type":"object"},"name":"return_result"}]})"},
      {"responses effort schema", go_model("gpt-5.6-luna"), {"sys", "hi", "high", "{}"}, std::nullopt,
       R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"instructions":"sys","max_output_tokens":16384,"model":"gpt-5.6-luna","parallel_tool_calls":false,"reasoning":{"effort":"high"},"store":false,"stream":true,"tool_choice":{"name":"return_result","type":"function"},"tools":[{"description":"Return the requested result only.","name":"return_result","parameters":{},"strict":false,"type":"function"}]})"},
      {"responses image", go_model("grok-4.5"), {"s", "u", std::nullopt, std::nullopt}, "QUJD",
       R"({"input":[{"content":[{"text":"u","type":"input_text"},{"image_url":"data:image/png;base64,QUJD","type":"input_image"}],"role":"user"}],"instructions":"s","max_output_tokens":16384,"model":"grok-4.5","store":false,"stream":true,"tools":[]})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(wire::body(c.input, c.model, c.image)), c.expected);
  }
}

// Comparing two bodies shows that the effort leaves no trace at all. This holds only while the
// model uses the messages protocol; with chat or responses the two texts would differ.
TEST(WireRequest, MessagesBodyIgnoresTheEffort) {
  const auto model = go_model("qwen3.8-max");
  EXPECT_EQ(text_of(wire::body({"s", "u", "high", std::nullopt}, model, std::nullopt)),
            text_of(wire::body({"s", "u", std::nullopt, std::nullopt}, model, std::nullopt)));
}

TEST(WireRequest, RefusesInOrderSchemaThenStructuredSupport) {
  struct Case {
    RequestModel model;
    std::optional<std::string_view> schema;
    std::string expected;
  };
  // This model must have a protocol but no structured output; otherwise the last two rows would
  // stop at another check or pass.
  auto unstructured = cc_model("zai-org/GLM-5.3");
  // The first row has no schema, so only the missing protocol can refuse it. The second breaks two
  // rules at once, and the schema error must win because parsing comes before the support check.
  const Case cases[] = {
      {go_model("hy3-preview"), std::nullopt, "provider_model_unavailable"},
      {unstructured, "{not json", "AI failed: provider_invalid_schema"},
      {unstructured, R"({"type":"object"})", "AI failed: provider_structured_unsupported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(wire::body({"s", "u", std::nullopt, c.schema}, c.model, std::nullopt)),
              c.expected);
  }
}

TEST(WireRequest, CommandCodeAdjustsTokenLimitAndToolChoice) {
  const auto gpt = command_code::body({"s", "u", std::nullopt, std::nullopt}, cc_model("gpt-5.6-sol"),
                                      std::nullopt);
  ASSERT_TRUE(gpt);
  // The limit moves to the new key with its value, and the old key must be gone.
  EXPECT_EQ((*gpt)["max_completion_tokens"], 16384);
  EXPECT_FALSE(gpt->contains("max_tokens"));

  // The counterpart: an entry without the limit flag keeps "max_tokens".
  const auto kimi = command_code::body({"s", "u", std::nullopt, std::nullopt},
                                       cc_model("moonshotai/Kimi-K3"), std::nullopt);
  ASSERT_TRUE(kimi);
  EXPECT_EQ((*kimi)["max_tokens"], 16384);

  const auto fable_schema = command_code::body({"s", "u", std::nullopt, R"({"type":"object"})"},
                                               cc_model("claude-fable-5-1"), std::nullopt);
  ASSERT_TRUE(fable_schema);
  // Comparing the whole object also proves that the forced tool name is gone.
  EXPECT_EQ((*fable_schema)["tool_choice"],
            (nlohmann::json{{"type", "auto"}, {"disable_parallel_tool_use", true}}));
  EXPECT_EQ((*fable_schema)["tools"][0]["strict"], true);
  EXPECT_EQ((*fable_schema)["tools"][0]["name"], "return_result");

  // The same model without a schema: the automatic choice must not be added, and no null tool may
  // slip into the empty list.
  const auto fable_plain = command_code::body({"s", "u", std::nullopt, std::nullopt},
                                              cc_model("claude-fable-5-1"), std::nullopt);
  ASSERT_TRUE(fable_plain);
  EXPECT_EQ((*fable_plain)["tools"], nlohmann::json::array());
  EXPECT_FALSE(fable_plain->contains("tool_choice"));

  // Another model with the same schema keeps the forced choice and gets no strict key, so the
  // change depends on the catalogue entry.
  const auto sonnet_schema = command_code::body({"s", "u", std::nullopt, R"({"type":"object"})"},
                                                cc_model("claude-sonnet-5"), std::nullopt);
  ASSERT_TRUE(sonnet_schema);
  EXPECT_EQ((*sonnet_schema)["tool_choice"]["type"], "tool");
  EXPECT_FALSE((*sonnet_schema)["tools"][0].contains("strict"));
}

// The bytes 0xff and 0xfe never occur in UTF-8. Building the body must still succeed, as only
// writing it out looks at the encoding.
TEST(WireRequest, BodyTextRefusesTextThatIsNotUtf8) {
  const auto body = wire::body({"s", "\xff\xfe", std::nullopt, std::nullopt}, go_model("glm-5.1"),
                               std::nullopt);
  ASSERT_TRUE(body);
  ASSERT_FALSE(wire::body_text(*body));
  EXPECT_EQ(wire::body_text(*body).error().text(), "AI failed: provider_invalid_request");
}

}  // namespace
}  // namespace pellix::inference
