#pragma once

// What the screen tests run on: a private Xvfb, windows of known content in child processes, and
// a reader of saved videos as RGB pictures whose counter and colours can be checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/testing/bound_child.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_image.h"
#include "platform/screen/testing/test_pattern.h"
#include "platform/screen/window_preview_provider.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

extern char** environ;

namespace pellix::platform::screen::testing {

// FFmpeg's notes (encoder statistics and the like) would bury the test output.
inline const bool kQuietFfmpeg = (av_log_set_level(AV_LOG_ERROR), true);

// A private X server; Xvfb picks a free display number and tells it through a pipe. It ends with
// the test program, even one killed, which never runs the destructor.
class XServer {
 public:
  explicit XServer(const std::string& size = "1280x900x24") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // -noreset: by default the server resets once its last client has gone (between two tests,
    // or while a test's backend reconnects), dropping what the display held; a client that
    // connects during the reset is refused.
    pid_ = bridge::testing::BoundChild({"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", size,
                                        "-nolisten", "tcp", "+extension", "Composite"})
               .dup(fds[1], 3)
               // Not the test's output: a server left behind must not hold a reader of it open.
               .open(1, "/dev/null", O_WRONLY)
               .start();
    close(fds[1]);
    const std::string number = pid_ > 0 ? bridge::testing::first_line(fds[0]) : std::string();
    close(fds[0]);
    if (number.empty()) {
      stop();
      return;
    }
    display_ = ":" + number;
  }
  ~XServer() { stop(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // The server goes away, as a crashed or ended session's does.
  void stop() {
    bridge::testing::end_child(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A window of the test pattern in a process of its own (screen_test_window).
class TestWindow {
 public:
  TestWindow(const XServer& server, const std::string& application, const std::string& title, int x,
             int y, int width, int height, int pattern)
      : TestWindow(server.display(), application, title, x, y, width, height, pattern) {}
  // On the X display named `display` (":N"), such as the one a test runs on; with none, on the
  // display server the test's environment names (a Wayland session's).
  // With `words`, the window shows them in large black letters on white instead of the pattern.
  TestWindow(const std::optional<std::string>& display, const std::string& application,
             const std::string& title, int x, int y, int width, int height, int pattern,
             const std::string& words = {})
      : x_(x), y_(y), width_(width), height_(height), pattern_(pattern) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string numbers[] = {std::to_string(x), std::to_string(y), std::to_string(width),
                                   std::to_string(height), std::to_string(pattern)};
    std::vector<const char*> argv = {
        PELLIX_SCREEN_TEST_WINDOW, application.c_str(), title.c_str(),      numbers[0].c_str(),
        numbers[1].c_str(),        numbers[2].c_str(),  numbers[3].c_str(), numbers[4].c_str()};
    if (!words.empty()) argv.push_back(words.c_str());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      if (display && std::string_view(*e).starts_with("DISPLAY=")) continue;
      variables.emplace_back(*e);
    }
    if (display) variables.push_back("DISPLAY=" + *display);
    std::vector<char*> env;
    for (auto& v : variables) env.push_back(v.data());
    env.push_back(nullptr);
    const bool spawned = posix_spawn(&pid_, PELLIX_SCREEN_TEST_WINDOW, &actions, nullptr,
                                     const_cast<char**>(argv.data()), env.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!spawned) {
      ::close(fds[0]);
      pid_ = -1;
      return;
    }
    FILE* out = fdopen(fds[0], "r");
    unsigned long long id = 0;
    int pid = 0;
    // A Wayland client's window has no id another client could use: only the line counts.
    if (std::fscanf(out, "ready %llu %d", &id, &pid) == 2) {
      ready_ = true;
      window_id_ = static_cast<std::uint32_t>(id);
    }
    std::fclose(out);
  }
  ~TestWindow() { close(); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // The window goes away with its process.
  void close() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool ready() const { return ready_; }
  std::uint32_t window_id() const { return window_id_; }
  pid_t process_id() const { return pid_; }
  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int pattern() const { return pattern_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::uint32_t window_id_ = 0;
  int x_, y_, width_, height_, pattern_;
};

// Two windows of the test pattern on a private X server, the second covering the lower right of
// the first. A suite's fixture makes one for all its tests.
struct CoveredDesktop {
  XServer server;
  TestWindow covered{server, "PellixPatternA", "Covered window", 100, 100, 400, 300, 0};
  TestWindow cover{server, "PellixPatternB", "Covering window", 300, 250, 400, 300, 1};
  bool ready() const { return server.running() && covered.ready() && cover.ready(); }
  // For a suite's set-up: a new desktop, its parts handed to the fixture's pointers.
  static CoveredDesktop* open(XServer*& server_part, TestWindow*& covered_part,
                              TestWindow*& cover_part) {
    auto* desktop = new CoveredDesktop();
    server_part = &desktop->server;
    covered_part = &desktop->covered;
    cover_part = &desktop->cover;
    return desktop;
  }
};

// The capture target of a test window as `backend` lists it; none (a failure of the test) when
// it is not listed.
inline TargetPointer test_window_target(ScreenBackend& backend, const TestWindow& window) {
  auto windows = backend.windows();
  EXPECT_TRUE(windows) << windows.error();
  for (const WindowInfo& info : windows.value_or(std::vector<WindowInfo>{})) {
    if (info.id != window.window_id()) continue;
    const auto candidate = candidate_from(info, 0);
    EXPECT_TRUE(candidate);
    if (candidate) return make_window_target(info, *candidate);
  }
  ADD_FAILURE() << "window " << window.window_id() << " not listed";
  return nullptr;
}

inline bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

// An RGB picture: a decoded video frame or a screenshot.
struct RgbPicture {
  double seconds = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3

  // Black outside the picture.
  std::uint32_t at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    const std::uint8_t* p = rgb.data() + (std::size_t(y) * width + x) * 3;
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
  double luma(int x, int y) const {
    const std::uint32_t c = at(x, y);
    return (((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF)) / 3.0;
  }
  // The counter of a test window whose top-left corner shows at (left, top), drawn at `scale`
  // pixels per point.
  std::uint32_t counter(int left = 0, int top = 0, int scale = 1) const {
    std::uint32_t value = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
      const int x = left + scale * (kCounterLeft + bit * kCounterBlock + kCounterBlock / 2);
      const int y = top + scale * (kCounterTop + kCounterBlock / 2);
      if (luma(x, y) > 128) value |= 1U << bit;
    }
    return value;
  }
  // Whether the pattern of a window of that size at (left, top) shows, each quadrant's colour
  // within `tolerance` per channel at its centre (those centres inside the picture, at least
  // one); `why` says which did not.
  bool shows_pattern(int pattern, int left, int top, int w, int h, int tolerance,
                     std::string* why = nullptr) const {
    const int middle = kPatternTop + (h - kPatternTop) / 2;
    const int xs[] = {w / 4, 3 * w / 4};
    const int ys[] = {(kPatternTop + middle) / 2, (middle + h) / 2};
    int checked = 0;
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 2; ++column) {
        const int x = left + xs[column];
        const int y = top + ys[row];
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        ++checked;
        const std::uint32_t want = pattern_colour(pattern, w, h, xs[column], ys[row]);
        if (!near(at(x, y), want, tolerance)) {
          if (why != nullptr) {
            char text[96];
            std::snprintf(text, sizeof text, "at %d,%d %06x, wanted %06x", x, y, at(x, y), want);
            *why = text;
          }
          return false;
        }
      }
    }
    if (checked == 0 && why != nullptr) *why = "no quadrant inside the picture";
    return checked > 0;
  }
};

inline RgbPicture rgb_of(const ScreenImage& image) {
  RgbPicture picture{0, static_cast<int>(image.width), static_cast<int>(image.height), {}};
  picture.rgb.resize(std::size_t(image.width) * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint32_t c = image.rgb(x, y);
      std::uint8_t* p = picture.rgb.data() + (std::size_t(y) * image.width + x) * 3;
      p[0] = static_cast<std::uint8_t>(c >> 16);
      p[1] = static_cast<std::uint8_t>(c >> 8);
      p[2] = static_cast<std::uint8_t>(c);
    }
  }
  return picture;
}

struct VideoFacts {
  int width = 0;
  int height = 0;
  AVRational frame_rate{0, 1};
  std::vector<RgbPicture> pictures;
};

// Every picture of the file's video stream as RGB (BT.709, limited range, as it was encoded).
inline VideoFacts decode_video(const std::filesystem::path& path) {
  using namespace pellix::platform::media;
  VideoFacts facts;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return facts;
  }
  InputFormatPtr input(raw);
  avformat_find_stream_info(raw, nullptr);
  const int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    ADD_FAILURE() << "no video stream in " << path;
    return facts;
  }
  const AVStream* stream = raw->streams[index];
  facts.width = stream->codecpar->width;
  facts.height = stream->codecpar->height;
  facts.frame_rate = stream->r_frame_rate;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), stream->codecpar);
  decoder->thread_count = 1;
  EXPECT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  SwsContext* scaler = nullptr;
  const auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      RgbPicture picture;
      picture.seconds = frame->best_effort_timestamp * av_q2d(stream->time_base);
      picture.width = frame->width;
      picture.height = frame->height;
      // The scaler's vector code may write a little past the last row.
      picture.rgb.resize(std::size_t(frame->width) * frame->height * 3 + 64);
      scaler = sws_getCachedContext(
          scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
          frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
      const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(scaler, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
      std::uint8_t* planes[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
      const int strides[4] = {frame->width * 3, 0, 0, 0};
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
      facts.pictures.push_back(std::move(picture));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(raw, packet.get()) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(decoder.get(), packet.get());
      drain();
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  sws_freeContext(scaler);
  return facts;
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace pellix::platform::screen::testing
