#include "recording/ingest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"
#include "storage/pcm_journal_store.h"
#include "storage/recording_store.h"
#include "storage/store_test_support.h"

namespace pellix::ingest {
namespace {

using records::AudioSource;
using recording::InputCommand;

constexpr std::uint64_t kChunkNs = 100'000'000;

// A chunk of `frames` frames holding `value` on every channel (negated on the second).
domain::AudioChunk chunk(AudioSource source, std::uint64_t sequence, std::uint64_t start_ns,
                         std::uint32_t rate, std::uint16_t channels, std::uint64_t frames,
                         float value) {
  domain::AudioChunk c;
  c.recording_id = "rec";
  c.source = source;
  c.epoch = 1;
  c.sequence = sequence;
  c.start_time_ns = start_ns;
  c.sample_rate = rate;
  c.channels = channels;
  std::vector<float> samples;
  for (std::uint64_t f = 0; f < frames; ++f) {
    samples.push_back(value);
    if (channels == 2) samples.push_back(-value);
  }
  c.pcm_f32_le.resize(samples.size() * 4);
  std::memcpy(c.pcm_f32_le.data(), samples.data(), c.pcm_f32_le.size());
  return c;
}
domain::AudioChunk mic(std::uint64_t k, float value, std::uint64_t frames = 4410) {
  return chunk(AudioSource::Microphone, k, k * kChunkNs, 44'100, 1, frames, value);
}
domain::AudioChunk sys(std::uint64_t k, float value) {
  return chunk(AudioSource::SystemAudio, k, k * kChunkNs, 48'000, 2, 4800, value);
}
float level(std::uint64_t k) { return 0.05f * static_cast<float>(k % 10 + 1); }

// Both sources' epoch 1 and `tenths` tenths of a second of audio with the clock ticking.
std::vector<InputCommand> recorded(std::uint64_t tenths) {
  std::vector<InputCommand> commands{recording::SourceEpoch{AudioSource::Microphone},
                                     recording::SourceEpoch{AudioSource::SystemAudio}};
  for (std::uint64_t k = 0; k < tenths; ++k) {
    commands.emplace_back(recording::Audio{mic(k, level(k))});
    commands.emplace_back(recording::Audio{sys(k, level(k))});
    commands.emplace_back(recording::Clock{(k + 1) * 4800});
  }
  return commands;
}

TEST(IngestBlocksTest, OnlyThePassingClockCutsWholeBlocks) {
  const struct {
    std::vector<std::uint64_t> clocks;
    std::uint64_t emitted;
  } cases[] = {{{47'999}, 0}, {{48'000}, 48'000}, {{50'000, 240'000}, 240'000},
               {{96'000, 288'000}, 288'000}};
  for (const auto& c : cases) {
    auto [input, receiver] = recording::RecordingInput::start(false);
    timeline::Timeline timeline;
    std::vector<journal::PcmBlock> blocks;
    Ingest ingest(*input, timeline, [&](const journal::PcmBlock& b) -> std::expected<void, engine::EngineError> {
      blocks.push_back(b);
      return {};
    });
    for (auto clock : c.clocks) ASSERT_TRUE(ingest.apply(recording::Clock{clock})) << clock;
    EXPECT_EQ(ingest.emitted(), c.emitted);
    EXPECT_EQ(blocks.size(), c.emitted / kBlockFrames);
    for (const auto& b : blocks) EXPECT_EQ(b.frame_count(), kBlockFrames);
    EXPECT_EQ(input->ingested_end_frame.load(), c.emitted);
  }
}

TEST(IngestBlocksTest, ChunkEndAndDrainCutTheShortLastBlock) {
  auto [input, receiver] = recording::RecordingInput::start(false);
  timeline::Timeline timeline;
  std::vector<std::uint64_t> lengths;
  Ingest ingest(*input, timeline, [&](const journal::PcmBlock& b) -> std::expected<void, engine::EngineError> {
    lengths.push_back(b.frame_count());
    return {};
  });
  ASSERT_TRUE(ingest.apply(recording::SourceEpoch{AudioSource::Microphone}));
  ASSERT_TRUE(ingest.apply(recording::Audio{
      chunk(AudioSource::Microphone, 0, 1'000'000'000, 44'100, 1, 4410, 0.1f)}));
  EXPECT_EQ(ingest.input_end(), 52'800u);
  ASSERT_TRUE(ingest.apply(recording::Clock{96'000}));
  ASSERT_TRUE(ingest.apply(recording::Finish{130'000}));
  ASSERT_TRUE(ingest.drain());
  ingest.finish();
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{48'000, 48'000, 34'000}));
  EXPECT_TRUE(input->drained.load());
  EXPECT_TRUE(input->closed.load());
}

// A microphone at 48 kHz whose tenths up to `audio_tenths` are applied in order, the clock
// ticking at every whole second up to `clock_seconds`: the audio beyond the last tick waits in
// the timeline, ahead of the clock.
struct AheadOfTheClock {
  std::shared_ptr<recording::RecordingInput> input = recording::RecordingInput::start(false).input;
  timeline::Timeline timeline;
  std::vector<journal::PcmBlock> blocks;
  Ingest ingest{*input, timeline,
                [this](const journal::PcmBlock& b) -> std::expected<void, engine::EngineError> {
                  blocks.push_back(b);
                  return {};
                }};

  void feed(std::uint64_t audio_tenths, std::uint64_t clock_seconds) {
    ASSERT_TRUE(ingest.apply(recording::SourceEpoch{AudioSource::Microphone}));
    for (std::uint64_t k = 0; k < audio_tenths; ++k) {
      ASSERT_TRUE(ingest.apply(recording::Audio{
          chunk(AudioSource::Microphone, k, k * kChunkNs, 48'000, 1, 4800, level(k))}));
      // Once the audio has run past the second: the source's last frames before it have
      // left its resampler.
      if (k % 10 == 0 && k > 0 && k / 10 <= clock_seconds) {
        ASSERT_TRUE(ingest.apply(recording::Clock{k / 10 * kBlockFrames}));
      }
    }
  }
};

TEST(IngestBlocksTest, TheClockMayRunFiveSecondsBeyondTheCutAudioWhateverArrivedAhead) {
  const struct {
    const char* name;
    std::uint64_t audio_tenths;
    std::uint64_t first;  // a tick before the jump
    std::uint64_t jump;
    bool accepted;
  } cases[] = {
      {"nothing ahead, just within", 0, 50'000, 288'000, true},
      {"nothing ahead, one frame too far", 0, 50'000, 290'001, false},
      // Three seconds of audio ahead do not stretch the limit.
      {"audio ahead, just within", 30, 0, 240'000, true},
      {"audio ahead, one frame too far", 30, 0, 240'001, false},
  };
  for (const auto& c : cases) {
    AheadOfTheClock fed;
    fed.feed(c.audio_tenths, 0);
    if (c.first > 0) {
      ASSERT_TRUE(fed.ingest.apply(recording::Clock{c.first})) << c.name;
    }
    const std::uint64_t emitted = fed.ingest.emitted();
    auto jumped = fed.ingest.apply(recording::Clock{c.jump});
    ASSERT_EQ(jumped.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(fed.ingest.emitted(), c.jump / kBlockFrames * kBlockFrames) << c.name;
    } else {
      EXPECT_NE(jumped.error().text().find(kClockJumpText), std::string::npos) << c.name;
      EXPECT_EQ(fed.ingest.emitted(), emitted) << c.name << ": nothing more is cut";
    }
  }
}

// The recording clock waits for a source that hands its audio over late, and then stands at the
// very end of what it delivered; a block cut there held silence where the source's last
// milliseconds were still inside its resampler. Every block is whole, and every frame of it holds
// the source's audio; a source that stops short of the clock still leaves silence.
TEST(IngestBlocksTest, AClockAtTheEndOfASourcesAudioCutsBlocksWithNoFrameOfItMissing) {
  const struct {
    const char* name;
    AudioSource source;
    std::uint32_t rate;
    std::uint16_t channels;
  } cases[] = {{"microphone, 44.1 kHz", AudioSource::Microphone, 44'100, 1},
               {"microphone, 48 kHz", AudioSource::Microphone, 48'000, 1},
               {"system audio, 48 kHz", AudioSource::SystemAudio, 48'000, 2}};
  constexpr std::uint64_t kTickNs = 20'000'000;
  constexpr std::uint64_t kStop = 175 * kBlockFrames / 50;  // 3.5 s
  for (const auto& c : cases) {
    auto [input, receiver] = recording::RecordingInput::start(false);
    timeline::Timeline timeline;
    std::vector<journal::PcmBlock> blocks;
    Ingest ingest(*input, timeline,
                  [&](const journal::PcmBlock& b) -> std::expected<void, engine::EngineError> {
                    blocks.push_back(b);
                    return {};
                  });
    ASSERT_TRUE(ingest.apply(recording::SourceEpoch{c.source}));
    const std::uint64_t frames = c.rate / 50;
    for (std::uint64_t k = 0; k < 175; ++k) {
      ASSERT_TRUE(ingest.apply(
          recording::Audio{chunk(c.source, k, k * kTickNs, c.rate, c.channels, frames, 0.5f)}));
      ASSERT_TRUE(ingest.apply(recording::Clock{ingest.input_end()}));
    }
    // The source stops; the clock runs on past it.
    ASSERT_TRUE(ingest.apply(recording::Clock{5 * kBlockFrames}));
    ASSERT_EQ(blocks.size(), 5U) << c.name;
    std::size_t missing = 0;
    std::size_t silent = 0;
    for (const auto& block : blocks) {
      EXPECT_EQ(block.frame_count(), kBlockFrames) << c.name;
      const bool microphone = c.source == AudioSource::Microphone;
      const auto& samples = microphone ? block.microphone : block.system;
      for (std::uint64_t f = 0; f < block.frame_count(); ++f) {
        const std::uint64_t at = block.start_frame + f;
        const float x = samples[f * (microphone ? 1 : 2)];
        // The epoch's first frames rise from silence, and where it stops they fall to it.
        if (at < 480 || (at + 480 > kStop && at < kStop + 480)) continue;
        if (at < kStop && std::abs(x) < 0.25f) ++missing;
        if (at >= kStop && x != 0.0f) ++silent;
      }
    }
    EXPECT_EQ(missing, 0U) << c.name << ": frames of the source's audio left silent";
    EXPECT_EQ(silent, 0U) << c.name << ": frames after the source stopped that are not silence";
  }
}

TEST(IngestBlocksTest, AStalledEncoderEndsTheRecordingAfterAStopTooOnceTheRestIsJournaled) {
  const struct {
    const char* name;
    std::uint64_t clock_seconds;
    std::uint64_t audio_tenths;  // what lies beyond the clock is cut by the drain
    bool stopped;
  } cases[] = {
      {"the limit falls inside the drain", 29, 310, true},
      {"the drain ends a second short of it", 27, 290, false},
  };
  for (const auto& c : cases) {
    AheadOfTheClock fed;
    const std::uint64_t audio_tenths = c.audio_tenths;
    fed.feed(audio_tenths, c.clock_seconds);
    ASSERT_EQ(fed.blocks.size(), c.clock_seconds) << c.name;
    auto drained = fed.ingest.drain();
    ASSERT_EQ(drained.has_value(), !c.stopped) << c.name;
    if (c.stopped) {
      EXPECT_NE(drained.error().text().find(kEncoderLagText), std::string::npos) << c.name;
    }
    // Every frame that arrived is journaled, the ones after the limit too.
    ASSERT_EQ(fed.blocks.size(), audio_tenths / 10) << c.name;
    const journal::PcmBlock& last = fed.blocks.back();
    EXPECT_EQ(last.start_frame + last.frame_count(), audio_tenths * 4800) << c.name;
    // The middle of the last chunk: the end of a source is faded out.
    EXPECT_NEAR(last.microphone[last.frame_count() - 2400], level(audio_tenths - 1), 0.01)
        << c.name;
    EXPECT_EQ(fed.input->ingested_end_frame.load(), audio_tenths * 4800) << c.name;
  }
}

class IngestLibraryTest : public storage::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(storage::upsert_recording(storage(), storage::testing::recording_snapshot("rec")));
    auto created = runtime::Runtime::create(2, 2);
    ASSERT_TRUE(created);
    runtime_ = std::move(*created);
  }
  void TearDown() override { runtime_->stop(); }

  // Queues `commands`, ends the input at `end_frames` and runs the ingest to its end.
  std::expected<void, engine::EngineError> ingest(const std::vector<InputCommand>& commands,
                                                  std::uint64_t end_frames,
                                                  FailureHook on_failure = {}) {
    auto [input, receiver] = recording::RecordingInput::start(false);
    for (const auto& command : commands) EXPECT_TRUE(input->send(command));
    input->finish(end_frames);
    timeline::Timeline timeline;
    auto result = runtime::testing::run_for(
        *runtime_, run_ingest(*runtime_, *input, receiver, timeline,
                              journal_sink(storage(), "rec"), std::move(on_failure)));
    EXPECT_TRUE(result) << "the ingest did not end";
    EXPECT_TRUE(input->drained.load());
    if (!result) return std::unexpected(engine::EngineError::Closed{});
    return *result;
  }

  // The journal read back block by block from frame 0.
  std::vector<journal::PcmBlock> journal() {
    std::vector<journal::PcmBlock> blocks;
    std::uint64_t position = 0;
    bool more = true;
    while (more) {
      auto block = storage::read_journal_from(storage(), "rec", position);
      EXPECT_TRUE(block) << storage::testing::failure_of(block);
      more = block && block->has_value();
      if (more) {
        EXPECT_EQ((*block)->start_frame, position);
        position += (*block)->frame_count();
        blocks.push_back(std::move(**block));
      }
    }
    return blocks;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(IngestLibraryTest, TwoSourcesAtTheirOwnRatesReadBackInOrder) {
  ASSERT_TRUE(ingest(recorded(25), 120'000));
  const auto blocks = journal();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2].frame_count(), 24'000u);
  // The middle of every tenth holds that tenth's level, on both sources.
  for (std::uint64_t k = 0; k < 25; ++k) {
    const std::uint64_t frame = k * 4800 + 2400;
    const auto& block = blocks[frame / kBlockFrames];
    const std::uint64_t at = frame % kBlockFrames;
    EXPECT_NEAR(block.microphone[at], level(k), 0.01) << "tenth " << k;
    EXPECT_NEAR(block.system[2 * at], level(k), 0.01) << "tenth " << k;
    EXPECT_NEAR(block.system[2 * at + 1], -level(k), 0.01) << "tenth " << k;
  }
}

TEST_F(IngestLibraryTest, AFailureEndsTheInputThereAndKeepsEverythingBeforeIt) {
  struct Case {
    const char* name;
    InputCommand bad;
    std::string_view text;
  };
  const Case cases[] = {
      {"chunk over 100 ms", recording::Audio{mic(15, 0.1f, 4411)},
       domain::AudioChunk::kTooLong},
      {"time gap in an epoch",
       recording::Audio{chunk(AudioSource::Microphone, 15, 17 * kChunkNs, 44'100, 1, 4410, 0.1f)},
       timeline::kTimeGapText},
      {"another rate in an epoch",
       recording::Audio{chunk(AudioSource::Microphone, 15, 15 * kChunkNs, 8'000, 1, 800, 0.1f)},
       timeline::kFormatChangedText},
      // Everything before it reaches 1.5 s.
      {"clock jump", recording::Clock{72'000 + kClockJumpLimit + 1}, kClockJumpText},
  };
  for (const auto& c : cases) {
    fresh_library();
    ASSERT_TRUE(storage::upsert_recording(storage(), storage::testing::recording_snapshot("rec")));
    auto commands = recorded(15);
    commands.push_back(c.bad);
    commands.push_back(recording::Clock{96'000});
    std::vector<std::string> told;
    auto result = ingest(commands, 96'000,
                         [&told](const engine::EngineError& error) { told.push_back(error.text()); });
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().text().find(c.text), std::string::npos)
        << c.name << ": " << result.error().text();
    EXPECT_EQ(told, std::vector<std::string>{result.error().text()}) << c.name;
    // The 1.5 s before the bad command are kept whole; the tick queued after it is not.
    const auto blocks = journal();
    ASSERT_EQ(blocks.size(), 2u) << c.name;
    EXPECT_EQ(blocks[1].start_frame + blocks[1].frame_count(), 72'000u) << c.name;
    EXPECT_NEAR(blocks[0].microphone[2400], level(0), 0.01) << c.name;
    EXPECT_NEAR(blocks[1].microphone[14 * 4800 + 2400 - 48'000], level(14), 0.01) << c.name;
  }
}

TEST_F(IngestLibraryTest, AStalledEncoderStopsTheRecordingAtThirtySeconds) {
  std::vector<InputCommand> commands;
  for (std::uint64_t s = 1; s <= 31; ++s) commands.emplace_back(recording::Clock{s * kBlockFrames});
  auto result = ingest(commands, 31 * kBlockFrames);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find(kEncoderLagText), std::string::npos);
  auto end = storage::journal_end(storage(), "rec");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, kEncoderLagLimit);
}

TEST_F(IngestLibraryTest, ACancelInsideAQueuedBurstStopsItAfterTheCommandAtHand) {
  // Every tick is queued before the ingest starts, so they are applied as one burst; the cancel
  // that comes with the first block must still keep the rest of the burst out of the journal.
  auto [input, receiver] = recording::RecordingInput::start(false);
  for (std::uint64_t s = 1; s <= 5; ++s) {
    ASSERT_TRUE(input->send(recording::Clock{s * kBlockFrames}));
  }
  input->finish(5 * kBlockFrames);
  timeline::Timeline timeline;
  BlockSink journaled = journal_sink(storage(), "rec");
  recording::RecordingInput* in = input.get();
  BlockSink sink = [&journaled, in](const journal::PcmBlock& block) {
    auto kept = journaled(block);
    in->cancel.cancel();
    return kept;
  };
  auto result = runtime::testing::run_for(
      *runtime_, run_ingest(*runtime_, *input, receiver, timeline, std::move(sink)));
  ASSERT_TRUE(result) << "the ingest did not end";
  auto end = storage::journal_end(storage(), "rec");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, kBlockFrames);
  EXPECT_TRUE(input->drained.load());
}

TEST_F(IngestLibraryTest, ACancelledRecordingStopsAWaitingIngest) {
  auto [input, receiver] = recording::RecordingInput::start(false);
  ASSERT_TRUE(input->send(recording::Clock{kBlockFrames}));
  timeline::Timeline timeline;
  auto promise = std::make_shared<std::promise<bool>>();
  auto done = promise->get_future();
  auto task = [](runtime::Runtime& rt, recording::RecordingInput& in, recording::InputReceiver& rx,
                 timeline::Timeline& tl, BlockSink sink,
                 std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
    auto ran = run_ingest(rt, in, rx, tl, std::move(sink));
    p->set_value(static_cast<bool>(co_await std::move(ran)));
  }(*runtime_, *input, receiver, timeline, journal_sink(storage(), "rec"), promise);
  asio::co_spawn(runtime_->executor(), std::move(task), asio::detached);
  // Nobody closes the input: only the cancellation can end the ingest's wait.
  input->cancel.cancel();
  ASSERT_TRUE(runtime::testing::ready_within(done));
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(input->drained.load());
  EXPECT_TRUE(input->closed.load());
}

}  // namespace
}  // namespace pellix::ingest
