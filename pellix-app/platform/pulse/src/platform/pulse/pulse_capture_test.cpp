#include "platform/pulse/pulse_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/testing/tone_check.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"

namespace pellix::platform::pulse {
namespace {

using app::AudioSource;
using app::CaptureDevice;
using app::MicrophoneDevice;

// Reads everything the device captured during `duration`.
std::vector<std::uint8_t> record(CaptureDevice& device, std::chrono::milliseconds duration,
                                 std::uint64_t* first_host = nullptr) {
  std::vector<std::uint8_t> pcm;
  std::uint64_t last = 0;
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (true) {
      auto packet = device.next_packet();
      EXPECT_TRUE(packet);
      if (!packet || !*packet) break;
      EXPECT_GE((*packet)->host_ns, last);  // packets come out in capture order
      if (last == 0 && first_host) *first_host = (*packet)->host_ns;
      last = (*packet)->host_ns;
      pcm.insert(pcm.end(), (*packet)->bytes.begin(), (*packet)->bytes.end());
    }
  }
  return pcm;
}

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()) << "pulseaudio did not start"; }
  // Takes the device's packets every 10 ms until `done` or `until`, each with the host time it
  // was read at.
  void read_packets(CaptureDevice& device, std::chrono::steady_clock::time_point until,
                    const std::function<bool()>& done,
                    const std::function<void(const app::CapturedPCM&, std::uint64_t)>& take) {
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      while (true) {
        auto packet = device.next_packet();
        ASSERT_TRUE(packet);
        if (!*packet) break;
        take(**packet, factory_.host_time_ns());
      }
    }
  }
  testing::PulseTestServer server_;
  PulseCaptureFactory factory_;
};

TEST_F(PulseCaptureTest, ListsSourcesAsMicrophonesWithoutMonitorsDefaultFirst) {
  ASSERT_TRUE(server_.pactl("load-module module-sine-source source_name=usb rate=44100"));
  auto microphones = factory_.microphones();
  ASSERT_TRUE(microphones) << app::description(microphones.error());
  ASSERT_EQ(microphones->size(), 4U);  // mic, the two tones' sources and usb
  EXPECT_EQ((*microphones)[0].id, "mic");
  EXPECT_TRUE((*microphones)[0].is_default);
  for (std::size_t i = 1; i < microphones->size(); ++i) {
    EXPECT_FALSE((*microphones)[i].is_default);
    EXPECT_EQ((*microphones)[i].id.find("monitor"), std::string::npos);
  }
}

// The microphone list is read again when the server says so, not on a timer: a source that
// comes, one that goes and a new default each call the watch; an ended watch is called no more.
TEST_F(PulseCaptureTest, TheDeviceWatchIsCalledWhenSourcesComeGoOrTheDefaultChanges) {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  factory_.watch_devices([&] {
    std::lock_guard lock(mutex);
    ++calls;
    called.notify_all();
  });
  ASSERT_TRUE(factory_.microphones());  // the server the list is read on is the one watched
  const auto called_after = [&](const std::function<bool()>& change) {
    int before = 0;
    {
      std::lock_guard lock(mutex);
      before = calls;
    }
    EXPECT_TRUE(change());
    std::unique_lock lock(mutex);
    return called.wait_for(lock, std::chrono::seconds(10), [&] { return calls > before; });
  };
  const auto pactl = [&](std::string arguments) {
    return [this, arguments] { return server_.pactl(arguments); };
  };
  EXPECT_TRUE(called_after(pactl("load-module module-sine-source source_name=usb rate=44100")));
  EXPECT_TRUE(called_after(pactl("set-default-source usb")));
  EXPECT_TRUE(called_after([&] { return server_.remove_source("usb"); }));
  factory_.watch_devices({});
  int ended = 0;
  {
    std::lock_guard lock(mutex);
    ended = calls;
  }
  ASSERT_TRUE(server_.pactl("load-module module-sine-source source_name=usb2 rate=44100"));
  // The list's reply comes after the server's news of the new source.
  ASSERT_TRUE(factory_.microphones());
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, ended);
}

TEST(PulseMicrophoneOrder, DefaultFirstThenNamesWithDigitRunsByValue) {
  std::vector<MicrophoneDevice> devices{
      {"c", "USB 10", 3, false}, {"a", "Built-in", 1, true}, {"b", "USB 9", 2, false}};
  sort_microphones(devices);
  EXPECT_EQ(devices[0].name, "Built-in");
  EXPECT_EQ(devices[1].name, "USB 9");
  EXPECT_EQ(devices[2].name, "USB 10");
  // Without a default the names alone decide.
  std::vector<MicrophoneDevice> plain{{"x", "B", 1, false}, {"y", "A", 2, false}};
  sort_microphones(plain);
  EXPECT_EQ(plain[0].name, "A");
}

