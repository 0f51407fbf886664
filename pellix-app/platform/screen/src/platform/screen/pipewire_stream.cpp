/*
 * Receives the video of one PipeWire node and hands it on as BGRA pictures in memory the process
 * owns. Opening connects under the loop's lock, waits for an agreed format, then briefly for a
 * first picture. From there the loop's thread drives everything: a format event records the layout
 * and asks for readable buffers, and a process event picks the newest buffer, paces it, cuts it,
 * converts it into a pooled buffer and calls the receiver. Format and failure state are guarded by
 * the loop's lock; counters and picture size are atomics. Stopping joins the loop's thread before
 * anything is destroyed, so it must not be called from a callback.
 */
#include "platform/screen/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

namespace pellix::platform::screen {

namespace {

// How long the node may take to agree on a format before the capture counts as failed.
constexpr int kPipeWireNegotiationSeconds = 10;
// How long a started stream waits for its first picture.
constexpr auto kPipeWireFirstPictureLimit = std::chrono::seconds(1);

// Streams may be opened from several threads; the once flag lets one of them initialize the
// library while the others wait for it to finish.
void pipewire_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Has to cover the formats that connect() offers. A format without an entry maps to
// AV_PIX_FMT_NONE, which makes deliver() drop the picture.
AVPixelFormat pipewire_pixel_format(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return AV_PIX_FMT_BGR0;
    case SPA_VIDEO_FORMAT_BGRA:
      return AV_PIX_FMT_BGRA;
    case SPA_VIDEO_FORMAT_RGBx:
      return AV_PIX_FMT_RGB0;
    case SPA_VIDEO_FORMAT_RGBA:
      return AV_PIX_FMT_RGBA;
    case SPA_VIDEO_FORMAT_xRGB:
      return AV_PIX_FMT_0RGB;
    case SPA_VIDEO_FORMAT_ARGB:
      return AV_PIX_FMT_ARGB;
    case SPA_VIDEO_FORMAT_xBGR:
      return AV_PIX_FMT_0BGR;
    case SPA_VIDEO_FORMAT_ABGR:
      return AV_PIX_FMT_ABGR;
    case SPA_VIDEO_FORMAT_BGR:
      return AV_PIX_FMT_BGR24;
    case SPA_VIDEO_FORMAT_RGB:
      return AV_PIX_FMT_RGB24;
    default:
      return AV_PIX_FMT_NONE;
  }
}

class PipeWireStream final : public ScreenStream {
 public:
  PipeWireStream(PipeWireStreamOptions options, StreamCallbacks callbacks)
      : options_(std::move(options)), callbacks_(std::move(callbacks)) {}
  ~PipeWireStream() override {
    // The loop's thread uses the scaler in deliver(), so it has to be joined before the scaler is
    // freed.
    stop();
    sws_freeContext(scaler_);
  }
  // The event listeners hold this object's address and its hooks are linked into PipeWire's lists,
  // so it has to stay where it was built.
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Connects through `fd` (owned from here on) and waits until the node agreed on a format.
  ScreenResult<void> open(int fd) {
    // On an early error return the partly built members stay set; stop() tests each for null and
    // clears up whatever exists.
    pipewire_init_once();
    loop_ = pw_thread_loop_new("pellix-screen", nullptr);
    if (loop_ == nullptr) {
      // Until connect() takes the descriptor over, each early return has to close it here.
      close(fd);
      return std::unexpected(kContentUnavailableText);
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
      close(fd);
      return std::unexpected(kContentUnavailableText);
    }
    // Once the loop runs, its thread dispatches events under this lock. Holding it keeps events
    // out until connect() has set everything up; the timed waits below give it up while they
    // sleep, which is when the format and the first picture can arrive.
    pw_thread_loop_lock(loop_);
    auto result = connect(fd);
    if (result) {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(kPipeWireNegotiationSeconds);
      // Each wait lasts at most one second and a signal ends it early, so the conditions are
      // checked again at least that often and the ten second limit can be overrun by about one
      // second.
      while (!negotiated_ && failure_.empty() && std::chrono::steady_clock::now() < until) {
        pw_thread_loop_timed_wait(loop_, 1);
      }
      if (!failure_.empty()) {
        result = std::unexpected(failure_);
      } else if (!negotiated_) {
        result = std::unexpected(kContentUnavailableText);
      }
    }
    if (result) {
      // A stream that has started has its first picture on the way; a source that sends none
      // for a while (a still screen on some compositors) delivers it later, like any other.
      const auto until = std::chrono::steady_clock::now() + kPipeWireFirstPictureLimit;
      // Running out of time here is no error, and neither is a failure: the format is agreed by
      // now, so failed_now() reports it through the failed callback and the result stays a
      // success.
      while (delivered_.load() == 0 && failure_.empty() &&
             std::chrono::steady_clock::now() < until) {
        pw_thread_loop_timed_wait(loop_, 1);
      }
    }
    pw_thread_loop_unlock(loop_);
    return result;
  }

