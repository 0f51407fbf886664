#pragma once

// The job bodies of a recording's audio: the live capture (the ingest of its input and the
// encoding beside it, in one job) and the save from the journal and the stored encoding.

#include <asio/awaitable.hpp>
#include <memory>

#include "jobs/job_registry.h"
#include "jobs/job_request.h"
#include "service/engine_state.h"

namespace pellix::encoding {

inline constexpr std::string_view kNoCaptureInputText = "Audio capture has no input";

// Runs until both the ingest and the encoding have ended; the request's media claim is held all
// that time. The outcome is written on the recording; the body itself returns no output.
asio::awaitable<jobs::JobResult> audio_capture_job(jobs::request::AudioCapture request,
                                                   std::shared_ptr<engine::EngineState> engine,
                                                   jobs::JobContext context);

// Finalizes the recording from its journal and stored encoding and answers its cached snapshot,
// Ready or Failed; NotFound once the engine no longer knows the recording.
asio::awaitable<jobs::JobResult> recover_audio_job(jobs::request::RecoverAudio request,
                                                   std::shared_ptr<engine::EngineState> engine,
                                                   jobs::JobContext context);

}  // namespace pellix::encoding
