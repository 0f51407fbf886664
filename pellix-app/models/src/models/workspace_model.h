#pragma once

// The window's own state that the root model reads: which section is shown, which recording and
// which screen capture are selected with the tab of each detail page, whether the sidebar column
// is shown, the popovers and the one sheet on screen. Given the application's settings suite it
// remembers the section and the sidebar on every change, and the selections with the window's
// size and column widths when the window closes; everything else starts fresh at each launch.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>

#include "app/settings_store.h"
#include "bridge/capture_records.h"
#include "bridge/job_activity.h"
#include "bridge/recording_records.h"
#include "models/observed_model.h"
#include "models/settings_navigation.h"

namespace pellix::app {

enum class WorkspaceSection : unsigned char { manual, recording, screen };
enum class RecordingDetailTab : unsigned char { audio, transcript, summary };
enum class ScreenDetailTab : unsigned char { preview, original, translation, summary };
// The split view's columns; the model itself only ever chooses all or detail only.
enum class ColumnVisibility : unsigned char { automatic, all, double_column, detail_only };

struct PlaybackTarget;

// The stored names of the sections ("manual", "recording", "screen"); anything else is none.
const char* raw_value(WorkspaceSection section);
std::optional<WorkspaceSection> workspace_section_from_raw(const QString& raw);
TextRef title(WorkspaceSection section);

// The window's shape at its last close: its geometry as Qt saves it, and the width of the
// sidebar column (none stored: 0), kept while the sidebar is hidden.
struct WorkspaceWindowLayout {
  QByteArray geometry;
  int sidebar_width = 0;
  bool operator==(const WorkspaceWindowLayout&) const = default;
};

class WorkspaceModel : public ObservedModel {
  Q_OBJECT

 public:
  // Remembers nothing: a model of its own for tests and for views shown outside the window.
  explicit WorkspaceModel(QObject* parent = nullptr) : ObservedModel(parent) {}
  // Restores the section, the sidebar and the selections from `preferences`; a stored value that
  // is not one of ours gives the default.
  explicit WorkspaceModel(SettingsStore preferences, QObject* parent = nullptr);

  WorkspaceSection section() const { return section_; }
  const std::optional<std::string>& selected_recording_id() const { return selected_recording_id_; }
  const std::optional<std::string>& selected_screen_id() const { return selected_screen_id_; }
  RecordingDetailTab recording_tab() const { return recording_tab_; }
  ScreenDetailTab screen_tab() const { return screen_tab_; }
  const std::optional<CaptureSettingsKind>& capture_settings() const { return capture_settings_; }
  bool show_job_status() const { return show_job_status_; }
  const std::optional<WorkspaceModal>& modal() const { return modal_; }
  // The track the user chose to play in the recording detail (the mix until then).
  bridge::TrackKind recording_track() const { return recording_track_; }

  void set_recording_track(bridge::TrackKind track) { assign(recording_track_, track); }
  // Stored on every call, also when the section does not change.
  void set_section(WorkspaceSection section);
  ColumnVisibility column_visibility() const { return column_visibility_; }
  bool sidebar_shown() const { return column_visibility_ != ColumnVisibility::detail_only; }
  // Stored on every call: the sidebar is shown unless only the detail column is.
  void set_column_visibility(ColumnVisibility visibility);
  // The selection of the section shown: none in the manual section, where a write is ignored.
  std::optional<std::string> selected_capture_id() const;
  void set_selected_capture_id(std::optional<std::string> id);
  void set_selected_recording_id(std::optional<std::string> id) {
    assign(selected_recording_id_, std::move(id));
  }
  void set_selected_screen_id(std::optional<std::string> id) {
    assign(selected_screen_id_, std::move(id));
  }
  void set_recording_tab(RecordingDetailTab tab) { assign(recording_tab_, tab); }
  void set_screen_tab(ScreenDetailTab tab) { assign(screen_tab_, tab); }
  void set_capture_settings(std::optional<CaptureSettingsKind> kind) {
    assign(capture_settings_, kind);
  }
  // A capture settings button was pressed: its popover opens, or closes when it is the open one.
  // Another kind's popover gives way, as only one is open at a time.
  void toggle_capture_settings(CaptureSettingsKind kind);
  // The platform dismissed the popover of `kind` (a click outside it): it closes, unless another
  // kind's popover has taken its place meanwhile.
  void capture_settings_dismissed(CaptureSettingsKind kind);
  void set_show_job_status(bool shown) { assign(show_job_status_, shown); }
  void set_modal(std::optional<WorkspaceModal> modal) { assign(modal_, std::move(modal)); }

  // Keeps each section's selection valid against the library's visible items: a selection stays
  // while its capture is listed on its own (no parent) and not discarded; otherwise the newest
  // saved capture of the section is selected, or none. `hidden` names the items no longer
  // shown (being discarded); `find` looks an item of `items` up by id, so that a selection still
  // listed is kept without a walk of every item.
  using FindItem = std::function<const bridge::CaptureItem*(const std::string&)>;
  using HiddenItem = std::function<bool(const std::string&)>;
  void reconcile_selection(const std::vector<bridge::CaptureItem>& items, const FindItem& find = {},
                           const HiddenItem& hidden = {});
  // Shows the owner of a job on the tab of the job's kind. A manual owner changes nothing here:
  // the manual section opens it.
  void open(const std::string& owner_id, bridge::AnalysisSourceClass source,
            bridge::JobActivityKind kind);
  // Shows what is being played: the recording on its audio page with the played track chosen,
  // or the screen capture on its preview page.
  void reveal(const PlaybackTarget& target);

  // The window's shape stored at its last close (empty at the first start).
  const WorkspaceWindowLayout& window_layout() const { return window_layout_; }
  // The window closes: its shape and the two selections are stored for the next start.
  void remember_window(WorkspaceWindowLayout layout);

 private:
  WorkspaceSection section_ = WorkspaceSection::recording;
  std::optional<std::string> selected_recording_id_;
  std::optional<std::string> selected_screen_id_;
  RecordingDetailTab recording_tab_ = RecordingDetailTab::audio;
  ScreenDetailTab screen_tab_ = ScreenDetailTab::preview;
  std::optional<CaptureSettingsKind> capture_settings_;
  bool show_job_status_ = false;
  std::optional<WorkspaceModal> modal_;
  bridge::TrackKind recording_track_ = bridge::TrackKind::mix;
  ColumnVisibility column_visibility_ = ColumnVisibility::all;
  std::optional<SettingsStore> preferences_;
  WorkspaceWindowLayout window_layout_;
};

// The title of a capture settings button and its popover.
TextRef title(CaptureSettingsKind kind);

// Seconds as the interface shows a duration: "mm:ss", or "h:mm:ss" from an hour on; anything
// not finite or negative is "00:00", and a count of hours beyond any capture's is held at the
// largest whole number of seconds.
QString format_elapsed(double seconds);

}  // namespace pellix::app