TEST_F(PulseCaptureTest, TheMicrophoneDeliversItsToneAsMonoFloatOnTheHostClock) {
  auto microphones = factory_.microphones();
  ASSERT_TRUE(microphones && !microphones->empty());
  auto device = factory_.make_microphone(microphones->front());
  ASSERT_TRUE(device) << app::description(device.error());
  EXPECT_EQ((*device)->source(), AudioSource::microphone);
  EXPECT_EQ((*device)->sample_rate(), 48000U);
  auto none = (*device)->next_packet();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // nothing before start
  const std::uint64_t before = factory_.host_time_ns();
  ASSERT_TRUE((*device)->start());
  std::uint64_t first = 0;
  const auto pcm = record(**device, std::chrono::milliseconds(600), &first);
  const std::uint64_t after = factory_.host_time_ns();
  (*device)->stop();
  (*device)->stop();  // a second stop does nothing
  ASSERT_GT(pcm.size(), 48000U * 4 / 4);  // at least 250 ms arrived
  EXPECT_GE(first + 500'000'000, before);  // the sine source renders ahead in blocks
  EXPECT_LE(first, after);
  const auto tone = app::testing::measure_tone(pcm, 1, 0, 48000);
  EXPECT_NEAR(tone.frequency, 440, 25);
  EXPECT_GT(tone.rms, 0.01);
  EXPECT_FALSE((*device)->has_overflowed());
  EXPECT_TRUE((*device)->is_alive());
}

TEST_F(PulseCaptureTest, ASourceThatDeliversInBlocksIsNeverStampedAheadOfTheHostClock) {
  // A bare sine source renders two seconds at a time and hands each block over in pieces.
  ASSERT_TRUE(server_.pactl("load-module module-sine-source source_name=blocks rate=48000"));
  auto microphones = factory_.microphones();
  ASSERT_TRUE(microphones);
  auto found = std::find_if(microphones->begin(), microphones->end(),
                            [](const MicrophoneDevice& d) { return d.id == "blocks"; });
  ASSERT_NE(found, microphones->end());
  auto device = factory_.make_microphone(*found);
  ASSERT_TRUE(device) << app::description(device.error());
  ASSERT_TRUE((*device)->start());
  std::uint64_t frames = 0;
  std::uint64_t ahead = 0;  // the most a packet's end lay beyond the time it was read
  read_packets(
      **device, std::chrono::steady_clock::now() + std::chrono::milliseconds(4500),
      [] { return false; },
      [&](const app::CapturedPCM& packet, std::uint64_t read_at) {
        const std::uint64_t count = packet.bytes.size() / 4;
        const std::uint64_t end = packet.host_ns + count * 1'000'000'000ULL / 48000;
        if (end > read_at) ahead = std::max(ahead, end - read_at);
        frames += count;
      });
  (*device)->stop();
  EXPECT_GT(frames, 2U * 48000);  // at least two blocks came
  // Within a millisecond of rounding: audio cannot have been captured after it was read.
  EXPECT_LT(ahead, 1'000'000U);
}

