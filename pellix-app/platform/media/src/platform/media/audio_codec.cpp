/*
 * Turns the codec's error keys into the English sentences a user sees. A constant table pairs each
 * key with its text; localized() searches it and fills in a number where the text asks for one,
 * and av_failure() builds on that lookup to add FFmpeg's reason. The table never changes, so
 * lookups need no lock.
 */
#include "platform/media/audio_codec.h"

#include <array>
#include <utility>

#include "platform/media/ffmpeg_util.h"

namespace pellix::platform::media {
namespace {

namespace k = media_keys;

// English texts of the "Media" keys; the UI's string tables replace them once they exist.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kMediaTexts{{
    {k::kDuplicate, "An audio encoder with this id is already open."},
    {k::kInvalidFormat, "Audio must be 48 kHz with one or two channels."},
    {k::kPcmFormatFailed, "The audio sample format could not be set up (status %d)."},
    {k::kAacUnavailable, "The AAC encoder is not available."},
    {k::kStartFailed, "The audio encoder could not start."},
    {k::kInvalidInput,
     "The audio block is empty, not whole frames, or sent before the previous "
     "one was accepted."},
    {k::kBufferFailed, "The audio buffer could not be allocated."},
    {k::kCopyFailed, "The audio samples could not be copied."},
    {k::kWriteFailed, "The audio encoder refused the samples."},
    {k::kEncodingFailed, "Audio encoding failed."},
    {k::kTransferSlow, "Encoded audio was not collected in time; the recording cannot keep up."},
    {k::kDurationFailed, "The length of the audio file could not be read."},
    {k::kNoAudio, "There is no audio to save."},
    {k::kFormatReadFailed, "The format of the recorded audio could not be read."},
    {k::kUnsupportedOutput, "The recorded audio cannot be written to an M4A file."},
    {k::kOutputStartFailed, "The audio file could not be created."},
    {k::kRecoveryReadFailed, "A recorded audio file holds no audio track."},
    {k::kReaderFailed, "A recorded audio file could not be read."},
    {k::kRecoveryBoundaryMismatch, "A recorded audio range does not start on a packet boundary."},
    {k::kPacketSliceFailed, "Audio packets could not be copied."},
    {k::kPartialPacket, "A recorded audio range ends inside a packet."},
    {k::kTimestampFailed, "Audio packets could not be retimed."},
    {k::kInvalidTimestamp, "An audio packet time is out of range."},
    {k::kOutputFailed, "Writing the audio file failed."},
    {k::kPacketWriteFailed, "Audio packets could not be written."},
    {k::kReadFailed, "Reading a recorded audio file failed."},
    {k::kSegmentMismatch, "A recorded audio file holds fewer frames than expected."},
    {k::kTotalMismatch, "The saved audio does not have the expected length."},
    {k::kFinishFailed, "The audio file could not be completed."},
}};

}  // namespace

std::string localized(std::string_view key, long long argument) {
  // The first match wins. The array's size is written by hand: an entry more than it says does not
  // compile, while one fewer leaves an empty pair that an empty key would match.
  for (const auto& [table_key, text] : kMediaTexts) {
    if (table_key != key) continue;
    std::string out(text);
    // Only the first "%d" is replaced, by text search rather than printf, so a text without one
    // drops the argument. For kPcmFormatFailed, an argument of -12 ends the message in "(status
    // -12).".
    if (const auto at = out.find("%d"); at != std::string::npos) {
      out.replace(at, 2, std::to_string(argument));
    }
    return out;
  }
  return std::string(key);
}

// The lookup leaves its argument at 0, so a text with "%d" would show 0 here; av_code reaches the
// message only through av_error_text().
CodecFailure av_failure(std::string_view key, int av_code) {
  return CodecFailure::failed(localized(key) + " (" + av_error_text(av_code) + ")");
}

}  // namespace pellix::platform::media
