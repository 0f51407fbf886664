#include "platform/media/video_export_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/media/ffmpeg_util.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace pellix::platform::media {
namespace {

using AnalysisError = AnalysisFailure;

constexpr AVRational kNanoseconds{1, 1'000'000'000};

AnalysisError ffmpeg_failure(int code) { return AnalysisError::failed(av_error_text(code)); }

std::string errno_message(int error) { return std::generic_category().message(error); }

// Syncs a file or folder's contents to the disk.
std::expected<void, std::string> sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_message(errno));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(errno_message(error));
  return {};
}

// Syncs the finished file, renames it over the output and syncs the output's folder: after a
// power cut the output is the old file or the whole new one.
std::expected<void, std::string> move_into_place(const std::string& staging,
                                                 const std::string& output) {
  if (auto synced = sync_path(staging, O_RDONLY); !synced) return synced;
  if (::rename(staging.c_str(), output.c_str()) != 0) {
    return std::unexpected(errno_message(errno));
  }
  const std::filesystem::path folder = std::filesystem::path(output).parent_path();
  return sync_path(folder.empty() ? std::string(".") : folder.string(), O_RDONLY | O_DIRECTORY);
}

// Inputs are the application's own MP4 and M4A files, read as such: the "file:" prefix keeps a
// path from naming another protocol, and only the file protocol may be opened from inside
// (no external data references).
VideoResult<InputFormatPtr> open_mp4_input(const std::string& path,
                                           const AVIOInterruptCB* interrupt) {
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return std::unexpected(ffmpeg_failure(AVERROR(ENOMEM)));
  if (interrupt != nullptr) context->interrupt_callback = *interrupt;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&context, ("file:" + path).c_str(),
                                         av_find_input_format("mp4"), &options);
  av_dict_free(&options);
  if (opened < 0) return std::unexpected(ffmpeg_failure(opened));
  return InputFormatPtr(context);
}

int first_stream(const AVFormatContext& input, AVMediaType type) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream* stream = input.streams[i];
    if (stream->codecpar->codec_type == type &&
        (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void discard_other_streams(AVFormatContext& input, int keep) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    input.streams[i]->discard = static_cast<int>(i) == keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
}

std::int64_t capped_ns(std::uint64_t ns) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(ns, std::numeric_limits<std::int64_t>::max()));
}

// One source track and the two packets of it that are read ahead: `current` is the next to
// write, `next` the one after, so that the last packet before the cut is known when written.
struct Source {
  InputFormatPtr input;
  int index = -1;
  AVStream* in = nullptr;
  AVStream* out = nullptr;
  PacketPtr current{av_packet_alloc()};
  PacketPtr next{av_packet_alloc()};
  bool has_current = false;
  bool has_next = false;
  bool exhausted = false;
  // The earliest packet met at or after the cut: where the last one before it stops showing.
  std::int64_t beyond_pts = AV_NOPTS_VALUE;

  void note_beyond(const AVPacket& packet) {
    if (packet.pts != AV_NOPTS_VALUE && (beyond_pts == AV_NOPTS_VALUE || packet.pts < beyond_pts)) {
      beyond_pts = packet.pts;
    }
  }
};

}  // namespace

VideoResult<std::uint64_t> inspect_video_duration(const std::string& path) {
  auto input = open_mp4_input(path, nullptr);
  if (!input) return std::unexpected(input.error());
  const int index = first_stream(**input, AVMEDIA_TYPE_VIDEO);
  if (index < 0) return std::unexpected(AnalysisError::failed(kVideoTrackMissingText));
  const AVStream* stream = (*input)->streams[index];
  std::int64_t end = 0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    // The demuxer counts the duration from time zero: a track that an edit list starts late (a
    // capture whose first picture came late) has that delay in its start time and again in its
    // duration, so the start is not added.
    end = stream->duration;
  } else {
    // A fragmented file may declare no duration up front: its samples say where it ends.
    discard_other_streams(**input, index);
    PacketPtr packet(av_packet_alloc());
    if (!packet) return std::unexpected(ffmpeg_failure(AVERROR(ENOMEM)));
    for (;;) {
      const int read = av_read_frame(input->get(), packet.get());
      if (read == AVERROR_EOF) break;
      if (read < 0) return std::unexpected(ffmpeg_failure(read));
      if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE) {
        end = std::max(end, packet->pts + packet->duration);
      }
      av_packet_unref(packet.get());
    }
  }
  const std::int64_t ns = av_rescale_q_rnd(end, stream->time_base, kNanoseconds, AV_ROUND_ZERO);
  if (ns <= 0) return std::unexpected(AnalysisError::failed(kNoPlayableDurationText));
  return static_cast<std::uint64_t>(ns);
}

int VideoExportOperation::interrupted(void* opaque) {
  return static_cast<VideoExportOperation*>(opaque)->cancelled_.load(std::memory_order_acquire) ? 1
                                                                                                : 0;
}