// A source that hands over more audio than time has passed (a virtual source fed by a program,
// a device catching up after a stall, one whose clock runs fast) waits for the host clock: no
// packet is stamped ahead of it, the stream stays continuous both ways, and nothing is lost, also
// when the reader was held up until the burst filled the ring and the source had gone quiet.
TEST_F(PulseCaptureTest, AudioFasterThanTheHostClockWaitsForItAndStaysContinuous) {
  char folder[] = "/tmp/pellix-feed-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Three seconds of a level no silence has, written as fast as the source takes them.
  constexpr float kLevel = 0.25F;
  const std::vector<float> burst(3 * 48000, kLevel);
  for (const int held_ms : {0, 4000}) {
    SCOPED_TRACE("reader held up " + std::to_string(held_ms) + " ms");
    const std::string name = "feed" + std::to_string(held_ms);
    const std::string fifo = std::string(folder) + "/" + name;
    ASSERT_TRUE(server_.pactl("load-module module-pipe-source source_name=" + name +
                              " file=" + fifo + " format=float32le rate=48000 channels=1"));
    auto device = factory_.make_microphone({name, name, 1, false});
    ASSERT_TRUE(device) << app::description(device.error());
    ASSERT_TRUE((*device)->start());
    std::thread writer([&] {
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      const auto* at = reinterpret_cast<const char*>(burst.data());
      std::size_t left = burst.size() * sizeof(float);
      while (left > 0) {
        const ssize_t written = write(fd, at, left);
        if (written <= 0) break;
        at += written;
        left -= static_cast<std::size_t>(written);
      }
      close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
    std::uint64_t heard = 0;   // frames of the burst that came back
    std::uint64_t ahead = 0;   // the most a packet's end lay beyond the time it was read
    std::uint64_t broken = 0;  // the most a packet started off where the one before it ended
    std::optional<std::uint64_t> end;
    read_packets(
        **device, std::chrono::steady_clock::now() + std::chrono::seconds(60),
        [&] { return heard >= burst.size(); },
        [&](const app::CapturedPCM& packet, std::uint64_t read_at) {
          for (std::size_t i = 0; i + 4 <= packet.bytes.size(); i += 4) {
            float sample = 0;
            std::memcpy(&sample, packet.bytes.data() + i, 4);
            if (sample == kLevel) ++heard;
          }
          if (end) {
            broken = std::max(
                broken, packet.host_ns > *end ? packet.host_ns - *end : *end - packet.host_ns);
          }
          end = packet.host_ns + packet.bytes.size() / 4 * 1'000'000'000ULL / 48000;
          if (*end > read_at) ahead = std::max(ahead, *end - read_at);
        });
    writer.join();
    (*device)->stop();
    EXPECT_EQ(heard, burst.size());
    // Within a millisecond of rounding.
    EXPECT_LT(ahead, 1'000'000U);
    EXPECT_LT(broken, 1'000'000U);
    EXPECT_FALSE((*device)->has_overflowed());
  }
  std::filesystem::remove_all(folder);
}

TEST_F(PulseCaptureTest, SystemAudioIsTheOutputSinksMonitorInStereo) {
  auto device = factory_.make_system_audio();
  ASSERT_TRUE(device) << app::description(device.error());
  EXPECT_EQ((*device)->source(), AudioSource::system_audio);
  EXPECT_EQ((*device)->device_uid(), "speakers.monitor");
  ASSERT_TRUE((*device)->start());
  const auto pcm = record(**device, std::chrono::milliseconds(600));
  (*device)->stop();
  const std::uint32_t rate = (*device)->sample_rate();
  ASSERT_GT(pcm.size(), std::size_t{rate} * 8 / 4);
  for (int channel = 0; channel < 2; ++channel) {
    const auto tone = app::testing::measure_tone(pcm, 2, channel, rate);
    EXPECT_NEAR(tone.frequency, 1000, 50) << channel;  // the loopback leaves short gaps
  }
  EXPECT_FALSE((*device)->configuration_changed());
}

// PipeWire's session manager moves every stream on the default output's monitor that may move to
// the new default's monitor at each change of the default, losing tens of milliseconds of it;
// here the new output wakes from suspend a third of a second later still, as a sound card may.
// The output the capture was opened on records on until the moved stream's first sound on the
// new one, with no dip between them, and the capture goes on from there as one that follows the
// default.
TEST_F(PulseCaptureTest, TheSystemAudioRecordsOnWithoutADipWhileTheServerMovesItsStreams) {
  for (const char* command :
       {"load-module module-null-sink sink_name=other rate=48000",
        "load-module module-sine-source source_name=other_tone rate=48000 frequency=700",
        "load-module module-loopback source=other_tone sink=other latency_msec=20 adjust_time=0 "
        "source_dont_move=true sink_dont_move=true"}) {
    ASSERT_TRUE(server_.pactl(command)) << command;
  }
  ASSERT_TRUE(server_.sink_plays_steadily());
  ASSERT_TRUE(server_.sink_plays_steadily("other"));
  auto device = factory_.make_system_audio();
  ASSERT_TRUE(device) << app::description(device.error());
  ASSERT_TRUE((*device)->start());
  std::vector<std::uint8_t> pcm = record(**device, std::chrono::milliseconds(1500));
  ASSERT_TRUE(server_.pactl("suspend-sink other 1"));
  ASSERT_TRUE(server_.pactl("set-default-sink other"));
  EXPECT_TRUE(server_.move_streams("Pellix system audio", "other.monitor"));
  for (const bool suspended : {true, false}) {
    const auto after = record(**device, std::chrono::milliseconds(suspended ? 300 : 1500));
    pcm.insert(pcm.end(), after.begin(), after.end());
    if (suspended) {
      ASSERT_TRUE(server_.pactl("suspend-sink other 0"));
    }
  }
  EXPECT_TRUE((*device)->is_alive());
  EXPECT_FALSE((*device)->configuration_changed());
  (*device)->stop();
  const std::uint32_t rate = (*device)->sample_rate();
  std::vector<float> left(pcm.size() / 8);
  for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], pcm.data() + i * 8, 4);
  ASSERT_GT(left.size(), std::size_t{rate} * 5 / 2);
  std::string found;
  for (const auto& dip : app::testing::tone_dips(left, rate, rate / 2, left.size())) {
    found += " " + std::to_string(dip.at * 1000 / rate) + " ms (" +
             std::to_string(dip.frames * 1000 / rate) + " ms)";
  }
  EXPECT_TRUE(found.empty()) << "dips at:" << found;
  const auto tail = std::span(pcm).subspan(pcm.size() - std::size_t{rate} * 8 / 2);
  EXPECT_NEAR(app::testing::measure_tone(tail, 2, 0, rate).frequency, 700, 35);
}

