#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/audio_codec.h"
#include "platform/media/audio_serial_queue.h"
#include "platform/media/ffmpeg_util.h"

namespace pellix::platform::media {

// One AAC encoder stream: interleaved Float32 PCM in, a fragmented MPEG-4 file out as numbered
// segments of about two seconds. Encoding runs on the stream's own queue, one append at a time;
// an append answers once every byte has gone through the encoder, which is the back-pressure
// the engine waits on. Segments wait in `fragments_` until taken; a stream whose segments are
// not taken fails rather than growing.
class AACStream : public std::enable_shared_from_this<AACStream> {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::int64_t kMaxBlockFrames = 4800;
  static constexpr std::int64_t kSegmentFrames = 2 * kSampleRate;
  static constexpr std::size_t kMaxWaitingFragments = 8;
  static constexpr std::size_t kMaxSegmentBytes = 8 * 1024 * 1024;

  static AudioResult<std::shared_ptr<AACStream>> create(const EncoderConfig& config,
                                                        AudioWorkHooks hooks = {});
  ~AACStream();
  AACStream(const AACStream&) = delete;
  AACStream& operator=(const AACStream&) = delete;

  void append(std::vector<std::uint8_t> pcm, AudioCompletion<void> done);
  AudioResult<std::vector<EncodedFragment>> take_fragments();
  void finish(AudioCompletion<std::vector<EncodedFragment>> done);
  // Stops feeding and segment delivery at their next check, then answers from the queue once
  // whatever was running there has given up.
  void cancel(AudioCompletion<void> done);

 private:
  struct Token {};

 public:
  AACStream(Token, const EncoderConfig& config, AudioWorkHooks hooks);

 private:
  AudioResult<void> open_encoder();
  void run_append(std::vector<std::uint8_t> pcm, AudioCompletion<void> done);
  void run_finish(AudioCompletion<std::vector<EncodedFragment>> done);
  AudioResult<void> encode(const std::uint8_t* pcm, std::int64_t frames);
  AudioResult<void> send_frame(const AVFrame* frame);
  AudioResult<void> cut_segment();
  AudioResult<void> deliver(std::vector<std::uint8_t> bytes);
  void handle_segment(std::vector<std::uint8_t> bytes, bool initialization, std::int64_t end);
  std::optional<std::string> fragment_error();
  void release_encoder();

  const EncoderConfig config_;
  const AudioWorkHooks hooks_;
  const std::size_t frame_bytes_;  // channels x 4

  std::atomic<bool> cancelled_{false};
  // Claimed by the caller of append/finish and released just before that call answers: one
  // append in flight per stream, and a finish refused while an append or a finish is running.
  std::atomic<bool> append_in_flight_{false};
  std::atomic<bool> finish_in_flight_{false};

  std::mutex fragment_lock_;
  std::vector<EncodedFragment> fragments_;     // guarded by fragment_lock_
  std::optional<std::string> fragment_error_;  // guarded by fragment_lock_; never cleared
  std::uint64_t fragment_sequence_ = 0;        // guarded by fragment_lock_

  // Touched only on queue_ once create() has returned.
  CodecContextPtr codec_;
  std::unique_ptr<SegmentCollector> collector_;
  OutputFormatPtr muxer_;
  FramePtr frame_;
  PacketPtr packet_;
  int frame_fill_ = 0;               // samples in frame_ not yet sent
  std::int64_t position_ = 0;        // frames taken from appends
  std::int64_t segment_frames_ = 0;  // media frames muxed since the last cut
  std::int64_t segment_end_ = 0;     // end of the last muxed packet, priming excluded
  bool initialization_delivered_ = false;
  bool completed_ = false;
  std::optional<CodecFailure> writer_error_;

  // Declared last: destroyed first, so the worker is gone before the encoder state it used.
  SerialQueue queue_;
};

}  // namespace pellix::platform::media
