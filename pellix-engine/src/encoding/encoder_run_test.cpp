/*
 * Runs the encoder on a fake codec and checks what it leaves behind: the returned and stored run,
 * the stream files, the published encoded end and the journal. Tests seed a recording and its PCM
 * blocks, build a scope around the input, then await run_encoder or call persist_fragments
 * directly with hand-made batches. A run succeeds only after its input is drained, so a test marks
 * it drained up front, does so from another thread, or expects the run to fail.
 */
#include "encoding/encoder_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "encoding/encoding_test_support.h"

namespace pellix::encoding {
namespace {

using records::AudioSource;
using records::TrackKind;
using testing::FakeAudioCodec;
using testing::kRecordingId;
using Op = FakeAudioCodec::Op;

class EncoderRunTest : public testing::EncodingTest {
 protected:
  EncodingScope scope(std::shared_ptr<recording::RecordingInput> input) {
    return EncodingScope{
        engine_->state(), std::string(kRecordingId), std::move(input), {}, codec_deadlines()};
  }

  // The scope is passed by pointer and must outlive the coroutine; the tests keep it as a local
  // and read its request list afterwards.
  static asio::awaitable<std::expected<records::EncodingRun, engine::EngineError>> encode(
      EncodingScope* scope, std::uint64_t start) {
    auto running = run_encoder(*scope, start);
    co_return co_await std::move(running);
  }

  static asio::awaitable<std::expected<void, engine::EngineError>> persist(
      EncodingScope* scope, records::EncodingRun* run, std::vector<media::EncodedFragment> batch) {
    // The kind is fixed to Mix, third in kStreamKinds, which is why the tests look at streams[2]
    // after a persist.
    auto persisting = persist_fragments(*scope, *run, TrackKind::Mix, std::move(batch));
    co_return co_await std::move(persisting);
  }

