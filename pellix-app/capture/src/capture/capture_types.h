#pragma once

// The vocabulary of audio capture shared by the recording section, the coordinator and the
// devices: what the user chose to record, what a device hands over, and what the coordinator
// reports while a recording runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/string_tables.h"
#include "bridge/recording_records.h"

namespace pellix::app {

using bridge::AudioSource;
using bridge::TrackKind;

// Every walk over the sources goes in this order.
inline constexpr AudioSource kAudioSources[] = {AudioSource::microphone, AudioSource::system_audio};

enum class RecordingMode : std::uint8_t { microphone, system, both };
inline constexpr RecordingMode kRecordingModes[] = {RecordingMode::microphone,
                                                    RecordingMode::system, RecordingMode::both};

std::string_view raw_value(RecordingMode mode);
// Exactly "microphone", "system" or "both"; any other text is no mode.
std::optional<RecordingMode> recording_mode_from_raw(std::string_view raw);
// The one test of which sources a mode opens, keeps or closes.
bool includes(RecordingMode mode, AudioSource source);
TextRef title(RecordingMode mode);

enum class MicrophoneDisconnectPolicy : std::uint8_t { choose_again, use_default };
inline constexpr MicrophoneDisconnectPolicy kDisconnectPolicies[] = {
    MicrophoneDisconnectPolicy::choose_again, MicrophoneDisconnectPolicy::use_default};

std::string_view raw_value(MicrophoneDisconnectPolicy policy);
std::optional<MicrophoneDisconnectPolicy> disconnect_policy_from_raw(std::string_view raw);
TextRef title(MicrophoneDisconnectPolicy policy);

TextRef title(AudioSource source);
TextRef title(TrackKind kind);

struct CaptureSelection {
  RecordingMode mode = RecordingMode::microphone;
  // The chosen microphone's UID; empty stands for the default device when a recording starts.
  std::string microphone_uid;
  MicrophoneDisconnectPolicy disconnect_policy = MicrophoneDisconnectPolicy::choose_again;
  bool operator==(const CaptureSelection&) const = default;
};

// One packet of interleaved 32-bit float PCM, whole frames: 1 channel for the microphone, 2 for
// system audio, at the device's sample rate.
struct CapturedPCM {
  // Host-clock time of the first frame (the factory's host_time_ns clock).
  std::uint64_t host_ns = 0;
  std::vector<std::uint8_t> bytes;
};

struct CaptureTelemetry {
  std::optional<std::string> recording_id;
  CaptureSelection selection;
  double elapsed = 0;
  double microphone_level = 0;
  double system_level = 0;
  std::optional<std::string> warning;
  bool operator==(const CaptureTelemetry&) const = default;
};

// One input device the user can choose.
struct MicrophoneDevice {
  // The platform's stable name of the device; what the user's choice stores.
  std::string id;
  std::string name;
  std::uint32_t object_id = 0;
  bool is_default = false;
  bool operator==(const MicrophoneDevice&) const = default;
};

}  // namespace pellix::app
