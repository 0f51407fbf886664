#pragma once

// The road of every recording's audio into the engine. For one recording at a time the
// coordinator owns the capture devices of the selected sources, the engine recording they feed
// and the pump that moves their PCM into it every 20 ms, in chunks of at most 100 ms.
//
// It lives on one thread with an event loop (the GUI thread in the application) and is used only
// from there; its operations are coroutines, so while one waits (for a device to open, for the
// engine) another may run: a stop overtakes a start or a change in flight, which then ends with
// Cancelled. Opening a device blocks in the sound server, so that runs on a worker thread.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFuture>
#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
#include "capture/capture_device.h"

namespace pellix::app {

// One device feeding the running recording; made once per activation, never reused.
struct RunningSource {
  std::shared_ptr<CaptureDevice> device;
  // Sent in the SourceState that announced the device and in each of its chunks.
  std::uint64_t epoch = 0;
  // Frames captured before this host time are never sent.
  std::uint64_t minimum_host_time = 0;
  // The next chunk's number within the epoch.
  std::uint64_t sequence = 0;
  // The rest of a packet a drain stopped in, from frame `held_offset` on.
  std::optional<CapturedPCM> held;
  std::uint64_t held_offset = 0;
  // Host time up to which the device has handed its audio over (sent, held or too early).
  std::uint64_t delivered_until = 0;
  // The furthest the device was seen behind the host clock: one that renders seconds at a time
  // hands each stretch over only once it is whole.
  std::uint64_t lag_ns = 0;
  // A switch gives the source's place to another device from this host time on: nothing captured
  // from there is sent, and the recording clock does not pass it while the source still owes audio.
  std::uint64_t hand_over_at = std::numeric_limits<std::uint64_t>::max();
  // Packets taken from the device before its epoch was announced, oldest first: while a switch
  // waits for the device it replaces, the new one's own buffer would not hold its audio.
  std::deque<CapturedPCM> backlog;
  // The last audio sent ended in silence.
  bool ended_silent = false;
  // A source that took another's place at a switch, until its first sound has faded in where
  // silence comes before it; audio at full strength right after silence clicks.
  struct FadeIn {
    // What came before the switch ended in silence, or none came.
    bool after_silence = false;
    // Audio from this host time on is past the seam.
    std::uint64_t until_ns = 0;
    // Silent frames of its own at its start, and frames faded so far.
    std::size_t quiet = 0;
    std::size_t done = 0;
  };
  std::optional<FadeIn> fade_in;

  std::uint64_t handed_over() const { return std::max(delivered_until, minimum_host_time); }
};

class CaptureCoordinator : public std::enable_shared_from_this<CaptureCoordinator> {
 public:
  using Snapshot = bridge::RecordingSnapshot;
  using StopResult = CaptureResult<std::optional<Snapshot>>;

  // The client must outlive the coordinator, or be detached (detach()) before it goes.
  static std::shared_ptr<CaptureCoordinator> create(bridge::EngineClient* client,
                                                    std::shared_ptr<CaptureFactory> factory);

  CaptureTelemetry telemetry() const;

  // Opens the selection's sources and starts an engine recording fed by them. A capture
  // recording belongs to `parent` (a capture item) when one is given.
  QCoro::Task<Async<Snapshot>> start(CaptureSelection selection,
                                             bool capture_recording = true,
                                             std::optional<std::string> parent = std::nullopt);
  // Switches the sources of the running recording; with none running only stores the selection.
  // `reopen` opens a missing microphone even when the selection names the same one as before;
  // `reopen_system` opens the system audio afresh (the output it follows is no longer the
  // default), the running one recording on until the new one takes over.
  QCoro::Task<Async<void>> change(CaptureSelection selection, bool reopen,
                                  bool reopen_system = false);
  // Ends the running recording (interrupted with `reason` when one is given) and returns its
  // snapshot, or none when nothing ran. Concurrent stops all receive the first one's outcome.
  QCoro::Task<Async<std::optional<Snapshot>>> stop(std::optional<std::string> reason = std::nullopt);

  // The client is going away: from now on nothing reaches it, and every operation still under way
  // ends with the engine's "closed" failure. The devices are stopped; a recording that ran stays
  // unfinished in the engine, which recovers it at its next start.
  void detach();

  // A start or a change is in progress.
  bool mutating() const { return mutating_; }
  // The host time (the factory's clock) of the running recording's time zero; what else records
  // beside the audio, such as a screen video, counts from it too.
  std::uint64_t origin() const { return origin_; }
  // Used from the next device check on; nothing is reopened for it.
  void set_disconnect_policy(MicrophoneDisconnectPolicy policy) {
    selection_.disconnect_policy = policy;
  }

 private:
  CaptureCoordinator(bridge::EngineClient* client, std::shared_ptr<CaptureFactory> factory);

