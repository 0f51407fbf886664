#pragma once

// A PipeWire video source of the tests' own, offered as the desktops' compositors offer their
// casts: a picture the test paints, driven at 30 frames a second, in shared memory of one of the
// kinds a compositor hands out (buffers of its own memfds, as KWin and mutter make them, or
// memory PipeWire allocates), in one of the 32- or 24-bit RGB layouts, with padded rows, with a
// DMA-BUF format offered first (which a consumer without a GPU must decline), and with the
// window's place in a larger buffer told in the crop metadata (mutter's window casts).

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/screen/testing/test_pattern.h"

namespace pellix::platform::screen::testing {

struct PipeWireTestSourceOptions {
  int width = 640;  // the buffer's size, the negotiated one
  int height = 480;
  spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
  // Buffers of memfds the source makes itself (KWin's and mutter's way), else memory PipeWire
  // allocates and shares (MemPtr).
  bool own_memfd = true;
  // A format with DMA-BUF modifiers is offered first, and DMA-BUF among the buffer types.
  bool offer_dmabuf = false;
  // Bytes added to each row beyond the pixels.
  int row_padding = 0;
  // The picture fills only this part of the buffer, which the crop metadata names; the rest is
  // black.
  struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  std::optional<Area> crop;
  // Negotiates and streams but never sends a buffer, as KWin's virtual output does for a
  // display.
  bool silent = false;
};

// A new connection to the session's PipeWire daemon, as a portal's OpenPipeWireRemote hands out;
// -1 when there is none.
inline int pipewire_test_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return -1;
  const std::string path = std::string(runtime) + "/pipewire-0";
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Four flat colours of the test pattern `pattern`, one per quadrant of a picture of width x
// height, and no black anywhere: black in a picture received is a border.
inline std::uint32_t pipewire_test_quadrants(int pattern, int x, int y, int width, int height) {
  return kPatterns[pattern][(x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0)];
}

// The windows the tests' portal shares (screen_fake_portal window-crop and window-sized), in
// pattern 1: one in a 640x480 buffer at (40, 30), of an odd size, told by the crop metadata as
// mutter does; one a stream of the window's size as KWin's.
inline constexpr int kFakeWindowLeft = 40;
inline constexpr int kFakeWindowTop = 30;
inline constexpr int kFakeCroppedWindowWidth = 301;
inline constexpr int kFakeCroppedWindowHeight = 117;
inline constexpr int kFakeSizedWindowWidth = 362;
inline constexpr int kFakeSizedWindowHeight = 118;
inline std::uint32_t fake_window_colour(int x, int y, int width, int height, std::uint32_t) {
  return pipewire_test_quadrants(1, x, y, width, height);
}

inline int pipewire_test_bytes_per_pixel(spa_video_format format) {
  return format == SPA_VIDEO_FORMAT_BGR || format == SPA_VIDEO_FORMAT_RGB ? 3 : 4;
}

class PipeWireTestSource {
 public:
  // The colour 0xRRGGBB at (x, y) of a picture of width x height, in frame `counter`.
  using Painter =
      std::function<std::uint32_t(int x, int y, int width, int height, std::uint32_t counter)>;
  // Paints whole rows itself: BGRx rows of the picture's size at `stride`.
  using RowPainter = std::function<void(std::uint8_t* pixels, int stride, std::uint32_t counter)>;

  PipeWireTestSource() = default;
  PipeWireTestSource(const PipeWireTestSource&) = delete;
  PipeWireTestSource& operator=(const PipeWireTestSource&) = delete;
  ~PipeWireTestSource() { stop(); }

  // Connects to the session's PipeWire daemon; false when the source cannot be offered.
  bool start(PipeWireTestSourceOptions options, Painter paint) {
    paint_ = std::move(paint);
    return start_source(options);
  }
  bool start(PipeWireTestSourceOptions options, RowPainter paint) {
    rows_ = std::move(paint);
    return start_source(options);
  }

