#pragma once

// OpenCode Go as the engine reaches it, for the tests above the engine that serve it from the
// local HTTPS server: its model list, no usage, every generation answered as a stream of chat
// deltas; and a model list held until the test lets it go, so that a refresh can be caught
// while it runs.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellix_testing/https_test_server.h"

namespace pellix::inference::testing {

inline void answer_model_list(TestConnection& connection) {
  connection.respond(200, {{"content-type", "application/json"}}, R"({"data":[{"id":"glm-5.1"}]})");
}

// Each generation streams `deltas`, `pause` apart, then stops.
inline void answer_model_service(const ReceivedRequest& request, TestConnection& connection,
                                 const std::vector<std::string>& deltas,
                                 std::chrono::milliseconds pause = {}) {
  if (request.target.ends_with("/chat/completions")) {
    if (!connection.begin_chunked(200, {{"content-type", "text/event-stream"}})) return;
    for (const std::string& content : deltas) {
      const nlohmann::json delta = {
          {"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}};
      if (!connection.chunk("data: " + delta.dump() + "\n\n")) return;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    connection.chunk(
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
    connection.chunk("data: [DONE]\n\n");
    connection.end_chunks();
  } else if (request.target.ends_with("/models")) {
    answer_model_list(connection);
  } else {
    connection.respond(404, {{"content-type", "application/json"}}, "{}");
  }
}

// The service with its model list held: each list request waits until `release`, then is
// answered with `status`. A held request gives up when its client went away, and every one is
// let go when this object ends, so no server thread outlives the test waiting (the handler keeps
// what it shares with this object, so either may end first).
class HeldModelService {
 public:
  HeldModelService() = default;
  HeldModelService(const HeldModelService&) = delete;
  HeldModelService& operator=(const HeldModelService&) = delete;
  ~HeldModelService() { release(200); }

  TestHandler handler() const {
    return [state = state_](const ReceivedRequest& request, TestConnection& connection) {
      if (!request.target.ends_with("/models")) {
        answer_model_service(request, connection, {"held"});
        return;
      }
      std::unique_lock lock(state->mutex);
      ++state->asked;
      state->changed.notify_all();
      while (!state->status && !connection.peer_gone()) {
        state->changed.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (!state->status) return;
      const int status = *state->status;
      lock.unlock();
      if (status == 200) {
        answer_model_list(connection);
      } else {
        connection.respond(status, {{"content-type", "application/json"}}, "{}");
      }
    };
  }
  // Whether `count` list requests arrived within `limit`.
  bool asked_within(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->asked >= count; });
  }
  int asked() const {
    const std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  // Answers the held requests and every later one with `status`.
  void release(int status) {
    const std::lock_guard lock(state_->mutex);
    if (!state_->status) state_->status = status;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    std::optional<int> status;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pellix::inference::testing