  std::optional<std::uint64_t> journal_start() {
    auto start = storage::journal_start(store(), kRecordingId);
    // A failed read would fall through value_or as nullopt and look like an empty journal, so it
    // is reported here first.
    EXPECT_TRUE(start.has_value());
    return start.value_or(std::nullopt);
  }
};

media::EncodedFragment fragment(std::uint64_t sequence, bool init, std::uint64_t end,
                                std::size_t size = FakeAudioCodec::kRecordBytes) {
  return media::EncodedFragment{sequence, init, end, std::vector<std::uint8_t>(size, 7)};
}

TEST_F(EncoderRunTest, EncodesTheWholeJournalIntoThreeStreamsAndTrimsIt) {
  // Only the microphone was used; all three streams are still fed from the journal.
  auto input = add_recording(120'000, {AudioSource::Microphone}, true);
  journal(0, 48'000);
  journal(48'000, 48'000);
  journal(96'000, 24'000);
  auto encoding = scope(input);
  // The explicit this-> is needed: a plain run(...) here would name the variable being declared,
  // not the fixture's method.
  auto run = this->run(encode(&encoding, 0));
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->has_value()) << run->error().text();

  EXPECT_EQ((*run)->input_end_frame, 120'000u);
  ASSERT_EQ((*run)->streams.size(), 3u);
  for (const auto& stream : (*run)->streams) {
    EXPECT_EQ(stream.end_frame, 120'000u);
    // Sequence 0 is the initialization fragment, so a stream that holds audio has stored at least
    // two.
    EXPECT_GE(stream.next_sequence, 2u);
    EXPECT_EQ(FakeAudioCodec::frames_of_file(stream.path), 120'000u) << stream.path;
  }
  const std::string id = (*run)->id;
  EXPECT_EQ(codec_->started(),
            (std::vector<std::string>{id + ":microphone", id + ":system", id + ":mix"}));
  EXPECT_EQ(encoding.requests, codec_->started());
  for (const auto& key : codec_->started()) EXPECT_EQ(codec_->appended_frames(key), 120'000u);
  EXPECT_EQ(input->encoded_end_frame.load(), 120'000u);
  // The encoded end is min(120,000, 0 + 120,000), so each of the three blocks lies wholly before
  // it and is pruned.
  EXPECT_EQ(journal_start(), std::nullopt);

  auto stored = storage::load_runs(store(), kRecordingId);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front(), **run);
}

// One block the codec refuses (a journal from before samples were checked, or a codec stricter
// than the door) is encoded as silence: the run goes on and every stream stays whole.
TEST_F(EncoderRunTest, ABlockTheCodecRefusesBecomesSilenceAndTheRunGoesOn) {
  auto input = add_recording(144'000, {AudioSource::Microphone}, true);
  journal(0, 48'000);
  auto loud = testing::pcm_block(48'000, 48'000);
  loud.microphone[100] = 1'000.0f;  // within the door, beyond this codec
  ASSERT_TRUE(storage::append_journal(store(), kRecordingId, loud));
  journal(96'000, 48'000);
  // The sample of 1,000 exceeds this limit, so append_block sends zeros of the same byte length
  // for a stream that is refused.
  codec_->refuse_louder_than(100.0f);
  auto encoding = scope(input);
  auto run = this->run(encode(&encoding, 0));
  codec_->refuse_louder_than(std::nullopt);
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->has_value()) << run->error().text();
  for (const auto& stream : (*run)->streams) {
    // Dropping the refused block would leave 96,000 frames and move the last block 48,000 frames
    // too early.
    EXPECT_EQ(FakeAudioCodec::frames_of_file(stream.path), 144'000u) << stream.path;
  }
  for (const auto& key : codec_->started()) EXPECT_EQ(codec_->appended_frames(key), 144'000u);
}

TEST_F(EncoderRunTest, ACompleteInputWithoutPcmFinishesAtOnce) {
  auto input = add_recording(0, {}, true);
  auto encoding = scope(input);
  auto run = this->run(encode(&encoding, 4096));
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->has_value()) << run->error().text();
  EXPECT_EQ((*run)->start_frame, 4096u);
  EXPECT_EQ((*run)->input_end_frame, 4096u);
  // With no block to read, the run goes straight to finish, which yields just the initialization
  // fragment: sequence 0 is stored and 1 comes next.
  for (const auto& stream : (*run)->streams) EXPECT_EQ(stream.next_sequence, 1u);
}

TEST_F(EncoderRunTest, BlocksJournaledWhileTheRunWaitsAreEncodedUntilTheInputDrains) {
  auto input = add_recording(96'000, {AudioSource::Microphone, AudioSource::SystemAudio}, false,
                             records::RecordingState::Recording);
  auto encoding = scope(input);
  std::thread ingest([&] {
    // The writer side of a live recording: blocks, then the drained flag, each announced.
    journal(0, 48'000);
    // Stored after the block is journaled, because the run reads position 0 as soon as 0 < 48,000
    // and expects to find it.
    input->ingested_end_frame.store(48'000);
    input->block_notifier.notify_one();
    journal(48'000, 48'000);
    input->ingested_end_frame.store(96'000);
    // Set last: the run loads this flag before it looks for a block, and flag set plus no block
    // means the end. Set before the second block was journaled, it could end the run at 48,000.
    input->drained.store(true);
    input->block_notifier.notify_one();
  });
  auto run = this->run(encode(&encoding, 0));
  // Joined before the first ASSERT, since an early return with a joinable std::thread would
  // terminate the process.
  ingest.join();
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->has_value()) << run->error().text();
  EXPECT_EQ((*run)->input_end_frame, 96'000u);
  EXPECT_EQ(input->encoded_end_frame.load(), 96'000u);
  EXPECT_EQ(journal_start(), std::nullopt);
}

TEST_F(EncoderRunTest, AHungAppendEndsTheRunWithTheTimeoutAndKeepsTheJournal) {
  auto input = add_recording(48'000, {AudioSource::Microphone}, true);
  journal(0, 48'000);
  codec_->hang(Op::kAppend, true);
  auto encoding = scope(input);
  auto run = this->run(encode(&encoding, 0));
  ASSERT_TRUE(run.has_value());
  ASSERT_FALSE(run->has_value());
  EXPECT_EQ(run->error().message(), kCodecTimeoutText);
  // The microphone stream is fed first and its timeout stops append_block, so the other two never
  // get the block. A timeout is not retried as silence, which would have added a second cancel.
  EXPECT_EQ(codec_->cancelled().size(), 1u);
  // The run failed before any fragments were collected, so nothing was persisted or pruned.
  EXPECT_EQ(journal_start(), 0u);
}

TEST_F(EncoderRunTest, DeletionEndsTheRunCancelled) {
  auto input =
      add_recording(48'000, {AudioSource::Microphone}, false, records::RecordingState::Recording);
  input->cancel.cancel();
  auto encoding = scope(input);
  auto run = this->run(encode(&encoding, 0));
  ASSERT_TRUE(run.has_value());
  ASSERT_FALSE(run->has_value());
  EXPECT_EQ(run->error().text(), "Audio codec cancelled");
}

TEST_F(EncoderRunTest, FragmentsOutOfOrderAreRefusedAfterTheGoodOnes) {
  const std::string kRefused = "Storage failed: Invalid encoded fragment order, size, or timestamp";
  struct Case {
    const char* name;
    std::vector<media::EncodedFragment> batch;
    std::uint64_t stored;  // fragments stored before the refusal
  };
  // In the first case fragment 0 is stored and 1 is expected next, so 2 is refused and 3 is never
  // tried, leaving one stored. In the last case the ends 0 and 2,048 are stored before 1,024 goes
  // back, leaving two.
  const Case kCases[] = {
      {"skipped sequence",
       {fragment(0, true, 0), fragment(2, false, 1024), fragment(3, false, 2048)},
       1},
      {"empty fragment", {fragment(0, true, 0), fragment(1, false, 1024, 0)}, 1},
      {"oversized fragment",
       {fragment(0, true, 0), fragment(1, false, 1024, 8 * 1024 * 1024 + 1)},
       1},
      {"sequence 0 without initialization", {fragment(0, false, 0)}, 0},
      {"initialization after 0", {fragment(0, true, 0), fragment(1, true, 1024)}, 1},
      {"end frame going back",
       {fragment(0, true, 0), fragment(1, false, 2048), fragment(2, false, 1024)},
       2},
  };
  auto input = add_recording(48'000, {AudioSource::Microphone}, true);
  journal(0, 48'000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own run so that sequences start at 0 again. The earlier runs stay in the
    // store, so the check below reads the last one.
    auto run = storage::create_run(store(), kRecordingId, 0);
    ASSERT_TRUE(run.has_value());
    run->input_end_frame = 48'000;
    auto encoding = scope(input);
    auto persisted = this->run(persist(&encoding, &*run, c.batch));
    ASSERT_TRUE(persisted.has_value());
    ASSERT_FALSE(persisted->has_value());
    EXPECT_EQ(persisted->error().text(), kRefused);
    // The caller's run advances even on a refusal, and must agree with the stored one.
    EXPECT_EQ(run->streams[2].next_sequence, c.stored);
    auto stored = storage::load_runs(store(), kRecordingId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->back().streams[2].next_sequence, c.stored);
  }
  // A refused batch returns before the trim, so the journal still starts at 0.
  EXPECT_EQ(journal_start(), 0u);
}

TEST_F(EncoderRunTest, PersistingPublishesTheEncodedEndAndTrimsOnlyWhatAllStreamsHold) {
  auto input = add_recording(96'000, {AudioSource::Microphone}, true);
  journal(0, 48'000);
  journal(48'000, 48'000);
  auto run = storage::create_run(store(), kRecordingId, 0);
  ASSERT_TRUE(run.has_value());
  run->input_end_frame = 96'000;
  // Microphone and system hold 60,000 frames, the mix only 50,000: 50,000 is encoded.
  run->streams[0].end_frame = 60'000;
  run->streams[1].end_frame = 60'000;
  auto encoding = scope(input);
  auto persisted =
      this->run(persist(&encoding, &*run, {fragment(0, true, 0), fragment(1, false, 50'000)}));
  ASSERT_TRUE(persisted.has_value());
  ASSERT_TRUE(persisted->has_value()) << persisted->error().text();
  // The shortest stream decides: min(96,000, 0 + min(60,000, 60,000, 50,000)).
  EXPECT_EQ(encoded_end(*run), 50'000u);
  EXPECT_EQ(input->encoded_end_frame.load(), 50'000u);
  EXPECT_EQ(journal_start(), 48'000u);  // the block ending at 48,000 is gone, the next stays
}

TEST_F(EncoderRunTest, NothingIsStoredForADeletedRecording) {
  auto input = add_recording(48'000, {AudioSource::Microphone}, true);
  auto run = storage::create_run(store(), kRecordingId, 0);
  ASSERT_TRUE(run.has_value());
  // Only the engine table marks the deletion; the input's cancel token stays unset, so this covers
  // the other half of still_active.
  state().with_table(
      [](engine::EngineTable& table) { table.deleted_ids.insert(std::string(kRecordingId)); });
  auto encoding = scope(input);
  auto persisted = this->run(persist(&encoding, &*run, {fragment(0, true, 0)}));
  ASSERT_TRUE(persisted.has_value());
  ASSERT_FALSE(persisted->has_value());
  EXPECT_EQ(persisted->error().text(), "Audio codec cancelled");
  // The activity check comes before any storing, so not even the valid first fragment is counted.
  EXPECT_EQ(run->streams[2].next_sequence, 0u);
}

}  // namespace
}  // namespace pellix::encoding
