#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/domain/audio_chunk.h"
#include "core/domain/frame_rate.h"
#include "base/engine_error.h"
#include "journal/pcm_journal.h"
#include "records/capture_enums.h"
#include "runtime/cancellation_token.h"
#include "runtime/notify.h"
#include "runtime/watch.h"
#include "timeline/live_timeline.h"

// The hand-over point between the calls that feed a live recording (caller threads) and the one
// consumer that journals its audio on the engine runtime: a bounded first-in first-out queue of
// commands plus the per-source admission state the feeding calls check before queueing.
namespace pellix::recording {

inline constexpr std::size_t kQueueCapacity = 128;

inline constexpr std::string_view kQueueFullText = "音声キューがいっぱいになりました";
inline constexpr std::string_view kInputClosedText = "Input is closed";
inline constexpr std::string_view kDiscontinuityText = "Audio discontinuity";
inline constexpr std::string_view kDiscontinuityReason = "音声の連番または時刻が途切れました";
inline constexpr std::string_view kEpochsMustIncreaseText = "Source epochs must increase";
inline constexpr std::string_view kSourceNotSetText = "Source has not been set";
inline constexpr std::string_view kClockJumpText = "録音時計が不連続になりました";

// A clock tick or input end this far beyond everything queued so far is a broken clock, not a
// pause: five seconds.
inline constexpr std::uint64_t kClockJumpLimit = 5 * std::uint64_t{domain::kFrameRate};
// Back-pressure: while the queue is full, or what was queued reaches this far beyond what the
// encoder has made durable, a chunk or tick is not queued; the caller sends it again. Ten
// seconds stays clear of the ingest's own stop at thirty, one tick of up to five seconds added.
inline constexpr std::uint64_t kBackPressureFrames = 10 * std::uint64_t{domain::kFrameRate};

// Commands, in this order.
struct Audio {
  domain::AudioChunk chunk;
};
struct SourceEpoch {
  records::AudioSource source = records::AudioSource::Microphone;
};
struct Clock {
  std::uint64_t frames = 0;
};
// The last command of a live input: the end frame of the recording.
struct Finish {
  std::uint64_t frames = 0;
};
using InputCommand = std::variant<Audio, SourceEpoch, Clock, Finish>;

// Admission state of one source within its current epoch.
struct SourceClock {
  std::optional<std::uint64_t> last_start_ns;
  std::uint64_t epoch = 0;
  std::uint64_t next_sequence = 0;
  bool active = false;
  // The epoch's format, from its first queued chunk, and where its next chunk should start.
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t expected_start_ns = 0;
  // The epoch's audio lies from its first chunk's start on, as many input frames as were
  // queued: the timeline places it so, whatever the later starts say within their tolerance.
  std::uint64_t base_start_ns = 0;
  std::uint64_t consumed = 0;
};

// Nanoseconds from the recording's start as frames at the recording rate (128-bit product,
// integer division, so no tick rounds up past audio that was never there). Saturates.
std::uint64_t frames_from_ns(std::uint64_t ns);

using timeline::chunk_end_frame;

// What admission decided for a chunk or a clock tick.
enum class Admission : std::uint8_t {
  queued,   // sent
  ignored,  // another epoch, or the source is inactive: nothing queued
  busy,     // back-pressure: nothing queued, nothing changed; send it again later
};

namespace detail {
struct Queue {
  std::mutex mutex;
  std::condition_variable space;         // a waiting sender waits here for room
  std::deque<InputCommand> commands;     // guarded by mutex
  bool senders_gone = false;             // guarded by mutex
  bool receiver_gone = false;            // guarded by mutex
  runtime::Notify arrived;               // wakes the single receiver
};
}  // namespace detail

// The single consumer's end of the queue. Dropping it makes every later send fail as if the
// queue were full, so producers never wait on a consumer that is gone.
class InputReceiver {
 public:
  explicit InputReceiver(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) noexcept = delete;
  InputReceiver(const InputReceiver&) = delete;
  ~InputReceiver();

  // The next command, or none once the queue is closed and every queued command was received.
  asio::awaitable<std::optional<InputCommand>> receive();
  // The same, also ending with none once `cancel` fires (a cancelled recording whose input
  // nobody closed must not keep its consumer waiting).
  asio::awaitable<std::optional<InputCommand>> receive(runtime::CancellationToken cancel);
  // The same without waiting: none when nothing is queued right now (see `ended`).
  std::optional<InputCommand> try_receive();
  // The queue is closed and empty.
  bool ended();

 private:
  std::shared_ptr<detail::Queue> queue_;
};

class RecordingInput {
 public:
  struct Started {
    std::shared_ptr<RecordingInput> input;
    InputReceiver receiver;
  };
  // A closed start refuses every command, its receiver ends at once and it is already drained
  // (there is nothing for a consumer to drain).
  static Started start(bool closed_at_start);

