#include "platform/media/aac_track_assembly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/media/ffmpeg_util.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace pellix::platform::media {
namespace {

namespace k = media_keys;

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kPacketFrames = 1024;
constexpr AVRational kFrameBase{1, static_cast<int>(kRate)};

std::int64_t to_frames(std::int64_t value, AVRational time_base) {
  return av_rescale_q_rnd(value, time_base, kFrameBase, AV_ROUND_NEAR_INF);
}

CodecFailure open_failure(const std::string& path, int code) {
  return CodecFailure::failed(av_error_text(path, code));
}

// Whether packets of this stream can be copied into the output as 1024-frame packets at the
// output's 48 kHz clock.
bool is_pass_through(const AVCodecParameters& parameters) {
  return parameters.codec_id == AV_CODEC_ID_AAC && parameters.sample_rate == kRate;
}

// The output file while it is written: closed on every exit, and removed unless finished, so a
// failed assembly never leaves a file that looks complete. Only a regular file is removed: the
// path may name a device.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile() {
    if (!context_) return;
    context_.reset();
    if (!finished_) {
      struct stat info {};
      if (lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) unlink(path_.c_str());
    }
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  OutputFormatPtr context_;
  bool finished_ = false;

 private:
  std::string path_;
};

struct Timeline {
  std::int64_t output_frames = 0;  // frames of all whole packets written
  std::int64_t leading_trim = 0;
  std::int64_t trailing_trim = 0;
};

AudioResult<void> copy_part(AVFormatContext& input, int stream_index, const AssemblyPart& part,
                            bool first_part, bool last_part, AVFormatContext& output,
                            Timeline& timeline, const ExportControl& control) {
  const AVRational time_base = input.streams[stream_index]->time_base;
  const auto source_start = static_cast<std::int64_t>(part.source_start_frame);
  const auto frame_count = static_cast<std::int64_t>(part.frame_count);
  // The range of a part that starts the output at its source's beginning includes the priming
  // packet, which the start trim hides; any other range starts on a packet of real audio.
  const bool from_source_start = first_part && source_start == 0;
  std::optional<std::int64_t> priming;
  std::int64_t part_frames = 0;
  PacketPtr packet(av_packet_alloc());
  if (!packet) return std::unexpected(key_failure(k::kPacketSliceFailed));
  for (;;) {
    const int rc = av_read_frame(&input, packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return std::unexpected(av_failure(k::kReadFailed, rc));
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (control.is_cancelled()) return std::unexpected(CodecFailure::cancelled());
    if (packet->pts == AV_NOPTS_VALUE) return std::unexpected(key_failure(k::kTimestampFailed));
    const std::int64_t demuxed = to_frames(packet->pts, time_base);
    // Stored packets carry the encoder priming as time before zero; counting from the first
    // packet instead puts frame f of the source's audio at packet time f + priming.
    if (!priming) priming = std::max<std::int64_t>(0, -demuxed);
    const std::int64_t pts = demuxed + *priming;
    const std::int64_t start = from_source_start ? 0 : source_start + *priming;
    const std::int64_t end = source_start + frame_count + *priming;
    if (start >= pts + kPacketFrames) {
      av_packet_unref(packet.get());
      continue;
    }
    if (end <= pts) {
      av_packet_unref(packet.get());
      break;
    }
    if (start > pts) return std::unexpected(key_failure(k::kRecoveryBoundaryMismatch));
    const std::int64_t excess = pts + kPacketFrames - end;
    const std::int64_t trailing = std::max<std::int64_t>(excess, 0);
    if (!last_part && excess > 0) return std::unexpected(key_failure(k::kPartialPacket));
    const bool opens_output = timeline.output_frames == 0;
    const std::int64_t start_trim = opens_output && from_source_start ? *priming : 0;
    const std::int64_t lead = opens_output ? start_trim : timeline.leading_trim;

    // The muxer turns a negative first time into the edit list's start and a short last packet
    // into the edit list's end: the trims travel in the file without touching the packets.
    av_packet_free_side_data(packet.get());
    packet->stream_index = 0;
    packet->pts = packet->dts = timeline.output_frames - lead;
    packet->duration = kPacketFrames - trailing;
    packet->pos = -1;
    const int written = av_write_frame(&output, packet.get());
    av_packet_unref(packet.get());
    if (written < 0) return std::unexpected(av_failure(k::kPacketWriteFailed, written));
    part_frames += kPacketFrames - start_trim - trailing;
    if (opens_output) timeline.leading_trim = start_trim;
    timeline.output_frames += kPacketFrames;
    timeline.trailing_trim = trailing;
  }
  if (part_frames != frame_count) return std::unexpected(key_failure(k::kSegmentMismatch));
  return {};
}

}  // namespace

void ExportControl::cancel(AudioCompletion<void> done) {
  cancelled_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(lock_);
    if (!ended_) {
      cancellers_.push_back(std::move(done));
      return;
    }
  }
  done({});
}

void ExportControl::end() {
  std::vector<AudioCompletion<void>> cancellers;
  {
    std::lock_guard lock(lock_);
    ended_ = true;
    cancellers.swap(cancellers_);
  }
  for (auto& done : cancellers) done({});
}

