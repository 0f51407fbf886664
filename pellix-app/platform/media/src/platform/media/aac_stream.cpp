/*
 * Turns interleaved Float32 PCM into an MPEG-4 file cut into segments, as a pipeline of two serial
 * queues. An append goes through enqueue() to drain(), which passes blocks to encode_block(); from
 * there encode(), send_frame(), cut_segment() and deliver() carry the samples through codec and
 * muxer to handle_segment(), which stores segments for take_fragments(). The two stages share a
 * count of waiting frames under one lock, stored segments and errors under another, and an atomic
 * cancel flag that both poll. finish() must wait for the last append's answer, and its flush ends
 * the encoder for good.
 */
#include "platform/media/aac_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace pellix::platform::media {
namespace {

namespace k = media_keys;

// One tick is one PCM frame, so the timestamps set on encoder frames are plain frame counts: pts
// 48000 lies one second in.
constexpr AVRational kTimeBase{1, static_cast<int>(AACStream::kSampleRate)};

}  // namespace

// Sets the encoder up on the caller's thread before anyone else holds the stream, which is why
// open_encoder() may touch the encoder's state without being on its queue. Other sample rates and
// more than two channels are refused, not converted.
AudioResult<std::shared_ptr<AACStream>> AACStream::create(const EncoderConfig& config,
                                                          AudioWorkHooks hooks,
                                                          std::function<void()> before_encode) {
  if (config.sample_rate != kSampleRate || config.channels < 1 || config.channels > 2) {
    return std::unexpected(key_failure(k::kInvalidFormat));
  }
  std::shared_ptr<AACStream> stream;
  try {
    // The stream must be owned by a shared_ptr before work is posted: each posted task holds
    // shared_from_this(), which keeps the stream alive until the task has run.
    stream = std::make_shared<AACStream>(Token{}, config, std::move(hooks),
                                         std::move(before_encode));
  } catch (const std::exception&) {
    // No memory or no thread for the stream's queues.
    return std::unexpected(key_failure(k::kStartFailed));
  }
  if (auto opened = stream->open_encoder(); !opened) return std::unexpected(opened.error());
  return stream;
}

AACStream::AACStream(Token, const EncoderConfig& config, AudioWorkHooks hooks,
                     std::function<void()> before_encode)
    : config_(config),
      hooks_(std::move(hooks)),
      before_encode_(std::move(before_encode)),
      frame_bytes_(config.channels * 4U) {}

AACStream::~AACStream() = default;

// The order of steps matters: the encoder's flags are set before it opens, its frame size is known
// only once it is open, and the muxer copies its parameters from the open encoder.
AudioResult<void> AACStream::open_encoder() {
  quiet_ffmpeg_log();
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (encoder == nullptr) return std::unexpected(key_failure(k::kAacUnavailable));
  codec_.reset(avcodec_alloc_context3(encoder));
  if (!codec_) return std::unexpected(key_failure(k::kAacUnavailable));
  codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec_->sample_rate = static_cast<int>(kSampleRate);
  av_channel_layout_default(&codec_->ch_layout, static_cast<int>(config_.channels));
  if (config_.bitrate > 0) codec_->bit_rate = config_.bitrate;
  codec_->time_base = kTimeBase;
  // The MPEG-4 muxer needs the decoder configuration before the first packet.
  codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int rc = avcodec_open2(codec_.get(), encoder, nullptr); rc < 0) {
    return std::unexpected(av_failure(k::kStartFailed, rc));
  }

  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!frame_ || !packet_) return std::unexpected(key_failure(k::kPcmFormatFailed, 0));
  // av_frame_get_buffer() sizes the planes from the format, sample count and channel layout, so
  // all three are set first. This one frame is then refilled for the whole stream.
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = static_cast<int>(kSampleRate);
  frame_->nb_samples = codec_->frame_size;
  if (const int rc = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout); rc < 0) {
    return std::unexpected(key_failure(k::kPcmFormatFailed, rc));
  }
  if (const int rc = av_frame_get_buffer(frame_.get(), 0); rc < 0) {
    return std::unexpected(key_failure(k::kPcmFormatFailed, rc));
  }

  collector_ = SegmentCollector::create();
  if (!collector_) return std::unexpected(key_failure(k::kStartFailed));
  AVFormatContext* raw = nullptr;
  if (const int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr); rc < 0) {
    return std::unexpected(av_failure(k::kStartFailed, rc));
  }
  muxer_.reset(raw);
  // The muxer writes through the collector's I/O context, and the flag tells FFmpeg that the
  // context is not its own to close. The collector therefore has to outlive the muxer.
  muxer_->pb = collector_->io();
  muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* stream = avformat_new_stream(muxer_.get(), nullptr);
  if (stream == nullptr) return std::unexpected(key_failure(k::kAacUnavailable));
  if (const int rc = avcodec_parameters_from_context(stream->codecpar, codec_.get()); rc < 0) {
    return std::unexpected(av_failure(k::kAacUnavailable, rc));
  }
  stream->time_base = kTimeBase;
  // Writing the header leaves the options it did not use in the dictionary, so the dictionary is
  // freed before rc is examined, on success and failure alike. The edit list lets a player skip
  // the encoder's priming samples.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", kFragmentedMovFlags, 0);
  av_dict_set(&options, "use_editlist", "1", 0);
  const int rc = avformat_write_header(muxer_.get(), &options);
  av_dict_free(&options);
  if (rc < 0) return std::unexpected(av_failure(k::kStartFailed, rc));
  return {};
}