  void stop() {
    if (loop_ == nullptr) return;
    pw_thread_loop_stop(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    stream_ = nullptr;
    core_ = nullptr;
    context_ = nullptr;
    loop_ = nullptr;
  }

  unsigned node() const { return node_; }
  // The picture's size: the crop's, else the buffer's.
  int picture_width() const { return options_.crop ? options_.crop->width : options_.width; }
  int picture_height() const { return options_.crop ? options_.crop->height : options_.height; }

 private:
  int stride() const {
    return options_.width * pipewire_test_bytes_per_pixel(options_.format) + options_.row_padding;
  }
  std::uint32_t buffer_bytes() const {
    return static_cast<std::uint32_t>(stride()) * static_cast<std::uint32_t>(options_.height);
  }

  bool start_source(PipeWireTestSourceOptions options) {
    options_ = options;
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("pellix-test-source", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      return false;
    }
    stream_ = pw_stream_new(
        core_, "pellix-test-source",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                          PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state, const char*) {
        pw_thread_loop_signal(static_cast<PipeWireTestSource*>(data)->loop_, false);
      };
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        if (param != nullptr && id == SPA_PARAM_Format) {
          static_cast<PipeWireTestSource*>(data)->format_agreed();
        }
      };
      e.process = [](void* data) { static_cast<PipeWireTestSource*>(data)->produce(); };
      e.add_buffer = [](void* data, pw_buffer* buffer) {
        static_cast<PipeWireTestSource*>(data)->add_buffer(*buffer->buffer);
      };
      e.remove_buffer = [](void* data, pw_buffer* buffer) {
        static_cast<PipeWireTestSource*>(data)->remove_buffer(*buffer->buffer);
      };
      return e;
    }();
    pw_stream_add_listener(stream_, &hook_, &events, this);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2];
    std::uint32_t count = 0;
    if (options_.offer_dmabuf) params[count++] = enum_format(builder, true);
    params[count++] = enum_format(builder, false);
    auto flags = PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS;
    if (options_.own_memfd) flags = flags | PW_STREAM_FLAG_ALLOC_BUFFERS;
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, static_cast<pw_stream_flags>(flags),
                      params, count);
    for (int i = 0; i < 100 && pw_stream_get_node_id(stream_) == PW_ID_ANY; ++i) {
      pw_thread_loop_timed_wait(loop_, 1);
    }
    timer_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(loop_),
        [](void* data, std::uint64_t) {
          pw_stream_trigger_process(static_cast<PipeWireTestSource*>(data)->stream_);
        },
        this);
    timespec first{0, 1}, every{0, 33'333'333};
    if (!options_.silent) {
      pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &every, false);
    }
    node_ = pw_stream_get_node_id(stream_);
    pw_thread_loop_unlock(loop_);
    return node_ != PW_ID_ANY;
  }

  const spa_pod* enum_format(spa_pod_builder& builder, bool with_modifier) const {
    spa_rectangle size{static_cast<std::uint32_t>(options_.width),
                       static_cast<std::uint32_t>(options_.height)};
    spa_fraction rate{0, 1}, rate_min{1, 1}, rate_max{60, 1};
    spa_pod_frame object{};
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                        SPA_FORMAT_VIDEO_format, SPA_POD_Id(options_.format), 0);
    if (with_modifier) {
      // As a compositor with a GPU offers it: only a consumer that names a modifier takes it.
      spa_pod_frame choice{};
      spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier,
                           SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
      spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
      spa_pod_builder_long(&builder, 0);
      spa_pod_builder_long(&builder, 0);
      spa_pod_builder_pop(&builder, &choice);
    }
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
                        SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&rate_max, &rate_min, &rate_max), 0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
  }

  // On the loop's thread: the buffers as a compositor asks for them.
  void format_agreed() {
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    int types = options_.own_memfd ? 1 << SPA_DATA_MemFd : 1 << SPA_DATA_MemPtr;
    if (options_.offer_dmabuf) types |= 1 << SPA_DATA_DmaBuf;
    const spa_pod* params[2];
    std::uint32_t count = 0;
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(buffer_bytes())),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride()), SPA_PARAM_BUFFERS_align, SPA_POD_Int(16),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(types)));
    if (options_.crop) {
      params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
          SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
          SPA_POD_Int(static_cast<int>(sizeof(spa_meta_region)))));
    }
    pw_stream_update_params(stream_, params, count);
  }

  void add_buffer(spa_buffer& buffer) {
    spa_data& data = buffer.datas[0];
    if (!options_.own_memfd || (data.type & (1U << SPA_DATA_MemFd)) == 0) return;
    const std::uint32_t size = buffer_bytes();
    const int fd = memfd_create("pellix-test-source", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
      close(fd);
      return;
    }
    data.type = SPA_DATA_MemFd;
    data.flags = SPA_DATA_FLAG_READWRITE;
    data.fd = fd;
    data.mapoffset = 0;
    data.maxsize = size;
    data.data = memory;
  }
  void remove_buffer(spa_buffer& buffer) {
    spa_data& data = buffer.datas[0];
    if (!options_.own_memfd || data.type != SPA_DATA_MemFd || data.fd < 0) return;
    if (data.data != nullptr) munmap(data.data, data.maxsize);
    close(static_cast<int>(data.fd));
    data.data = nullptr;
    data.fd = -1;
  }

  void produce() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr) return;
    spa_data& data = buffer->buffer->datas[0];
    if (data.data != nullptr && data.maxsize >= buffer_bytes()) {
      paint(static_cast<std::uint8_t*>(data.data), counter_++);
      data.chunk->offset = 0;
      data.chunk->stride = stride();
      data.chunk->size = buffer_bytes();
      data.chunk->flags = SPA_CHUNK_FLAG_NONE;
      if (options_.crop) {
        if (auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(
                buffer->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
          crop->region.position = {options_.crop->x, options_.crop->y};
          crop->region.size = {static_cast<std::uint32_t>(options_.crop->width),
                               static_cast<std::uint32_t>(options_.crop->height)};
        }
      }
    }
    pw_stream_queue_buffer(stream_, buffer);
  }

  void paint(std::uint8_t* pixels, std::uint32_t counter) {
    if (rows_) {
      rows_(pixels, stride(), counter);
      return;
    }
    const int bytes = pipewire_test_bytes_per_pixel(options_.format);
    const bool red_first = options_.format == SPA_VIDEO_FORMAT_RGBx ||
                           options_.format == SPA_VIDEO_FORMAT_RGBA ||
                           options_.format == SPA_VIDEO_FORMAT_RGB;
    const int left = options_.crop ? options_.crop->x : 0;
    const int top = options_.crop ? options_.crop->y : 0;
    const int width = picture_width();
    const int height = picture_height();
    for (int y = 0; y < options_.height; ++y) {
      std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride();
      for (int x = 0; x < options_.width; ++x) {
        const bool inside = x >= left && x < left + width && y >= top && y < top + height;
        const std::uint32_t rgb = inside ? paint_(x - left, y - top, width, height, counter) : 0;
        std::uint8_t* p = row + static_cast<std::size_t>(x) * bytes;
        p[0] = static_cast<std::uint8_t>(red_first ? rgb >> 16 : rgb);
        p[1] = static_cast<std::uint8_t>(rgb >> 8);
        p[2] = static_cast<std::uint8_t>(red_first ? rgb : rgb >> 16);
        if (bytes == 4) p[3] = 0xFF;
      }
    }
  }

  PipeWireTestSourceOptions options_;
  Painter paint_;
  RowPainter rows_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* timer_ = nullptr;
  spa_hook hook_{};
  unsigned node_ = PW_ID_ANY;
  std::uint32_t counter_ = 0;
};

}  // namespace pellix::platform::screen::testing
