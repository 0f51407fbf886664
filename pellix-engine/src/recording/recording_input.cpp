/*
 * Carries audio, clock readings, source epochs and the final Finish from a recording's producers
 * to one receiver through a bounded queue. Producers check a command against the source clocks and
 * the reach, send it, and only then update that bookkeeping, so a refused command leaves it
 * untouched. Locks nest in one order: sources, then sender, then queue. A source needs begin_epoch
 * before its audio is admitted, and close or finish ends the sending side while queued commands
 * can still be received. Journaled blocks are passed along separately under their own lock.
 */
#include "recording/recording_input.h"

#include <algorithm>
#include <limits>

#include "core/domain/frame_rate.h"
#include "runtime/waker.h"

namespace pellix::recording {

// Rounds down to whole frames. The product is 128 bits wide because at 48,000 frames per second a
// 64-bit one would wrap after little more than four days of nanoseconds.
std::uint64_t frames_from_ns(std::uint64_t ns) {
  const unsigned __int128 frames =
      static_cast<unsigned __int128>(ns) * domain::kFrameRate / 1'000'000'000u;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return frames > kMax ? kMax : static_cast<std::uint64_t>(frames);
}

// A receiver whose queue was moved away has nothing to do. Otherwise queued commands are freed,
// later sends fail, and a finish() waiting for space is woken so it can give up.
InputReceiver::~InputReceiver() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->commands.clear();
  }
  queue_->space.notify_all();
}

// Removing a command frees a slot, and the notify is for finish(), the one producer that waits for
// space instead of being turned away.
std::optional<InputCommand> InputReceiver::try_receive() {
  std::optional<InputCommand> command;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->commands.empty()) return std::nullopt;
    command.emplace(std::move(queue_->commands.front()));
    queue_->commands.pop_front();
  }
  queue_->space.notify_one();
  return command;
}

// Both conditions count: commands sent before the close must still be delivered.
bool InputReceiver::ended() {
  std::lock_guard lock(queue_->mutex);
  return queue_->senders_gone && queue_->commands.empty();
}

asio::awaitable<std::optional<InputCommand>> InputReceiver::receive() {
  auto next = receive(runtime::CancellationToken{});
  co_return co_await std::move(next);
}

// An empty result means the input ended or the token was cancelled. A command already queued wins
// over both, because the queue is tried first.
asio::awaitable<std::optional<InputCommand>> InputReceiver::receive(
    runtime::CancellationToken cancel) {
  std::optional<InputCommand> command;
  bool done = false;
  while (!done) {
    command = try_receive();
    if (command || ended() || cancel.is_cancelled()) {
      done = true;
    } else {
      // Every send and the close leave a permit when nobody waits, and a cancelled token wakes
      // at once, so nothing that happened since the check above is missed.
      auto waker = runtime::Waker::create();
      queue_->arrived.add_waker(waker);
      cancel.add_waker(waker);
      co_await waker->wait();
    }
  }
  co_return command;
}

RecordingInput::Started RecordingInput::start(bool closed_at_start) {
  auto queue = std::make_shared<detail::Queue>();
  std::shared_ptr<RecordingInput> input(new RecordingInput(queue));
  // Such an input is finished from the outset: it accepts no commands and its receiver sees the
  // end at once.
  if (closed_at_start) {
    input->closed.store(true);
    input->drained.store(true);
    std::lock_guard lock(input->sender_mutex_);
    input->drop_sender_locked();
  }
  return Started{std::move(input), InputReceiver(std::move(queue))};
}

// The caller holds sender_mutex_. Repeated calls do nothing, and the notify lets a waiting
// receiver notice the end.
void RecordingInput::drop_sender_locked() {
  if (!has_sender_) return;
  has_sender_ = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->senders_gone = true;
  }
  queue_->arrived.notify_one();
}

// The caller holds sender_mutex_. This never waits: a closed input gives InvalidState, while a
// full queue or a vanished receiver gives InputInterrupted.
std::expected<void, engine::EngineError> RecordingInput::send_locked(InputCommand command) {
  if (!has_sender_) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kInputClosedText)});
  }
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone || queue_->commands.size() >= kQueueCapacity) {
      return std::unexpected(engine::EngineError::InputInterrupted{std::string(kQueueFullText)});
    }
    queue_->commands.push_back(std::move(command));
  }
  queue_->arrived.notify_one();
  return {};
}

std::expected<void, engine::EngineError> RecordingInput::send(InputCommand command) {
  std::lock_guard lock(sender_mutex_);
  return send_locked(std::move(command));
}

void RecordingInput::close() {
  // Stored before the sending end goes, so an epoch change that starts now fails fast.
  closed.store(true);
  std::lock_guard lock(sender_mutex_);
  drop_sender_locked();
}

