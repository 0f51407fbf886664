#pragma once

// Unit enumerations of audio analysis, AI work and the job activity overview. The timing,
// language and job-state enumerations are PascalCase; the rest are snake_case.

#include <cstdint>

#include "records/enum_traits.h"

namespace pellix::records {

// The kind of an AI job or capability.
enum class AIKind : std::uint8_t { transcription, recognition, translation, summary };
PELLIX_ENUM(AIKind, "transcription", "recognition", "translation", "summary")

// The state of an analysis job of any kind. The first seven are unsettled: the stores select
// jobs still to run or finish by exactly those names, so the order of this list matters.
enum class AnalysisJobState : std::uint8_t {
  Queued,
  Running,
  WaitingForRecording,
  WaitingForProvider,
  AwaitingSetup,
  CatchingUp,
  Cancelling,
  Cancelled,
  Interrupted,
  Failed,
  Succeeded,
};
PELLIX_ENUM(AnalysisJobState, "Queued", "Running", "WaitingForRecording", "WaitingForProvider",
            "AwaitingSetup", "CatchingUp", "Cancelling", "Cancelled", "Interrupted", "Failed",
            "Succeeded")

// Whether an AI capability or model can be used.
enum class AvailabilityState : std::uint8_t {
  available,
  needs_setup,
  unsupported,
  temporarily_unavailable,
};
PELLIX_ENUM(AvailabilityState, "available", "needs_setup", "unsupported", "temporarily_unavailable")

// What a screen summary covers.
enum class SummaryScope : std::uint8_t { current, cumulative };
PELLIX_ENUM(SummaryScope, "current", "cumulative")

// The kind of source a summary was built from.
enum class SummaryInputStyle : std::uint8_t { manual, audio, screen };
PELLIX_ENUM(SummaryInputStyle, "manual", "audio", "screen")

enum class SummaryTiming : std::uint8_t { Manual, Automatic };
PELLIX_ENUM(SummaryTiming, "Manual", "Automatic")

enum class TranscriptionTiming : std::uint8_t { Manual, AfterSave, Live };
PELLIX_ENUM(TranscriptionTiming, "Manual", "AfterSave", "Live")

// The language of speech, recognized text, a summary or a translation target.
enum class RecognitionLanguage : std::uint8_t { Japanese, English };
PELLIX_ENUM(RecognitionLanguage, "Japanese", "English")

// What the user asks to do with an analysis job; arrives only with an action request.
enum class AnalysisAction : std::uint8_t { retry, cancel };
PELLIX_ENUM(AnalysisAction, "retry", "cancel")

// The job overview enumerations below only go out to the UI layer and are never read back.

// The class of source a job works on.
enum class SourceClass : std::uint8_t { image, video, audio, manual };
PELLIX_ENUM(SourceClass, "image", "video", "audio", "manual")

// The execution group a job runs in.
enum class JobActivityGroup : std::uint8_t { capture, analysis, media_processing, media_cleanup };
PELLIX_ENUM(JobActivityGroup, "capture", "analysis", "media_processing", "media_cleanup")

// Where a job stands in its life.
enum class JobActivityPhase : std::uint8_t { waiting, starting, running, settling };
PELLIX_ENUM(JobActivityPhase, "waiting", "starting", "running", "settling")

// What a job does.
enum class JobActivityKind : std::uint8_t {
  audio_capture,
  screen_capture,
  screen_checkpoint,
  transcription,
  recognition,
  translation,
  summary,
  save_image,
  import_document,
  save_audio,
  assemble_video,
  recover_audio,
  recover_video,
  remove_media,
  remove_history,
  prune_work,
};
PELLIX_ENUM(JobActivityKind, "audio_capture", "screen_capture", "screen_checkpoint",
            "transcription", "recognition", "translation", "summary", "save_image",
            "import_document", "save_audio", "assemble_video", "recover_audio", "recover_video",
            "remove_media", "remove_history", "prune_work")

// What a waiting job waits for.
enum class JobActivityWait : std::uint8_t {
  capacity,
  dependencies,
  capture,
  provider,
  setup,
  source,
  operation,
  model,
  queue,
};
PELLIX_ENUM(JobActivityWait, "capacity", "dependencies", "capture", "provider", "setup", "source",
            "operation", "model", "queue")

}  // namespace pellix::records