AudioResult<std::uint64_t> inspect_audio_duration(const std::string& path) {
  auto input = open_input_file(path);
  if (!input) return std::unexpected(open_failure(path, input.error()));
  const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return std::unexpected(key_failure(k::kDurationFailed));
  const AVStream& stream = *(*input)->streams[index];
  std::int64_t end = 0;
  if (const auto audible = audible_end(stream)) {
    end = to_frames(*audible, stream.time_base);
  } else {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return std::unexpected(key_failure(k::kDurationFailed));
    while (av_read_frame(input->get(), packet.get()) >= 0) {
      if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE) {
        end = std::max(end, to_frames(packet->pts + packet->duration, stream.time_base));
      }
      av_packet_unref(packet.get());
    }
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(end, 0));
}

AudioResult<void> export_track(const std::vector<AssemblyPart>& parts,
                               const std::string& output_path, std::uint64_t total_frames,
                               const ExportControl& control,
                               const std::function<void()>& before_part) {
  if (parts.empty()) return std::unexpected(key_failure(k::kNoAudio));
  auto first = open_input_file(parts.front().path);
  if (!first) return std::unexpected(open_failure(parts.front().path, first.error()));
  const int first_index = av_find_best_stream(first->get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (first_index < 0) return std::unexpected(key_failure(k::kFormatReadFailed));
  const AVCodecParameters& format = *(*first)->streams[first_index]->codecpar;
  if (format.codec_id == AV_CODEC_ID_NONE)
    return std::unexpected(key_failure(k::kFormatReadFailed));

  const AVOutputFormat* m4a = av_guess_format("ipod", nullptr, nullptr);
  if (m4a == nullptr || !is_pass_through(format) ||
      avformat_query_codec(m4a, format.codec_id, FF_COMPLIANCE_NORMAL) != 1) {
    return std::unexpected(key_failure(k::kUnsupportedOutput));
  }
  if (control.is_cancelled()) return std::unexpected(CodecFailure::cancelled());

  OutputFile out(output_path);
  AVFormatContext* raw = nullptr;
  if (const int rc = avformat_alloc_output_context2(&raw, m4a, nullptr, output_path.c_str());
      rc < 0) {
    return std::unexpected(av_failure(k::kOutputStartFailed, rc));
  }
  OutputFormatPtr output(raw);
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, &format) < 0) {
    return std::unexpected(key_failure(k::kUnsupportedOutput));
  }
  stream->codecpar->codec_tag = 0;
  stream->time_base = kFrameBase;
  if (const int rc = avio_open(&output->pb, output_path.c_str(), AVIO_FLAG_WRITE); rc < 0) {
    return std::unexpected(av_failure(k::kOutputStartFailed, rc));
  }
  out.context_ = std::move(output);
  // A library's files are its owner's alone, as every file the engine writes there: FFmpeg made
  // the track with the process's umask, readable by every user with the usual 022. (The
  // recording's folder is the owner's alone, so no one opened it in between.) A device named as
  // the output keeps its mode.
  if (struct stat info{}; lstat(output_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                          chmod(output_path.c_str(), 0600) != 0) {
    return std::unexpected(av_failure(k::kOutputStartFailed, AVERROR(errno)));
  }
  AVDictionary* options = nullptr;
  // Edit list times in the movie timescale: at 48000 they are exact to the frame.
  av_dict_set(&options, "movie_timescale", "48000", 0);
  av_dict_set(&options, "use_editlist", "1", 0);
  const int header = avformat_write_header(out.context_.get(), &options);
  av_dict_free(&options);
  if (header < 0) return std::unexpected(av_failure(k::kOutputStartFailed, header));

  Timeline timeline;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (before_part) before_part();
    if (control.is_cancelled()) return std::unexpected(CodecFailure::cancelled());
    InputFormatPtr opened;
    AVFormatContext* input = first->get();
    if (i > 0) {
      auto next = open_input_file(parts[i].path);
      if (!next) return std::unexpected(open_failure(parts[i].path, next.error()));
      opened = std::move(*next);
      input = opened.get();
    }
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return std::unexpected(key_failure(k::kRecoveryReadFailed));
    const AVCodecParameters& source = *input->streams[index]->codecpar;
    if (!is_pass_through(source) || source.ch_layout.nb_channels != format.ch_layout.nb_channels) {
      return std::unexpected(key_failure(k::kUnsupportedOutput));
    }
    if (auto copied = copy_part(*input, index, parts[i], i == 0, i + 1 == parts.size(),
                                *out.context_, timeline, control);
        !copied) {
      return copied;
    }
  }

  const std::int64_t total =
      timeline.output_frames - timeline.leading_trim - timeline.trailing_trim;
  if (total != static_cast<std::int64_t>(total_frames)) {
    return std::unexpected(key_failure(k::kTotalMismatch));
  }
  if (const int rc = av_write_trailer(out.context_.get()); rc < 0) {
    return std::unexpected(av_failure(k::kFinishFailed, rc));
  }
  if (const int rc = avio_closep(&out.context_->pb); rc < 0) {
    return std::unexpected(av_failure(k::kFinishFailed, rc));
  }
  if (control.is_cancelled()) return std::unexpected(CodecFailure::cancelled());
  out.finished_ = true;
  return {};
}

}  // namespace pellix::platform::media