// The flag is claimed on the caller's thread, so a second append made before the first has
// answered is turned away inside this call and never reaches the queue. That is why a single
// pending_ slot is enough.
void AACStream::append(std::vector<std::uint8_t> pcm, AudioCompletion<void> done) {
  if (append_in_flight_.exchange(true, std::memory_order_acq_rel)) {
    done(std::unexpected(key_failure(k::kInvalidInput)));
    return;
  }
  queue_.post([self = shared_from_this(), pcm = std::move(pcm), done = std::move(done)]() mutable {
    self->enqueue(std::move(pcm), std::move(done));
  });
}

void AACStream::enqueue(std::vector<std::uint8_t> pcm, AudioCompletion<void> done) {
  auto refuse = [&](CodecFailure failure) {
    append_in_flight_.store(false, std::memory_order_release);
    done(std::unexpected(std::move(failure)));
  };
  if (cancelled_.load(std::memory_order_acquire) || closed_) {
    return refuse(CodecFailure::cancelled());
  }
  // Only whole frames are accepted: a stereo frame is 8 bytes, so 12 bytes are refused even though
  // they hold three complete floats.
  if (pcm.empty() || pcm.size() % frame_bytes_ != 0) return refuse(key_failure(k::kInvalidInput));
  // The PCM is shared so that blocks can point into it without copying; those still waiting for
  // the encoder keep it alive after the append has answered and pending_ is gone.
  pending_ = Pending{.pcm = std::make_shared<const std::vector<std::uint8_t>>(std::move(pcm)),
                     .offset = 0,
                     .done = std::move(done)};
  drain();
}

// Can stop midway and resume from pending_->offset. A stereo append of 48000 frames makes ten
// blocks of 38400 bytes: if the encoder frees nothing meanwhile, nine fill the input's 43200
// frames and the tenth waits for the drain that encode_block() posts. A drain that finds nothing
// pending does nothing.
void AACStream::drain() {
  const std::size_t step = frame_bytes_ * static_cast<std::size_t>(kMaxBlockFrames);
  while (pending_) {
    if (hooks_.before_work) hooks_.before_work();
    // Checked before every block so that a cancel, a failed encoder or an undelivered backlog
    // stops a long append within 0.1 s of audio instead of after it.
    if (cancelled_.load(std::memory_order_acquire)) {
      return answer_pending(std::unexpected(CodecFailure::cancelled()));
    }
    if (auto error = stream_error()) return answer_pending(std::unexpected(std::move(*error)));
    const std::size_t offset = pending_->offset;
    const std::size_t bytes = std::min(step, pending_->pcm->size() - offset);
    // Input full: the encoder posts the next drain once it has made room.
    if (!reserve_room(static_cast<std::int64_t>(bytes / frame_bytes_))) return;
    encoder_.post([self = shared_from_this(), pcm = pending_->pcm, offset, bytes] {
      self->encode_block(pcm, offset, bytes);
    });
    pending_->offset += bytes;
    if (pending_->offset == pending_->pcm->size()) answer_pending({});
  }
}

// The completion is moved out and pending_ emptied before the call, so code run by the completion
// cannot meet the old append. With nothing pending this is a no-op, which lets run_cancel() call
// it unconditionally.
void AACStream::answer_pending(AudioResult<void> result) {
  if (!pending_) return;
  AudioCompletion<void> done = std::move(pending_->done);
  pending_.reset();
  // Released before answering: the caller may append again from inside the completion.
  append_in_flight_.store(false, std::memory_order_release);
  done(std::move(result));
}

