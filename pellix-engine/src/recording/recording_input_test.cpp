#include "recording/recording_input.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace pellix::recording {
namespace {

using records::AudioSource;

domain::AudioChunk chunk(AudioSource source, std::uint64_t epoch, std::uint64_t sequence,
                         std::uint64_t start_ns) {
  domain::AudioChunk c;
  c.recording_id = "rec";
  c.source = source;
  c.epoch = epoch;
  c.sequence = sequence;
  c.start_time_ns = start_ns;
  c.sample_rate = 48000;
  c.channels = 1;
  c.pcm_f32_le.assign(4 * 480, 0);
  return c;
}

std::string text_of(const engine::EngineError& error) { return error.text(); }

TEST(RecordingInputTest, FullQueueRefusesThe129thAndKeepsTheFirst128InOrder) {
  auto [input, receiver] = RecordingInput::start(false);
  for (std::uint64_t k = 0; k < kQueueCapacity; ++k) ASSERT_TRUE(input->send(Clock{k}));
  auto refused = input->send(Clock{999});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<engine::EngineError::InputInterrupted>());
  EXPECT_EQ(refused.error().get_if<engine::EngineError::InputInterrupted>()->message,
            kQueueFullText);
  input->close();
  auto after_close = input->send(Clock{1});
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().get_if<engine::EngineError::InvalidState>()->message,
            kInputClosedText);
  for (std::uint64_t k = 0; k < kQueueCapacity; ++k) {
    auto command = receiver.try_receive();
    ASSERT_TRUE(command);
    EXPECT_EQ(std::get<Clock>(*command).frames, k);
  }
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_TRUE(receiver.ended());
}

TEST(RecordingInputTest, StartedClosedRefusesAndIsDrained) {
  auto [input, receiver] = RecordingInput::start(true);
  auto refused = input->send(Clock{0});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<engine::EngineError::InvalidState>());
  EXPECT_TRUE(receiver.ended());
  EXPECT_TRUE(input->drained.load());
  EXPECT_TRUE(input->closed.load());
  EXPECT_FALSE(input->finish(10));
}

TEST(RecordingInputTest, GoneReceiverReadsAsFullQueue) {
  auto started = RecordingInput::start(false);
  { InputReceiver gone = std::move(started.receiver); }
  auto refused = started.input->send(Clock{0});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<engine::EngineError::InputInterrupted>());
  EXPECT_TRUE(started.input->finish(5));  // skips the send instead of waiting forever
}

TEST(RecordingInputTest, AdmissionFollowsEpochSequenceAndTime) {
  enum class Want { queued, ignored, discontinuity };
  struct Case {
    const char* name;
    domain::AudioChunk chunk;
    Want want;
  };
  const Case cases[] = {
      {"first of epoch", chunk(AudioSource::Microphone, 1, 0, 1000), Want::queued},
      {"next", chunk(AudioSource::Microphone, 1, 1, 1000), Want::queued},  // equal start passes
      {"old epoch", chunk(AudioSource::Microphone, 0, 2, 2000), Want::ignored},
      {"inactive source", chunk(AudioSource::SystemAudio, 1, 0, 0), Want::ignored},
      {"skipped sequence", chunk(AudioSource::Microphone, 1, 3, 3000), Want::discontinuity},
      {"earlier start", chunk(AudioSource::Microphone, 1, 2, 999), Want::discontinuity},
      {"in order again", chunk(AudioSource::Microphone, 1, 2, 2000), Want::queued},
  };
  auto [input, receiver] = RecordingInput::start(false);
  ASSERT_TRUE(input->begin_epoch(AudioSource::Microphone, 1, true));
  ASSERT_TRUE(input->begin_epoch(AudioSource::SystemAudio, 1, false));
  std::size_t queued = 2;  // the two epoch commands
  for (const auto& c : cases) {
    auto admitted = input->admit_audio(c.chunk);
    switch (c.want) {
      case Want::queued:
        ASSERT_TRUE(admitted) << c.name;
        EXPECT_EQ(*admitted, Admission::queued) << c.name;
        ++queued;
        break;
      case Want::ignored:
        ASSERT_TRUE(admitted) << c.name;
        EXPECT_EQ(*admitted, Admission::ignored) << c.name;
        break;
      case Want::discontinuity:
        ASSERT_FALSE(admitted) << c.name;
        EXPECT_EQ(text_of(admitted.error()), std::string(engine::kInputInterruptedPrefix) +
                                                 std::string(kDiscontinuityText))
            << c.name;
        break;
    }
  }
  EXPECT_EQ(input->source_clock(AudioSource::Microphone).next_sequence, 3u);
  std::size_t received = 0;
  while (receiver.try_receive()) ++received;
  EXPECT_EQ(received, queued);
}

TEST(RecordingInputTest, EpochChangesMustIncreaseAndChangeNothingWhenRefused) {
  auto [input, receiver] = RecordingInput::start(false);
  ASSERT_TRUE(input->begin_epoch(AudioSource::Microphone, 2, true));
  ASSERT_TRUE(input->admit_audio(chunk(AudioSource::Microphone, 2, 0, 10)));
  auto same = input->begin_epoch(AudioSource::Microphone, 2, false);
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().is<engine::EngineError::InvalidInput>());
  EXPECT_EQ(input->source_clock(AudioSource::Microphone).next_sequence, 1u);

  for (std::size_t k = 2; k < kQueueCapacity; ++k) ASSERT_TRUE(input->send(Clock{k}));
  auto full = input->begin_epoch(AudioSource::Microphone, 3, true);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<engine::EngineError::InputInterrupted>());
  EXPECT_EQ(input->source_clock(AudioSource::Microphone).epoch, 2u);

  input->close();
  auto closed = input->begin_epoch(AudioSource::Microphone, 9, true);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<engine::EngineError::InvalidState>());
}

TEST(RecordingInputTest, ClockFramesRoundDown) {
  const struct {
    std::uint64_t ns, frames;
  } cases[] = {{1'000'000'000, 48'000}, {20'833, 0}, {20'834, 1}, {~0ull, 885'443'715'538'058ull}};
  for (const auto& c : cases) EXPECT_EQ(frames_from_ns(c.ns), c.frames) << c.ns;
}

TEST(RecordingInputTest, FinishWaitsForRoomThenEndsTheQueue) {
  auto [input, receiver] = RecordingInput::start(false);
  for (std::uint64_t k = 0; k < kQueueCapacity; ++k) ASSERT_TRUE(input->send(Clock{k}));
  auto finished = std::async(std::launch::async, [&input] { return input->finish(77); });
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(receiver.try_receive());
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  std::optional<InputCommand> last;
  while (auto command = receiver.try_receive()) last = std::move(command);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<Finish>(*last).frames, 77u);
  EXPECT_TRUE(receiver.ended());
}

TEST(RecordingInputTest, AConsumerThatStopsNeverDeadlocksAWaitingFinish) {
  auto started = RecordingInput::start(false);
  auto& input = started.input;
  for (std::uint64_t k = 0; k < kQueueCapacity; ++k) ASSERT_TRUE(input->send(Clock{k}));
  auto finished = std::async(std::launch::async, [&input] { return input->finish(1); });
  // finish() marks the input closed once it holds the only sending end; only then may the
  // consumer's close() race it, otherwise close() simply wins and finish() has nothing to end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!input->closed.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(input->closed.load());
  // The consumer fails: it closes the input and drops its end without receiving.
  auto closed = std::async(std::launch::async, [&input] { input->close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  { InputReceiver gone = std::move(started.receiver); }
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(finished.get());
}

}  // namespace
}  // namespace pellix::recording
