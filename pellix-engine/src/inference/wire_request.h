#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors/analysis_error.h"
#include "inference/request_model.h"

// The JSON bodies of generation requests to the HTTP model services, one shape per wire protocol.
// Objects are sorted maps, so a body's text lists its keys in ascending byte order.
namespace pellix::inference::wire {

inline constexpr std::string_view kResultToolName = "return_result";
inline constexpr std::string_view kResultToolDescription = "Return the requested result only.";

// What a body carries of one generation request.
struct BodyInput {
  std::string_view system_text;
  std::string_view user_text;
  std::optional<std::string_view> effort;
  // A JSON Schema document; when given the answer is a structured result.
  std::optional<std::string_view> response_schema;
};

// The body of the model's protocol, with the image (base64 PNG) when given.
std::expected<nlohmann::json, core::AnalysisError> body(const BodyInput& input,
                                                        const RequestModel& model,
                                                        const std::optional<std::string>& image);

// The compact text of a body.
std::expected<std::string, core::AnalysisError> body_text(const nlohmann::json& body);

}  // namespace pellix::inference::wire

namespace pellix::inference::command_code {

// The common body with Command Code's changes: "max_completion_tokens" for the models that want
// it, and automatic tool choice with a strict tool for the model that needs it.
std::expected<nlohmann::json, core::AnalysisError> body(const wire::BodyInput& input,
                                                        const RequestModel& model,
                                                        const std::optional<std::string>& image);

}  // namespace pellix::inference::command_code
