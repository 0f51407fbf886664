#include "recording/recording_input.h"

#include <limits>

#include "core/domain/frame_rate.h"
#include "runtime/waker.h"

namespace pellix::recording {

std::uint64_t frames_from_ns(std::uint64_t ns) {
  const unsigned __int128 frames =
      static_cast<unsigned __int128>(ns) * domain::kFrameRate / 1'000'000'000u;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return frames > kMax ? kMax : static_cast<std::uint64_t>(frames);
}

InputReceiver::~InputReceiver() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->commands.clear();
  }
  queue_->space.notify_all();
}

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

bool InputReceiver::ended() {
  std::lock_guard lock(queue_->mutex);
  return queue_->senders_gone && queue_->commands.empty();
}

asio::awaitable<std::optional<InputCommand>> InputReceiver::receive() {
  auto next = receive(runtime::CancellationToken{});
  co_return co_await std::move(next);
}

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
  if (closed_at_start) {
    input->closed.store(true);
    input->drained.store(true);
    std::lock_guard lock(input->sender_mutex_);
    input->drop_sender_locked();
  }
  return Started{std::move(input), InputReceiver(std::move(queue))};
}

void RecordingInput::drop_sender_locked() {
  if (!has_sender_) return;
  has_sender_ = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->senders_gone = true;
  }
  queue_->arrived.notify_one();
}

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
    queue_->senders_gone = true;
  }
  queue_->arrived.notify_one();
  return true;
}

std::expected<Admission, engine::EngineError> RecordingInput::admit_audio(
    domain::AudioChunk chunk) {
  std::lock_guard lock(sources_mutex_);
  SourceClock& clock = sources_[static_cast<std::size_t>(chunk.source)];
  if (chunk.epoch != clock.epoch || !clock.active) return Admission::ignored;
  if (chunk.sequence != clock.next_sequence ||
      (clock.last_start_ns && chunk.start_time_ns < *clock.last_start_ns)) {
    return std::unexpected(engine::EngineError::InputInterrupted{std::string(kDiscontinuityText)});
  }
  const std::uint64_t start_ns = chunk.start_time_ns;
  auto sent = send(Audio{std::move(chunk)});
  if (!sent) return std::unexpected(sent.error());
  ++clock.next_sequence;
  clock.last_start_ns = start_ns;
  return Admission::queued;
}

std::expected<void, engine::EngineError> RecordingInput::begin_epoch(records::AudioSource source,
                                                                     std::uint64_t epoch,
                                                                     bool active) {
  if (closed.load()) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kInputClosedText)});
  }
  std::lock_guard lock(sources_mutex_);
  SourceClock& clock = sources_[static_cast<std::size_t>(source)];
  if (epoch <= clock.epoch) {
    return std::unexpected(engine::EngineError::InvalidInput{std::string(kEpochsMustIncreaseText)});
  }
  auto sent = send(SourceEpoch{source});
  if (!sent) return sent;
  clock = SourceClock{std::nullopt, epoch, 0, active};
  return {};
}

SourceClock RecordingInput::source_clock(records::AudioSource source) {
  std::lock_guard lock(sources_mutex_);
  return sources_[static_cast<std::size_t>(source)];
}

}  // namespace pellix::recording
