#pragma once

// A private PulseAudio server for tests: a null sink "speakers" (the default output) with a tone
// playing into it, and a source "mic" (the default input) carrying another tone. PULSE_SERVER points this process
// and its children at it; nothing of the machine's own sound setup is touched.
//
// The server ends by itself once it has had no client for its idle time, so that one whose test
// process died does not stay behind. While the test lives it holds a connection of its own: on a
// starved machine the code under test can connect later than that idle time after the fixture's
// last pactl, and a server that had ended meanwhile would leave it no device at all.

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bridge/testing/bound_child.h"

namespace pellix::platform::pulse::testing {

class PulseTestServer {
 public:
  // Tones of `mic_hz` on the microphone and `speaker_hz` played into the output sink; the server
  // ends `idle_exit_s` seconds after its last client left.
  explicit PulseTestServer(int mic_hz = 440, int speaker_hz = 1000, int idle_exit_s = 20) {
    char name[] = "/tmp/pellix-pulse-XXXXXX";
    dir_ = mkdtemp(name);
    socket_ = (dir_ / "native").string();
    std::ofstream script(dir_ / "server.pa");
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
           << "load-module module-null-sink sink_name=speakers rate=48000\n"
           // Sine sources hand over seconds of audio at once; looped into a null sink they are
           // paced like a real device, whose monitor is remapped into the microphone "mic". The
           // loops keep their rate: adjusting it to the sink's clock bends a tone by up to 7%
           // on a loaded machine.
           << "load-module module-null-sink sink_name=mic_bus rate=48000 channels=1\n"
           << "load-module module-sine-source source_name=mic_tone rate=48000 frequency=" << mic_hz
           << "\n"
           << "load-module module-loopback source=mic_tone sink=mic_bus latency_msec=20 "
              "adjust_time=0 source_dont_move=true sink_dont_move=true\n"
           << "load-module module-remap-source master=mic_bus.monitor source_name=mic "
              "source_properties=device.description=Microphone\n"
           // A tone source looped into the sink: unlike module-sine, the loopback asks the sink for
           // a low latency, so its monitor delivers audio at once instead of in 2 s blocks.
           << "load-module module-sine-source source_name=system_tone rate=48000 frequency="
           << speaker_hz << "\n"
           << "load-module module-loopback source=system_tone sink=speakers latency_msec=20 "
              "adjust_time=0 source_dont_move=true sink_dont_move=true\n"
           << "set-default-sink speakers\nset-default-source mic\n";
    script.close();
    const std::string script_arg = "--file=" + (dir_ / "server.pa").string();
    const std::string home = "HOME=" + dir_.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.string();
    const std::string idle_exit = "--exit-idle-time=" + std::to_string(idle_exit_s);
    // A process group of its own: a signal to the test's group (a shell's job control, or the
    // kernel's SIGHUP and SIGCONT to a group left orphaned with a stopped member) would stop or
    // resume the server under a test that stopped it, or one that records from it. It ends with
    // the test program, a killed one too, without waiting out its idle time.
    pid_ = bridge::testing::BoundChild({"pulseaudio", "--daemonize=no", idle_exit, "-n", script_arg,
                                        "--use-pid-file=no", "--disable-shm=yes",
                                        "--log-target=stderr", "--log-level=error"})
               .environment({home, runtime, "PATH=/usr/bin:/bin"})
               .own_group()
               .open(2, (dir_ / "server.log").string(), O_WRONLY | O_CREAT | O_TRUNC)
               .start();
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    // The socket's file appears at its bind, before the server listens: a connection refused
    // then is tried again while the server runs, for as long as a starved machine takes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && !hold() && std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;  // ended: nothing left to signal
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The null sink renders 2 s blocks until the loopback has lowered its latency; until then
    // its monitor would deliver nothing for seconds.
    for (int i = 0; i < 100 && ready() && sink_latency_us() > 200'000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PulseTestServer() {
    release();
    bridge::testing::end_child(pid_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  bool ready() const { return held_ && listening(); }
  // The server's process, for a test that stops it (a server that no longer answers).
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

  // The largest current latency of the sinks, or a huge value when it cannot be read.
  long sink_latency_us() const {
    const std::string command =
        "PULSE_SERVER=unix:" + socket_ + " pactl list sinks 2>/dev/null | grep 'Latency:'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 1L << 40;
    long largest = -1;
    char line[256] = {};
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      long value = 1L << 40;
      std::sscanf(line, " Latency: %ld", &value);
      largest = std::max(largest, value);
    }
    pclose(pipe);
    return largest < 0 ? 1L << 40 : largest;
  }

  // Whether the monitor of `sink` delivers its tone without a break for `steady`, read as the
  // application reads it (10 ms at a time) for up to 30 s. A server that has just started, or
  // just loaded a module, can still have its sink render a stretch of silence between stretches
  // of the tone looped into it: a recording started then holds that silence, which is no loss of
  // the application's.
  bool sink_plays_steadily(
      const std::string& sink = "speakers",
      std::chrono::milliseconds steady = std::chrono::milliseconds(500)) const {
    const std::string command = "PULSE_SERVER=unix:" + socket_ + " parec --device=" + sink +
                                ".monitor --raw --format=s16le --channels=1 --rate=48000 "
                                "--latency-msec=10 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    constexpr std::size_t kBlock = 480;  // 10 ms
    const auto needed = static_cast<std::size_t>(steady.count() / 10);
    std::int16_t samples[kBlock] = {};
    std::size_t run = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run < needed && std::chrono::steady_clock::now() < until &&
           std::fread(samples, sizeof samples, 1, pipe) == 1) {
      const bool sounding = std::any_of(std::begin(samples), std::end(samples),
                                        [](std::int16_t s) { return s > 1000 || s < -1000; });
      run = sounding ? run + 1 : 0;
    }
    pclose(pipe);
    return run >= needed;
  }

  // Unloads the module that made the source `name` (the microphone going away).
  bool remove_source(const std::string& name) const {
    return unload_modules("source_name=" + name + " ");
  }
  // Unloads every module whose line in `pactl list short modules` matches the extended regular
  // expression `pattern` (a sink going away with `sink_name=NAME `).
  bool unload_modules(const std::string& pattern) const {
    return pactl("list short modules | awk '/" + pattern +
                 "/{print $1}' | xargs -r -n1 env PULSE_SERVER=unix:" + socket_ +
                 " pactl unload-module");
  }

  // Moves every record stream named `name` that may move onto the source `to`, as PipeWire's
  // session manager moves the streams on the default output's monitor at a change of the
  // default; true when one moved.
  bool move_streams(const std::string& name, const std::string& to) const {
    const std::string server = "PULSE_SERVER=unix:" + socket_;
    const std::string command =
        server +
        " pactl list source-outputs 2>/dev/null | awk '/^Source Output #/{n=substr($3,2)} "
        "/media.name = \"" +
        name + "\"/{print n}' | while read n; do " + server + " pactl move-source-output $n " + to +
        " >/dev/null 2>&1 && echo moved; done | grep -q moved";
    return std::system(command.c_str()) == 0;
  }

  // Runs pactl against this server; true when it succeeded.
  bool pactl(const std::string& arguments) const {
    const std::string command =
        "PULSE_SERVER=unix:" + socket_ + " pactl " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  // The playback streams process `pid` has in the server now, corked ones too; none when the
  // server cannot be asked.
  std::size_t playback_streams_of(pid_t pid) const {
    const std::string command =
        "PULSE_SERVER=unix:" + socket_ + " pactl list sink-inputs 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    std::size_t count = 0;
    char line[512] = {};
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      if (std::string(line).find(owner) != std::string::npos) ++count;
    }
    pclose(pipe);
    return count;
  }

 private:
  bool listening() const { return pid_ > 0 && std::filesystem::exists(socket_); }

  // Connects the fixture's own client, which keeps the server from ending while the test lives;
  // whether it is connected.
  bool hold() {
    release();
    held_ = false;
    if (!listening()) return false;
    hold_loop_ = pa_threaded_mainloop_new();
    hold_ = pa_context_new(pa_threaded_mainloop_get_api(hold_loop_), "pellix-test-server");
    pa_context_set_state_callback(
        hold_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        hold_loop_);
    if (pa_threaded_mainloop_start(hold_loop_) < 0) return false;
    pa_threaded_mainloop_lock(hold_loop_);
    if (pa_context_connect(hold_, ("unix:" + socket_).c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >=
        0) {
      pa_context_state_t state = pa_context_get_state(hold_);
      while (PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY) {
        pa_threaded_mainloop_wait(hold_loop_);
        state = pa_context_get_state(hold_);
      }
      held_ = state == PA_CONTEXT_READY;
    }
    pa_threaded_mainloop_unlock(hold_loop_);
    return held_;
  }
  void release() {
    if (!hold_loop_) return;
    pa_threaded_mainloop_stop(hold_loop_);
    pa_context_disconnect(hold_);
    pa_context_unref(hold_);
    pa_threaded_mainloop_free(hold_loop_);
    hold_loop_ = nullptr;
    hold_ = nullptr;
  }

  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  pa_threaded_mainloop* hold_loop_ = nullptr;
  pa_context* hold_ = nullptr;
  bool held_ = false;
};

}  // namespace pellix::platform::pulse::testing