void VideoExportOperation::when_ended(std::move_only_function<void()> waiter) {
  {
    std::lock_guard lock(end_lock_);
    if (!ended_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  waiter();
}

void VideoExportOperation::mark_ended() {
  std::vector<std::move_only_function<void()>> waiters;
  {
    std::lock_guard lock(end_lock_);
    ended_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter();
}

VideoResult<void> VideoExportOperation::run() {
  auto result = assemble();
  // Once cancelled, whatever an interrupted FFmpeg call made of it is a cancel.
  if (!result && cancelled_.load(std::memory_order_acquire)) {
    return std::unexpected(AnalysisError::cancelled());
  }
  return result;
}

VideoResult<void> VideoExportOperation::assemble() {
  const auto cancelled = [] { return std::unexpected(AnalysisError::cancelled()); };
  if (cancelled_.load(std::memory_order_acquire)) return cancelled();
  const AVIOInterruptCB interrupt{&VideoExportOperation::interrupted, this};

  // Whatever sits at the output path is replaced: only ever a file, never a directory, a link
  // or a device that the path happens to name.
  const std::filesystem::path output(request_.output_path);
  struct stat existing {};
  if (lstat(output.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return std::unexpected(AnalysisError::failed(kOutputNotRegularFileText));
  }

  std::array<Source, 2> sources;
  std::size_t source_count = 0;
  const auto add_source = [&](const std::string& path, AVMediaType type) -> VideoResult<void> {
    Source& source = sources[source_count];
    auto input = open_mp4_input(path, &interrupt);
    if (!input) return std::unexpected(input.error());
    source.input = std::move(*input);
    source.index = first_stream(*source.input, type);
    if (source.index < 0) return std::unexpected(AnalysisError::failed(kMediaTrackMissingText));
    source.in = source.input->streams[source.index];
    const AVCodecParameters& parameters = *source.in->codecpar;
    const bool incomplete =
        type == AVMEDIA_TYPE_VIDEO ? parameters.width <= 0 : parameters.sample_rate <= 0;
    if (incomplete) avformat_find_stream_info(source.input.get(), nullptr);
    if (avformat_query_codec(av_guess_format("mp4", nullptr, nullptr), parameters.codec_id,
                             FF_COMPLIANCE_NORMAL) != 1) {
      return std::unexpected(AnalysisError::failed(kCannotCombineText));
    }
    discard_other_streams(*source.input, source.index);
    if (!source.current || !source.next) return std::unexpected(ffmpeg_failure(AVERROR(ENOMEM)));
    ++source_count;
    return {};
  };
  if (auto added = add_source(request_.video_path, AVMEDIA_TYPE_VIDEO); !added) return added;
  if (request_.audio_path) {
    if (auto added = add_source(*request_.audio_path, AVMEDIA_TYPE_AUDIO); !added) return added;
  }
  if (cancelled_.load(std::memory_order_acquire)) return cancelled();

  const std::filesystem::path folder =
      output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
  std::string staging_name = ".";
  staging_name += output.filename().string();
  staging_name += ".XXXXXX";
  std::string staging = (folder / staging_name).string();
  const int staging_fd = mkostemp(staging.data(), O_CLOEXEC);
  if (staging_fd < 0) return std::unexpected(AnalysisError::failed(std::strerror(errno)));
  close(staging_fd);
  // Every failure from here on leaves nothing behind.
  struct StagingRemoval {
    const std::string* path;
    ~StagingRemoval() {
      if (path != nullptr) unlink(path->c_str());
    }
  } staging_removal{&staging};

  const std::int64_t end_ns = capped_ns(request_.duration_ns);
  // Reads the next packet of the source's track that starts before the cut into `next`.
  // Packets are in decoding order: once one is decoded at or after the cut, none that follows
  // can be shown before it.
  const auto read_next = [&](Source& source) -> VideoResult<void> {
    source.has_next = false;
    while (!source.exhausted) {
      const int read = av_read_frame(source.input.get(), source.next.get());
      if (read == AVERROR_EOF) {
        source.exhausted = true;
        break;
      }
      if (read < 0) {
        if (cancelled_.load(std::memory_order_acquire)) return cancelled();
        return std::unexpected(ffmpeg_failure(read));
      }
      AVPacket& packet = *source.next;
      const AVRational base = source.in->time_base;
      if (packet.stream_index != source.index) {
        av_packet_unref(&packet);
        continue;
      }
      if (packet.dts != AV_NOPTS_VALUE &&
          av_compare_ts(packet.dts, base, end_ns, kNanoseconds) >= 0) {
        source.note_beyond(packet);
        av_packet_unref(&packet);
        source.exhausted = true;
        break;
      }
      if (packet.pts != AV_NOPTS_VALUE &&
          av_compare_ts(packet.pts, base, end_ns, kNanoseconds) >= 0) {
        source.note_beyond(packet);
        av_packet_unref(&packet);
        continue;
      }
      source.has_next = true;
      break;
    }
    return {};
  };
  const auto advance = [&](Source& source) -> VideoResult<void> {
    av_packet_unref(source.current.get());
    source.has_current = source.has_next;
    if (source.has_next) av_packet_move_ref(source.current.get(), source.next.get());
    return read_next(source);
  };
  for (std::size_t i = 0; i < source_count; ++i) {
    if (auto read = read_next(sources[i]); !read) return read;
    if (auto read = advance(sources[i]); !read) return read;
  }

  OutputFormatPtr muxer;
  {
    AVFormatContext* context = nullptr;
    if (avformat_alloc_output_context2(&context, nullptr, "mp4", nullptr) < 0 ||
        context == nullptr) {
      return std::unexpected(AnalysisError::failed(kCouldNotStartAssemblyText));
    }
    muxer.reset(context);
  }
  muxer->interrupt_callback = interrupt;
  for (std::size_t i = 0; i < source_count; ++i) {
    Source& source = sources[i];
    source.out = avformat_new_stream(muxer.get(), nullptr);
    if (source.out == nullptr ||
        avcodec_parameters_copy(source.out->codecpar, source.in->codecpar) < 0) {
      return std::unexpected(AnalysisError::failed(kCouldNotStartAssemblyText));
    }
    source.out->codecpar->codec_tag = 0;
    source.out->time_base = source.in->time_base;
    // MP4 audio tracks want the samples per packet, which M4A headers do not carry.
    AVCodecParameters& parameters = *source.out->codecpar;
    if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && parameters.frame_size <= 0 &&
        source.has_current && source.current->duration > 0 && parameters.sample_rate > 0) {
      parameters.frame_size = static_cast<int>(av_rescale_q(
          source.current->duration, source.in->time_base, AVRational{1, parameters.sample_rate}));
    }
  }
  {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened =
        avio_open2(&muxer->pb, ("file:" + staging).c_str(), AVIO_FLAG_WRITE, &interrupt, &options);
    av_dict_free(&options);
    if (opened < 0) return std::unexpected(ffmpeg_failure(opened));
  }
  if (avformat_write_header(muxer.get(), nullptr) < 0) {
    if (cancelled_.load(std::memory_order_acquire)) return cancelled();
    return std::unexpected(AnalysisError::failed(kCouldNotStartAssemblyText));
  }

  for (;;) {
    if (cancelled_.load(std::memory_order_acquire)) return cancelled();
    Source* due = nullptr;
    for (std::size_t i = 0; i < source_count; ++i) {
      Source& source = sources[i];
      if (!source.has_current) continue;
      if (due == nullptr || av_compare_ts(source.current->dts, source.in->time_base,
                                          due->current->dts, due->in->time_base) < 0) {
        due = &source;
      }
    }
    if (due == nullptr) break;
    AVPacket& packet = *due->current;
    if (!due->has_next && packet.pts != AV_NOPTS_VALUE) {
      const std::int64_t cut =
          av_rescale_q_rnd(end_ns, kNanoseconds, due->in->time_base, AV_ROUND_NEAR_INF);
      std::optional<std::int64_t> track_end;
      if (due->in->duration != AV_NOPTS_VALUE && due->in->duration > 0) {
        track_end = (due->in->start_time == AV_NOPTS_VALUE ? 0 : due->in->start_time) +
                    due->in->duration;
      }
      if (due->in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The last picture before the cut is shown for its whole slot, up to the picture after
        // it or the end of its track: cut shorter, it would flash by and the video track end
        // before the sound. A fragmented source does not give its samples durations.
        if (packet.duration <= 0) {
          const std::int64_t end = due->beyond_pts != AV_NOPTS_VALUE ? due->beyond_pts
                                   : track_end                        ? *track_end
                                                                      : cut;
          packet.duration = std::max<std::int64_t>(1, end - packet.pts);
        }
      } else {
        // The last sound ends at the cut, or where its track ends when that comes first.
        const std::int64_t end = track_end ? std::min(cut, *track_end) : cut;
        const std::int64_t room = std::max<std::int64_t>(1, end - packet.pts);
        if (packet.duration <= 0 || packet.duration > room) packet.duration = room;
      }
    }
    packet.stream_index = due->out->index;
    av_packet_rescale_ts(&packet, due->in->time_base, due->out->time_base);
    if (av_interleaved_write_frame(muxer.get(), &packet) < 0) {
      if (cancelled_.load(std::memory_order_acquire)) return cancelled();
      return std::unexpected(AnalysisError::failed(kCouldNotAssembleText));
    }
    if (auto read = advance(*due); !read) return read;
  }

  if (av_write_trailer(muxer.get()) < 0) {
    if (cancelled_.load(std::memory_order_acquire)) return cancelled();
    return std::unexpected(AnalysisError::failed(kAssemblyFailedText));
  }
  if (const int closed = avio_closep(&muxer->pb); closed < 0) {
    return std::unexpected(ffmpeg_failure(closed));
  }
  if (cancelled_.load(std::memory_order_acquire)) return cancelled();
  // The codec belongs to the UI layer and writes where the engine tells it, so it uses the
  // real file system without the library's confinement.
  if (auto moved = move_into_place(staging, output.string()); !moved) {
    return std::unexpected(AnalysisError::failed(moved.error()));
  }
  staging_removal.path = nullptr;
  return {};
}

}  // namespace pellix::platform::media
