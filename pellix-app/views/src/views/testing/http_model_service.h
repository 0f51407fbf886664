#pragma once

// OpenCode Go as the engine reaches it, for the window tests' local HTTPS server: its model
// list, no usage, and every generation answered with the given Markdown as a stream of chat
// deltas.

#include <nlohmann/json.hpp>
#include <string>

#include "pellix_testing/https_test_server.h"

namespace pellix::app::testing {

inline void http_model_service(const inference::testing::ReceivedRequest& request,
                               inference::testing::TestConnection& connection,
                               const std::string& markdown) {
  if (request.target.ends_with("/chat/completions")) {
    connection.begin_chunked(200, {{"content-type", "text/event-stream"}});
    const nlohmann::json delta = {
        {"choices", {{{"index", 0}, {"delta", {{"content", markdown}}}}}}};
    connection.chunk("data: " + delta.dump() + "\n\n");
    connection.chunk(
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
    connection.chunk("data: [DONE]\n\n");
    connection.end_chunks();
  } else if (request.target.ends_with("/models")) {
    connection.respond(200, {{"content-type", "application/json"}},
                       R"({"data":[{"id":"glm-5.1"}]})");
  } else {
    connection.respond(404, {{"content-type", "application/json"}}, "{}");
  }
}

}  // namespace pellix::app::testing
