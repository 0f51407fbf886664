/*
 * Checks the feeding side and the consuming side of a live recording's input against each other,
 * with no engine runtime. The tests get an input and its receiver from start, begin a source epoch
 * where chunks are to be admitted, feed commands through raw sends or through admission, and then
 * read them back without waiting, which shows both what was queued and what a refusal left out.
 * Encoder progress is played by storing encoded_end_frame directly. The two tests of a waiting
 * finish run it on a second thread, because it blocks while the queue is full and its receiver is
 * alive.
 */
#include "recording/recording_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace pellix::recording {
namespace {

using records::AudioSource;

// Builds a silent mono chunk of 480 frames at 48000 Hz, which is 10 ms: one sample takes 4 bytes,
// hence 4 * 480. A chunk that follows on directly therefore starts 10'000'000 ns later.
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

// Raw sends skip admission, so the queue's capacity is the one limit met here. Each tick carries
// its own index as its frame count, which makes the order visible on the way out.
TEST(RecordingInputTest, FullQueueRefusesThe129thAndKeepsTheFirst128InOrder) {
  auto [input, receiver] = RecordingInput::start(false);
  for (std::uint64_t k = 0; k < kQueueCapacity; ++k) ASSERT_TRUE(input->send(Clock{k}));
  auto refused = input->send(Clock{999});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<engine::EngineError::InputInterrupted>());
  EXPECT_EQ(refused.error().get_if<engine::EngineError::InputInterrupted>()->message,
            kQueueFullText);
  input->close();
  // The queue is still full at this point, so this also fixes the precedence: a closed input
  // answers InvalidState even where a full queue alone would give InputInterrupted.
  auto after_close = input->send(Clock{1});
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().get_if<engine::EngineError::InvalidState>()->message,
            kInputClosedText);
  for (std::uint64_t k = 0; k < kQueueCapacity; ++k) {
    auto command = receiver.try_receive();
    ASSERT_TRUE(command);
    EXPECT_EQ(std::get<Clock>(*command).frames, k);
  }
  // An empty read alone could mean that nothing is queued right now; ended tells the two apart,
  // and holds because the queue is closed as well as empty.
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
  // finish reports false because the input was closed before it, so no end frame of 10 is queued.
  EXPECT_FALSE(input->finish(10));
}

TEST(RecordingInputTest, GoneReceiverReadsAsFullQueue) {
  // Moving the receiver into a local of an inner scope destroys the consumer's end at the closing
  // brace while the input lives on.
  auto started = RecordingInput::start(false);
  { InputReceiver gone = std::move(started.receiver); }
  auto refused = started.input->send(Clock{0});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<engine::EngineError::InputInterrupted>());
  EXPECT_TRUE(started.input->finish(5));  // skips the send instead of waiting forever
}

// Takes the chunk by value because admit_audio moves from its argument when it queues it; the
// caller's copy stays whole and can be sent again or compared.
std::expected<Admission, engine::EngineError> admit(RecordingInput& input,
                                                    domain::AudioChunk chunk) {
  const auto frames = chunk.frame_count();
  EXPECT_TRUE(frames.has_value());
  return input.admit_audio(chunk, frames.value_or(0));
}

// Sizes the data for one channel, so it must be applied to a mono chunk, and before stereo if both
// are used.
domain::AudioChunk at_rate(domain::AudioChunk c, std::uint32_t rate, std::uint64_t frames) {
  c.sample_rate = rate;
  c.pcm_f32_le.assign(4 * frames, 0);
  return c;
}

// Doubles the bytes together with the channels, so the frame count and the duration stay the same.
domain::AudioChunk stereo(domain::AudioChunk c) {
  c.channels = 2;
  c.pcm_f32_le.resize(2 * c.pcm_f32_le.size(), 0);
  return c;
}