// Returns true only for the call that takes the sending end; after a close or an earlier finish it
// returns false. It may block its thread until the receiver makes room. True does not prove
// delivery, since Finish is dropped when the receiver has gone.
bool RecordingInput::finish(std::uint64_t end_frames) {
  {
    std::lock_guard sender(sender_mutex_);
    closed.store(true);
    if (!has_sender_) return false;
    // Taken out now, but the queue stays open until Finish is in: other producers fail fast,
    // and the wait below holds no lock a failing consumer's close() would need.
    has_sender_ = false;
  }
  {
    std::unique_lock lock(queue_->mutex);
    queue_->space.wait(lock, [&] {
      return queue_->receiver_gone || queue_->commands.size() < kQueueCapacity;
    });
    if (!queue_->receiver_gone) queue_->commands.push_back(Finish{end_frames});
    // Set under the same lock as the push, so the receiver cannot see the end before it has taken
    // Finish, which is the last command.
    queue_->senders_gone = true;
  }
  queue_->arrived.notify_one();
  return true;
}

// On busy or ignored the chunk has not been moved from and no clock has changed, so a busy chunk
// can be offered again as it is. The frame count is in the chunk's own sample rate.
std::expected<Admission, engine::EngineError> RecordingInput::admit_audio(
    domain::AudioChunk& chunk, std::uint64_t frames) {
  std::lock_guard lock(sources_mutex_);
  SourceClock& clock = sources_[static_cast<std::size_t>(chunk.source)];
  // A chunk for a source nobody has set up would be dropped without a word and the recording
  // would end with no audio. (A save's placeholder is closed and simply takes nothing.)
  if (clock.epoch == 0 && !closed.load()) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kSourceNotSetText)});
  }
  if (chunk.epoch != clock.epoch || !clock.active) return Admission::ignored;
  // The checks the timeline would make later, made here where the caller still hears of them:
  // a chunk in another format is refused, one that starts far from where the last one ended
  // breaks the audio like a sequence gap.
  if (clock.last_start_ns &&
      (chunk.sample_rate != clock.sample_rate || chunk.channels != clock.channels)) {
    return std::unexpected(
        engine::EngineError::InvalidInput{std::string(timeline::kFormatChangedText)});
  }
  // Sequence numbers must follow without a gap. A start may lie before the expected one, but not
  // before the previous chunk's start, and may be late by at most kMaxGapNs.
  if (chunk.sequence != clock.next_sequence ||
      (clock.last_start_ns && (chunk.start_time_ns < *clock.last_start_ns ||
                               chunk.start_time_ns > clock.expected_start_ns + timeline::kMaxGapNs))) {
    return std::unexpected(engine::EngineError::InputInterrupted{std::string(kDiscontinuityText)});
  }
  if (backlogged_locked()) return Admission::busy;
  // Copied out first, because the chunk is moved into the queue before the clock is updated.
  const std::uint64_t start_ns = chunk.start_time_ns;
  const std::uint32_t rate = chunk.sample_rate;
  const std::uint16_t channels = chunk.channels;
  // The end is computed from the epoch's first start and all frames since, not by adding rounded
  // chunk lengths. 110 frames at 11025 Hz last 9,977,324.26 ns, and dropping the fraction for each
  // chunk would add up to a drift.
  const std::uint64_t base_ns = clock.last_start_ns ? clock.base_start_ns : start_ns;
  const std::uint64_t consumed = (clock.last_start_ns ? clock.consumed : 0) + frames;
  const std::uint64_t end_frame = chunk_end_frame(base_ns, consumed, rate);
  const auto wide_end_ns =
      base_ns + static_cast<unsigned __int128>(consumed) * 1'000'000'000u / rate;
  const std::uint64_t epoch_end_ns = static_cast<std::uint64_t>(
      std::min<unsigned __int128>(wide_end_ns, std::numeric_limits<std::uint64_t>::max()));
  auto sent = send(Audio{std::move(chunk)});
  if (!sent) return std::unexpected(sent.error());
  ++clock.next_sequence;
  clock.last_start_ns = start_ns;
  clock.sample_rate = rate;
  clock.channels = channels;
  clock.expected_start_ns = start_ns + frames * 1'000'000'000u / rate;
  clock.base_start_ns = base_ns;
  clock.consumed = consumed;
  // Only audio that reaches at least as far as any before it sets the audio end, so a source
  // lagging behind another cannot pull it back.
  if (end_frame >= reach_.audio_frames) {
    reach_.audio_end_ns = epoch_end_ns;
    reach_.audio_frames = end_frame;
    // Rounded up so a wait shorter than one sample is recognised: 11025 Hz gives 90,703 ns.
    reach_.sample_ns = (1'000'000'000u + rate - 1) / rate;
  }
  reach_.frames = std::max(reach_.frames, end_frame);
  return Admission::queued;
}

