/*
 * Turns one generation request into the JSON body its model's wire protocol expects, and a body
 * into text. The common body() settles the refusals first, in a fixed order: no protocol,
 * unreadable schema, schema on a model without structured output. A schema travels as the input
 * description of a single tool which the model is told to call, so a structured result comes back
 * as that tool's arguments. The Command Code body() runs the common one and edits its result in
 * place, so it shares every refusal.
 */
#include "inference/wire_request.h"

#include "inference/coded_failure.h"
#include "inference/model_catalogues.h"

namespace pellix::inference::wire {

namespace {

using Json = nlohmann::json;

// coded_failure() wraps these codes into the text shown, for example "AI failed:
// provider_invalid_schema".
constexpr std::string_view kInvalidSchema = "provider_invalid_schema";
constexpr std::string_view kStructuredUnsupported = "provider_structured_unsupported";
constexpr std::string_view kInvalidRequest = "provider_invalid_request";

std::string data_url(const std::string& image) { return "data:image/png;base64," + image; }

// The text part comes first, even when the text is empty, and the image follows it. Messages takes
// the bare base64 with its media type in a separate key; the other two take a data URL, wrapped in
// an object for chat and as a plain string for responses.
Json content_parts(records::Protocol protocol, std::string_view text,
                   const std::optional<std::string>& image) {
  Json parts = Json::array();
  switch (protocol) {
    case records::Protocol::chat:
      parts.push_back({{"type", "text"}, {"text", text}});
      if (image) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(*image)}}}});
      break;
    case records::Protocol::messages:
      parts.push_back({{"type", "text"}, {"text", text}});
      if (image) {
        parts.push_back({{"type", "image"},
                         {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", *image}}}});
      }
      break;
    case records::Protocol::responses:
      parts.push_back({{"type", "input_text"}, {"text", text}});
      if (image) parts.push_back({{"type", "input_image"}, {"image_url", data_url(*image)}});
      break;
  }
  return parts;
}

}  // namespace

std::expected<Json, core::AnalysisError> body(const BodyInput& input, const RequestModel& model,
                                              const std::optional<std::string>& image) {
  if (!model.protocol) return std::unexpected(core::AnalysisError::model_unavailable());
  std::optional<Json> schema;
  if (input.response_schema) {
    // With exceptions off, a syntax error gives a discarded value instead of a throw. Only the
    // JSON syntax is checked here, so "{}" passes.
    Json parsed = Json::parse(*input.response_schema, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected(coded_failure(kInvalidSchema));
    schema = std::move(parsed);
  }
  if (schema && !model.structured) return std::unexpected(coded_failure(kStructuredUnsupported));

  const auto protocol = *model.protocol;
  Json parts = content_parts(protocol, input.user_text, image);
  Json out = Json::object();
  out["model"] = model.id;
  out["stream"] = true;
  const std::string name(kResultToolName);
  const std::string description(kResultToolDescription);
  switch (protocol) {
    case records::Protocol::chat:
      // A streamed chat answer reports its token counts only when asked to.
      out["stream_options"] = {{"include_usage", true}};
      out["max_tokens"] = model.max_output_tokens;
      out["messages"] = Json::array({Json{{"role", "system"}, {"content", input.system_text}},
                                     Json{{"role", "user"}, {"content", std::move(parts)}}});
      if (schema) {
        out["tools"] = Json::array({Json{
            {"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", *schema}}}}});
        // Naming the function forces the call, and switching parallel calls off keeps the answer
        // to one result.
        out["tool_choice"] = {{"type", "function"}, {"function", {{"name", name}}}};
        out["parallel_tool_calls"] = false;
      }
      if (input.effort) out["reasoning_effort"] = *input.effort;
      break;
    case records::Protocol::messages:
      out["max_tokens"] = model.max_output_tokens;
      out["system"] = input.system_text;
      out["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(parts)}}});
      if (schema) {
        out["tools"] = Json::array(
            {Json{{"name", name}, {"description", description}, {"input_schema", *schema}}});
        // In this protocol the switch against parallel calls sits inside the tool choice, not
        // beside it.
        out["tool_choice"] = {
            {"type", "tool"}, {"name", name}, {"disable_parallel_tool_use", true}};
      }
      // The messages protocol has no effort key: a checked effort is simply not sent.
      break;
    case records::Protocol::responses:
      // Responses are kept by the service unless the request opts out.
      out["store"] = false;
      out["max_output_tokens"] = model.max_output_tokens;
      out["instructions"] = input.system_text;
      out["input"] = Json::array({Json{{"role", "user"}, {"content", std::move(parts)}}});
      if (schema) {
        // The tool is flat here, while chat nests the same keys under "function". Strict mode
        // accepts only a subset of JSON Schema, which a caller's schema need not keep to.
        out["tools"] = Json::array({Json{{"type", "function"},
                                         {"name", name},
                                         {"description", description},
                                         {"parameters", *schema},
                                         {"strict", false}}});
        out["tool_choice"] = {{"type", "function"}, {"name", name}};
        out["parallel_tool_calls"] = false;
      }
      if (input.effort) out["reasoning"] = {{"effort", *input.effort}};
      break;
  }
  // A plain request carries an empty tool list and no tool choice.
  if (!schema) out["tools"] = Json::array();
  return out;
}

std::expected<std::string, core::AnalysisError> body_text(const Json& body) {
  try {
    // body() stores the system and user texts unchecked, so a bad byte in them surfaces only here,
    // as an exception from dump().
    return body.dump();
  } catch (const Json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return std::unexpected(coded_failure(kInvalidRequest));
  }
}

}  // namespace pellix::inference::wire

namespace pellix::inference::command_code {

std::expected<nlohmann::json, core::AnalysisError> body(const wire::BodyInput& input,
                                                        const RequestModel& model,
                                                        const std::optional<std::string>& image) {
  auto out = wire::body(input, model, image);
  if (!out) return out;
  const auto* entry = catalogue_entry(model.id);
  // A model outside the catalogue keeps the common body.
  if (entry == nullptr) return out;
  // A responses body has "max_output_tokens" instead, so the second test leaves it alone. The
  // value is copied before the old key goes, and the two are not sent together.
  if (entry->completion_token_limit && out->contains("max_tokens")) {
    (*out)["max_completion_tokens"] = (*out)["max_tokens"];
    out->erase("max_tokens");
  }
  // The whole choice is replaced, which drops the forced tool name: the model may now answer
  // without calling the tool.
  if (input.response_schema && entry->automatic_tool_choice) {
    (*out)["tool_choice"] = {{"type", "auto"}, {"disable_parallel_tool_use", true}};
    auto& tools = (*out)["tools"];
    // Indexing an empty array here would append a null entry, hence the test for one.
    if (tools.is_array() && !tools.empty()) tools[0]["strict"] = true;
  }
  return out;
}

}  // namespace pellix::inference::command_code
