/*
 * Feeds a media file's audio to a callback, block by block. The file is opened through the
 * caller's StoppableInput or directly, an AudioStreamDecoder pulls blocks from it until the end,
 * and errors are sorted into cancelled, no_audio or failed. The callback runs on the calling
 * thread, between decoder reads.
 */
#include "platform/media/audio_file_reader.h"

#include <utility>

#include "platform/media/audio_stream_decoder.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/stoppable_input.h"

namespace pellix::platform::media {
namespace {

AudioReadFailure read_failure(std::string_view what, int code) {
  return {AudioReadFailureKind::failed, av_error_text(what, code)};
}

}  // namespace

std::expected<void, AudioReadFailure> read_audio_file(
    const std::string& path, const std::atomic<bool>& cancelled,
    const std::function<void(const PcmBuffer&)>& each, StoppableInput* stoppable) {
  const auto stopped = [&] {
    return cancelled.load() || (stoppable != nullptr && stoppable->stopped());
  };
  // AVERROR_EXIT counts as a cancel only when a stop was asked for; otherwise it is reported as an
  // ordinary failure.
  const auto failure = [&](std::string_view what, int code) {
    if (code == AVERROR_EXIT && stopped()) {
      return AudioReadFailure{AudioReadFailureKind::cancelled, {}};
    }
    return read_failure(what, code);
  };
  const AudioReadFailure kCancelled{AudioReadFailureKind::cancelled, {}};
  if (stopped()) return std::unexpected(kCancelled);
  // Filled only when the file is opened directly. It is declared before the decoder, which points
  // into the input and so must be destroyed first.
  InputFormatPtr owned;
  AVFormatContext* input = nullptr;
  if (stoppable != nullptr) {
    auto opened = stoppable->open(path);
    if (!opened) return std::unexpected(failure("open", opened.error()));
    input = *opened;
  } else {
    auto opened = open_input_file(path);
    if (!opened) return std::unexpected(read_failure("open", opened.error()));
    owned = std::move(*opened);
    input = owned.get();
  }
  auto decoder = AudioStreamDecoder::open(*input, stopped);
  if (!decoder) {
    if (decoder.error().step == AudioOpenStep::no_audio) {
      return std::unexpected(AudioReadFailure{AudioReadFailureKind::no_audio, {}});
    }
    return std::unexpected(read_failure("decoder", decoder.error().code));
  }
  for (;;) {
    auto block = decoder->next();
    if (!block) {
      switch (block.error().step) {
        case AudioDecodeStep::stopped:
          return std::unexpected(kCancelled);
        case AudioDecodeStep::read:
          return std::unexpected(failure("read", block.error().code));
        case AudioDecodeStep::stalled:
          // A stall carries code 0, which is no error to FFmpeg, so AVERROR_BUG supplies the
          // message text.
          return std::unexpected(read_failure("decode", AVERROR_BUG));
        case AudioDecodeStep::decode:
          return std::unexpected(read_failure("decode", block.error().code));
      }
    }
    if (!*block) break;
    const AudioBlock& decoded = **block;
    // Without a rate the start time below would divide by zero.
    if (decoded.sample_rate == 0) continue;
    // The samples view the decoder's buffer, which the next block overwrites, so the callback must
    // copy what it keeps. A start of 24000 at 48000 Hz gives 0.5 seconds.
    each(PcmBuffer{.samples = decoded.samples,
                   .frames = decoded.frames,
                   .sample_rate = decoded.sample_rate,
                   .channels = decoded.channels,
                   .start_seconds = static_cast<double>(decoded.start) /
                                    static_cast<double>(decoded.sample_rate)});
  }
  // A stop asked for during the last block still ends as cancelled, though its samples were
  // delivered.
  if (stopped()) return std::unexpected(kCancelled);
  return {};
}

}  // namespace pellix::platform::media
