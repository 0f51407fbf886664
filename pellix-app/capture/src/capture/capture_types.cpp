/*
 * Turns the capture enums into stored text and title references, and reads stored text back.
 * Reading walks the array of known values and compares each one's raw text with the input, so both
 * directions share one spelling. Titles are keys in the "Audio" table, not display text.
 */
#include "capture/capture_types.h"

namespace pellix::app {

std::string_view raw_value(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::microphone: return "microphone";
    case RecordingMode::system: return "system";
    case RecordingMode::both: return "both";
  }
  // Reached only by a value outside the enumerators, which then reads as the microphone.
  return "microphone";
}

std::optional<RecordingMode> recording_mode_from_raw(std::string_view raw) {
  // A mode missing from kRecordingModes would still be written by raw_value but never read back.
  for (RecordingMode mode : kRecordingModes) {
    if (raw_value(mode) == raw) return mode;
  }
  return std::nullopt;
}

bool includes(RecordingMode mode, AudioSource source) {
  switch (mode) {
    case RecordingMode::both: return true;
    case RecordingMode::microphone: return source == AudioSource::microphone;
    case RecordingMode::system: return source == AudioSource::system_audio;
  }
  return false;
}

TextRef title(RecordingMode mode) {
  // The key is built from the raw text, so both gives "recordingMode.both"; changing a raw value
  // also moves its title key.
  return text_ref("Audio", QStringLiteral("recordingMode.") + QString::fromUtf8(raw_value(mode)));
}

std::string_view raw_value(MicrophoneDisconnectPolicy policy) {
  // This text differs from the title key's ending, so the key cannot be derived from it.
  return policy == MicrophoneDisconnectPolicy::use_default ? "useDefault" : "chooseAgain";
}

std::optional<MicrophoneDisconnectPolicy> disconnect_policy_from_raw(std::string_view raw) {
  for (MicrophoneDisconnectPolicy policy : kDisconnectPolicies) {
    if (raw_value(policy) == raw) return policy;
  }
  return std::nullopt;
}

TextRef title(MicrophoneDisconnectPolicy policy) {
  // The default-following policy's title key names what the user sees it do.
  return text_ref("Audio", policy == MicrophoneDisconnectPolicy::use_default
                               ? "microphoneDisconnectPolicy.followDefault"
                               : "microphoneDisconnectPolicy.chooseAgain");
}

TextRef title(AudioSource source) {
  return text_ref("Audio", source == AudioSource::microphone ? "audioSource.microphone"
                                                             : "audioSource.system");
}

TextRef title(TrackKind kind) {
  switch (kind) {
    case TrackKind::microphone: return text_ref("Audio", "trackKind.microphone");
    case TrackKind::system_audio: return text_ref("Audio", "trackKind.system");
    case TrackKind::mix: return text_ref("Audio", "trackKind.mix");
  }
  return text_ref("Audio", "trackKind.mix");
}

}  // namespace pellix::app
