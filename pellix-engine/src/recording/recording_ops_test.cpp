/*
 * Exercises an engine's recording calls against a real library in a scratch directory, with fake
 * job bodies in place of the audio work. A test may first write rows into the library and set
 * flags on the fake bodies, then opens the engine and calls it as an application would. Chunks,
 * ticks and source changes travel through the recording's input queue to the fake capture body,
 * which keeps them for comparison, while saves run the fake recovery body, which settles the row
 * through the same functions the engine uses. Results are then checked in the cached snapshot, the
 * stored row, the table of active inputs and the published events.
 */
#include "recording/recording_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <vector>

#include "storage/capture_store.h"
#include "database/scratch_directory.h"
#include "engine/engine_test_support.h"
#include "recording/recordings.h"
#include "jobs/job_registry_test_support.h"
#include "records/codec.h"
#include "runtime/runtime_test_support.h"
#include "storage/recording_edit.h"
#include "storage/recording_save.h"
#include "storage/recording_store.h"

namespace pellix::engine {
namespace {

using records::AudioSource;
using records::RecordingSnapshot;
using records::RecordingState;
using records::SourceState;
using testing::config_for;
using testing::UnusedAudioCodec;

// A ceiling for waits that should end quickly, so a test that hangs fails instead of blocking the
// run.
constexpr auto kWait = std::chrono::seconds(20);

// The bodies of the jobs a recording starts. The audio capture body either drains its input,
// keeping every command, or (with `read_input` cleared) reads nothing until it is cancelled; both
// end like the real consumer: the input marked drained and taken out of the active inputs. The
// recover_audio body saves the recording Ready, or fails it with `recovery_failure`, optionally
// held until released.
class FakeBodies {
 public:
  // The returned callable holds a bare pointer to this object, so the object must outlive the
  // engine and its jobs. The coroutine gets that pointer, the request and the context as
  // parameters, which live in its own frame; a capturing lambda coroutine would instead depend on
  // the lambda staying alive.
  jobs::JobRegistry::Runner runner() {
    return [this](jobs::JobRequest request, jobs::JobContext context) {
      return body(this, std::move(request), std::move(context));
    };
  }
  // Returns a copy made under the lock, since a capture job may still be appending. The list is
  // complete only once the input is drained, so the tests read it after finish_input or shutdown.
  std::vector<recording::InputCommand> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // Filled by open() before a test starts its first recording. It is weak so that this object does
  // not prolong the life of the engine state.
  std::weak_ptr<EngineState> engine;
  // Looked at once, when a capture body begins, so a test must clear it before it creates the
  // recording.
  std::atomic<bool> read_input{true};
  // Read as each recovery begins. Clearing it lets later recoveries run straight through but does
  // not wake one that is already waiting; that takes recovery_gate.
  std::atomic<bool> hold_recovery{false};
  // Used as a latch: the test cancels it to let the held recovery go on.
  runtime::CancellationToken recovery_gate;
  // Counts recoveries that began, whether they were held, failed or saved, so a test can prove
  // that no job was started.
  std::atomic<int> recoveries{0};
  // A promise can be fulfilled once, so a test may hold a single recovery and must clear
  // hold_recovery before another begins.
  std::promise<void> recovery_started;          // kept when a held recovery begins to wait
  std::optional<EngineError> recovery_failure;  // set before the save starts

 private:
  static asio::awaitable<jobs::JobResult> body(FakeBodies* self, jobs::JobRequest request,
                                               jobs::JobContext context) {
    // The strong reference lasts for the whole coroutine, so the state stays alive across every
    // suspension below.
    auto state = self->engine.lock();
    if (auto* capture = std::get_if<jobs::request::AudioCapture>(&request)) {
      auto& input = *capture->input;
      if (self->read_input) {
        bool open = true;
        while (open) {
          // A receive that yields no command ends the loop; until then each command is kept in the
          // order it arrived.
          auto next = capture->receiver->receive(input.cancel);
          auto command = co_await std::move(next);
          open = command.has_value();
          if (open) {
            // Locked after the await has finished, so the mutex is never held while the coroutine
            // is suspended.
            std::lock_guard lock(self->mutex_);
            self->commands_.push_back(std::move(*command));
          }
        }
      } else {
        // Nothing is taken from the queue here, which lets a test fill it to an exact count. Only
        // cancellation ends this body.
        co_await input.cancel.cancelled();
      }
      input.drained.store(true);
      // The input's address is passed along with the id, so this removes the body's own input and
      // not another one registered under the same id. Without an engine state there is no table
      // left to tidy.
      if (state) remove_active_input_if(*state, capture->recording_id, capture->input.get());
      co_return jobs::JobOutput{};
    }
    if (auto* recover = std::get_if<jobs::request::RecoverAudio>(&request)) {
      ++self->recoveries;
      if (self->hold_recovery) {
        self->recovery_started.set_value();
        // One waker is registered with two tokens, so the wait ends either when the test opens the
        // gate or when the job itself is cancelled, as happens when its recording is deleted.
        auto waker = runtime::Waker::create();
        self->recovery_gate.add_waker(waker);
        context.handle.token().add_waker(waker);
        co_await waker->wait();
      }
      // The body does not ask which token woke it: a cancelled job also goes on to settle its
      // recording and reports whatever that gives.
      jobs::JobResult result = jobs::JobOutput{};
      // The outcome of storing the failure is ignored on purpose; the job reports the configured
      // error either way, so the caller's result does not depend on that write.
      if (self->recovery_failure) {
        (void)settle_recording(*state, recover->recording_id,
                               settle::Fail{*self->recovery_failure});
        result = std::unexpected(*self->recovery_failure);
      } else if (auto saved = settle_recording(*state, recover->recording_id, settle::Complete{})) {
        result = jobs::JobOutput{*saved};
      } else {
        result = std::unexpected(saved.error());
      }
      // Done after the row is settled, on success and failure alike, so the input stays in the
      // table until the outcome has been decided.
      remove_active_input_if(*state, recover->recording_id, recover->input.get());
      co_return result;
    }
    // Any other kind of job ends in an error, so a test that starts one by accident does not pass
    // it off as a success.
    co_return std::unexpected(EngineError::InvalidState{"unexpected job"});
  }

