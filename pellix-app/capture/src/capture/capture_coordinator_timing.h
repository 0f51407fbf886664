#pragma once

// The timings and small rules that the capture coordinator's recording pump and its switches of
// sources share: one definition, so that a switch waits exactly as the pump does.

#include <chrono>
#include <cstdint>
#include <string>

#include "bridge/engine_client.h"
#include "capture/capture_error.h"
#include "capture/capture_types.h"

namespace pellix::app::coordinator_timing {

// The furthest the engine's clock waits behind the host clock for a device's audio. A device that
// renders two seconds at a time hands each stretch over that late, and whatever reaches the engine
// behind its clock is lost; the engine lets the other source run this far plus a journal block
// ahead of the clock.
inline constexpr std::uint64_t kMaxSourceWaitNs = 3'000'000'000;

// At the end a device gets this much beyond the lag it was seen with to hand over its last audio.
inline constexpr std::uint64_t kEndMarginNs = 300'000'000;

inline constexpr auto kPumpPeriod = std::chrono::milliseconds(20);

// How long a switch of outputs waits for the new output's first audio; an output that renders
// nothing by then is switched to at once.
inline constexpr auto kOutputSwitchFirstAudioWait = std::chrono::milliseconds(500);

// A new output's first sound this near its switch borders on the silence before the switch.
inline constexpr std::uint64_t kSwitchSeamNs = 100'000'000;

// Pump periods a catch-up waits for a source whose audio stopped coming before a step's end; one
// that had none after all holds it up only once, until more comes.
inline constexpr int kBacklogIdleTries = 10;

// How long a stop or a switch sends a chunk again that the engine refuses for back-pressure
// before it gives up on it; the engine itself stops a recording whose encoding lags this much.
inline constexpr auto kEngineBusyWait = std::chrono::seconds(30);

// What a recording says when the engine's back-pressure outlasted kEngineBusyWait.
inline CaptureFailure engine_busy_failure() {
  return CaptureFailure(bridge::EngineFailure::classified(bridge::EngineFailureKind::invalid_state,
                                                          std::string(kEngineQueueFullText)));
}

// Sources are opened system audio first and announced microphone first.
inline constexpr AudioSource kOpenOrder[] = {AudioSource::system_audio, AudioSource::microphone};

inline std::uint16_t channels_of(AudioSource source) {
  return source == AudioSource::microphone ? 1 : 2;
}

}  // namespace pellix::app::coordinator_timing
