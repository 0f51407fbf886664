#pragma once

// The engine calls of the screen road in one place: each answers the engine's "closed" failure
// at once when there is no client (the section was detached), and the frame record is written
// as the engine reads it.

#include <QFuture>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/capture_records.h"
#include "bridge/engine_client.h"

namespace pellix::platform::screen {

QFuture<bridge::EngineResult<bridge::CaptureItem>> start_screen(bridge::EngineClient* client,
                                                                bridge::ScreenStart start);
QFuture<bridge::EngineResult<void>> checkpoint_screen(bridge::EngineClient* client, std::string id,
                                                      std::uint64_t duration_ns);
QFuture<bridge::EngineResult<bridge::CaptureItem>> finish_screen(bridge::EngineClient* client,
                                                                 std::string id,
                                                                 std::uint64_t duration_ns,
                                                                 std::optional<std::string> error);
QFuture<bridge::EngineResult<void>> discard_capture(bridge::EngineClient* client, std::string id);
QFuture<bridge::EngineResult<void>> store_screen_image(bridge::EngineClient* client, std::string id,
                                                       std::vector<std::uint8_t> bytes);
QFuture<void> close_current_screen_input(bridge::EngineClient* client, std::string owner);
QFuture<bridge::EngineResult<bridge::AnalysisPlanSnapshot>> analyze_current_screen(
    bridge::EngineClient* client, bridge::ScreenFrame frame, bridge::ScreenSettings settings,
    bridge::TranslationContext context);

// The engine's ScreenFrame: the frame store's handle of a picture of `item`.
bridge::ScreenFrame screen_frame(const bridge::CaptureItem& item, std::uint64_t sequence,
                                 std::uint64_t time_ns, const std::string& handle);
// Hands frames to the engine client's analysis; answers "closed" without a client.
QFuture<bridge::EngineResult<std::optional<bridge::AnalysisPlanSnapshot>>> submit_screen_frame(
    bridge::EngineClient* client, bridge::ScreenFrame frame);

}  // namespace pellix::platform::screen
