#pragma once

// The two passes of a recording's transcription, run as jobs: the live pass follows one source
// of a recording while it is captured and stores what the transcriber recognizes as it comes;
// the final pass recognizes each saved track from its file and publishes the transcript. Both
// end with the run's stored state; the job itself succeeds with no output.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "jobs/job_registry.h"
#include "jobs/job_request.h"
#include "service/engine_state.h"

namespace pellix::analysis {

inline constexpr std::string_view kNoTranscriberText = "文字起こしプロバイダーがありません";
inline constexpr std::string_view kLiveAudioGapText = "ライブ音声が不連続です";
inline constexpr std::string_view kLiveInputIncompleteText = "ライブ認識の入力が未完了です";
// How far a live source's audio may run ahead of its transcriber, in frames (half a minute): a
// source further behind gives its live input up and is transcribed from the saved track.
inline constexpr std::uint64_t kMaxLiveBacklogFrames = 30 * 48'000;
inline constexpr std::string_view kTrackIncompleteText = "音声全体の認識が完了しませんでした";

asio::awaitable<jobs::JobResult> live_transcription_job(
    jobs::request::LiveTranscription request, std::shared_ptr<engine::EngineState> engine,
    jobs::JobContext context);

asio::awaitable<jobs::JobResult> transcription_job(jobs::request::Transcription request,
                                                   std::shared_ptr<engine::EngineState> engine,
                                                   jobs::JobContext context);

}  // namespace pellix::analysis
