/*
 * Checks that stored AAC streams can be cut and joined into one M4A track without re-encoding, and
 * that files can be measured. The fixture makes real sources by encoding a steady tone through
 * NativeMediaCodec and saving the segments, then assembles ranges of them and compares the result
 * packet by packet and by tone level. The remaining tests cover refused requests, which must leave
 * no output file, and a cancel that reaches a running assembly and frees its id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/media/audio_test_support.h"
#include "platform/media/native_media_codec.h"

namespace pellix::platform::media {
namespace {

using namespace testing;
namespace k = media_keys;
namespace fs = std::filesystem;

// 48000 / 1024 x 16: a whole number of periods per packet, so ranges cut on packet boundaries
// join without a phase jump and any loss at a join shows as a level drop.
constexpr double kTone = 750.0;
// 240000 frames are 234.4 packets, so each such source ends inside a packet and carries end
// padding that must not count as audio.
constexpr std::int64_t kSourceFrames = 5 * 48000;

class AacAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellix-m4a-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Encodes `frames` of the tone through a stream and stores its segments as one file.
  std::string stream_file(const std::string& name, std::int64_t frames, int channels = 1) {
    NativeMediaCodec codec;
    const std::string id = "src:" + name;
    // EXPECT rather than ASSERT throughout this helper: a fatal assertion returns without a value,
    // which a function returning a string cannot do.
    EXPECT_TRUE(await<void>([&](auto done) {
      codec.start_stream(EncoderConfig{.request_id = id,
                                       .kind = bridge::TrackKind::microphone,
                                       .sample_rate = 48000,
                                       .channels = static_cast<std::uint16_t>(channels),
                                       .bitrate = 96000},
                         std::move(done));
    }));
    std::vector<std::uint8_t> file;
    // Appends segments in the order they come, the initialization segment first; the file is
    // readable only in that order.
    auto keep = [&](const AudioResult<std::vector<EncodedFragment>>& fragments) {
      EXPECT_TRUE(fragments);
      if (!fragments) return;
      for (const auto& fragment : *fragments) {
        file.insert(file.end(), fragment.bytes.begin(), fragment.bytes.end());
      }
    };
    for (std::int64_t at = 0; at < frames; at += 4800) {
      // The last block is cut to what remains, so the file holds exactly `frames` frames for any
      // length.
      const std::int64_t count = std::min<std::int64_t>(4800, frames - at);
      EXPECT_TRUE(await<void>([&](auto done) {
        codec.append(id, sine_pcm(at, count, channels, kTone, 0.5F), std::move(done));
      }));
      keep(await<std::vector<EncodedFragment>>(
          [&](auto done) { codec.take_fragments(id, std::move(done)); }));
    }
    // Finish hands over the segments not yet taken; without them the file would lose its last
    // stretch of audio.
    keep(
        await<std::vector<EncodedFragment>>([&](auto done) { codec.finish(id, std::move(done)); }));
    const fs::path path = dir_ / (name + ".mp4");
    write_file(path, file);
    return path.string();
  }

  std::string no_audio_file() {
    // A tiny grey picture: FFmpeg can open it but finds no audio stream, so requests fail at the
    // stream lookup and not at opening the file.
    const fs::path path = dir_ / "picture.pgm";
    write_file(path, {'P', '5', '\n', '2', ' ', '2', '\n', '2', '5', '5', '\n', 0, 80, 160, 255});
    return path.string();
  }

  // Has audio but not as AAC, so its packets cannot be copied into the output.
  std::string wav_file() {
    const auto bytes = silent_wav(48000, 48000);
    const fs::path path = dir_ / "plain.wav";
    write_file(path, bytes);
    return path.string();
  }

  // The default id is shared by consecutive calls, which works only because an id is free again
  // once its assembly has ended, failed ones included.
  AudioResult<void> assemble(NativeMediaCodec& codec, std::vector<AssemblyPart> parts,
                             const std::string& output, std::uint64_t total,
                             const std::string& id = "rec:assemble:microphone") {
    return await<void>([&](auto done) {
      codec.assemble(AssemblyRequest{.request_id = id,
                                     .parts = std::move(parts),
                                     .output_path = output,
                                     .total_frames = total},
                     std::move(done));
    });
  }

  AudioResult<std::uint64_t> inspect(NativeMediaCodec& codec, const std::string& path) {
    return await<std::uint64_t>([&](auto done) { codec.inspect(path, std::move(done)); });
  }

  fs::path dir_;
};

std::string message_of(const AudioResult<void>& result) {
  return result ? std::string("<success>") : result.error().localized_description();
}

TEST_F(AacAssemblyTest, JoinsRangesOfSeveralStreamsWithoutReencoding) {
  const std::string a = stream_file("a", kSourceFrames);
  const std::string b = stream_file("b", kSourceFrames);
  const std::string c = stream_file("c", kSourceFrames);
  const std::vector<AssemblyPart> parts = {
      {.path = a, .source_start_frame = 0, .frame_count = 200 * 1024},
      {.path = b,
       .source_start_frame = 10 * 1024,
       .frame_count = 150 * 1024,
       .destination_start_frame = 200 * 1024},
      {.path = c,
       .source_start_frame = 0,
       .frame_count = 100000,
       .destination_start_frame = 350 * 1024},
  };
  // 204800 + 153600 + 100000 = 458400 frames.
  constexpr std::uint64_t kTotal = 200 * 1024 + 150 * 1024 + 100000;
  NativeMediaCodec codec;
  const std::string output = (dir_ / "microphone.m4a").string();
  // The track is its owner's alone, as the library's other files, whatever the umask lets others
  // read.
  const mode_t umask_before = ::umask(022);
  // The mask is put back before any assertion, since a failed ASSERT leaves the test at once and
  // would keep it changed for the rest of the process.
  const auto assembled = assemble(codec, parts, output, kTotal);
  ::umask(umask_before);
  ASSERT_TRUE(assembled) << message_of(assembled);
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  const auto frames = inspect(codec, output);
  ASSERT_TRUE(frames);
  // The file holds 201 + 150 + 98 = 449 packets, or 459776 frames. Less the 1024 of priming at the
  // start and 352 of surplus in the last packet, 458400 remain.
  EXPECT_EQ(*frames, kTotal);

  // Every output packet is a source packet, byte for byte: the priming packet and the first
  // 200 of a, packets 11..160 of b, packets 1..98 of c (the last one trimmed at the end).
  const DecodedAudio out = decode_file(output);
  EXPECT_EQ(out.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(out.sample_rate, 48000);
  EXPECT_EQ(out.channels, 1);
  std::vector<std::vector<std::uint8_t>> expected;
  // `to` is exclusive. A failed ASSERT leaves only this lambda, not the test, but the list then
  // lacks packets and the count check below fails too.
  const auto append_range = [&](const std::string& path, std::size_t from, std::size_t to) {
    const DecodedAudio source = decode_file(path);
    ASSERT_GE(source.packets.size(), to);
    expected.insert(expected.end(), source.packets.begin() + static_cast<long>(from),
                    source.packets.begin() + static_cast<long>(to));
  };
  append_range(a, 0, 201);
  // Packet 0 of each source is priming, so audio frame 10 * 1024 starts packet 11, and 150 packets
  // from there end before 161.
  append_range(b, 11, 161);
  // This range also starts at frame 0, but only the first part keeps its priming packet; in the
  // middle of the track it would be heard as a gap. The end, 100000 + 1024, falls inside packet
  // 98, which is allowed for the last part alone.
  append_range(c, 1, 99);
  ASSERT_EQ(out.packets.size(), expected.size());
  EXPECT_TRUE(out.packets == expected);

  ASSERT_FALSE(out.samples.empty());
  const auto& samples = out.samples[0];
  EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(kTotal), 1024.0);
  // The two middle points are the joins at frames 204800 and 358400. Each window reaches 2400
  // frames to either side, so it spans the join, and 4800 frames hold 75 whole periods of the
  // tone.
  for (const std::size_t at : {24000UL, 200UL * 1024, 350UL * 1024, kTotal - 24000}) {
    EXPECT_NEAR(tone_amplitude(samples, at - 2400, 4800, kTone), 0.5, 0.05) << at;
  }
}

TEST_F(AacAssemblyTest, RefusesBadRequestsAndLeavesNoOutput) {
  const std::string a = stream_file("a", kSourceFrames);
  const std::string b = stream_file("b", 48000);
  const std::string picture = no_audio_file();
  const std::string wav = wav_file();
  const std::string missing = (dir_ / "gone.mp4").string();
  struct Case {
    const char* name;
    std::vector<AssemblyPart> parts;
    std::uint64_t total;
    std::string expected;  // the message starts with it
    std::string output = "out.m4a";
  };
  // Boundaries are counted with 1024 frames of priming. Starting at 100 means 1124, inside the
  // packet that covers 1024 to 2048. Ending at 1000 means 2024, which leaves 24 frames of that
  // packet over, and a part that is not the last may not be trimmed. The source that is too short
  // has 48000 frames where 96000 are asked for.
  const Case kCases[] = {
      {"no parts", {}, 0, localized(k::kNoAudio)},
      {"first without audio",
       {{.path = picture, .frame_count = 1024}},
       1024,
       localized(k::kFormatReadFailed)},
      {"not aac", {{.path = wav, .frame_count = 1024}}, 1024, localized(k::kUnsupportedOutput)},
      {"later without audio",
       {{.path = a, .frame_count = 10 * 1024}, {.path = picture, .frame_count = 1024}},
       11 * 1024,
       localized(k::kRecoveryReadFailed)},
      {"starts inside a packet",
       {{.path = a, .source_start_frame = 100, .frame_count = 1024}},
       1024,
       localized(k::kRecoveryBoundaryMismatch)},
      {"ends inside a packet",
       {{.path = a, .frame_count = 1000}, {.path = b, .frame_count = 1024}},
       2024,
       localized(k::kPartialPacket)},
      {"source too short",
       {{.path = b, .frame_count = 2 * 48000}},
       2 * 48000,
       localized(k::kSegmentMismatch)},
      {"total differs", {{.path = a, .frame_count = 48000}}, 48001, localized(k::kTotalMismatch)},
      {"missing source", {{.path = missing, .frame_count = 1024}}, 1024, missing},
      {"output directory missing",
       {{.path = a, .frame_count = 1024}},
       1024,
       localized(k::kOutputStartFailed),
       "no/such/dir/out.m4a"},
  };
  NativeMediaCodec codec;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path output = dir_ / c.output;
    // One codec serves every case, so a refused assembly that kept its id would make the next case
    // report a duplicate.
    const auto result = assemble(codec, c.parts, output.string(), c.total);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().is_cancelled());
    // Only the start is compared, because details such as FFmpeg's error text may follow. For the
    // missing source the message starts with the path itself.
    EXPECT_EQ(result.error().message().rfind(c.expected, 0), 0U) << result.error().message();
    // Several cases, such as the differing total, fail only after the output has been created, so
    // this also checks that the partial file is removed.
    EXPECT_FALSE(fs::exists(output));
  }

  // A full disk fails the assembly instead of reporting a truncated file as written.
  const auto full =
      assemble(codec, {{.path = a, .frame_count = kSourceFrames}}, "/dev/full", kSourceFrames);
  ASSERT_FALSE(full);
  const std::string& text = full.error().message();
  // The device opens normally and refuses the writes. FFmpeg buffers its output, so the error may
  // surface at the header, at a packet or when the file is finished, and all three messages are
  // accepted.
  EXPECT_TRUE(text.starts_with(localized(k::kOutputStartFailed)) ||
              text.starts_with(localized(k::kPacketWriteFailed)) ||
              text.starts_with(localized(k::kFinishFailed)))
      << text;
}

TEST_F(AacAssemblyTest, InspectMeasuresAudioAndRefusesOtherFiles) {
  NativeMediaCodec codec;
  const auto frames = inspect(codec, stream_file("short", 72000));
  ASSERT_TRUE(frames);
  // 72000 frames are 70.3 packets, so the exact figure shows that priming and end padding are left
  // out.
  EXPECT_EQ(*frames, 72000U);

  const auto picture = inspect(codec, no_audio_file());
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().message(), localized(k::kDurationFailed));

  const std::string missing = (dir_ / "gone.mp4").string();
  const auto gone = inspect(codec, missing);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().is_cancelled());
  // The message names the file, so a caller can tell which path could not be opened.
  EXPECT_TRUE(gone.error().message().starts_with(missing));
}

TEST_F(AacAssemblyTest, CancelStopsAssemblyAndSameIdWaitsItsTurn) {
  const std::string a = stream_file("a", kSourceFrames);
  Gate gate;
  NativeMediaCodec codec(gate.hooks());
  const std::string output = (dir_ / "mix.m4a").string();
  const std::vector<AssemblyPart> parts = {{.path = a, .frame_count = kSourceFrames}};

  // The source was encoded by a codec of its own, so the assembly is the first work this gate can
  // hold.
  gate.arm();
  Pending<void> running;
  codec.assemble(AssemblyRequest{.request_id = "rec:assemble:mix",
                                 .parts = parts,
                                 .output_path = output,
                                 .total_frames = kSourceFrames},
                 running.completion());
  ASSERT_TRUE(gate.wait_reached());
  // A second assembly under the running one's id is refused, so cancel still reaches the first.
  EXPECT_EQ(message_of(assemble(codec, parts, (dir_ / "other.m4a").string(), kSourceFrames,
                                "rec:assemble:mix")),
            localized(k::kDuplicate));
  Pending<void> cancelled;
  // Sent while the assembly is held, so the request is already marked cancelled when the gate
  // opens and the work goes on.
  codec.cancel("rec:assemble:mix", cancelled.completion());
  gate.open();
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // Answered once the assembly has ended, which is why the file can be checked right after it.
  EXPECT_TRUE(cancelled.get());
  EXPECT_FALSE(fs::exists(output));
  // The refused duplicate must not have touched its own output path either.
  EXPECT_FALSE(fs::exists(dir_ / "other.m4a"));

  // The id is free again once the cancelled assembly has ended.
  EXPECT_TRUE(assemble(codec, parts, output, kSourceFrames, "rec:assemble:mix"));
  // The same path is written again, so the cancelled run left nothing behind that blocks a retry.
  EXPECT_TRUE(fs::exists(output));
}

}  // namespace
}  // namespace pellix::platform::media
