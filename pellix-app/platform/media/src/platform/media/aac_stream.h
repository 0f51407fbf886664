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
// segments of about two seconds. Two serial queues per stream: `queue_` takes appends, finish
// and cancel one at a time and feeds the PCM, in blocks of at most 0.1 s, into a bounded input
// of kInputFrames; `encoder_` encodes the blocks of that input in order. An append answers once
// its last block is in the input, not once it is encoded, so the engine's strictly sequential
// appends to its three streams keep three encoders busy at once; an append that finds the input
// full waits until the encoder has made room, which is the back-pressure the engine waits on.
// Segments wait in `fragments_` until taken; a stream whose segments are not taken fails rather
// than growing.
class AACStream : public std::enable_shared_from_this<AACStream> {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::int64_t kMaxBlockFrames = 4800;
  static constexpr std::int64_t kSegmentFrames = 2 * kSampleRate;
  static constexpr std::size_t kMaxWaitingFragments = 8;
  static constexpr std::size_t kMaxSegmentBytes = 8 * 1024 * 1024;
  // PCM accepted and not yet encoded. Just under the engine's one-second block: a block goes in
  // once the encoder has started on it, so when an append answers at most this much of it is
  // still to encode, and a cancel never has more than this to skip.
  static constexpr std::int64_t kInputFrames = 9 * kMaxBlockFrames;

  // `hooks.before_work` runs on the stream's queue before each block is fed to the input and
  // before finishing; `before_encode` runs on the encoder's queue before each block is encoded.
  static AudioResult<std::shared_ptr<AACStream>> create(const EncoderConfig& config,
                                                        AudioWorkHooks hooks = {},
                                                        std::function<void()> before_encode = {});
  ~AACStream();
  AACStream(const AACStream&) = delete;
  AACStream& operator=(const AACStream&) = delete;

  // Answers once the whole block is in the encoder's input; an encoding failure of an accepted
  // block surfaces on the next append, take_fragments or finish.
  void append(std::vector<std::uint8_t> pcm, AudioCompletion<void> done);
  AudioResult<std::vector<EncodedFragment>> take_fragments();
  void finish(AudioCompletion<std::vector<EncodedFragment>> done);
  // Cuts off the pending append at once, stops feeding, encoding and segment delivery at their
  // next check, then answers once the encoder has given up (within the block it was on).
  void cancel(AudioCompletion<void> done);

 private:
  struct Token {};

 public:
  AACStream(Token, const EncoderConfig& config, AudioWorkHooks hooks,
            std::function<void()> before_encode);

 private:
  using SharedPcm = std::shared_ptr<const std::vector<std::uint8_t>>;
  // The one append in flight: its bytes, how many of them are in the input, its answer.
  struct Pending {
    SharedPcm pcm;
    std::size_t offset = 0;
    AudioCompletion<void> done;
  };

  AudioResult<void> open_encoder();
  // On queue_.
  void enqueue(std::vector<std::uint8_t> pcm, AudioCompletion<void> done);
  void drain();
  void answer_pending(AudioResult<void> result);
  bool reserve_room(std::int64_t frames);
  void run_finish(AudioCompletion<std::vector<EncodedFragment>> done);
  void answer_finish(AudioCompletion<std::vector<EncodedFragment>>& done,
                     AudioResult<std::vector<EncodedFragment>> result);
  void run_cancel(AudioCompletion<void> done);
  // On encoder_.
  void encode_block(const SharedPcm& pcm, std::size_t offset, std::size_t bytes);
  void flush(AudioCompletion<std::vector<EncodedFragment>> done);
  AudioResult<void> encode(const std::uint8_t* pcm, std::int64_t frames);
  AudioResult<void> send_frame(const AVFrame* frame);
  AudioResult<void> cut_segment();
  AudioResult<void> deliver(std::vector<std::uint8_t> bytes);
  void handle_segment(std::vector<std::uint8_t> bytes, bool initialization, std::int64_t end);
  // The failure that ends the stream's encoding: the transfer-slow text, else the encoder's own.
  std::optional<CodecFailure> stream_error();
  void record_encoder_error(const CodecFailure& failure);
  void release_encoder();

  const EncoderConfig config_;
  const AudioWorkHooks hooks_;
  const std::function<void()> before_encode_;
  const std::size_t frame_bytes_;  // channels x 4

  std::atomic<bool> cancelled_{false};
  // Claimed by the caller of append/finish and released just before that call answers: one
  // append in flight per stream, and a finish refused while an append or a finish is running.
  std::atomic<bool> append_in_flight_{false};
  std::atomic<bool> finish_in_flight_{false};

  std::mutex fragment_lock_;
  std::vector<EncodedFragment> fragments_;     // guarded by fragment_lock_
  std::optional<std::string> fragment_error_;  // guarded by fragment_lock_; never cleared
  std::optional<CodecFailure> encoder_error_;  // guarded by fragment_lock_; never cleared
  std::uint64_t fragment_sequence_ = 0;        // guarded by fragment_lock_

  // Frames fed to the input and not yet through the encoder, and whether the feed waits for
  // room: then the encoder posts a drain once it has freed some.
  std::mutex input_lock_;
  std::int64_t input_frames_ = 0;  // guarded by input_lock_
  bool room_wanted_ = false;       // guarded by input_lock_

  // Touched only on queue_.
  std::optional<Pending> pending_;
  bool closed_ = false;  // finishing began or the stream was cancelled: appends are refused

  // Touched only on encoder_ once create() has returned.
  CodecContextPtr codec_;
  std::unique_ptr<SegmentCollector> collector_;
  OutputFormatPtr muxer_;
  FramePtr frame_;
  PacketPtr packet_;
  int frame_fill_ = 0;               // samples in frame_ not yet sent
  std::int64_t position_ = 0;        // frames encoded
  std::int64_t segment_frames_ = 0;  // media frames muxed since the last cut
  std::int64_t segment_end_ = 0;     // end of the last muxed packet, priming excluded
  bool initialization_delivered_ = false;
  bool completed_ = false;  // the encoder was flushed or released

  // Declared last: destroyed first, so the workers are gone before the state they used.
  SerialQueue queue_;
  SerialQueue encoder_;
};

}  // namespace pellix::platform::media