// The cases share one input and run in order, so each is judged against the state the earlier ones
// left. After start 1000 with sequence 1 is queued, sequence 3 and start 999 are both refused, and
// sequence 2 at 2000 still passes: a refusal must not move the expected sequence or start.
TEST(RecordingInputTest, AdmissionFollowsEpochSequenceFormatAndTime) {
  enum class Want { queued, ignored, discontinuity, format };
  struct Case {
    const char* name;
    domain::AudioChunk chunk;
    Want want;
  };
  constexpr std::uint64_t kTenMs = 10'000'000;
  // The chunk at another rate holds 80 frames at 8000 Hz, again 10 ms, and has the right sequence
  // and start, so the format is the one thing wrong with it. The tolerance is inclusive: 2 ms
  // after the last end passes and one nanosecond more is a break.
  const Case cases[] = {
      {"first of epoch", chunk(AudioSource::Microphone, 1, 0, 1000), Want::queued},
      {"next", chunk(AudioSource::Microphone, 1, 1, 1000), Want::queued},  // equal start passes
      {"old epoch", chunk(AudioSource::Microphone, 0, 2, 2000), Want::ignored},
      {"inactive source", stereo(chunk(AudioSource::SystemAudio, 1, 0, 0)), Want::ignored},
      {"skipped sequence", chunk(AudioSource::Microphone, 1, 3, 3000), Want::discontinuity},
      {"earlier start", chunk(AudioSource::Microphone, 1, 2, 999), Want::discontinuity},
      {"in order again", chunk(AudioSource::Microphone, 1, 2, 2000), Want::queued},
      {"another rate in the epoch",
       at_rate(chunk(AudioSource::Microphone, 1, 3, 2000 + kTenMs), 8000, 80), Want::format},
      // The last chunk ended at 2000 + 10 ms; a start more than 2 ms after that is a break.
      {"1 h later", chunk(AudioSource::Microphone, 1, 3, 3'600'000'000'000), Want::discontinuity},
      {"2 ms + 1 ns after its end", chunk(AudioSource::Microphone, 1, 3, 2001 + 12'000'000),
       Want::discontinuity},
      {"2 ms after its end", chunk(AudioSource::Microphone, 1, 3, 2000 + 12'000'000),
       Want::queued},
  };
  auto [input, receiver] = RecordingInput::start(false);
  ASSERT_TRUE(input->begin_epoch(AudioSource::Microphone, 1, true));
  // The system audio source is set but inactive. That makes its chunk ignored, whereas a source
  // that was never set would be refused with an error.
  ASSERT_TRUE(input->begin_epoch(AudioSource::SystemAudio, 1, false));
  std::size_t queued = 2;  // the two epoch commands
  for (const auto& c : cases) {
    auto admitted = admit(*input, c.chunk);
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
      case Want::format:
        ASSERT_FALSE(admitted) << c.name;
        EXPECT_EQ(admitted.error(), engine::EngineError(engine::EngineError::InvalidInput{
                                        "Format changed without a new source epoch"}))
            << c.name;
        break;
    }
  }
  // Four chunks were queued, sequences 0 to 3, so 4 is next; with the two epoch commands the queue
  // must hold exactly six.
  EXPECT_EQ(input->source_clock(AudioSource::Microphone).next_sequence, 4u);
  std::size_t received = 0;
  while (receiver.try_receive()) ++received;
  EXPECT_EQ(received, queued);
}

TEST(RecordingInputTest, AChunkForASourceNeverSetIsRefusedNotDropped) {
  auto [input, receiver] = RecordingInput::start(false);
  for (const auto source : {AudioSource::Microphone, AudioSource::SystemAudio}) {
    // Epoch 0 and sequence 0 equal the defaults of SourceClock, so the chunk matches an untouched
    // source on both. Refusal must come from the source not having been set, not from a mismatch.
    auto c = chunk(source, 0, 0, 0);
    if (source == AudioSource::SystemAudio) c = stereo(std::move(c));
    auto refused = admit(*input, c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), engine::EngineError(engine::EngineError::InvalidState{
                                   std::string(kSourceNotSetText)}));
  }
  EXPECT_FALSE(receiver.try_receive());
  // A save's placeholder takes nothing, quietly, as before.
  auto placeholder = RecordingInput::start(true).input;
  // The input was closed at its start, and here the same kind of chunk is ignored without an
  // error.
  auto ignored = admit(*placeholder, chunk(AudioSource::Microphone, 0, 0, 0));
  ASSERT_TRUE(ignored);
  EXPECT_EQ(*ignored, Admission::ignored);
}