// The server grants a record stream at most 4 MiB, five and a half seconds of stereo float at
// 96 kHz: a faster source is taken at 48 kHz, so that the stream holds over ten seconds for a
// reader held up, whatever the device's rate.
TEST_F(PulseCaptureTest, AnyRateIsTakenAtMost48kHzWithTenSecondsOfSlackInTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // pactl commands
    std::string microphone;          // none: system audio
    std::uint32_t rate;              // what the capture delivers
  };
  const Case kCases[] = {
      {"the monitor of a 96 kHz stereo output",
       // Fed at its own rate: the server would bring an idle sink to its default one. The loop
       // stays on this sink: once "speakers" is the default again, the server would move it
       // there, and its tone added to the speakers' own at any phase can cancel it to silence.
       {"load-module module-null-sink sink_name=hifi rate=96000 channels=2",
        "load-module module-sine-source source_name=hifi_tone rate=96000 frequency=1000",
        "load-module module-loopback source=hifi_tone sink=hifi latency_msec=20 adjust_time=0 "
        "sink_dont_move=true",
        "set-default-sink hifi"},
       "",
       48000},
      {"a 192 kHz microphone",
       {"load-module module-sine-source source_name=studio rate=192000"},
       "studio",
       48000},
      {"a 44.1 kHz microphone",
       {"load-module module-sine-source source_name=usb rate=44100"},
       "usb",
       44100},
      {"the 48 kHz stereo output", {"set-default-sink speakers"}, "", 48000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& command : c.setup) ASSERT_TRUE(server_.pactl(command)) << command;
    auto device = c.microphone.empty()
                      ? factory_.make_system_audio()
                      : factory_.make_microphone({c.microphone, c.microphone, 1, false});
    ASSERT_TRUE(device) << app::description(device.error());
    auto capture = std::dynamic_pointer_cast<PulseCapture>(*device);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->start());
    EXPECT_EQ(capture->sample_rate(), c.rate);
    EXPECT_GE(capture->slack_seconds(), 10.0);
    if (c.microphone.empty()) {
      // The server's resampling keeps the tone where it was. A new sink renders in blocks of
      // seconds until its loopback has lowered its latency.
      std::vector<std::uint8_t> pcm;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (pcm.size() < std::size_t{c.rate} * 8 / 2 && std::chrono::steady_clock::now() < limit) {
        const auto more = record(*capture, std::chrono::milliseconds(100));
        pcm.insert(pcm.end(), more.begin(), more.end());
      }
      ASSERT_GE(pcm.size(), std::size_t{c.rate} * 8 / 2);
      EXPECT_NEAR(app::testing::measure_tone(pcm, 2, 0, c.rate).frequency, 1000, 50);
    }
    capture->stop();
  }
}

TEST_F(PulseCaptureTest, ARemovedSourceReadsAsDeadAndChanged) {
  auto microphones = factory_.microphones();
  ASSERT_TRUE(microphones && !microphones->empty());
  auto device = factory_.make_microphone(microphones->front());
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->start());
  EXPECT_FALSE((*device)->configuration_changed());
  ASSERT_TRUE(server_.remove_source("mic"));
  for (int i = 0; i < 100 && (*device)->is_alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE((*device)->is_alive());
  EXPECT_TRUE((*device)->configuration_changed());
  (*device)->stop();
  // A microphone that is gone can no longer be opened.
  auto again = factory_.make_microphone(microphones->front());
  EXPECT_FALSE(again);
}

