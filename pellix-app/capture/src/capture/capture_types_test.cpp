/*
 * Pins the capture vocabulary: which sources each mode includes, which raw texts are accepted,
 * which title keys result and what makes two selections equal. The tests compare plain values and
 * need no audio device.
 */
#include <gtest/gtest.h>

#include "capture/capture_types.h"

namespace pellix::app {
namespace {

TEST(RecordingMode, IncludesItsSourcesOnly) {
  struct Case {
    RecordingMode mode;
    AudioSource source;
    bool included;
  };
  // Three modes by two sources: all six pairs are listed, so a mode that opens one source too many
  // fails as surely as one that misses a source.
  const Case kCases[] = {
      {RecordingMode::both, AudioSource::microphone, true},
      {RecordingMode::both, AudioSource::system_audio, true},
      {RecordingMode::microphone, AudioSource::microphone, true},
      {RecordingMode::microphone, AudioSource::system_audio, false},
      {RecordingMode::system, AudioSource::microphone, false},
      {RecordingMode::system, AudioSource::system_audio, true},
  };
  for (const Case& c : kCases) EXPECT_EQ(includes(c.mode, c.source), c.included);
}

TEST(RecordingMode, ReadsOnlyItsExactRawValues) {
  struct Case {
    std::string_view raw;
    std::optional<RecordingMode> mode;
  };
  // Matching is case-sensitive and has no fallback: "Both" and the empty text give no mode rather
  // than the default one.
  const Case kCases[] = {{"both", RecordingMode::both},
                         {"Both", std::nullopt},
                         {"", std::nullopt},
                         {"system", RecordingMode::system},
                         {"microphone", RecordingMode::microphone}};
  for (const Case& c : kCases) EXPECT_EQ(recording_mode_from_raw(c.raw), c.mode) << c.raw;
  EXPECT_EQ(disconnect_policy_from_raw("useDefault"), MicrophoneDisconnectPolicy::use_default);
  // "followDefault" ends the policy's title key but is not its raw value, so it must not be read
  // as a policy.
  EXPECT_EQ(disconnect_policy_from_raw("followDefault"), std::nullopt);
}

TEST(CaptureTypes, TitlesNameTheirKeysInTheAudioTable) {
  EXPECT_EQ(title(MicrophoneDisconnectPolicy::use_default),
            text_ref("Audio", "microphoneDisconnectPolicy.followDefault"));
  EXPECT_EQ(title(RecordingMode::both), text_ref("Audio", "recordingMode.both"));
  EXPECT_EQ(title(AudioSource::system_audio), text_ref("Audio", "audioSource.system"));
  EXPECT_EQ(title(TrackKind::system_audio), text_ref("Audio", "trackKind.system"));
}

TEST(CaptureSelection, SelectionsDifferingOnlyInPolicyDiffer) {
  const CaptureSelection a{RecordingMode::both, "mic", MicrophoneDisconnectPolicy::choose_again};
  // Starting from a copy leaves the policy as the sole difference, so equality that skipped that
  // field would fail here.
  CaptureSelection b = a;
  b.disconnect_policy = MicrophoneDisconnectPolicy::use_default;
  EXPECT_NE(a, b);
  EXPECT_EQ(CaptureSelection{}, (CaptureSelection{RecordingMode::microphone, "",
                                                  MicrophoneDisconnectPolicy::choose_again}));
}

}  // namespace
}  // namespace pellix::app
