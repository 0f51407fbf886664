#include "models/workspace_model.h"

#include <algorithm>
#include <cmath>

namespace pellix::app {

void WorkspaceModel::toggle_capture_settings(CaptureSettingsKind kind) {
  set_capture_settings(capture_settings_ == kind ? std::nullopt : std::optional(kind));
}

void WorkspaceModel::capture_settings_dismissed(CaptureSettingsKind kind) {
  if (capture_settings_ == kind) set_capture_settings(std::nullopt);
}

TextRef title(CaptureSettingsKind kind) {
  switch (kind) {
    case CaptureSettingsKind::recording: return text_ref("Workspace", "workspace.audio");
    case CaptureSettingsKind::screenshot: return text_ref("Screen", "screenControls.screenshotSettings");
    case CaptureSettingsKind::video: return text_ref("Screen", "screenControls.videoSettings");
  }
  return text_ref("Workspace", "workspace.audio");
}

void WorkspaceModel::reconcile_selection(const std::vector<bridge::RecordingSnapshot>& recordings) {
  if (!selected_recording_id_) return;
  const bool listed = std::any_of(recordings.begin(), recordings.end(), [&](const auto& r) {
    return r.id == *selected_recording_id_;
  });
  if (!listed) set_selected_recording_id(std::nullopt);
}

void WorkspaceModel::reconcile_screen_selection(const std::vector<bridge::CaptureItem>& items) {
  if (!selected_screen_id_) return;
  const bool listed = std::any_of(items.begin(), items.end(), [&](const auto& item) {
    return item.id == *selected_screen_id_ && item.kind != bridge::CaptureKind::audio;
  });
  if (!listed) set_selected_screen_id(std::nullopt);
}

void WorkspaceModel::open(const std::string& owner_id, bridge::AnalysisSourceClass source,
                          bridge::JobActivityKind kind) {
  using bridge::JobActivityKind;
  switch (source) {
    case bridge::AnalysisSourceClass::image:
    case bridge::AnalysisSourceClass::video:
      set_section(WorkspaceSection::screen);
      set_selected_screen_id(owner_id);
      set_screen_tab(kind == JobActivityKind::recognition   ? ScreenDetailTab::original
                     : kind == JobActivityKind::translation ? ScreenDetailTab::translation
                     : kind == JobActivityKind::summary     ? ScreenDetailTab::summary
                                                            : ScreenDetailTab::preview);
      return;
    case bridge::AnalysisSourceClass::audio:
      set_section(WorkspaceSection::recording);
      set_selected_recording_id(owner_id);
      set_recording_tab(kind == JobActivityKind::summary         ? RecordingDetailTab::summary
                        : kind == JobActivityKind::transcription ? RecordingDetailTab::transcript
                                                                 : RecordingDetailTab::audio);
      return;
    case bridge::AnalysisSourceClass::manual:
      return;
  }
}

QString format_elapsed(double seconds) {
  if (!std::isfinite(seconds)) return QStringLiteral("00:00");
  const auto s = static_cast<long long>(seconds);
  if (s < 0) return QStringLiteral("00:00");
  if (s >= 3600) {
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  }
  return QString::asprintf("%02lld:%02lld", s / 60, s % 60);
}

}  // namespace pellix::app