  std::mutex mutex_;
  std::vector<recording::InputCommand> commands_;  // guarded by mutex_
};

// Builds a well-formed microphone chunk: 480 mono frames of 4 bytes are 1,920 bytes, or 10 ms at
// 48,000 Hz. Tests pass start times only a few nanoseconds apart, because the gate compares the
// order of start times and not their distance.
domain::AudioChunk chunk(std::string id, std::uint64_t epoch, std::uint64_t sequence,
                         std::uint64_t start_ns) {
  domain::AudioChunk c;
  c.recording_id = std::move(id);
  c.source = AudioSource::Microphone;
  c.epoch = epoch;
  c.sequence = sequence;
  c.start_time_ns = start_ns;
  c.sample_rate = 48'000;
  c.channels = 1;
  c.pcm_f32_le.assign(480 * 4, 0);  // 10 ms of silence
  return c;
}

// The device id and name are fixed so that whole source states can be compared. Note the order:
// the epoch comes before the two flags here but after them in SourceState.
SourceState source(AudioSource which, std::uint64_t epoch, bool enabled, bool available) {
  return SourceState{which, enabled, available, epoch, "uid", "Device"};
}

// A row as a finished or broken-off run would leave it. Both sources are listed because a snapshot
// that lacks one counts as damaged when that source is changed. A larger start time means a newer
// recording.
RecordingSnapshot stored_snapshot(std::string id, RecordingState state, std::uint64_t started) {
  RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Earlier";
  snapshot.started_at_ms = started;
  snapshot.state = state;
  snapshot.sources = {source(AudioSource::Microphone, 0, false, false),
                      source(AudioSource::SystemAudio, 0, false, false)};
  snapshot.revision = 1;
  return snapshot;
}

// Gives each test its own library and fake bodies. The order within a test matters: rows through
// put_before_open, then the flags on bodies_, then open(), and only then calls on engine_.
class RecordingOpsTest : public ::testing::Test {
 protected:
  std::filesystem::path library() const { return dir_.path() / "library"; }

  // Returns void because the ASSERT macros need it. They leave only this function, so engine_
  // stays empty if the open fails.
  void open() {
    auto opened = Engine::open(config_for(library()), std::make_shared<UnusedAudioCodec>(), nullptr,
                               nullptr, EngineHooks{bodies_.runner()});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    engine_.emplace(std::move(*opened));
    bodies_.engine = engine_->state();
  }
  void TearDown() override {
    // The engine is absent when its open failed or when the test has already reset it. Shutting
    // down here ends the jobs while bodies_, which they point to, still exists.
    if (engine_) engine_->shutdown();
  }
  EngineState& state() { return *engine_->state(); }
  storage::Storage& storage() { return *state().storage(); }

  // Rows written before the engine opens (as an earlier run left them).
  void put_before_open(const std::vector<RecordingSnapshot>& recordings,
                       const std::vector<records::CaptureItem>& items = {}) {
    // Writes straight to storage, past the engine's own rules, so a test can set up states that
    // calls would not produce, such as two recordings that both need recovery.
    auto opened = storage::open(library(), records::AppEnvironment::local);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    for (const auto& snapshot : recordings) {
      ASSERT_TRUE(storage::upsert_recording(**opened, snapshot).has_value());
    }
    for (const auto& item : items) {
      ASSERT_TRUE(capture::store::insert_item(**opened, item).has_value());
    }
    // Closed before the engine opens the same library, so the two never have it open together.
    storage::close(**opened);
  }