  // Needs a caller that is neither on the loop's thread nor holding its lock, since it waits for
  // that thread to end. A second call returns at once because the loop pointer is cleared, so the
  // destructor can follow an explicit stop.
  void stop() override {
    if (loop_ == nullptr) return;
    // Joins the loop's thread; the destruction below would still report the stream's end on
    // this thread, so nothing listens any more.
    pw_thread_loop_stop(loop_);
    for (spa_hook* hook : {&stream_hook_, &registry_hook_, &core_hook_}) {
      // A hook that was never added still has the null link it was initialized with, and removing
      // it would follow that null pointer.
      if (hook->link.next != nullptr) spa_hook_remove(hook);
    }
    // Goes from the dependent objects to what they rest on: the stream and registry belong to the
    // core, the core to the context, and the context to the loop.
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    stream_ = nullptr;
    registry_ = nullptr;
    core_ = nullptr;
    context_ = nullptr;
    loop_ = nullptr;
    // Dropped last, so that whatever the caller keeps alive through it outlasts the connection.
    options_.keep_alive.reset();
  }
  std::uint64_t frames_delivered() const override { return delivered_.load(); }
  std::uint64_t frames_skipped() const override { return skipped_.load(); }
  std::optional<PixelSize> picture_size() const override {
    const std::uint64_t size = picture_size_.load();
    // Zero means that no format has been agreed yet.
    if (size == 0) return std::nullopt;
    // The upper half is the width and the cast keeps the lower half as the height: 1920x1080 is
    // stored as 1920 * 2^32 + 1080. One atomic word keeps a reader from pairing an old width with
    // a new height.
    return PixelSize{static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size)};
  }