// A reader held up for seconds (its thread starved on a busy machine) fills the ring in well
// under a second; what does not fit waits in the sound server's stream and nothing is lost. A
// reader that stays away longer than the stream holds hears of the loss.
TEST_F(PulseCaptureTest, AReaderHeldUpForSecondsLosesNothingAndOneGoneTooLongHearsOfTheLoss) {
  auto microphones = factory_.microphones();
  ASSERT_TRUE(microphones && !microphones->empty());
  auto device = factory_.make_microphone(microphones->front());
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->start());
  std::optional<std::uint64_t> end;  // host time up to which audio was read
  std::uint64_t frames = 0;
  std::uint64_t largest_gap = 0;
  const auto read_all = [&] {
    while (true) {
      auto packet = (*device)->next_packet();
      EXPECT_TRUE(packet);
      if (!packet || !*packet) return;
      // Packets are stamped on the stream's own sample clock: audio dropped on the way shows as
      // a packet starting later than the one before it ended.
      if (end && (*packet)->host_ns > *end) largest_gap = std::max(largest_gap, (*packet)->host_ns - *end);
      const std::uint64_t count = (*packet)->bytes.size() / 4;
      end = (*packet)->host_ns + count * 1'000'000'000ULL / 48000;
      frames += count;
    }
  };
  const auto wait_for = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  ASSERT_TRUE(wait_for([&] {
    read_all();
    return frames > 0;
  }));
  const std::uint64_t held_from = *end;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Caught up: the audio read reaches past the end of the hold.
  const std::uint64_t held_to = factory_.host_time_ns();
  ASSERT_TRUE(wait_for([&] {
    read_all();
    return *end > held_to;
  }));
  EXPECT_FALSE((*device)->has_overflowed());
  EXPECT_LT(largest_gap, 1'000'000U);  // within a millisecond of rounding
  EXPECT_GE(*end - held_from, 3'000'000'000U);

  EXPECT_TRUE(wait_for([&] { return (*device)->has_overflowed(); }));
  (*device)->stop();
}

TEST_F(PulseCaptureTest, ADeviceStoppedBeforeStartStaysStopped) {
  auto device = factory_.make_system_audio();
  ASSERT_TRUE(device);
  (*device)->stop();
  EXPECT_TRUE((*device)->start());  // a stopped device delivers nothing
  auto packet = (*device)->next_packet();
  ASSERT_TRUE(packet);
  EXPECT_FALSE(*packet);
}

// A server that stops answering fails the listing once libpulse gives up on its reply, rather
// than listing no microphones as if the machine had none (which nothing would ever ask again).
TEST_F(PulseCaptureTest, AListingTheServerDoesNotAnswerFailsInsteadOfListingNothing) {
  ASSERT_TRUE(factory_.microphones());
  ASSERT_EQ(kill(server_.pid(), SIGSTOP), 0);
  // The signal only starts the stop: the listing is asked once every thread of it has stopped.
  int status = 0;
  ASSERT_EQ(waitpid(server_.pid(), &status, WUNTRACED), server_.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  auto microphones = factory_.microphones();
  kill(server_.pid(), SIGCONT);
  ASSERT_FALSE(microphones) << microphones->size() << " microphones listed";
  EXPECT_NE(app::description(microphones.error()).find(std::to_string(-PA_ERR_TIMEOUT)),
            std::string::npos)
      << app::description(microphones.error());
}

// A quiet spell longer than the private server's idle time, as a starved machine makes between
// a fixture's last pactl and the first listing, leaves the server and its devices there.
TEST(PulseTestServerLife, OutlivesAQuietSpellLongerThanItsIdleTime) {
  testing::PulseTestServer server(440, 1000, /*idle_exit_s=*/1);
  ASSERT_TRUE(server.ready());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto microphones = PulseCaptureFactory().microphones();
  ASSERT_TRUE(microphones) << app::description(microphones.error());
  EXPECT_FALSE(microphones->empty());
}

TEST(PulseWithoutServer, ListingFailsWithItsMessageAndOpensNothing) {
  {
    testing::PulseTestServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(PulseCaptureFactory().microphones());
  }
  PulseCaptureFactory factory;
  auto microphones = factory.microphones();
  ASSERT_FALSE(microphones);
  EXPECT_NE(app::description(microphones.error()).find(std::to_string(-PA_ERR_CONNECTIONREFUSED)),
            std::string::npos)
      << app::description(microphones.error());
  EXPECT_FALSE(factory.make_system_audio());
}

}  // namespace
}  // namespace pellix::platform::pulse