  // Uses EXPECT because it returns a value, which an ASSERT cannot do. A failed create yields an
  // empty snapshot, whose empty id makes the test's later calls fail in turn.
  RecordingSnapshot create(std::string title = "Standup") {
    auto created = engine_->create_recording(std::move(title));
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return created.value_or(RecordingSnapshot{});
  }
  bool no_active_inputs() {
    return state().with_table([](const EngineTable& t) { return t.active_inputs.empty(); });
  }
  // Every event up to a marker published now, so an absent event is seen without waiting.
  std::vector<events::EngineEvent> drain(events::EventSubscription& events) {
    // The marker has a kind that the filter below leaves out and an id that ends the loop. It is
    // published after everything the test has done, so events that came before it have been seen
    // by the time it arrives.
    state().events().publish(events::EventKind::kAnalysis, std::string("marker"));
    std::vector<events::EngineEvent> seen;
    for (;;) {
      auto next = events.next_for(kWait);
      // No event within the limit also ends the loop, and the caller then compares what was
      // collected so far.
      if (!next.event) break;
      if (next.event->recording_id == "marker") break;
      // Other kinds are passed over, so the counts in the tests cover just recording changes and
      // deletions.
      if (next.event->kind == events::EventKind::kRecording ||
          next.event->kind == events::EventKind::kDeleted) {
        seen.push_back(*next.event);
      }
    }
    return seen;
  }

  // Members are destroyed in reverse order: the engine first, then the bodies its jobs use, then
  // the directory that holds its files. Keep them declared in this order.
  database::ScratchDirectory dir_;
  FakeBodies bodies_;
  std::optional<Engine> engine_;
};

TEST_F(RecordingOpsTest, CreateStoresTheRecordingAndStartsItsConsumer) {
  open();
  // Subscribed before the refused titles are tried, so the single event counted at the end also
  // proves that a refusal publishes nothing.
  auto events = engine_->subscribe();
  // The last entry is the ideographic space, so a title is judged blank by Unicode white space and
  // not by ASCII alone.
  for (std::string_view blank : {"", "   ", "\t\n", "\u3000"}) {
    auto refused = engine_->create_recording(std::string(blank));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), EngineError::InvalidInput{std::string(kEmptyTitleText)});
  }
  auto created = create("  Weekly sync ");
  // The shape of a random UUID: the third group starts with the version digit 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      created.id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The blank check does not trim: the title is kept with the spaces it was given.
  EXPECT_EQ(created.title, "  Weekly sync ");
  EXPECT_EQ(created.state, RecordingState::Recording);
  EXPECT_EQ(created.revision, 1u);
  EXPECT_GT(created.started_at_ms, 0u);
  ASSERT_EQ(created.sources.size(), 2u);
  // Both sources exist from the start, disabled and at epoch 0, so the first set_source for either
  // one must bring an epoch of at least 1.
  EXPECT_EQ(created.sources[0], (SourceState{AudioSource::Microphone, false, false, 0, {}, {}}));
  EXPECT_EQ(created.sources[1], (SourceState{AudioSource::SystemAudio, false, false, 0, {}, {}}));
  EXPECT_TRUE(created.changes.empty() && created.used_sources.empty() && created.tracks.empty());
  // The stored row and the cached snapshot must match what the caller got in every field, the
  // revision included.
  EXPECT_EQ(storage::load_recording(storage(), created.id).value(), created);
  EXPECT_EQ(engine_->recording(created.id).value(), created);
  EXPECT_TRUE(state().jobs()->has_job(created.id, jobs::JobKind::kAudioCapture));
  auto seen = drain(events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].recording_id, created.id);
}

