/*
 * Drives the AAC stream encoder from start to finish, first through NativeMediaCodec with streams
 * addressed by request id, then on AACStream objects directly. PCM goes in through append,
 * finished segments come out through take_fragments, and finish returns what is left; joined in
 * order, the bytes make an MP4 file that the tests measure and decode. A started id stays taken
 * until cancel, even after finish. The concurrency tests park the work on a Gate (arm, start the
 * call, wait_reached, act, open), so overlapping calls meet in a fixed order instead of by timing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/media/audio_test_support.h"
#include "platform/media/native_media_codec.h"

namespace pellix::platform::media {
namespace {

using namespace testing;
namespace k = media_keys;
using Fragments = std::vector<EncodedFragment>;

constexpr std::int64_t kBlock = 4800;  // 100 ms

// The values are passed on unchecked, so a test can ask for a rate or channel count the codec must
// refuse. The bitrate grows with the channels: 2 channels give 128000.
EncoderConfig config_for(std::string id, std::uint32_t channels, std::uint32_t rate = 48000) {
  return EncoderConfig{.request_id = std::move(id),
                       .kind = bridge::TrackKind::microphone,
                       .sample_rate = rate,
                       .channels = static_cast<std::uint16_t>(channels),
                       .bitrate = channels * 64000};
}

class AacStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time, each in its own process,
    // out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("pellix-aac-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run that had the same process id would otherwise mix its
    // files into this one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  AudioResult<void> start(NativeMediaCodec& codec, EncoderConfig config) {
    // The result is the one handed to `done`, so a test reads as a plain sequence of calls. Tests
    // that need the call still in flight use Pending instead.
    return await<void>([&](auto done) { codec.start_stream(std::move(config), std::move(done)); });
  }
  AudioResult<void> append(NativeMediaCodec& codec, const std::string& id,
                           std::vector<std::uint8_t> pcm) {
    return await<void>([&](auto done) { codec.append(id, std::move(pcm), std::move(done)); });
  }
  AudioResult<Fragments> take(NativeMediaCodec& codec, const std::string& id) {
    return await<Fragments>([&](auto done) { codec.take_fragments(id, std::move(done)); });
  }
  AudioResult<Fragments> finish(NativeMediaCodec& codec, const std::string& id) {
    return await<Fragments>([&](auto done) { codec.finish(id, std::move(done)); });
  }
  AudioResult<void> cancel(NativeMediaCodec& codec, const std::string& id) {
    return await<void>([&](auto done) { codec.cancel(id, std::move(done)); });
  }

  std::filesystem::path dir_;
};

// False for a success and also for an ordinary failure, so a test can tell a cut-off or unknown
// stream from one that broke.
bool is_cancelled(const AudioResult<void>& result) {
  return !result && result.error().is_cancelled();
}
template <class T>
std::string message_of(const AudioResult<T>& result) {
  // A success yields a text of its own, so comparing with an expected error message fails readably
  // when the call unexpectedly worked.
  return result ? std::string("<success>") : result.error().localized_description();
}

TEST_F(AacStreamTest, EncodesToneIntoPlayableFragmentedFile) {
  struct Case {
    std::uint32_t channels;
    double frequency;
  };
  constexpr Case kCases[] = {{1, 440.0}, {2, 1000.0}};
  // 30 s, or 1440000 frames, fed as 300 blocks of 4800.
  constexpr std::int64_t kFrames = 30 * 48000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.channels);
    NativeMediaCodec codec;
    const std::string id = "run:" + std::to_string(c.channels);
    ASSERT_TRUE(start(codec, config_for(id, c.channels)));
    Fragments fragments;
    for (std::int64_t at = 0; at < kFrames; at += kBlock) {
      ASSERT_TRUE(
          append(codec, id, sine_pcm(at, kBlock, static_cast<int>(c.channels), c.frequency, 0.5F)));
      // Taking after each append keeps finished segments from piling up, which would fail the
      // stream with kTransferSlow.
      auto taken = take(codec, id);
      ASSERT_TRUE(taken) << message_of(taken);
      fragments.insert(fragments.end(), taken->begin(), taken->end());
    }
    auto last = finish(codec, id);
    ASSERT_TRUE(last) << message_of(last);
    ASSERT_FALSE(last->empty());
    fragments.insert(fragments.end(), last->begin(), last->end());

    // One initialization segment plus about 30 / 2 = 15 segments of audio are expected; the bound
    // leaves room for one fewer.
    ASSERT_GE(fragments.size(), 15U);
    EXPECT_TRUE(fragments[0].initialization);
    // The initialization segment holds no audio, so the first media segment's length is counted
    // from frame 0.
    EXPECT_EQ(fragments[0].end_frame, 0U);
    std::uint64_t previous_end = 0;
    std::vector<std::uint8_t> file;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      EXPECT_EQ(fragments[i].sequence, i);
      EXPECT_EQ(fragments[i].initialization, i == 0);
      if (i > 0) {
        // end_frame is a running position in the whole stream, not a segment length; the
        // difference of two neighbours gives the length.
        EXPECT_GT(fragments[i].end_frame, previous_end);
        // Segments are cut at about two seconds of media.
        if (i + 1 < fragments.size()) {
          EXPECT_NEAR(static_cast<double>(fragments[i].end_frame - previous_end), 96000.0, 2048.0);
        }
      }
      previous_end = fragments[i].end_frame;
      file.insert(file.end(), fragments[i].bytes.begin(), fragments[i].bytes.end());
    }
    // The end is exact although AAC works in 1024-frame packets: 1440000 is not a multiple of
    // 1024, so the padding of the last packet must not be counted.
    EXPECT_EQ(fragments.back().end_frame, static_cast<std::uint64_t>(kFrames));

    const auto path = dir_ / ("stream-" + std::to_string(c.channels) + ".mp4");
    write_file(path, file);
    const auto frames =
        await<std::uint64_t>([&](auto done) { codec.inspect(path.string(), std::move(done)); });
    ASSERT_TRUE(frames) << message_of(frames);
    EXPECT_EQ(*frames, static_cast<std::uint64_t>(kFrames));

    // A stream file cut after any whole segment, as crash recovery leaves it, measures up to the
    // end of its last segment.
    const std::size_t kept = fragments.size() / 2;
    std::vector<std::uint8_t> prefix;
    // The bound is inclusive because index 0 is the initialization segment. With 16 fragments,
    // kept is 8, and the prefix holds that segment and 8 of audio, about 16 s.
    for (std::size_t i = 0; i <= kept; ++i) {
      prefix.insert(prefix.end(), fragments[i].bytes.begin(), fragments[i].bytes.end());
    }
    const auto prefix_path = dir_ / ("prefix-" + std::to_string(c.channels) + ".mp4");
    write_file(prefix_path, prefix);
    const auto prefix_frames = await<std::uint64_t>(
        [&](auto done) { codec.inspect(prefix_path.string(), std::move(done)); });
    ASSERT_TRUE(prefix_frames) << message_of(prefix_frames);
    EXPECT_EQ(*prefix_frames, fragments[kept].end_frame);

    const DecodedAudio audio = decode_file(path.string());
    EXPECT_EQ(audio.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(audio.sample_rate, 48000);
    EXPECT_EQ(audio.channels, static_cast<int>(c.channels));
    for (const auto& channel : audio.samples) {
      // A decoder may hand back part of the last packet's padding, so the decoded length is held
      // only to within one packet, while inspect above must be exact.
      EXPECT_NEAR(static_cast<double>(channel.size()), static_cast<double>(kFrames), 1024.0);
      // One-second windows near the start, in the middle and near the end; the last covers 28 s to
      // 29 s and so stays clear of the stream's end.
      for (const std::size_t second : {1U, 15U, 28U}) {
        const std::size_t from = second * 48000;
        EXPECT_NEAR(tone_amplitude(channel, from, 48000, c.frequency), 0.5, 0.05) << second;
        // At 1.37 times the tone, 602.8 Hz for 440 Hz, almost nothing may be found. This rules out
        // noise or a shifted pitch that the first check alone could miss.
        EXPECT_LT(tone_amplitude(channel, from, 48000, c.frequency * 1.37), 0.01) << second;
      }
    }
    // Cancel also succeeds on a finished stream, where it only has the id left to release.
    EXPECT_TRUE(cancel(codec, id));
  }
}

// A started stream has FFmpeg's log quiet: FFmpeg's AAC encoder prints its statistics
// ("Qavg: ...") on standard error when it closes, which reached the terminal at the end of every
// recording. This binary starts FFmpeg's log at the error level (the video tests' support); run
// alone, as ctest runs each test, only the encoder can have quieted it.
TEST_F(AacStreamTest, AStartedStreamQuietsFfmpegsLog) {
  NativeMediaCodec codec;
  ASSERT_TRUE(start(codec, config_for("quiet", 2)));
  // Read while the stream is still open, since the level has to be in place before the encoder
  // closes.
  EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
  ASSERT_TRUE(finish(codec, "quiet"));
}

TEST_F(AacStreamTest, RefusesBadStartsAndRegistersNothing) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t channels;
  };
  // One case has a wrong rate with a valid channel count; the other two have the right rate with
  // too few and too many channels.
  constexpr Case kCases[] = {{44100, 1}, {48000, 0}, {48000, 3}};
  NativeMediaCodec codec;
  for (const Case& c : kCases) {
    // All cases share one id: had a refused start registered it, the next case would report
    // kDuplicate instead of kInvalidFormat.
    const auto started = start(codec, config_for("bad", c.channels, c.rate));
    EXPECT_EQ(message_of(started), localized(k::kInvalidFormat));
    EXPECT_TRUE(is_cancelled(append(codec, "bad", sine_pcm(0, 10, 1, 440, 0.5F))));
  }
  ASSERT_TRUE(start(codec, config_for("dup", 1)));
  // The id alone decides: a different channel count does not make it another stream.
  EXPECT_EQ(message_of(start(codec, config_for("dup", 2))), localized(k::kDuplicate));
  ASSERT_TRUE(finish(codec, "dup"));
  // The id stays taken after finish, until cancel releases it.
  EXPECT_EQ(message_of(start(codec, config_for("dup", 1))), localized(k::kDuplicate));
  ASSERT_TRUE(cancel(codec, "dup"));
  EXPECT_TRUE(start(codec, config_for("dup", 1)));
}

TEST_F(AacStreamTest, UnknownIdsAreCancelledAndCancelSucceeds) {
  NativeMediaCodec codec;
  EXPECT_TRUE(is_cancelled(append(codec, "nope", sine_pcm(0, 10, 1, 440, 0.5F))));
  const auto taken = take(codec, "nope");
  EXPECT_TRUE(!taken && taken.error().is_cancelled());
  const auto finished = finish(codec, "nope");
  EXPECT_TRUE(!finished && finished.error().is_cancelled());
  EXPECT_TRUE(cancel(codec, "nope"));
  // The repeat shows that cancel has no state to use up, so a caller may send it without knowing
  // whether the stream exists.
  EXPECT_TRUE(cancel(codec, "nope"));
}

TEST_F(AacStreamTest, RefusesMalformedAndOverlappingAppends) {
  // Declared before the codec, so it is destroyed after it and the hooks stay valid for as long as
  // the codec can call them.
  Gate gate;
  NativeMediaCodec codec(gate.hooks());
  ASSERT_TRUE(start(codec, config_for("s", 2)));
  // Neither an empty block nor one of 12 bytes ends the stream: the valid append further down
  // still succeeds.
  EXPECT_EQ(message_of(append(codec, "s", {})), localized(k::kInvalidInput));
  EXPECT_EQ(message_of(append(codec, "s", std::vector<std::uint8_t>(12))),
            localized(k::kInvalidInput));

  // Armed only now, so that the start and the refused appends above pass freely and the next
  // append is the one held.
  gate.arm();
  Pending<void> first;
  codec.append("s", sine_pcm(0, kBlock, 2, 440, 0.5F), first.completion());
  ASSERT_TRUE(gate.wait_reached());
  // A stream takes one append at a time; a second is refused rather than queued, so callers must
  // wait for the answer before sending more.
  EXPECT_EQ(message_of(append(codec, "s", sine_pcm(0, kBlock, 2, 440, 0.5F))),
            localized(k::kInvalidInput));
  // A finish while the append still waits is refused and leaves the append alone.
  const auto early = finish(codec, "s");
  EXPECT_TRUE(!early && early.error().is_cancelled());
  gate.open();
  EXPECT_TRUE(first.get());
  // Starts at frame kBlock, where the first append ended, and shows that the refused calls left
  // the stream usable.
  EXPECT_TRUE(append(codec, "s", sine_pcm(kBlock, kBlock, 2, 440, 0.5F)));
}

TEST_F(AacStreamTest, CancelCutsOffWaitingAppendAndFinish) {
  Gate gate;
  NativeMediaCodec codec(gate.hooks());
  ASSERT_TRUE(start(codec, config_for("a", 1)));
  gate.arm();
  Pending<void> waiting_append;
  codec.append("a", sine_pcm(0, 10 * kBlock, 1, 440, 0.5F), waiting_append.completion());
  ASSERT_TRUE(gate.wait_reached());
  Pending<void> cancelled;
  // The cancel is sent while the append is held, and no result is read until the gate is open, so
  // the test does not depend on which of the two answers first.
  codec.cancel("a", cancelled.completion());
  gate.open();
  EXPECT_TRUE(is_cancelled(waiting_append.get()));
  EXPECT_TRUE(cancelled.get());
  // The id is no longer known after the cancel, so this append gets the same answer as one to a
  // stream that never started.
  EXPECT_TRUE(is_cancelled(append(codec, "a", sine_pcm(0, 10, 1, 440, 0.5F))));

  ASSERT_TRUE(start(codec, config_for("f", 1)));
  // Completed before the gate is armed, so the gate catches the finish and not this append.
  ASSERT_TRUE(append(codec, "f", sine_pcm(0, kBlock, 1, 440, 0.5F)));
  gate.arm();
  Pending<Fragments> waiting_finish;
  codec.finish("f", waiting_finish.completion());
  ASSERT_TRUE(gate.wait_reached());
  Pending<void> cancelled_finish;
  codec.cancel("f", cancelled_finish.completion());
  gate.open();
  const auto finished = waiting_finish.get();
  EXPECT_TRUE(!finished && finished.error().is_cancelled());
  EXPECT_TRUE(cancelled_finish.get());
}

TEST_F(AacStreamTest, SecondFinishIsRefusedAndLaterFinishReturnsTheRest) {
  Gate gate;
  NativeMediaCodec codec(gate.hooks());
  ASSERT_TRUE(start(codec, config_for("f", 1)));
  ASSERT_TRUE(append(codec, "f", sine_pcm(0, 3 * 48000, 1, 440, 0.5F)));
  auto early = take(codec, "f");
  ASSERT_TRUE(early);
  // 3 s of audio: the initialization segment and the first two seconds are out already.
  ASSERT_EQ(early->size(), 2U);
  // Taking hands the segments over: a second take with no new audio succeeds with an empty list.
  EXPECT_TRUE(take(codec, "f")->empty());

  gate.arm();
  Pending<Fragments> first;
  codec.finish("f", first.completion());
  ASSERT_TRUE(gate.wait_reached());
  // The first finish is still held and owns the remaining segments, so a second one is cancelled
  // instead of sharing or stealing them.
  const auto second = finish(codec, "f");
  EXPECT_TRUE(!second && second.error().is_cancelled());
  gate.open();
  const auto rest = first.get();
  ASSERT_TRUE(rest) << message_of(rest);
  ASSERT_EQ(rest->size(), 1U);
  // Numbering runs on across take and finish: 0 and 1 went out with the take above, so the last
  // second of audio is number 2.
  EXPECT_EQ(rest->front().sequence, 2U);
  EXPECT_EQ(rest->front().end_frame, 3U * 48000);
  // Once the first finish has answered, another succeeds but has nothing left to return.
  const auto again = finish(codec, "f");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // The id is still registered here, yet a finished stream accepts no more audio.
  EXPECT_TRUE(is_cancelled(append(codec, "f", sine_pcm(0, 10, 1, 440, 0.5F))));
}

TEST_F(AacStreamTest, UntakenSegmentsFailTheStreamInsteadOfGrowing) {
  NativeMediaCodec codec;
  ASSERT_TRUE(start(codec, config_for("slow", 1)));
  // Nine segments' worth of audio without a single take.
  const auto appended = append(codec, "slow", sine_pcm(0, 20 * 48000, 1, 440, 0.5F));
  EXPECT_EQ(message_of(appended), localized(k::kTransferSlow));
  const auto taken = take(codec, "slow");
  // The failure sticks: taking neither hands out the segments made so far nor revives the stream,
  // and later appends get the same message.
  EXPECT_EQ(message_of(taken), localized(k::kTransferSlow));
  EXPECT_EQ(message_of(append(codec, "slow", sine_pcm(0, kBlock, 1, 440, 0.5F))),
            localized(k::kTransferSlow));
}

// Driving AACStream itself, so that one stream's encoder can be held while others run.
AudioResult<void> append_to(AACStream& stream, std::vector<std::uint8_t> pcm) {
  return await<void>([&](auto done) { stream.append(std::move(pcm), std::move(done)); });
}
AudioResult<Fragments> finish_of(AACStream& stream) {
  return await<Fragments>([&](auto done) { stream.finish(std::move(done)); });
}

TEST_F(AacStreamTest, AppendsAnswerWhileTheirEncoderWorksAndStreamsEncodeSideBySide) {
  // The hook below refers to this gate, so it is declared first and outlives the stream that calls
  // it.
  Gate held;
  auto microphone = AACStream::create(config_for("m", 1), {}, [&] { held.pass(); });
  auto system = AACStream::create(config_for("s", 2));
  auto mix = AACStream::create(config_for("x", 2));
  ASSERT_TRUE(microphone && system && mix);

  held.arm();
  ASSERT_TRUE(append_to(**microphone, sine_pcm(0, 5 * kBlock, 1, 440, 0.5F)));
  // The microphone's append has answered with its encoder stuck on the first block.
  ASSERT_TRUE(held.wait_reached());
  for (auto* stream : {&*system, &*mix}) {
    // These calls wait for their answers while the microphone's encoder is held. If the streams
    // shared one encoder, the test would hang here.
    ASSERT_TRUE(append_to(**stream, sine_pcm(0, 3 * 48000, 2, 1000, 0.5F)));
    const auto finished = finish_of(**stream);
    ASSERT_TRUE(finished) << message_of(finished);
    ASSERT_FALSE(finished->empty());
    EXPECT_EQ(finished->back().end_frame, 3U * 48000);
  }
  held.open();
  const auto finished = finish_of(**microphone);
  ASSERT_TRUE(finished) << message_of(finished);
  ASSERT_FALSE(finished->empty());
  // 5 blocks of 4800 give 24000 frames: audio accepted while the encoder was held is still encoded
  // in full.
  EXPECT_EQ(finished->back().end_frame, 5U * kBlock);
}

TEST_F(AacStreamTest, AppendIntoFullInputWaitsForRoomAndCancelCutsItOff) {
  constexpr std::int64_t kFull = AACStream::kInputFrames;
  for (const bool cancel_it : {false, true}) {
    SCOPED_TRACE(cancel_it);
    Gate held;
    auto made = AACStream::create(config_for("full", 1), {}, [&] { held.pass(); });
    ASSERT_TRUE(made);
    AACStream& stream = **made;
    held.arm();
    // Exactly as much as the input can hold is accepted at once, even with the encoder held.
    ASSERT_TRUE(append_to(stream, sine_pcm(0, kFull, 1, 440, 0.5F)));
    ASSERT_TRUE(held.wait_reached());

    Pending<void> waiting;
    // The input has no room for this block, so its answer stays open until the encoder makes some
    // or a cancel arrives.
    stream.append(sine_pcm(kFull, kBlock, 1, 440, 0.5F), waiting.completion());
    // Still in flight while the input is full: another append and a finish are refused.
    EXPECT_EQ(message_of(append_to(stream, sine_pcm(0, kBlock, 1, 440, 0.5F))),
              localized(k::kInvalidInput));
    const auto early = finish_of(stream);
    EXPECT_TRUE(!early && early.error().is_cancelled());

    if (cancel_it) {
      // The cut-off append answers although the encoder is still held.
      Pending<void> cancelled;
      stream.cancel(cancelled.completion());
      EXPECT_TRUE(is_cancelled(waiting.get()));
      held.open();
      // The cancel's own answer is read only after the gate opens; unlike the append's, it is not
      // expected while the encoder is held.
      EXPECT_TRUE(cancelled.get());
      continue;
    }
    held.open();
    EXPECT_TRUE(waiting.get());
    const auto finished = finish_of(stream);
    ASSERT_TRUE(finished) << message_of(finished);
    ASSERT_FALSE(finished->empty());
    // The filling block and the one that waited are both counted, and the append refused in
    // between added nothing.
    EXPECT_EQ(finished->back().end_frame, static_cast<std::uint64_t>(kFull + kBlock));
  }
}

}  // namespace
}  // namespace pellix::platform::media
