/*
 * Builds the JSON object of a visual job request from its parts' own writers and returns
 * json::encode's text or failure unchanged.
 */
#include "bridge/ai_records.h"

#include "bridge/json_transport.h"

namespace pellix::bridge {

EngineResult<std::string> encode(const VisualJobRequest& request) {
  nlohmann::json j{{"owner_id", request.owner_id},
                   {"kind", to_json(request.kind)},
                   {"scope", to_json(request.scope)}};
  if (request.frame) j["frame"] = to_json(*request.frame);
  j["live"] = request.live;
  return json::encode(j);
}

}  // namespace pellix::bridge