// The gate of a source: refusing until its first epoch, open only while enabled and available,
// and a chunk must follow on from the last one of its epoch.
TEST_F(RecordingOpsTest, ChunksPassTheirSourceGate) {
  open();
  auto id = create().id;
  // Not dropped without a word: the recording would end with no audio and nobody told why.
  EXPECT_EQ(engine_->push_audio(chunk(id, 0, 0, 0)).error(),
            EngineError::InvalidState{std::string(recording::kSourceNotSetText)});
  // The form of a chunk is judged before its gate: the same source, still unset, now gives
  // InvalidInput and not InvalidState.
  auto bad = chunk(id, 0, 0, 0);
  bad.channels = 2;
  EXPECT_TRUE(engine_->push_audio(bad).error().is<EngineError::InvalidInput>());

  // One second, 1,000,000,000 ns, becomes frame 48,000 in the change checked below.
  ASSERT_TRUE(
      engine_->set_source(id, source(AudioSource::Microphone, 1, true, true), 1'000'000'000));
  const auto before = engine_->recording(id).value();
  // An epoch equal to the current one is refused, not just a lower one. The whole snapshot is
  // compared afterwards, so a refusal may not even raise the revision.
  auto again = engine_->set_source(id, source(AudioSource::Microphone, 1, true, true), 0);
  EXPECT_EQ(again.error(),
            EngineError::InvalidInput{std::string(recording::kEpochsMustIncreaseText)});
  EXPECT_EQ(engine_->recording(id).value(), before);
  ASSERT_EQ(before.changes.size(), 1u);
  EXPECT_EQ(before.changes[0].at_frame, 48'000u);
  EXPECT_EQ(before.used_sources, std::vector<AudioSource>{AudioSource::Microphone});

  EXPECT_EQ(engine_->push_audio(chunk(id, 1, 0, 10)), true);
  EXPECT_EQ(engine_->push_audio(chunk(id, 1, 1, 20)), true);
  EXPECT_EQ(engine_->push_audio(chunk(id, 1, 2, 20)), true);  // same start time passes
  // A chunk of an older epoch is dropped with false and no error. It is not a break in the
  // sequence either, so late chunks from before a source change do no harm to the recording.
  EXPECT_EQ(engine_->push_audio(chunk(id, 0, 3, 30)), false);

  // Enabled but unavailable: the change is recorded, the gate stays shut, the source unused.
  ASSERT_TRUE(engine_->set_source(id, source(AudioSource::SystemAudio, 1, true, false), 500));
  auto system = chunk(id, 1, 0, 0);
  // A valid stereo chunk, 480 frames of 2 channels at 4 bytes or 3,840 bytes, so the false below
  // comes from the shut gate and not from the chunk's form.
  system.source = AudioSource::SystemAudio;
  system.channels = 2;
  system.pcm_f32_le.assign(480 * 8, 0);
  EXPECT_EQ(engine_->push_audio(system), false);
  auto snapshot = engine_->recording(id).value();
  EXPECT_EQ(snapshot.used_sources, std::vector<AudioSource>{AudioSource::Microphone});
  EXPECT_EQ(snapshot.sources[1], source(AudioSource::SystemAudio, 1, true, false));
  // 500 ns is 0.024 of a frame and rounds down to 0. This lies before the microphone's change at
  // frame 48,000, so positions need not rise from one source to the other.
  EXPECT_EQ(snapshot.changes.back().at_frame, 0u);
  // Creation gives revision 1 and each of the two accepted changes adds one; the refused epoch
  // added nothing.
  EXPECT_EQ(snapshot.revision, 3u);

  ASSERT_TRUE(engine_->advance_clock(id, 1'000'000'000));
  // A frame lasts about 20,833.3 ns, so 20,833 ns is just short of one and counts as 0. It also
  // shows that a tick earlier than the last one is accepted.
  ASSERT_TRUE(engine_->advance_clock(id, 20'833));
  auto finished = engine_->finish_input(id, 2'000'000'000);
  ASSERT_TRUE(finished.has_value()) << finished.error().text();
  EXPECT_EQ(finished->state, RecordingState::Finalizing);
  // The consumer has already taken its input out of the table when finish_input returns, so the
  // commands can be read without another wait.
  EXPECT_TRUE(no_active_inputs());

  // What the consumer received, in order.
  auto commands = bodies_.commands();
  std::vector<std::string> shape;
  // Each command is reduced to a short text, so that kinds, order and the converted frame counts
  // can be compared in one go.
  for (const auto& command : commands) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, recording::Audio>) {
            shape.push_back("audio " + std::to_string(c.chunk.sequence));
          } else if constexpr (std::is_same_v<C, recording::SourceEpoch>) {
            shape.push_back(std::string("source ") +
                            (c.source == AudioSource::Microphone ? "mic" : "system"));
          } else if constexpr (std::is_same_v<C, recording::Clock>) {
            shape.push_back("clock " + std::to_string(c.frames));
          } else {
            shape.push_back("finish " + std::to_string(c.frames));
          }
        },
        command);
  }
  // Ticks, chunks and source changes share one queue and arrive in call order. The refused chunks
  // left no trace, while the change to the unavailable system source was still passed on.
  EXPECT_EQ(shape,
            (std::vector<std::string>{"source mic", "audio 0", "audio 1", "audio 2",
                                      "source system", "clock 48000", "clock 0", "finish 96000"}));
}

TEST_F(RecordingOpsTest, ABreakInTheChunksInterruptsTheRecording) {
  struct Case {
    std::string_view name;
    std::uint64_t sequence;
    std::uint64_t start_ns;
  };
  // The chunk before is number 0 at 10 ns, so the next must be number 1 at 10 ns or later. The
  // first two cases break the number, by skipping 1 and by repeating 0; the third has the right
  // number but starts at 5 ns.
  const Case kCases[] = {{"gap", 2, 100}, {"repeat", 0, 100}, {"earlier", 1, 5}};
  open();
  for (const auto& c : kCases) {
    auto id = create().id;
    ASSERT_TRUE(engine_->set_source(id, source(AudioSource::Microphone, 1, true, true), 0));
    ASSERT_EQ(engine_->push_audio(chunk(id, 1, 0, 10)), true) << c.name;
    auto broken = engine_->push_audio(chunk(id, 1, c.sequence, c.start_ns));
    ASSERT_FALSE(broken.has_value()) << c.name;
    // The caller gets one text and the recording keeps another as its reason, so the two are
    // checked against different constants.
    EXPECT_EQ(broken.error(),
              EngineError::InputInterrupted{std::string(recording::kDiscontinuityText)});
    auto snapshot = engine_->recording(id).value();
    EXPECT_EQ(snapshot.state, RecordingState::Finalizing) << c.name;
    EXPECT_EQ(snapshot.error, std::string(recording::kDiscontinuityReason)) << c.name;
    // The input is closed (and, once its consumer has drained it, gone): the next chunk is
    // refused and the first error stays.
    auto late = engine_->push_audio(chunk(id, 1, 1, 20));
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().message() == recording::kInputClosedText ||
                late.error().message() == kNoLiveInputText)
        << late.error().text();
    EXPECT_EQ(engine_->recording(id).value().error, std::string(recording::kDiscontinuityReason));
    // Finishing still succeeds on an interrupted recording. It also clears the way for the next
    // case, since a second stand-alone recording is refused while one is live.
    auto finished = engine_->finish_input(id, 0);
    ASSERT_TRUE(finished.has_value()) << c.name;
    EXPECT_TRUE(no_active_inputs()) << c.name;
  }
}

// A consumer that stops reading fills the queue; the command after the 128th is held back (the
// caller waits, then hears it may send it again) and the recording goes on. Deleting the live
// recording then stops its job.
TEST_F(RecordingOpsTest, AFullQueueHoldsTheCallerBackAndDeletionStopsTheJob) {
  // Set before the recording exists, because the capture body looks at it only once.
  bodies_.read_input = false;
  open();
  auto id = create().id;
  // Each tick of 1,000 ns is 0 whole frames yet still takes a place in the queue, so 128 of them
  // fill it exactly.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(engine_->advance_clock(id, 1'000)) << i;
  const auto asked = std::chrono::steady_clock::now();
  auto full = engine_->advance_clock(id, 1'000);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kBackPressureWait);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), EngineError::InvalidState{std::string(recording::kQueueFullText)});
  auto snapshot = engine_->recording(id).value();
  EXPECT_EQ(snapshot.state, RecordingState::Recording);
  EXPECT_EQ(snapshot.error, std::nullopt);
  // Held by the test so that its flags can still be read after deletion has removed it from the
  // table.
  auto input = recording_input(state(), id).value();
  EXPECT_FALSE(input->closed.load());

  auto events = engine_->subscribe();
  // Deletion cancels the input's token, which is the one thing the idle capture body waits for.
  // The job ends a little later on its own, hence the polling below.
  ASSERT_TRUE(engine_->delete_recording(id).has_value());
  EXPECT_TRUE(input->cancel.is_cancelled());
  ASSERT_TRUE(
      jobs::testing::eventually(*state().jobs(), [&] { return state().jobs()->job_count() == 0; }));
  EXPECT_TRUE(no_active_inputs());
  EXPECT_TRUE(engine_->recording(id).error().is<EngineError::NotFound>());
  EXPECT_FALSE(has_active_recording(state(), id));
  // Work still running for it changes the stored row but is never shown again.
  auto late = storage::update_recording(storage(), id, storage::duration_edit(5));
  EXPECT_FALSE(late.has_value());
  // Deleting an already deleted recording succeeds and publishes a second deletion event, which is
  // why two are expected. An id that never existed is NotFound instead.
  EXPECT_TRUE(engine_->delete_recording(id).has_value());
  auto seen = drain(events);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, events::EventKind::kDeleted);
  EXPECT_EQ(seen[1].kind, events::EventKind::kDeleted);
  EXPECT_TRUE(engine_->delete_recording("never-there").error().is<EngineError::NotFound>());
}

// The push and the tick for a caller that retries on its own hear of back-pressure at once, with
// nothing queued: the same chunk, with the same sequence number, and the same tick may go again.
// So does a source change (a device switch), which never waits: the same epoch may go again.
TEST_F(RecordingOpsTest, ANonWaitingPushOrTickIntoAFullQueueIsRefusedAndMayGoAgain) {
  bodies_.read_input = false;
  open();
  auto id = create().id;
  ASSERT_TRUE(engine_->set_source(id, source(AudioSource::Microphone, 1, true, true), 0));
  EXPECT_EQ(engine_->try_push_audio(chunk(id, 1, 0, 0)), true);
  // The epoch and the chunk took two of the queue's 128 places.
  for (int i = 0; i < 126; ++i) ASSERT_TRUE(engine_->advance_clock(id, 1'000)) << i;
  const EngineError busy = EngineError::InvalidState{std::string(recording::kQueueFullText)};
  // The second round proves that the first left nothing behind. Had the refused chunk counted,
  // number 1 would now be a repeat, and had the refused change counted, epoch 2 would no longer be
  // an increase; both would give another error than busy.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = engine_->try_push_audio(chunk(id, 1, 1, 10'000'000));
    ASSERT_FALSE(refused.has_value()) << attempt;
    EXPECT_EQ(refused.error(), busy) << attempt;
    auto held = engine_->try_advance_clock(id, 20'000'000);
    ASSERT_FALSE(held.has_value()) << attempt;
    EXPECT_EQ(held.error(), busy) << attempt;
    auto switched =
        engine_->set_source(id, source(AudioSource::Microphone, 2, true, true), 20'000'000);
    ASSERT_FALSE(switched.has_value()) << attempt;
    EXPECT_EQ(switched.error(), busy) << attempt;
  }
  auto snapshot = engine_->recording(id).value();
  EXPECT_EQ(snapshot.state, RecordingState::Recording);
  EXPECT_EQ(snapshot.error, std::nullopt);
  // A chunk the gate would refuse, or a tick that jumps, is still refused as such, not as
  // back-pressure.
  EXPECT_EQ(engine_->try_push_audio(chunk(id, 0, 1, 10'000'000)), false);
  // A jump of one hour from a clock that stands at 1,000 ns.
  auto jump = engine_->try_advance_clock(id, 3'600'000'000'000);
  ASSERT_FALSE(jump.has_value());
  EXPECT_EQ(jump.error(), EngineError::InvalidInput{std::string(recording::kClockJumpText)});
  EXPECT_EQ(engine_->recording(id).value().state, RecordingState::Recording);
  // Deletion cancels the input, which is what ends a body that does not read its queue.
  ASSERT_TRUE(engine_->delete_recording(id).has_value());
}

TEST_F(RecordingOpsTest, OneStandAloneRecordingAndOneForAScreenCaptureRunSideBySide) {
  records::CaptureItem screen;
  screen.id = "screen-1";
  screen.kind = records::CaptureKind::screen;
  screen.title = "Screen";
  screen.state = records::ScreenState::capturing;
  screen.revision = 1;
  // An ended recording that retry_save could take up, used below to show that a save is refused
  // while a stand-alone recording is live.
  put_before_open({stored_snapshot("old", RecordingState::Failed, 5)}, {});
  open();
  // Added after the open: the open's recovery stops a capture it finds still capturing.
  ASSERT_TRUE(capture::store::insert_item(storage(), screen).has_value());
  auto first = create().id;
  auto second = engine_->create_recording("Second");
  EXPECT_EQ(second.error(), EngineError::InvalidState{std::string(kRecordingBusyText)});
  auto retry = engine_->retry_save("old");
  EXPECT_EQ(retry.error(), EngineError::InvalidState{std::string(kRecordingBusyText)});

  // Recordings linked to a screen capture are not held up by the live stand-alone one, but a
  // second one for the capture is refused as busy while the first is live.
  auto linked = create_recording(engine_->state(), "Screen audio",
                                 CaptureLink{records::SaveBehavior::save, "screen-1"});
  ASSERT_TRUE(linked.has_value()) << linked.error().text();
  EXPECT_EQ(state().media()->owner_of(linked->id), "screen-1");
  auto item = capture::store::item(storage(), linked->id).value();
  EXPECT_EQ(item.kind, records::CaptureKind::audio);
  EXPECT_EQ(item.parent_id, "screen-1");
  // The link is stored in both directions: the audio item names its parent and the screen item
  // names its audio.
  EXPECT_EQ(capture::store::item(storage(), "screen-1").value().audio_recording_id, linked->id);
  auto another = create_recording(engine_->state(), "More audio",
                                  CaptureLink{records::SaveBehavior::save, "screen-1"});
  EXPECT_EQ(another.error(), EngineError::InvalidState{std::string(kRecordingBusyText)});

  // A refused store leaves no trace in the tables: the capture can take no second audio.
  ASSERT_TRUE(engine_->finish_input(linked->id, 0).has_value());
  auto refused = create_recording(engine_->state(), "More audio",
                                  CaptureLink{records::SaveBehavior::save, "screen-1"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Screen audio is already attached or capture has stopped");
  // The one input left belongs to the first, stand-alone recording; the refused create added none.
  EXPECT_EQ(state().with_table([](const EngineTable& t) { return t.active_inputs.size(); }), 1u);
  ASSERT_TRUE(engine_->finish_input(first, 0).has_value());
}

TEST_F(RecordingOpsTest, FinishAndInterruptOfRecordingsWithoutInput) {
  auto failed = stored_snapshot("done", RecordingState::Failed, 5);
  failed.error = "first";
  put_before_open({failed});
  open();
  auto cached = engine_->recording("done").value();
  // Finishing a recording that has already ended is not an error: it returns the snapshot
  // unchanged.
  EXPECT_EQ(engine_->finish_input("done", 10).value(), cached);
  EXPECT_EQ(engine_->finish_input("missing", 10).error(), EngineError::NotFound{"missing"});
  EXPECT_EQ(engine_->interrupt_recording("missing", "why").error(),
            EngineError::NotFound{"missing"});
  // An ended recording is not taken back to Finalizing, where nothing would end it again.
  ASSERT_TRUE(engine_->interrupt_recording("done", "second").has_value());
  auto interrupted = engine_->recording("done").value();
  EXPECT_EQ(interrupted.state, RecordingState::Failed);
  EXPECT_EQ(interrupted.error, "first");
  // The waiting calls refuse to block an engine worker.
  std::promise<std::expected<RecordingSnapshot, EngineError>> on_worker;
  // The coroutine takes pointers as parameters, kept in its frame, to objects of this test. The
  // test waits for the result before they go out of scope.
  ASSERT_TRUE(engine_->spawn_tracked(
      [](Engine* engine, std::promise<std::expected<RecordingSnapshot, EngineError>>* out)
          -> asio::awaitable<void> {
        // finish_input waits for jobs that may need this very worker, so from here it must return
        // an error at once.
        out->set_value(engine->finish_input("done", 0));
        co_return;
      }(&*engine_, &on_worker)));
  auto refused = on_worker.get_future();
  ASSERT_TRUE(runtime::testing::ready_within(refused));
  EXPECT_EQ(refused.get().error(),
            EngineError::InvalidState{std::string(jobs::kBlockingOnRuntimeText)});
  // A known recording without input takes none; an id the engine does not know is NotFound,
  // as for every other call.
  struct Case {
    const char* id;
    EngineError error;
  };
  const Case kCases[] = {{"done", EngineError::InvalidState{std::string(kNoLiveInputText)}},
                         {"missing", EngineError::NotFound{"missing"}}};
  for (const Case& c : kCases) {
    // The chunk, tick and source change are well formed, so the error depends on nothing but the
    // id.
    EXPECT_EQ(engine_->push_audio(chunk(c.id, 1, 0, 0)).error(), c.error) << c.id;
    EXPECT_EQ(engine_->advance_clock(c.id, 1).error(), c.error) << c.id;
    EXPECT_EQ(engine_->set_source(c.id, source(AudioSource::Microphone, 1, true, true), 0).error(),
              c.error)
        << c.id;
  }
  EXPECT_EQ(engine_->save_recording("missing").error(), EngineError::NotFound{"missing"});
  EXPECT_EQ(engine_->delete_recording("missing").error(), EngineError::NotFound{"missing"});
}

// A source change the library cannot store ends the recording: audio must never be taken under
// a source state the saved recording will not know.
TEST_F(RecordingOpsTest, ASourceChangeThatCannotBeStoredInterruptsTheRecording) {
  open();
  auto id = create().id;
  ASSERT_TRUE(engine_->set_source(id, source(AudioSource::Microphone, 1, true, true), 0));
  // Cuts the stored list of sources down to the microphone, so the change to the system source
  // below has no entry to edit. The cached snapshot is not touched.
  auto damaged = storage().with_connection([&](database::Connection& conn) {
    return storage::stored(
        conn.execute("UPDATE recordings SET snapshot=json_set(snapshot,'$.sources',json_array("
                     "json_extract(snapshot,'$.sources[0]'))) WHERE id=?1",
                     {id}));
  });
  ASSERT_TRUE(damaged.has_value()) << damaged.error().text();
  auto failed = engine_->set_source(id, source(AudioSource::SystemAudio, 1, true, true), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), storage::kSourceListDamagedText);
  auto snapshot = engine_->recording(id).value();
  EXPECT_EQ(snapshot.state, RecordingState::Finalizing);
  EXPECT_EQ(snapshot.error, failed.error().text());
  // The microphone was set up correctly before, yet its chunk is refused too: the failure closes
  // the input as a whole, not one source.
  EXPECT_TRUE(engine_->push_audio(chunk(id, 1, 0, 0)).error().is<EngineError::InvalidState>());
  ASSERT_TRUE(engine_->finish_input(id, 0).has_value());
}

TEST_F(RecordingOpsTest, SavesRunOneAtATimeAndAReadyRecordingIsLeftAlone) {
  put_before_open({stored_snapshot("a", RecordingState::NeedsRecovery, 5),
                   stored_snapshot("b", RecordingState::Failed, 4)});
  bodies_.hold_recovery = true;
  open();
  // retry_save returns when the save has ended, so it needs a thread of its own while the body is
  // held.
  auto first = std::async(std::launch::async, [&] { return engine_->retry_save("a"); });
  auto started = bodies_.recovery_started.get_future();
  // From here the recovery is known to be waiting, so the busy checks below cannot run too early
  // or too late.
  ASSERT_TRUE(runtime::testing::ready_within(started));
  EXPECT_EQ(engine_->recording("a").value().state, RecordingState::Finalizing);
  EXPECT_EQ(engine_->retry_save("b").error(),
            EngineError::InvalidState{std::string(kRecordingBusyText)});
  EXPECT_EQ(engine_->create_recording("Live").error(),
            EngineError::InvalidState{std::string(kRecordingBusyText)});
  // Cleared before the gate opens, so the later save of the second recording neither waits nor
  // fulfils the promise again.
  bodies_.hold_recovery = false;
  bodies_.recovery_gate.cancel();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  auto saved = first.get();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->state, RecordingState::Ready);
  EXPECT_TRUE(no_active_inputs());

  auto events = engine_->subscribe();
  auto again = engine_->retry_save("a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, engine_->recording("a").value());
  // Still 1: the second request for a Ready recording returned its cached snapshot without a job
  // or an event.
  EXPECT_EQ(bodies_.recoveries, 1);
  EXPECT_TRUE(drain(events).empty());

  // A plain field without a lock, set while no recovery is running; the next one reads it.
  bodies_.recovery_failure = EngineError::Storage{"disk gone"};
  auto failed = engine_->retry_save("b");
  EXPECT_EQ(failed.error(), EngineError::Storage{"disk gone"});
  EXPECT_EQ(engine_->recording("b").value().state, RecordingState::Failed);
  EXPECT_EQ(engine_->retry_save("zzz").error().is<EngineError::NotFound>(), true);
  EXPECT_TRUE(no_active_inputs());
}

TEST_F(RecordingOpsTest, RecoverPendingSkipsRecordingsWhoseMediaIsBeingDiscarded) {
  records::CaptureItem discarded;
  discarded.id = "gone";
  discarded.kind = records::CaptureKind::audio;
  discarded.title = "Gone";
  discarded.state = records::ScreenState::needs_recovery;
  // The item shares its id with the recording, and its retention state is what forbids writing
  // media for it.
  discarded.media_retention = records::MediaRetentionState::discarded;
  discarded.revision = 1;
  put_before_open({stored_snapshot("gone", RecordingState::NeedsRecovery, 9),
                   stored_snapshot("keep", RecordingState::NeedsRecovery, 8),
                   stored_snapshot("fine", RecordingState::Ready, 7)},
                  {discarded});
  open();
  auto save = engine_->retry_save("gone");
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().message(), storage::kMediaNotWritableText);
  ASSERT_TRUE(engine_->recover_pending().has_value());
  // The discarded recording has the later start time, yet it neither uses up a job nor stops the
  // pass before the next one.
  EXPECT_EQ(bodies_.recoveries, 1);
  EXPECT_EQ(engine_->recording("keep").value().state, RecordingState::Ready);
  EXPECT_NE(engine_->recording("gone").value().state, RecordingState::Ready);
  // Nothing left to recover: no job at all.
  ASSERT_TRUE(engine_->recover_pending().has_value());
  EXPECT_EQ(bodies_.recoveries, 1);
}

TEST_F(RecordingOpsTest, DeletingARecordingBeingSavedEndsTheSave) {
  put_before_open({stored_snapshot("a", RecordingState::Failed, 5)});
  bodies_.hold_recovery = true;
  open();
  auto save = std::async(std::launch::async, [&] { return engine_->retry_save("a"); });
  auto started = bodies_.recovery_started.get_future();
  ASSERT_TRUE(runtime::testing::ready_within(started));
  // The gate stays shut: the held body wakes because deletion cancels its job.
  ASSERT_TRUE(engine_->delete_recording("a").has_value());
  ASSERT_EQ(save.wait_for(kWait), std::future_status::ready);
  // The caller waiting for the save hears Closed, although the recording itself is NotFound from
  // now on.
  EXPECT_TRUE(save.get().error().is<EngineError::Closed>());
  EXPECT_TRUE(no_active_inputs());
  EXPECT_TRUE(engine_->recording("a").error().is<EngineError::NotFound>());
}

TEST_F(RecordingOpsTest, RecoverPendingStopsAtTheFirstFailedSave) {
  put_before_open({stored_snapshot("newer", RecordingState::NeedsRecovery, 9),
                   stored_snapshot("older", RecordingState::NeedsRecovery, 8)});
  bodies_.recovery_failure = EngineError::Storage{"codec gone"};
  open();
  // Recovery goes from newest to oldest, so the recording started at 9 is tried before the one at
  // 8. Its error ends the pass and becomes the result.
  EXPECT_EQ(engine_->recover_pending().error(), EngineError::Storage{"codec gone"});
  EXPECT_EQ(bodies_.recoveries, 1);
  EXPECT_EQ(engine_->recording("newer").value().state, RecordingState::Failed);
  // Never tried, so it keeps its state and can be recovered by a later pass.
  EXPECT_EQ(engine_->recording("older").value().state, RecordingState::NeedsRecovery);
}

TEST_F(RecordingOpsTest, ShutdownClosesLiveInputsAndLaterCallsAreClosed) {
  open();
  auto id = create().id;
  ASSERT_TRUE(engine_->advance_clock(id, 1'000'000'000));
  // Called straight after the tick, with no finish_input, to show that shutdown lets the consumer
  // take what is already queued.
  engine_->shutdown();
  auto commands = bodies_.commands();
  ASSERT_EQ(commands.size(), 1u);  // the queue ended after what it held
  EXPECT_TRUE(engine_->create_recording("After").error().is<EngineError::Closed>());
  // The recording is known and its input has ended, but Closed takes precedence over both NotFound
  // and the missing input.
  EXPECT_TRUE(engine_->advance_clock(id, 1).error().is<EngineError::Closed>());
  EXPECT_TRUE(engine_->retry_save(id).error().is<EngineError::Closed>());
  // Destroys the engine while the fake bodies still exist, and leaves nothing for TearDown to shut
  // down.
  engine_.reset();
}

}  // namespace
}  // namespace pellix::engine