TEST(RecordingInputTest, BackPressureHoldsChunksAndTicksWithoutChangingAnything) {
  auto [input, receiver] = RecordingInput::start(false);
  ASSERT_TRUE(input->begin_epoch(AudioSource::Microphone, 1, true));
  // Ten seconds of ticks beyond what the encoder holds: the next chunk and tick wait.
  for (std::uint64_t s = 1; s <= 10; ++s) {
    // The ticks advance one second at a time because a single jump to ten seconds would exceed the
    // five-second clock limit. The tenth still goes in, since the reach before it is 432000
    // frames; after it the reach is 480000, exactly the back-pressure limit, and that already
    // counts as busy.
    ASSERT_EQ(input->advance_clock(s * 1'000'000'000).value(), Admission::queued) << s;
  }
  EXPECT_EQ(admit(*input, chunk(AudioSource::Microphone, 1, 0, 0)).value(), Admission::busy);
  EXPECT_EQ(input->advance_clock(10'100'000'000).value(), Admission::busy);
  // Busy must leave the sequence alone, or sending the same chunk again would read as a
  // discontinuity.
  EXPECT_EQ(input->source_clock(AudioSource::Microphone).next_sequence, 0u);
  // The encoder catches up: both go through.
  input->encoded_end_frame.store(48'000);
  // The lag is now 480000 - 48000 = 432000 frames, below the limit. The chunk lies at the start of
  // the recording and does not extend the reach, so the tick after it finds the same lag.
  EXPECT_EQ(admit(*input, chunk(AudioSource::Microphone, 1, 0, 0)).value(), Admission::queued);
  EXPECT_EQ(input->advance_clock(10'100'000'000).value(), Admission::queued);
  // A full queue holds them back the same way.
  input->encoded_end_frame.store(480'000);
  // With the encoder at 480000 and the reach at 484800 frames, lag no longer holds anything back,
  // so a busy answer from here on comes from the full queue alone.
  while (input->send(Clock{1})) {
  }
  EXPECT_EQ(admit(*input, chunk(AudioSource::Microphone, 1, 1, 10'000'000)).value(),
            Admission::busy);
  EXPECT_EQ(input->advance_clock(10'200'000'000).value(), Admission::busy);
  ASSERT_TRUE(receiver.try_receive());
  EXPECT_EQ(admit(*input, chunk(AudioSource::Microphone, 1, 1, 10'000'000)).value(),
            Admission::queued);
}

TEST(RecordingInputTest, EndFramesFollowTheAudioAndRefuseAJump) {
  struct Case {
    const char* name;
    std::uint64_t ns;
    std::optional<std::uint64_t> frames;  // none: refused as a clock jump
  };
  // 110 frames at 11025 Hz from 0 end at 9 977 324 ns, frame 478.91.
  const Case kCases[] = {
      {"at the audio's end", 9'977'324, 478},
      {"inside the sample after it", 10'000'000, 478},
      {"a whole sample after it", 9'977'324 + 90'703, 483},
      {"before it", 5'000'000, 240},
      {"five seconds beyond", 9'977'324 + 5'000'000'000, 478 + 240'000},
      {"more than five seconds beyond", 9'977'324 + 5'000'030'000, std::nullopt},
      {"the largest time", ~0ull, std::nullopt},
  };
  auto [input, receiver] = RecordingInput::start(false);
  ASSERT_TRUE(input->begin_epoch(AudioSource::Microphone, 1, true));
  ASSERT_TRUE(admit(*input, at_rate(chunk(AudioSource::Microphone, 1, 0, 0), 11025, 110)));
  // Asking for an end frame changes no state, so all the cases are measured against the same
  // single chunk.
  for (const Case& c : kCases) {
    auto frames = input->end_frames(c.ns);
    if (c.frames) {
      ASSERT_TRUE(frames) << c.name << ": " << frames.error().text();
      EXPECT_EQ(*frames, *c.frames) << c.name;
    } else {
      ASSERT_FALSE(frames) << c.name;
      EXPECT_EQ(frames.error(), engine::EngineError(engine::EngineError::InvalidInput{
                                    std::string(kClockJumpText)}))
          << c.name;
    }
  }
  // A refused tick queues nothing.
  ASSERT_TRUE(receiver.try_receive());  // the epoch
  ASSERT_TRUE(receiver.try_receive());  // the chunk
  EXPECT_FALSE(input->advance_clock(~0ull));
  EXPECT_FALSE(receiver.try_receive());
}

TEST(RecordingInputTest, ChunkEndsAddUpToExactlyWhatTheChunksHold) {
  // Three seconds at 11025 Hz in 1103-frame chunks, each starting where the last one ended (to
  // the ns, so a little early): the audio ends on frame 144000, not one before it.
  auto [input, receiver] = RecordingInput::start(false);
  ASSERT_TRUE(input->begin_epoch(AudioSource::Microphone, 1, true));
  std::uint64_t frames = 0;
  for (std::uint64_t seq = 0; frames < 33'075; ++seq) {
    const std::uint64_t n = std::min<std::uint64_t>(1'103, 33'075 - frames);
    // The start is cut to whole nanoseconds. The last chunk begins after 31987 frames and loses
    // about 0.74 ns, so an end worked out from that start alone would fall just short of three
    // seconds and round down to 143999. Counting the epoch's frames from its first start avoids
    // the loss.
    auto c = at_rate(chunk(AudioSource::Microphone, 1, seq, frames * 1'000'000'000 / 11'025),
                     11'025, n);
    ASSERT_EQ(admit(*input, c).value(), Admission::queued) << seq;
    frames += n;
  }
  EXPECT_EQ(input->end_frames(3'000'000'000).value(), 144'000u);
  EXPECT_EQ(input->end_frames(2'999'999'999).value(), 143'999u);
  EXPECT_EQ(chunk_end_frame(1'000'000'000, 4410, 44100), 52'800u);
}

TEST(RecordingInputTest, EpochChangesMustIncreaseAndChangeNothingWhenRefused) {
  auto [input, receiver] = RecordingInput::start(false);
  ASSERT_TRUE(input->begin_epoch(AudioSource::Microphone, 2, true));
  ASSERT_TRUE(admit(*input, chunk(AudioSource::Microphone, 2, 0, 10)));
  auto same = input->begin_epoch(AudioSource::Microphone, 2, false);
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().is<engine::EngineError::InvalidInput>());
  EXPECT_EQ(input->source_clock(AudioSource::Microphone).next_sequence, 1u);

  // A full queue refuses the change for room, and the same epoch goes in once there is some.
  for (std::size_t k = 2; k < kQueueCapacity; ++k) ASSERT_TRUE(input->send(Clock{k}));
  auto full = input->begin_epoch(AudioSource::Microphone, 3, true);
  // Being busy is a value, not an error, so the call succeeds and the answer has to be read from
  // the result.
  ASSERT_TRUE(full) << text_of(full.error());
  EXPECT_EQ(*full, Admission::busy);
  EXPECT_EQ(input->source_clock(AudioSource::Microphone).epoch, 2u);
  ASSERT_TRUE(receiver.try_receive());
  auto roomy = input->begin_epoch(AudioSource::Microphone, 3, true);
  ASSERT_TRUE(roomy) << text_of(roomy.error());
  EXPECT_EQ(*roomy, Admission::queued);
  EXPECT_EQ(input->source_clock(AudioSource::Microphone).epoch, 3u);

  input->close();
  // Epoch 9 is higher than the current one, so the closed input is what refuses it, even though
  // the queue is full again.
  auto closed = input->begin_epoch(AudioSource::Microphone, 9, true);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<engine::EngineError::InvalidState>());
}

TEST(RecordingInputTest, ClockFramesRoundDown) {
  // At 48000 frames per second a frame lasts 20833.3 ns, so 20'833 is still frame 0 and 20'834 is
  // frame 1. The largest time shows that the product with the rate, which does not fit in 64 bits,
  // is not cut off.
  const struct {
    std::uint64_t ns, frames;
  } cases[] = {{1'000'000'000, 48'000}, {20'833, 0}, {20'834, 1}, {~0ull, 885'443'715'538'058ull}};
  for (const auto& c : cases) EXPECT_EQ(frames_from_ns(c.ns), c.frames) << c.ns;
}

TEST(RecordingInputTest, FinishWaitsForRoomThenEndsTheQueue) {
  auto [input, receiver] = RecordingInput::start(false);
  for (std::uint64_t k = 0; k < kQueueCapacity; ++k) ASSERT_TRUE(input->send(Clock{k}));
  // The future returned by std::async waits for its task when destroyed, so the thread cannot
  // outlive the input it captures by reference.
  auto finished = std::async(std::launch::async, [&input] { return input->finish(77); });
  // A zero wait is enough: finish cannot complete while the queue is full and the receiver is
  // alive, however the threads are scheduled.
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(receiver.try_receive());
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  // Keeps the last command drained, which must be Finish: the end frame has to come after the
  // ticks queued before it.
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
  // The deadline turns an input that never gets marked closed into a failed assertion instead of a
  // test that hangs.
  while (!input->closed.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(input->closed.load());
  // The consumer fails: it closes the input and drops its end without receiving.
  auto closed = std::async(std::launch::async, [&input] { input->close(); });
  // close must return while finish is still waiting for room and the receiver still exists. A
  // consumer that closes first and drops its end afterwards would otherwise never reach the drop
  // that releases finish.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  { InputReceiver gone = std::move(started.receiver); }
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // True means that this call closed the input; the end frame itself was skipped, as nobody is
  // left to receive it.
  EXPECT_TRUE(finished.get());
}

// The encoder takes a held block only at the exact start it wants; anything it has passed is
// dropped, and a block not held (dropped for room, or a position inside a block) is left to the
// journal.
TEST(RecordingInputTest, HeldBlocksAreTakenOnlyAtTheirStartAndStayBounded) {
  auto started = RecordingInput::start(false);
  auto& input = started.input;
  // The microphone samples repeat the start frame, so comparing whole blocks also catches a block
  // handed back with another one's audio.
  const auto block = [](std::uint64_t start) {
    journal::PcmBlock b;
    b.start_frame = start;
    b.microphone.assign(4, static_cast<float>(start));
    b.system.assign(8, 0.5F);
    return b;
  };
  // One block more than is held, four frames each: the first goes for room.
  for (std::uint64_t k = 0; k <= RecordingInput::kHeldBlocks; ++k) input->hand_over(block(4 * k));
  struct Case {
    std::uint64_t position;
    bool found;
  };
  // Nine blocks starting at 0, 4, up to 32 were handed over, so 4 to 32 remain. The order of the
  // cases matters: asking for 6 drops the block at 4 but must leave the one at 8, which the next
  // case takes.
  const Case kCases[] = {
      {0, false},  // dropped for room
      {6, false},  // inside the block at 4, which goes: only the journal cuts a block
      {8, true},
      {4, false},  // gone
      {8, false},  // taken once
      {12, true},
  };
  for (const Case& c : kCases) {
    auto taken = input->take_journaled(c.position);
    ASSERT_EQ(taken.has_value(), c.found) << c.position;
    if (taken) {
      EXPECT_EQ(*taken, block(c.position));
    }
  }
}

}  // namespace
}  // namespace pellix::recording
