#include "bridge/ai_records.h"

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kKinds[] = {"transcription", "recognition", "translation", "summary"};
constexpr std::string_view kScopes[] = {"current", "cumulative"};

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

}  // namespace pellix::bridge
