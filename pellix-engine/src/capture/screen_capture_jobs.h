#pragma once

// The jobs that open and feed a screen capture. A start creates the item of a screenshot or of
// a stream and, for a stream, opens its video encoder stream at the codec; a checkpoint moves
// the fragments the encoder has made into the library and records how far the capture came; an
// image save stores a screenshot's PNG. One stream is open at a time; screenshots are exempt.
//
// A started stream's job stays registered, its handle kept in the running-capture table, until
// the stream is finished, recovered or stopped by the engine's shutdown: the job activity shows
// the capture for as long as it runs.
//
// Codec calls are made on the blocking pool under the service's watchdog, with no engine lock
// held; a hung codec fails the call and is told to cancel it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string_view>

#include "base/engine_error.h"
#include "jobs/job_registry.h"
#include "jobs/job_request.h"

namespace pellix::engine {
class EngineState;
}

namespace pellix::capture {

inline constexpr std::string_view kCaptureAlreadyActiveText = "A screen capture is already active";
inline constexpr std::string_view kNoLongerActiveText = "Screen capture is no longer active";
inline constexpr std::string_view kDurationWentBackText = "Capture duration went backwards";
inline constexpr std::string_view kDurationOutOfRangeText = "Capture duration is out of range";
// The longest a capture can be: the most its video's timeline can hold.
inline constexpr std::uint64_t kMaxCaptureDurationNs = std::numeric_limits<std::int64_t>::max();

// InvalidInput "Capture duration is out of range" beyond kMaxCaptureDurationNs.
std::expected<void, engine::EngineError> check_capture_duration(std::uint64_t duration_ns);

// Serialized with every other start. Closed once the capture service is closed (also when it
// closes before the stream's job is registered, the stream then cancelled at the codec);
// InvalidInput "Invalid capture dimensions" for a bad rectangle or a side outside 1..3840,
// "Invalid video dimensions" for a stream with a side of 1 pixel and "Capture title is too long"
// for a title over 1024 bytes, all before any item exists; InvalidState "A screen capture is
// already active" for a second stream.
// A stream without a codec, or whose codec refuses or does not answer, leaves its item failed
// and fails with the codec's error. Answers the new item.
asio::awaitable<jobs::JobResult> start_screen_capture(std::shared_ptr<engine::EngineState> engine,
                                                      jobs::request::ScreenCapture request,
                                                      jobs::JobContext context);

// InvalidState "Screen capture is no longer active" unless the stream is open; InvalidInput
// "Capture duration is out of range" for a duration no video can hold and "Capture duration went
// backwards" for one shorter than the item's, both before anything is taken or stored. Under the
// item's lock, stores every fragment the codec hands over, in its order, the first refused one
// ending the job; then records the duration. A stream saved as "discard" stores nothing.
asio::awaitable<jobs::JobResult> checkpoint_screen_capture(
    std::shared_ptr<engine::EngineState> engine, jobs::request::ScreenCheckpoint request,
    jobs::JobContext context);

// Stores a screenshot's PNG on the blocking pool (capture::save_image).
asio::awaitable<jobs::JobResult> save_screen_image(std::shared_ptr<engine::EngineState> engine,
                                                   jobs::request::SaveImage request);

}  // namespace pellix::capture