std::expected<Admission, engine::EngineError> RecordingInput::advance_clock(
    std::uint64_t elapsed_ns) {
  std::lock_guard lock(sources_mutex_);
  auto frames = end_frames_locked(elapsed_ns);
  if (!frames) return std::unexpected(std::move(frames.error()));
  if (backlogged_locked()) return Admission::busy;
  auto sent = send(Clock{*frames});
  if (!sent) return std::unexpected(sent.error());
  // A clock reading behind the audio is still sent, but it never lowers the reach.
  reach_.frames = std::max(reach_.frames, *frames);
  return Admission::queued;
}

std::expected<std::uint64_t, engine::EngineError> RecordingInput::end_frames(std::uint64_t ns) {
  std::lock_guard lock(sources_mutex_);
  return end_frames_locked(ns);
}

std::expected<std::uint64_t, engine::EngineError> RecordingInput::end_frames_locked(
    std::uint64_t ns) const {
  std::uint64_t frames = frames_from_ns(ns);
  // A clock read at 10 ms after 110 frames at 11025 Hz (9.977 ms) is not 2 frames of silence:
  // the source had no whole sample more to give.
  if (ns > reach_.audio_end_ns && ns - reach_.audio_end_ns < reach_.sample_ns) {
    // In that example the clock gives 480 frames and the audio ends at 478. The 22,676 ns between
    // them are less than one sample of 90,703 ns, so 478 is used.
    frames = std::min(frames, reach_.audio_frames);
  }
  // Only forward jumps are refused. The first comparison also keeps the unsigned subtraction from
  // wrapping.
  if (frames > reach_.frames && frames - reach_.frames > kClockJumpLimit) {
    return std::unexpected(engine::EngineError::InvalidInput{std::string(kClockJumpText)});
  }
  return frames;
}

// The caller holds sources_mutex_; the queue's lock is taken here. With the receiver gone this
// reports not full, so the following send returns an error instead of the caller retrying on busy.
bool RecordingInput::queue_full_locked() {
  std::lock_guard lock(queue_->mutex);
  return !queue_->receiver_gone && queue_->commands.size() >= kQueueCapacity;
}

// Busy has two causes: no free slot, or admitted audio and clock running kBackPressureFrames or
// more ahead of what has been encoded.
bool RecordingInput::backlogged_locked() {
  if (queue_full_locked()) return true;
  const std::uint64_t encoded = encoded_end_frame.load(std::memory_order_acquire);
  return reach_.frames > encoded && reach_.frames - encoded >= kBackPressureFrames;
}

void RecordingInput::hand_over(journal::PcmBlock block) {
  std::lock_guard lock(held_mutex_);
  // Only the newest kHeldBlocks blocks are kept; the oldest gives way.
  if (held_.size() == kHeldBlocks) held_.pop_front();
  held_.push_back(std::move(block));
}

// Requests should come in rising order, because blocks before the requested start are discarded.
// With blocks at 0, 480 and 960, asking for 480 drops the first and returns the second, while
// asking for 500 drops both, returns nothing and keeps 960.
std::optional<journal::PcmBlock> RecordingInput::take_journaled(std::uint64_t start_frame) {
  std::lock_guard lock(held_mutex_);
  while (!held_.empty() && held_.front().start_frame < start_frame) held_.pop_front();
  if (held_.empty() || held_.front().start_frame != start_frame) return std::nullopt;
  std::optional<journal::PcmBlock> taken(std::move(held_.front()));
  held_.pop_front();
  return taken;
}

std::expected<Admission, engine::EngineError> RecordingInput::begin_epoch(
    records::AudioSource source, std::uint64_t epoch, bool active) {
  if (closed.load()) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kInputClosedText)});
  }
  std::lock_guard lock(sources_mutex_);
  SourceClock& clock = sources_[static_cast<std::size_t>(source)];
  // Epoch 0 stands for a source not set up, so the first usable epoch is 1, and a repeated one is
  // refused.
  if (epoch <= clock.epoch) {
    return std::unexpected(engine::EngineError::InvalidInput{std::string(kEpochsMustIncreaseText)});
  }
  if (queue_full_locked()) return Admission::busy;
  auto sent = send(SourceEpoch{source});
  if (!sent) return std::unexpected(sent.error());
  // The new epoch expects sequence 0 and takes its format and base time from its first chunk. The
  // reach is kept, since it covers the whole recording.
  clock = SourceClock{std::nullopt, epoch, 0, active};
  return Admission::queued;
}

SourceClock RecordingInput::source_clock(records::AudioSource source) {
  std::lock_guard lock(sources_mutex_);
  return sources_[static_cast<std::size_t>(source)];
}

}  // namespace pellix::recording