 private:
  // Under the loop's lock.
  ScreenResult<void> connect(int fd) {
    // The core owns the descriptor from here on, also when it fails.
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (core_ == nullptr) return std::unexpected(kContentUnavailableText);
    // The listener keeps a pointer to this table instead of copying it, so it is static, as are
    // the two tables below. The object itself comes in as the data argument.
    static const pw_core_events core_events = [] {
      pw_core_events events{};
      events.version = PW_VERSION_CORE_EVENTS;
      events.error = [](void* data, std::uint32_t id, int, int result, const char*) {
        // The remote went away: the portal or PipeWire ended the sharing.
        if (id == PW_ID_CORE && result == -EPIPE) static_cast<PipeWireStream*>(data)->fail();
      };
      return events;
    }();
    pw_core_add_listener(core_, &core_hook_, &core_events, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registry_events = [] {
      pw_registry_events events{};
      events.version = PW_VERSION_REGISTRY_EVENTS;
      events.global_remove = [](void* data, std::uint32_t id) {
        auto* self = static_cast<PipeWireStream*>(data);
        // The node can vanish while the connection to PipeWire stays up, in which case the core
        // reports no error; the registry tells of it.
        if (id == self->options_.node) self->fail();
      };
      return events;
    }();
    pw_registry_add_listener(registry_, &registry_hook_, &registry_events, this);

    stream_ = pw_stream_new(core_, "pellix-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream_ == nullptr) return std::unexpected(kContentUnavailableText);
    static const pw_stream_events stream_events = [] {
      pw_stream_events events{};
      events.version = PW_VERSION_STREAM_EVENTS;
      events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<PipeWireStream*>(data);
        // A stream is also unconnected before it has begun, so that state counts as an end only
        // after a format was agreed. An error counts at any time.
        if (state == PW_STREAM_STATE_ERROR ||
            (state == PW_STREAM_STATE_UNCONNECTED && self->negotiated_)) {
          self->fail();
        }
      };
      events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireStream*>(data)->format_changed(id, param);
      };
      events.process = [](void* data) { static_cast<PipeWireStream*>(data)->process(); };
      return events;
    }();
    pw_stream_add_listener(stream_, &stream_hook_, &stream_events, this);

    // The built parameters lie inside this array, so it has to live until the connect call below
    // has returned.
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_rectangle size_default{640, 480}, size_min{1, 1}, size_max{8192, 8192};
    spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{240, 1};
    // The enum choice takes the preferred value first and then the alternatives, which is why BGRx
    // appears twice and the count is 11 for ten formats. A format added here needs its entry in
    // pipewire_pixel_format(). The lowest rate of 0/1 admits sources without a fixed rate, such as
    // a screen that sends a picture when it changes.
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(11, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA,
                               SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR,
                               SPA_VIDEO_FORMAT_ABGR, SPA_VIDEO_FORMAT_BGR, SPA_VIDEO_FORMAT_RGB),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)))};
    // MAP_BUFFERS has PipeWire map the memory, which deliver() reads through data.data. Real-time
    // processing is not asked for, so process() runs on the loop's thread like the other events
    // and may share their state without a further lock.
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, options_.node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (connected < 0) return std::unexpected(kContentUnavailableText);
    return {};
  }

  // On the loop's thread.
  void fail() {
    // The reason is stored before the signal, so that an open() still waiting finds it when it
    // wakes.
    failed_now(kSharingEndedText);
    pw_thread_loop_signal(loop_, false);
  }
  // One end of sharing can show up as a removed node, a stream error and a broken connection;
  // comparing with the stored reason reports it once. Before a format is agreed the callback stays
  // silent, and open() returns the reason instead.
  void failed_now(const std::string& reason) {
    if (reason == failure_) return;
    failure_ = reason;
    if (negotiated_ && callbacks_.failed) callbacks_.failed(reason);
  }

  void format_changed(std::uint32_t id, const spa_pod* param) {
    // A null parameter means the format was taken back; the last one stays in place until another
    // is agreed. This can run again in mid-capture, for instance when the source changes size.
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    format_ = info;
    picture_size_.store(packed_size(info.size.width, info.size.height));
    // Memory the process can read: never DMA-BUF, which would need a GPU to map. A window may
    // come in a buffer of the monitor's size, its place in it told by the crop metadata (mutter
    // does so), which a stream gets only when it asks.
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    // Asks for 8 buffers and accepts 2 to 16. One block per buffer puts the whole picture in the
    // first data entry, the one deliver() reads.
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
            SPA_POD_Int(static_cast<int>(sizeof(spa_meta_region)))))};
    pw_stream_update_params(stream_, params, 2);
    // Set after the parameters went out; from here on failures go to the callback and an
    // unconnected stream counts as ended.
    negotiated_ = true;
    pw_thread_loop_signal(loop_, false);
  }

  void process() {
    // Only the newest picture counts; older ones go straight back.
    pw_buffer* newest = nullptr;
    // With three buffers waiting, the first two go back and count as skipped, and the third is
    // delivered.
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
      if (newest != nullptr) {
        pw_stream_queue_buffer(stream_, newest);
        ++skipped_;
      }
      newest = next;
    }
    if (newest == nullptr) return;
    deliver(*newest->buffer);
    // deliver() has copied the pixels by the time it returns, so the producer can have the buffer
    // back whether or not the picture was used.
    pw_stream_queue_buffer(stream_, newest);
  }

  void deliver(const spa_buffer& buffer) {
    if (buffer.n_datas < 1) return;
    const spa_data& data = buffer.datas[0];
    if (data.data == nullptr || data.chunk == nullptr || data.chunk->size == 0 ||
        (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::nanoseconds(options_.minimum_frame_interval_ns);
    // A quarter of a slot's leeway: pictures that arrive at the rate itself are not dropped
    // for their jitter.
    if (last_frame_ && now - *last_frame_ < interval - interval / 4) {
      ++skipped_;
      return;
    }
    const AVPixelFormat source_format = pipewire_pixel_format(format_.format);
    const std::uint32_t width = format_.size.width;
    const std::uint32_t height = format_.size.height;
    const std::uint32_t pixel_bytes =
        source_format == AV_PIX_FMT_BGR24 || source_format == AV_PIX_FMT_RGB24 ? 3 : 4;
    // Without a positive stride the rows count as tightly packed: 1920 pixels take 7680 bytes at
    // four bytes each, or 5760 at three.
    const std::uint32_t stride = data.chunk->stride > 0
                                     ? static_cast<std::uint32_t>(data.chunk->stride)
                                     : width * pixel_bytes;
    // The scaler reads stride * height bytes without checking, so both the chunk and the mapped
    // memory have to hold them. The products are taken in 64 bits to keep a large stride from
    // wrapping around.
    if (source_format == AV_PIX_FMT_NONE || width == 0 || height == 0 ||
        stride < width * pixel_bytes ||
        std::uint64_t{stride} * height > std::uint64_t{data.chunk->size} ||
        data.chunk->offset + std::uint64_t{stride} * height > data.maxsize) {
      return;
    }
    // The picture: the crop's part of the buffer when the producer names one inside it, else
    // all of it; a region is then cut out of that.
    std::uint32_t area_left = 0, area_top = 0, area_width = width, area_height = height;
    if (const auto* meta = static_cast<const spa_meta_region*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        meta != nullptr && spa_meta_region_is_valid(meta) && meta->region.position.x >= 0 &&
        meta->region.position.y >= 0) {
      const auto x = static_cast<std::uint32_t>(meta->region.position.x);
      const auto y = static_cast<std::uint32_t>(meta->region.position.y);
      // Tested first so that the subtractions can't go below zero. An 800 pixel wide crop at x =
      // 1900 of a 1920 pixel buffer is cut to 20; one that starts outside the buffer is ignored.
      if (x < width && y < height) {
        area_left = x;
        area_top = y;
        area_width = std::min(meta->region.size.width, width - x);
        area_height = std::min(meta->region.size.height, height - y);
      }
    }
    std::uint32_t left = area_left, top = area_top, cut_width = area_width,
                  cut_height = area_height;
    if (options_.crop) {
      const ScreenRect& crop = *options_.crop;
      // Clamped before the cast, since converting a double outside the target's range is
      // undefined.
      const auto at = [](double fraction, std::uint32_t side) {
        return static_cast<std::uint32_t>(
            std::clamp(std::floor(fraction * side), 0.0, static_cast<double>(side)));
      };
      left = area_left + at(crop.x, area_width);
      top = area_top + at(crop.y, area_height);
      // Rounds both edges down and subtracts, instead of rounding the width, so that neighbouring
      // crops meet without a gap or overlap. With x = 0.25 and width = 0.5 of 1366 pixels, the
      // edges are 341 and 1024 and the cut is 683 wide.
      cut_width = at(crop.x + crop.width, area_width) - (left - area_left);
      cut_height = at(crop.y + crop.height, area_height) - (top - area_top);
      if (cut_width < 1 || cut_height < 1) {
        // Not final: the text is stored, so further empty cuts stay quiet, and the next delivered
        // picture clears it.
        failed_now(kContentUnavailableText);
        return;
      }
    }
    const std::uint32_t row = cut_width * 4;
    const std::size_t bytes = std::size_t{row} * cut_height;
    // A picture the receiver still holds is never written: the next one takes a free buffer.
    std::shared_ptr<std::uint8_t[]>* slot = nullptr;
    for (auto& entry : pool_) {
      // A count of one means that the pool alone holds the buffer. Images handed out share the
      // same count, so a buffer comes free when its receiver drops the last of them.
      if (!entry || entry.use_count() == 1) {
        slot = &entry;
        break;
      }
    }
    if (slot == nullptr) {
      ++skipped_;
      return;
    }
    // Buffers grow and are kept, so a smaller picture reuses a larger one. The recorded size
    // leaves out the 64 spare bytes. After a failed allocation the slot is empty with size zero,
    // and a later picture tries again.
    if (!*slot || slot_bytes_[slot - pool_.data()] < bytes) {
      // The scaler's vector code may write a little past the last row.
      slot->reset(new (std::nothrow) std::uint8_t[bytes + 64]);
      slot_bytes_[slot - pool_.data()] = *slot ? bytes : 0;
      if (!*slot) {
        ++skipped_;
        return;
      }
    }
    // Returns the same context while sizes and format stay the same, else frees it and makes
    // another, so the result has to replace the old pointer. Input and output sizes are equal: the
    // pixels are converted, not resized.
    scaler_ = sws_getCachedContext(scaler_, static_cast<int>(cut_width),
                                   static_cast<int>(cut_height), source_format,
                                   static_cast<int>(cut_width), static_cast<int>(cut_height),
                                   AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return;
    // Address of the cut's first pixel. With top = 2, left = 10, a stride of 7680 and four bytes a
    // pixel it lies 15400 bytes past the chunk's offset. The source stride stays that of the whole
    // buffer, which steps over the pixels beside the cut.
    const std::uint8_t* source = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset +
                                 std::size_t{top} * stride + std::size_t{left} * pixel_bytes;
    const int source_stride = static_cast<int>(stride);
    std::uint8_t* target = slot->get();
    const int target_stride = static_cast<int>(row);
    sws_scale(scaler_, &source, &source_stride, 0, static_cast<int>(cut_height), &target,
              &target_stride);
    last_frame_ = now;
    picture_size_.store(packed_size(cut_width, cut_height));
    // A picture that came through ends an empty-crop failure, so a later one is reported again.
    // The end of sharing is kept for good.
    if (!failure_.empty() && failure_ != kSharingEndedText) failure_.clear();
    ++delivered_;
    if (callbacks_.frame) {
      // The image points at the pixels but shares ownership with the pool's entry, which raises
      // the count tested above. The receiver runs on the loop's thread under its lock, so a slow
      // one holds up the events behind it.
      callbacks_.frame(ScreenImage{.pixels = std::shared_ptr<const std::uint8_t>(*slot, target),
                                   .size = bytes,
                                   .width = cut_width,
                                   .height = cut_height,
                                   .stride = row});
    }
    // Wakes an open() that waits for the first picture. It comes after the callback, so the
    // receiver has already had that picture when this signal lets open() return.
    if (delivered_.load() == 1) pw_thread_loop_signal(loop_, false);
  }

  PipeWireStreamOptions options_;
  StreamCallbacks callbacks_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  // Value-initialized because stop() reads the null links to tell which hooks were added.
  spa_hook core_hook_{};
  spa_hook registry_hook_{};
  spa_hook stream_hook_{};
  // Touched on the loop's thread, or under its lock.
  spa_video_info_raw format_{};
  bool negotiated_ = false;
  std::string failure_;
  std::optional<std::chrono::steady_clock::time_point> last_frame_;
  SwsContext* scaler_ = nullptr;
  // One buffer more than the receiver's queue holds, so that a full queue still leaves one to
  // write: a depth of 3 gives 4 buffers, and a depth of 0 counts as 1 and gives 2. This reads
  // options_, and slot_bytes_ reads the pool's size, so the three have to be declared in this
  // order.
  std::vector<std::shared_ptr<std::uint8_t[]>> pool_ = std::vector<std::shared_ptr<std::uint8_t[]>>(
      std::max<std::uint32_t>(options_.queue_depth, 1) + 1);
  std::vector<std::size_t> slot_bytes_ = std::vector<std::size_t>(pool_.size());
  static std::uint64_t packed_size(std::uint32_t width, std::uint32_t height) {
    return (std::uint64_t{width} << 32) | height;
  }
  // The latest picture's size, or the agreed one before the first: width and height in one word,
  // read by the capture's owner while the loop's thread writes it.
  std::atomic<std::uint64_t> picture_size_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace

// Takes over the descriptor whether or not it succeeds, so the caller must not close it.
ScreenResult<std::unique_ptr<ScreenStream>> open_pipewire_stream(int remote_fd,
                                                                 PipeWireStreamOptions options,
                                                                 StreamCallbacks callbacks) {
  auto stream = std::make_unique<PipeWireStream>(std::move(options), std::move(callbacks));
  auto opened = stream->open(remote_fd);
  // Returning destroys the stream, whose destructor takes down whatever open() had built.
  if (!opened) return std::unexpected(opened.error());
  return stream;
}

}  // namespace pellix::platform::screen
