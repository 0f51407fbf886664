#pragma once

// The window's own state that the root model reads: which section is shown and which recording
// is selected. The sections that come later (screen, manual input) already have their place.

#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "models/observed_model.h"

#include "bridge/recording_records.h"
#include "models/recording_detail.h"

namespace pellix::app {

enum class WorkspaceSection : unsigned char { manual, recording, screen };

class WorkspaceModel : public ObservedModel {
  Q_OBJECT

 public:
  using ObservedModel::ObservedModel;

  WorkspaceSection section() const { return section_; }
  const std::optional<std::string>& selected_recording_id() const { return selected_recording_id_; }
  // The track the user chose to play in the recording detail (the mix until then).
  bridge::TrackKind recording_track() const { return recording_track_; }
  void set_recording_track(bridge::TrackKind track) { assign(recording_track_, track); }
  RecordingDetailTab recording_tab() const { return recording_tab_; }
  void set_recording_tab(RecordingDetailTab tab) { assign(recording_tab_, tab); }
  void set_section(WorkspaceSection section);
  void set_selected_recording_id(std::optional<std::string> id);
  // Keeps the selected recording only while the library still lists it.
  void reconcile_selection(const std::vector<bridge::RecordingSnapshot>& recordings);


 private:
  WorkspaceSection section_ = WorkspaceSection::recording;
  std::optional<std::string> selected_recording_id_;
  bridge::TrackKind recording_track_ = bridge::TrackKind::mix;
  RecordingDetailTab recording_tab_ = RecordingDetailTab::audio;
};

// Seconds as the interface shows a duration: "mm:ss", or "h:mm:ss" from an hour on; anything
// not finite or negative is "00:00".
QString format_elapsed(double seconds);

}  // namespace pellix::app