// The refusal is noted under the lock that encode_block() takes to free room, so a wake-up cannot
// be missed. A block has at most 4800 frames and fits an empty input, so a refused block has
// earlier ones ahead of it whose end will wake the feed.
bool AACStream::reserve_room(std::int64_t frames) {
  std::lock_guard lock(input_lock_);
  if (input_frames_ + frames > kInputFrames) {
    room_wanted_ = true;
    return false;
  }
  input_frames_ += frames;
  return true;
}

// The completed_ test also protects encode() from a null codec_, since the encoder is released
// after a flush or a cancel.
void AACStream::encode_block(const SharedPcm& pcm, std::size_t offset, std::size_t bytes) {
  const auto frames = static_cast<std::int64_t>(bytes / frame_bytes_);
  if (before_encode_) before_encode_();
  // Blocks behind a cancel or a failure are dropped unencoded, so the input empties at once.
  if (!completed_ && !cancelled_.load(std::memory_order_acquire) && !stream_error()) {
    if (auto encoded = encode(pcm->data() + offset, frames); !encoded) {
      record_encoder_error(encoded.error());
    }
  }
  bool wake = false;
  {
    // Room is given back even for a dropped or failed block; otherwise an append waiting for it
    // would never be woken to learn of the failure.
    std::lock_guard lock(input_lock_);
    input_frames_ -= frames;
    wake = std::exchange(room_wanted_, false);
  }
  if (wake) queue_.post([self = shared_from_this()] { self->drain(); });
}

// Encoder frames ignore block borders, and frame_fill_ carries the remainder over. With
// 1024-sample AAC frames, a first block of 4800 sends four frames and leaves 704 samples; the next
// block adds 320 to complete the fifth.
AudioResult<void> AACStream::encode(const std::uint8_t* pcm, std::int64_t frames) {
  const int channels = static_cast<int>(config_.channels);
  const int frame_size = codec_->frame_size;
  while (frames > 0) {
    if (frame_fill_ == 0) {
      // The encoder may still hold a reference to the previous frame's buffer.
      if (av_frame_make_writable(frame_.get()) < 0) {
        return std::unexpected(key_failure(k::kBufferFailed));
      }
    }
    const int take = static_cast<int>(std::min<std::int64_t>(frames, frame_size - frame_fill_));
    // The encoder takes planar floats. Mono looks the same in both layouts and is copied whole,
    // while stereo pairs are split into two planes.
    if (channels == 1) {
      std::memcpy(reinterpret_cast<float*>(frame_->data[0]) + frame_fill_, pcm,
                  static_cast<std::size_t>(take) * sizeof(float));
    } else {
      auto* left = reinterpret_cast<float*>(frame_->data[0]) + frame_fill_;
      auto* right = reinterpret_cast<float*>(frame_->data[1]) + frame_fill_;
      for (int i = 0; i < take; ++i) {
        std::memcpy(&left[i], pcm + static_cast<std::size_t>(i) * 8, sizeof(float));
        std::memcpy(&right[i], pcm + static_cast<std::size_t>(i) * 8 + 4, sizeof(float));
      }
    }
    pcm += static_cast<std::size_t>(take) * frame_bytes_;
    frames -= take;
    frame_fill_ += take;
    position_ += take;
    if (frame_fill_ == frame_size) {
      // position_ already includes this frame, so its start lies one frame size back: the first
      // frame gets 1024 - 1024 = 0.
      frame_->nb_samples = frame_size;
      frame_->pts = position_ - frame_size;
      frame_fill_ = 0;
      if (auto sent = send_frame(frame_.get()); !sent) return sent;
    }
  }
  return {};
}

