#pragma once

// The state of the recording section: the user's source selection (kept in the settings), the
// recordings of the library, and a running recording's telemetry, copied from the capture
// coordinator on the root model's 100 ms poll. Start, stop and source changes go to the
// coordinator; the model never calls the engine itself. Lives on the GUI thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QObject>

#include "models/observed_model.h"
#include <QPointer>
#include <QCoro/QCoroTask>

#include "app/settings_store.h"
#include "capture/capture_coordinator.h"
#include "models/presentation_issue.h"

namespace pellix::app {

class RecordingModel : public ObservedModel {
  Q_OBJECT

 public:
  using Hook = std::function<QCoro::Task<>()>;
  // Told the recording that changed: the one stopped or whose sources changed; none when no
  // recording was known to run (a start in progress was ended).
  using ChangeHook = std::function<QCoro::Task<>(std::optional<std::string>)>;

  explicit RecordingModel(SettingsStore preferences, QObject* parent = nullptr);
  // Detaches the coordinator: its operations still under way end without reaching the client,
  // which may go before them.
  ~RecordingModel() override;

  // Observed state; `changed` is emitted only when a value really changes.
  const std::vector<bridge::RecordingSnapshot>& recordings() const { return recordings_; }
  const std::vector<MicrophoneDevice>& microphones() const { return microphones_; }
  RecordingMode mode() const { return mode_; }
  const std::string& microphone_uid() const { return microphone_uid_; }
  MicrophoneDisconnectPolicy disconnect_policy() const { return disconnect_policy_; }
  const std::optional<PresentationIssue>& error_message() const { return error_message_; }
  bool is_ready() const { return is_ready_; }
  bool is_starting() const { return is_starting_; }
  bool is_stopping() const { return is_stopping_; }
  bool is_changing() const { return is_changing_; }
  bool is_closing() const { return is_closing_; }
  const std::optional<std::string>& recording_id() const { return recording_id_; }
  double elapsed() const { return elapsed_; }
  double microphone_level() const { return microphone_level_; }
  double system_level() const { return system_level_; }
  const std::optional<std::string>& capture_warning() const { return capture_warning_; }
  // The sources whose levels the section shows, in source order: those the running recording
  // captures, as its saved tracks will, or with none running those the chosen mode would. A
  // running recording follows the coordinator's selection, not the picker, which the user may
  // change before the switch is made.
  std::vector<AudioSource> level_sources() const;

  CaptureSelection selection() const { return {mode_, microphone_uid_, disconnect_policy_}; }
  // A recording runs, starts or stops here, or the library holds one still recording or saving.
  bool is_busy() const;
  bool can_start() const;

  // The views' writes; the caller then calls selection_changed (or push_disconnect_policy).
  void set_mode(RecordingMode mode);
  void set_microphone_uid(std::string uid);
  void set_disconnect_policy(MicrophoneDisconnectPolicy policy);
  // The root model's writes.
  void set_recordings(std::vector<bridge::RecordingSnapshot> recordings);
  // One recording read again: its row replaced or added in the engine's order (the newest start
  // first, equal starts by id, the greater first), or dropped (`read` empty). The other rows are
  // neither copied nor compared.
  void place_recording(const std::string& id, std::optional<bridge::RecordingSnapshot> read);
  void set_closing(bool closing);

  void attach(std::shared_ptr<CaptureCoordinator> coordinator);
  std::shared_ptr<CaptureCoordinator> coordinator() const { return coordinator_; }
  void update_microphones(std::vector<MicrophoneDevice> devices);
  void refresh_telemetry();
  // The new recording's id, or none when nothing started.
  QCoro::Task<std::optional<std::string>> start();
  QCoro::Task<> stop();
  void selection_changed();
  void push_disconnect_policy(MicrophoneDisconnectPolicy policy);
  void save_preferences();
  // Counts starts and stops; a start that sees it changed gives up.
  void advance_revision() { ++operation_revision_; }

  Hook before_start;
  ChangeHook did_change;

  // Shows a failure of the section (the root model's actions on a recording report here too).
  void set_error(std::optional<PresentationIssue> issue);

 private:

  SettingsStore preferences_;
  std::shared_ptr<CaptureCoordinator> coordinator_;
  std::vector<bridge::RecordingSnapshot> recordings_;
  // How many of `recordings_` are active, kept with them: the window asks whether the section
  // is busy at every change of any model.
  std::size_t active_recordings_ = 0;
  // The ids of `recordings_`, kept with them: most changes of one owner are of a screen capture
  // or a manual input, which are found not listed without a walk of the recordings. Made at the
  // first change of one owner after a whole list came, not when the list comes: the start takes
  // in thousands of recordings on the GUI thread.
  std::unordered_set<std::string> recording_ids_;
  bool recording_ids_stale_ = false;
  std::vector<MicrophoneDevice> microphones_;
  RecordingMode mode_ = RecordingMode::microphone;
  std::string microphone_uid_;
  MicrophoneDisconnectPolicy disconnect_policy_ = MicrophoneDisconnectPolicy::choose_again;
  std::optional<PresentationIssue> error_message_;
  bool is_ready_ = false;
  bool is_starting_ = false;
  bool is_stopping_ = false;
  bool is_changing_ = false;
  bool is_closing_ = false;
  std::optional<std::string> recording_id_;
  double elapsed_ = 0;
  double microphone_level_ = 0;
  double system_level_ = 0;
  std::optional<std::string> capture_warning_;
  // The mode the running recording captures; none while no recording runs.
  std::optional<RecordingMode> running_mode_;
  // The microphone the coordinator ran on at the last poll.
  std::string last_running_uid_;
  // The running recording stopped without a start or stop of this model (its audio could not
  // go on); its reason is shown as the section's failure.
  bool ended_by_itself_ = false;
  std::int64_t operation_revision_ = 0;
};

// Waits, 10 ms at a time, until the coordinator has no start or change in progress.
QCoro::Task<> settle(std::shared_ptr<CaptureCoordinator> coordinator);

}  // namespace pellix::app
