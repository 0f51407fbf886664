#pragma once

// Saving a finished screen capture: the video prefix rebuilt from the committed fragments is
// handed with the capture's audio track to the video codec, which writes
// "assembled.partial.mp4"; that file is checked, published durably as "video.mp4" and the item
// updated. The fragments are never touched here, so a failed or hung codec loses nothing: the
// save can simply run again, and it first clears a staging file a killed save left behind.
//
// Every codec call ends: the codec answers through a completion on any thread, and a call that
// gets no answer within its watchdog (or whose stop token fires) is cancelled at the codec and
// turned into an error. A late answer after that is dropped harmlessly.
//
// These are plain blocking functions: call them from a worker thread, never the UI thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "storage/capture_store.h"
#include "base/engine_error.h"
#include "media/foreign_video_codec.h"
#include "media/media_registry.h"
#include "records/capture_records.h"
#include "records/recording_records.h"

namespace pellix::capture {

using storage::Storage;
template <class T>
using SaveResult = std::expected<T, engine::EngineError>;

inline constexpr std::string_view kNoPlayableVideoText = "No playable video";
inline constexpr std::string_view kAudioNotReadyText =
    "Associated audio must finish or be recovered before saving the video";
inline constexpr std::string_view kInvalidFinalDurationText = "Invalid final video duration";
inline constexpr std::string_view kAudioTrackMissingText = "Associated audio track is missing";
inline constexpr std::string_view kMediaWorkerFailedPrefix = "Media worker failed: ";
inline constexpr std::string_view kVideoCodecTimeoutText = "Video codec did not answer in time";
// An assembled file may run this much past the asked duration (container rounding).
inline constexpr std::uint64_t kFinalDurationSlackNs = 200'000'000;

// How long each kind of codec call may take before it is cancelled and fails.
struct CodecWatchdog {
  std::chrono::milliseconds call{std::chrono::seconds(10)};
  std::chrono::milliseconds assembly{std::chrono::seconds(300)};
};

// The codec failure itself, a watchdog expiry (Analysis "Video codec did not answer in time")
// or a stop request (Analysis cancelled); in the last two the codec was told to cancel the id.
SaveResult<std::uint64_t> inspect_video(media::ForeignVideoCodec& codec, std::string path,
                                        std::chrono::milliseconds timeout,
                                        std::stop_token stop = {});
SaveResult<void> assemble_with_codec(media::ForeignVideoCodec& codec,
                                     const media::VideoAssembly& assembly,
                                     std::chrono::milliseconds timeout,
                                     std::stop_token stop = {});
// Ends the live encoder stream of a capture at duration_ns and returns its last fragments.
SaveResult<std::vector<media::VideoFragment>> finish_video_stream(
    media::ForeignVideoCodec& codec, std::string request_id, std::uint64_t duration_ns,
    std::chrono::milliseconds timeout, std::stop_token stop = {});

// Opens the live encoder stream of a capture (its request id is the item id).
SaveResult<void> start_video_stream(media::ForeignVideoCodec& codec,
                                    media::VideoConfiguration config,
                                    std::chrono::milliseconds timeout, std::stop_token stop = {});
// The fragments the live stream has encoded since the last call.
SaveResult<std::vector<media::VideoFragment>> take_video_fragments(
    media::ForeignVideoCodec& codec, std::string request_id, std::chrono::milliseconds timeout,
    std::stop_token stop = {});
// Abandons a stream or request at the codec.
SaveResult<void> cancel_video_request(media::ForeignVideoCodec& codec, std::string request_id,
                                      std::chrono::milliseconds timeout);

// The track of the capture's audio recording that goes into the video: Mix when it used both
// sources, the one it used, SystemAudio when it used none.
records::TrackKind assembly_track_kind(const records::RecordingSnapshot& recording);
// The path of that track: InvalidState "Associated audio must finish or be recovered before
// saving the video" unless the recording is Ready; InvalidState "Associated audio track is
// missing" when it has no such track. The caller holds a lease on it while the assembly runs.
SaveResult<std::string> assembly_audio_path(const records::RecordingSnapshot& recording);

// The assembly itself, under the caller's media write claim on the item: rebuilds the prefix,
// measures it, asks the codec for "assembled.partial.mp4" of the playable length (capped by the
// prefix's end in recovery; otherwise by the item's duration, or by the prefix's end when that
// runs more than 0.2 s past it: the stream's clock ran on after the end), checks the result's length
// (0 or more than 0.2 s too long is "Invalid final video duration"), publishes it as
// "video.mp4" and stores path, duration and the recovery mark. The staging file is removed
// before the codec starts and after any failure. The codec call runs under `request_id` when one
// is given (the caller registered it), else under a fresh one.
SaveResult<records::CaptureItem> assemble_video(Storage& storage, media::ForeignVideoCodec& codec,
                                                std::string_view item_id, bool recovery,
                                                std::optional<std::string> audio_path,
                                                const media::MediaClaim& claim,
                                                const CodecWatchdog& watchdog = {},
                                                std::stop_token stop = {},
                                                std::optional<std::string> request_id = {});

// Saves a stopped or interrupted screen capture now: an item already ready with its media on
// disk comes back unchanged; otherwise it is moved to finalizing, assembled (as a recovery),
// and settled "ready", or "failed" with the failure as its error. The item is returned either
// way; what refuses the start (media discarded, input still open, unknown id) is an error.
SaveResult<records::CaptureItem> save_screen_capture(Storage& storage,
                                                     media::ForeignVideoCodec& codec,
                                                     std::string_view item_id,
                                                     std::optional<std::string> audio_path,
                                                     const CodecWatchdog& watchdog = {},
                                                     std::stop_token stop = {});

// Removes a capture and all its media: soft-deletes the item, then purges its rows, derived data
// and folder. Harmless to repeat.
SaveResult<void> remove_capture_media(Storage& storage, std::string_view item_id);

// Carries out a pending discard of an item's media once it is quiet: true when the media is now
// gone (folder removed, frame-derived data scrubbed), false when it must wait.
SaveResult<bool> run_media_removal(Storage& storage, std::string_view item_id);

}  // namespace pellix::capture
