#include "bridge/ai_records.h"

#include <cctype>

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kKinds[] = {"transcription", "recognition", "translation", "summary"};
constexpr std::string_view kScopes[] = {"current", "cumulative"};
constexpr std::string_view kJobStates[] = {
    "queued",     "running",    "waitingForRecording", "waitingForProvider", "awaitingSetup",
    "catchingUp", "cancelling", "cancelled",           "interrupted",        "failed",
    "succeeded"};

AnalysisJobState job_state_from(const Json& value) {
  if (!value.is_string()) throw json::DecodeError("AnalysisJobState must be a string");
  std::string raw = value.get<std::string>();
  if (!raw.empty()) raw[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(raw[0])));
  return json::enum_at<AnalysisJobState>(Json(raw), kJobStates, "AnalysisJobState");
}

}  // namespace

std::string_view raw_value(AIKind kind) { return kKinds[static_cast<int>(kind)]; }

EngineResult<std::string> encode(const VisualJobRequest& request) {
  Json j{{"owner_id", request.owner_id},
         {"kind", raw_value(request.kind)},
         {"scope", kScopes[static_cast<int>(request.scope)]}};
  if (request.frame) j["frame"] = to_json(*request.frame);
  j["live"] = request.live;
  return json::encode(j);
}

EngineResult<AIJob> decode_ai_job(std::string_view text) {
  return json::decode<AIJob>(text, [](const Json& j) {
    AIJob job;
    job.id = json::string_at(j, "id");
    job.owner_id = json::string_at(j, "owner_id");
    job.title = json::string_at(j, "title");
    job.kind = json::enum_at<AIKind>(json::required(j, "kind"), kKinds, "AIKind");
    job.state = job_state_from(json::required(j, "state"));
    job.waiting_reason = json::optional_string_at(j, "waiting_reason");
    job.input_version = json::optional_string_at(j, "input_version");
    job.inference = inference_selection_from(json::required(j, "inference"));
    job.retry_at_ms = json::optional_u64_at(j, "retry_at_ms");
    job.live = json::bool_at(j, "live");
    job.created_at_ms = json::u64_at(j, "created_at_ms");
    job.error = json::optional_string_at(j, "error");
    return job;
  });
}

}  // namespace pellix::bridge
