#pragma once

// Unit enumerations of recordings, audio and captures. Their names are stored inside record bodies
// and compared in SQL, so each name is part of the library format and never changes. The
// recording and audio enumerations are PascalCase; the capture ones are snake_case, so
// "NeedsRecovery" is a RecordingState while "needs_recovery" is a ScreenState.

#include <cstdint>

#include "records/enum_traits.h"

namespace pellix::records {

// An audio input of a recording.
enum class AudioSource : std::uint8_t { Microphone, SystemAudio };
PELLIX_ENUM(AudioSource, "Microphone", "SystemAudio")

// A saved or encoded audio track. Media file names and the fragments table use their own storage
// words for these; the JSON names stay as below.
enum class TrackKind : std::uint8_t { Microphone, SystemAudio, Mix };
PELLIX_ENUM(TrackKind, "Microphone", "SystemAudio", "Mix")

enum class RecordingState : std::uint8_t { Recording, Finalizing, Ready, NeedsRecovery, Failed };
PELLIX_ENUM(RecordingState, "Recording", "Finalizing", "Ready", "NeedsRecovery", "Failed")

enum class CaptureKind : std::uint8_t { audio, snapshot, screen };
PELLIX_ENUM(CaptureKind, "audio", "snapshot", "screen")

// The capture state of a capture item.
enum class ScreenState : std::uint8_t { capturing, finalizing, ready, needs_recovery, failed };
PELLIX_ENUM(ScreenState, "capturing", "finalizing", "ready", "needs_recovery", "failed")

// What happens to a finished capture; also the whole body of the remembered "save" setting.
enum class SaveBehavior : std::uint8_t { save, discard, ask };
PELLIX_ENUM(SaveBehavior, "save", "discard", "ask")

// The keep-or-discard decision on a capture item.
enum class RetentionState : std::uint8_t { temporary, awaiting_decision, saved, discarded };
PELLIX_ENUM(RetentionState, "temporary", "awaiting_decision", "saved", "discarded")

// The state of a capture's or attachment's media files. Shares its first names with
// RetentionState but is a different type: only this one knows "discard_pending" and "removing".
enum class MediaRetentionState : std::uint8_t {
  temporary,
  awaiting_decision,
  saved,
  discard_pending,
  removing,
  discarded,
};
PELLIX_ENUM(MediaRetentionState, "temporary", "awaiting_decision", "saved", "discard_pending",
            "removing", "discarded")

enum class ScreenTargetKind : std::uint8_t { display, window, region };
PELLIX_ENUM(ScreenTargetKind, "display", "window", "region")

// The audio recorded with a screen capture; arrives only with a start request.
enum class ScreenAudio : std::uint8_t { none, microphone, system, both };
PELLIX_ENUM(ScreenAudio, "none", "microphone", "system", "both")

}  // namespace pellix::records