  // Queues without waiting. No sending end: InvalidState "Input is closed". Full queue or no
  // receiver: InputInterrupted with the queue-full text. A refused command is dropped.
  std::expected<void, engine::EngineError> send(InputCommand command);
  // Closes the queue; commands already queued are still received. Closing twice is harmless.
  void close();

  // Admission of one validated chunk of `frames` frames. A source never set: InvalidState
  // kSourceNotSetText; another format than the epoch's first chunk: InvalidInput with the
  // timeline's format text (both change nothing). The sequence must follow on, and the start may
  // not lie before the last chunk's nor more than 2 ms after where it ended: a break fails with
  // InputInterrupted "Audio discontinuity" (the caller interrupts the recording with
  // kDiscontinuityReason). A send failure is returned as is. The chunk is moved from only when
  // it was queued.
  std::expected<Admission, engine::EngineError> admit_audio(domain::AudioChunk& chunk,
                                                            std::uint64_t frames);
  // Queues a tick of the recording clock at `elapsed_ns` (see end_frames). A send failure is
  // returned as is.
  std::expected<Admission, engine::EngineError> advance_clock(std::uint64_t elapsed_ns);
  // The frame a tick or the input's end at `ns` stands for: a time within one input sample after
  // the furthest audio is that audio's end (the source could not deliver the part sample), any
  // other time its frame. More than kClockJumpLimit beyond everything queued: InvalidInput
  // kClockJumpText.
  std::expected<std::uint64_t, engine::EngineError> end_frames(std::uint64_t ns);
  // Begins a new epoch of a source; epochs only increase. The command is queued first and the
  // admission state changes only when it was. A queue full for the moment refuses it as busy,
  // changing nothing, so the same epoch may be begun again; the encoder's lag does not: a
  // source switch takes one slot and adds no audio.
  std::expected<Admission, engine::EngineError> begin_epoch(records::AudioSource source,
                                                            std::uint64_t epoch, bool active);
  // Closes the input and queues Finish, waiting for room; a queue whose receiver is gone skips
  // it. False when the input was already closed (nothing queued).
  bool finish(std::uint64_t end_frames);

  SourceClock source_clock(records::AudioSource source);

  // A block the ingest has journaled, kept in memory for the encoder so that it need not read
  // back and check what was just written and synced. Only blocks already durable are handed
  // over; at most kHeldBlocks are kept, the oldest dropped first (an encoder that far behind
  // reads the journal, as it does whenever no held block starts at its position). Eight
  // seconds: the ingest runs ahead of the encoder in bursts of a few seconds on a busy core.
  void hand_over(journal::PcmBlock block);
  // The held block that starts at `start_frame`, taken out; held blocks before it are dropped.
  std::optional<journal::PcmBlock> take_journaled(std::uint64_t start_frame);
  static constexpr std::size_t kHeldBlocks = 8;

  runtime::CancellationToken cancel;
  runtime::WatchSender<bool> ended{false};
  runtime::Notify block_notifier;
  std::atomic<std::uint64_t> ingested_end_frame{0};
  std::atomic<std::uint64_t> encoded_end_frame{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> drained{false};

 private:
  // How far the queued input reaches, guarded by sources_mutex_.
  struct Reach {
    std::uint64_t frames = 0;        // the furthest frame a queued chunk or tick reaches
    std::uint64_t audio_end_ns = 0;  // where the furthest-reaching chunk ends
    std::uint64_t audio_frames = 0;  // the same as a frame
    std::uint64_t sample_ns = 0;     // one input sample of that chunk
  };

  explicit RecordingInput(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}
  std::expected<void, engine::EngineError> send_locked(InputCommand command);
  void drop_sender_locked();
  // Back-pressure, with sources_mutex_ held (the only place commands are queued without
  // waiting, so the answer holds until the send).
  bool backlogged_locked();
  // No room in the queue while its receiver is there; with sources_mutex_ held, as above.
  bool queue_full_locked();
  std::expected<std::uint64_t, engine::EngineError> end_frames_locked(std::uint64_t ns) const;

  std::shared_ptr<detail::Queue> queue_;
  // Lock order: sources_mutex_, then sender_mutex_, then the queue's own mutex.
  std::mutex sources_mutex_;
  std::array<SourceClock, 2> sources_;  // guarded by sources_mutex_; Microphone, SystemAudio
  Reach reach_;                         // guarded by sources_mutex_
  std::mutex sender_mutex_;
  bool has_sender_ = true;  // guarded by sender_mutex_
  std::mutex held_mutex_;
  std::deque<journal::PcmBlock> held_;  // guarded by held_mutex_; oldest first
};

}  // namespace pellix::recording