// Sends one frame, or null to begin the final drain, then takes packets until the encoder wants
// more input (EAGAIN) or has nothing left (EOF). A frame sent need not yield a packet at once.
AudioResult<void> AACStream::send_frame(const AVFrame* frame) {
  if (const int rc = avcodec_send_frame(codec_.get(), frame); rc < 0) {
    return std::unexpected(av_failure(k::kWriteFailed, rc));
  }
  for (;;) {
    const int rc = avcodec_receive_packet(codec_.get(), packet_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return std::unexpected(av_failure(k::kEncodingFailed, rc));
    // Read before rescaling, because the muxer may have chosen another time base when it wrote the
    // header, and the segment counters are kept in PCM frames.
    const std::int64_t end = packet_->pts + packet_->duration;
    const std::int64_t duration = packet_->duration;
    av_packet_rescale_ts(packet_.get(), codec_->time_base, muxer_->streams[0]->time_base);
    packet_->stream_index = 0;
    if (const int written = av_write_frame(muxer_.get(), packet_.get()); written < 0) {
      av_packet_unref(packet_.get());
      return std::unexpected(av_failure(k::kWriteFailed, written));
    }
    // Priming can place the first packet before zero, say from -1024 to 0. Taking the maximum from
    // a start of 0 keeps the end from being negative or moving back.
    segment_end_ = std::max(segment_end_, end);
    segment_frames_ += duration;
    // Cuts fall on packet borders: 93 packets of 1024 frames make 95232, short of 96000, so the
    // cut comes after the 94th, at 96256.
    if (segment_frames_ >= kSegmentFrames) {
      if (auto cut = cut_segment(); !cut) return cut;
    }
  }
}

AudioResult<void> AACStream::cut_segment() {
  auto bytes = collector_->cut(muxer_.get());
  if (!bytes) return std::unexpected(av_failure(k::kWriteFailed, bytes.error()));
  if (!initialization_delivered_ && !bytes->empty()) {
    if (auto delivered = deliver(std::move(*bytes)); !delivered) return delivered;
    // The first cut only writes the moov and keeps the fragment back; cut again to send it.
    bytes = collector_->cut(muxer_.get());
    if (!bytes) return std::unexpected(av_failure(k::kWriteFailed, bytes.error()));
  }
  segment_frames_ = 0;
  return deliver(std::move(*bytes));
}

// The first bytes are split: the initialization part goes out as its own segment with end 0, and
// anything behind it as media. Empty input produces no segment and uses up no sequence number.
AudioResult<void> AACStream::deliver(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (!initialization_delivered_) {
    const std::size_t header = initialization_size(bytes);
    if (header == 0) return std::unexpected(key_failure(k::kEncodingFailed));
    std::vector<std::uint8_t> init(bytes.begin(), bytes.begin() + static_cast<long>(header));
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(header));
    initialization_delivered_ = true;
    handle_segment(std::move(init), true, 0);
    if (bytes.empty()) return {};
  }
  handle_segment(std::move(bytes), false, std::max<std::int64_t>(segment_end_, 0));
  return {};
}

void AACStream::handle_segment(std::vector<std::uint8_t> bytes, bool initialization,
                               std::int64_t end) {
  if (cancelled_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(fragment_lock_);
  // A full store is a lasting error, not a wait: a ninth untaken segment, or one above 8 MiB, is
  // dropped and fails the stream. Numbers are given only to stored segments, so they have no gaps.
  if (fragments_.size() < kMaxWaitingFragments && bytes.size() <= kMaxSegmentBytes) {
    fragments_.push_back(EncodedFragment{.sequence = fragment_sequence_++,
                                         .initialization = initialization,
                                         .end_frame = static_cast<std::uint64_t>(end),
                                         .bytes = std::move(bytes)});
  } else {
    fragment_error_ = localized(k::kTransferSlow);
  }
}

std::optional<CodecFailure> AACStream::stream_error() {
  std::lock_guard lock(fragment_lock_);
  if (fragment_error_) return CodecFailure::failed(*fragment_error_);
  return encoder_error_;
}

void AACStream::record_encoder_error(const CodecFailure& failure) {
  std::lock_guard lock(fragment_lock_);
  if (!encoder_error_) encoder_error_ = failure;
}

AudioResult<std::vector<EncodedFragment>> AACStream::take_fragments() {
  std::lock_guard lock(fragment_lock_);
  if (fragment_error_) return std::unexpected(CodecFailure::failed(*fragment_error_));
  // The appends that fed the failed blocks have answered already; this is where it shows.
  if (encoder_error_) return std::unexpected(*encoder_error_);
  // The swap also leaves fragments_ with the reserved capacity, so later segments are stored
  // without reallocating under the lock.
  std::vector<EncodedFragment> taken;
  taken.reserve(kMaxWaitingFragments);
  taken.swap(fragments_);
  return taken;
}

void AACStream::finish(AudioCompletion<std::vector<EncodedFragment>> done) {
  // A second finish while one runs would otherwise race the first for the last segments.
  if (finish_in_flight_.exchange(true, std::memory_order_acq_rel)) {
    done(std::unexpected(CodecFailure::cancelled()));
    return;
  }
  // This finish never ran, so its claim is handed back and the caller may try again once the
  // append has answered.
  if (append_in_flight_.load(std::memory_order_acquire)) {
    finish_in_flight_.store(false, std::memory_order_release);
    done(std::unexpected(CodecFailure::cancelled()));
    return;
  }
  queue_.post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->run_finish(std::move(done));
  });
}