  QCoro::Task<Async<std::shared_ptr<CaptureDevice>>> open_source(AudioSource source,
                                                                         std::string uid);
  // Tells the engine of a source's new epoch. A change it refuses for back-pressure (the
  // recording's queue of commands full for the moment) changed nothing there and goes again a
  // pump period later, as a refused chunk or tick does, for up to kEngineBusyWait.
  QCoro::Task<Async<void>> announce(std::string recording_id, bridge::SourceState state,
                                    std::uint64_t at);
  QCoro::Task<Async<void>> activate(std::shared_ptr<CaptureDevice> device, AudioSource source,
                                    std::string recording_id, std::uint64_t at,
                                    std::deque<CapturedPCM> backlog = {});
  // Lets the sources a switch replaces or drops send what they captured before `at`, waiting
  // for a device that still owes some for no longer than it was ever seen to lag, while the
  // devices opened for the switch keep their audio from `at` on. Cancelled once the change
  // `revision` is overtaken.
  QCoro::Task<Async<void>> hand_over(
      std::string recording_id, std::uint64_t revision, std::uint64_t at,
      std::vector<std::shared_ptr<RunningSource>> outgoing,
      std::map<AudioSource, std::shared_ptr<RunningSource>>& incoming);
  // Moves what the device of a source not yet announced has captured into its backlog.
  static CaptureResult<void> keep_incoming(RunningSource& incoming);
  // The host time of the first sound in a source's backlog, at or after its minimum host time.
  static std::optional<std::uint64_t> first_sound(const RunningSource& incoming);
  QCoro::Task<Async<std::optional<Snapshot>>> perform_stop(std::optional<std::string> reason);
  // Calls `call` with the client, or answers the engine's "closed" failure once detached.
  template <class Call>
  auto with_client(Call call) -> decltype(call(std::declval<bridge::EngineClient&>()));
  void start_pump();
  QCoro::Task<> wait_for_pump();
  QCoro::Task<> pump();
  // Pushes the source's audio captured before the host time `until` (all by default); the
  // packet it stops in is held, from `until` on, for the next drain.
  CaptureResult<void> drain(const std::shared_ptr<RunningSource>& source,
                            const std::string& recording_id,
                            std::uint64_t until = std::numeric_limits<std::uint64_t>::max());
  void fail_pump(const std::string& description);
  // The hand-over points of the running sources, for backlog_arriving.
  std::map<AudioSource, std::uint64_t> hand_over_points() const;
  // Whether a backlog step up to host time `horizon` should be sent again before the clock
  // passes it: a live source has not handed its audio over up to there but is still handing
  // more over than at `before`, or was within the last few tries (`idle_tries` counts those
  // without since it last did; the caller keeps it for one catch-up).
  bool backlog_arriving(const std::map<AudioSource, std::uint64_t>& before, std::uint64_t horizon,
                        int& idle_tries) const;
  // The engine's clock for host time `tick`: a little behind it, and further behind while a
  // running device has not yet handed its audio over up to there (a few seconds at most).
  std::uint64_t clock_for(std::uint64_t tick);
  // Sends what the devices captured before the host time `end`, waiting for a device that still
  // owes some for no longer than it was ever seen to lag; then stops them all.
  QCoro::Task<CaptureResult<void>> drain_until_end(const std::string& recording_id,
                                                   std::uint64_t end);
  QCoro::Task<> handle_microphone_loss();
  std::uint64_t since_origin(std::uint64_t host) const { return host > origin_ ? host - origin_ : 0; }
  std::uint64_t next_epoch(AudioSource source) { return ++epochs_[source]; }

  bridge::EngineClient* client_;
  std::shared_ptr<CaptureFactory> factory_;
  CaptureSelection selection_;
  std::map<AudioSource, std::shared_ptr<RunningSource>> active_;
  // Only ever incremented, also across recordings: the engine sees strictly rising epochs.
  std::map<AudioSource, std::uint64_t> epochs_;
  // Set only once devices are open and the engine made the recording; cleared first by a stop.
  std::optional<std::string> recording_id_;
  std::uint64_t origin_ = 0;
  // Every start, change and stop increments it; one that finds another value after a wait has
  // been overtaken.
  std::uint64_t operation_revision_ = 0;
  bool mutating_ = false;
  bool pumping_ = false;
  std::shared_ptr<QCoro::Task<>> pump_task_;
  // The running stop's outcome, which stops arriving meanwhile wait for.
  std::optional<QFuture<StopResult>> stop_in_progress_;
  std::map<AudioSource, double> levels_;
  std::optional<std::string> warning_;
  std::uint64_t last_device_check_ = 0;
  // The last device check found trouble: the next waits out its period again, so that trouble
  // a change could not mend is not acted on at every pass.
  bool troubled_ = false;
  // The host time the engine's clock was last advanced for (less the lag).
  std::uint64_t last_tick_host_ = 0;
  // The last clock the engine was given, since the origin; it never goes back.
  std::uint64_t last_clock_ns_ = 0;
  bool automatic_change_pending_ = false;
  bool stopped_for_error_ = false;
  // Set by a drain whose chunk the engine refused for back-pressure: the chunk is held, with its
  // sequence number, and the step goes again after a pump period without a clock tick, which
  // must not pass it.
  bool engine_busy_ = false;
};

}  // namespace pellix::app
