#pragma once

// The engine-side codec work of saving a screen capture, over the blocking functions of
// screen_save.h, and the removal of a capture. Each codec entry takes the codec out of the
// capture service's slot, runs its blocking work on the engine's blocking pool under the
// service's watchdog, and turns a job's cancellation into a cancel at the codec. Without an
// installed codec they fail with the unavailable AI error "Video encoder unavailable".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/screen_save.h"
#include "media/foreign_video_codec.h"
#include "media/media_registry.h"
#include "records/capture_records.h"
#include "runtime/cancellation_token.h"

namespace pellix::engine {
class EngineState;
}

namespace pellix::capture {

// The body of the assemble_video and recover_video jobs: the video of the item assembled from
// its fragments (and its attached recording's audio, leased for the call) under the caller's
// media write claim, which must outlive the returned awaitable. The codec request is registered
// with the capture service for the call (Closed once the item is being deleted or the service
// closed).
asio::awaitable<SaveResult<records::CaptureItem>> assemble_video(
    std::shared_ptr<engine::EngineState> engine, std::string item_id, bool recovery,
    const media::MediaClaim& claim, runtime::CancellationToken cancel);

// Ends the live encoder stream `request_id` (the item's id) at `duration_ns`; answers its last
// fragments. The call is registered as work of that item for its length: Closed once the item is
// being deleted. After the engine's shutdown closed the service the call still runs, so that
// the shutdown keeps what the encoder holds.
asio::awaitable<SaveResult<std::vector<media::VideoFragment>>> finish_video_stream(
    std::shared_ptr<engine::EngineState> engine, std::string request_id, std::uint64_t duration_ns,
    runtime::CancellationToken cancel);

// finish_video_stream, then the returned fragments stored as the item's next ones.
asio::awaitable<SaveResult<void>> commit_video_stream(std::shared_ptr<engine::EngineState> engine,
                                                      std::string item_id,
                                                      std::uint64_t duration_ns,
                                                      runtime::CancellationToken cancel);

// One assembly call of the codec.
asio::awaitable<SaveResult<void>> assemble_with_codec(std::shared_ptr<engine::EngineState> engine,
                                                      media::VideoAssembly assembly,
                                                      runtime::CancellationToken cancel);

// Deletes a capture (purge_capture), then runs its remove_history job and answers its outcome.
asio::awaitable<SaveResult<void>> remove_capture_media(std::shared_ptr<engine::EngineState> engine,
                                                       std::string item_id);

}  // namespace pellix::capture