void AACStream::answer_finish(AudioCompletion<std::vector<EncodedFragment>>& done,
                              AudioResult<std::vector<EncodedFragment>> result) {
  finish_in_flight_.store(false, std::memory_order_release);
  done(std::move(result));
}

void AACStream::run_finish(AudioCompletion<std::vector<EncodedFragment>> done) {
  if (hooks_.before_work) hooks_.before_work();
  // pending_ is tested here as well because an append can be claimed just after finish() looked at
  // the flag, and may now be waiting for room.
  if (cancelled_.load(std::memory_order_acquire) || pending_) {
    return answer_finish(done, std::unexpected(CodecFailure::cancelled()));
  }
  closed_ = true;
  // Behind every block already in the input: the flush sees all accepted PCM encoded.
  encoder_.post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->flush(std::move(done));
  });
}

void AACStream::flush(AudioCompletion<std::vector<EncodedFragment>> done) {
  if (cancelled_.load(std::memory_order_acquire)) {
    return answer_finish(done, std::unexpected(CodecFailure::cancelled()));
  }
  // A finish after a completed one does not touch the released encoder; it returns the segments
  // still untaken, or the stored error.
  if (completed_) return answer_finish(done, take_fragments());
  completed_ = true;
  std::optional<CodecFailure> failed;
  {
    std::lock_guard lock(fragment_lock_);
    failed = encoder_error_;
  }
  if (failed) {
    release_encoder();
    return answer_finish(done, std::unexpected(std::move(*failed)));
  }
  auto flushed = [&]() -> AudioResult<void> {
    // The last partial frame goes in as a short frame; the encoder pads it and gives the final
    // packet the duration of the real samples, so the file ends where the PCM ended.
    if (frame_fill_ > 0) {
      // After a single append of 4800 frames, 704 samples remain and start at 4800 - 704 = 4096.
      frame_->nb_samples = frame_fill_;
      frame_->pts = position_ - frame_fill_;
      frame_fill_ = 0;
      if (auto sent = send_frame(frame_.get()); !sent) return sent;
    }
    // The null frame brings out the encoder's last packets, the cut sends them as a segment, and
    // only then is the trailer written and its bytes collected. All of this needs the muxer and
    // collector, so the release comes afterwards.
    if (auto sent = send_frame(nullptr); !sent) return sent;
    if (auto cut = cut_segment(); !cut) return cut;
    if (const int rc = av_write_trailer(muxer_.get()); rc < 0) {
      return std::unexpected(av_failure(k::kEncodingFailed, rc));
    }
    return deliver(collector_->take());
  }();
  release_encoder();
  if (!flushed) {
    record_encoder_error(flushed.error());
    return answer_finish(done, std::unexpected(flushed.error()));
  }
  // A cancel during the flush makes handle_segment() drop segments, so the result could be
  // incomplete and is not handed out.
  if (cancelled_.load(std::memory_order_acquire)) {
    return answer_finish(done, std::unexpected(CodecFailure::cancelled()));
  }
  answer_finish(done, take_fragments());
}

void AACStream::cancel(AudioCompletion<void> done) {
  // Set on the caller's thread, ahead of the queued task, so that work already running sees it at
  // its next check.
  cancelled_.store(true, std::memory_order_release);
  queue_.post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->run_cancel(std::move(done));
  });
}

void AACStream::run_cancel(AudioCompletion<void> done) {
  answer_pending(std::unexpected(CodecFailure::cancelled()));
  closed_ = true;
  // Behind the blocks in the input, which see the flag and are dropped unencoded.
  encoder_.post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->completed_ = true;
    self->release_encoder();
    {
      // Segments are stored only on this same queue, so none can arrive after the clearing.
      std::lock_guard lock(self->fragment_lock_);
      self->fragments_.clear();
    }
    done({});
  });
}

// The muxer goes first because it still points to the collector's I/O context. Repeating the call
// is harmless, as resetting an empty pointer does nothing.
void AACStream::release_encoder() {
  muxer_.reset();
  collector_.reset();
  codec_.reset();
  frame_.reset();
  packet_.reset();
}

}  // namespace pellix::platform::media
