#include "models/workspace_model.h"

#include <algorithm>
#include <cmath>

namespace pellix::app {

namespace {

// The selection a section keeps or takes among `items`: the items of the section are those
// without a parent whose kind is audio (`audio`) or anything else (screen captures).
std::optional<std::string> reconciled(const std::vector<bridge::CaptureItem>& items, bool audio,
                                      const std::optional<std::string>& selected) {
  std::vector<const bridge::CaptureItem*> section;
  for (const auto& item : items) {
    if (!item.parent_id && (item.kind == bridge::CaptureKind::audio) == audio) {
      section.push_back(&item);
    }
  }
  const bool kept = selected && std::any_of(section.begin(), section.end(), [&](const auto* item) {
                      return item->id == *selected &&
                             item->retention != bridge::RetentionState::discarded;
                    });
  if (kept) return selected;
  const bridge::CaptureItem* newest = nullptr;
  for (const auto* item : section) {
    if (item->retention != bridge::RetentionState::saved) continue;
    if (!newest || item->created_at_ms > newest->created_at_ms ||
        (item->created_at_ms == newest->created_at_ms && item->id < newest->id)) {
      newest = item;
    }
  }
  return newest ? std::optional(newest->id) : std::nullopt;
}

}  // namespace

void WorkspaceModel::toggle_capture_settings(CaptureSettingsKind kind) {
  set_capture_settings(capture_settings_ == kind ? std::nullopt : std::optional(kind));
}

void WorkspaceModel::capture_settings_dismissed(CaptureSettingsKind kind) {
  if (capture_settings_ == kind) set_capture_settings(std::nullopt);
}

TextRef title(CaptureSettingsKind kind) {
  switch (kind) {
    case CaptureSettingsKind::recording: return text_ref("Workspace", "workspace.audio");
    case CaptureSettingsKind::screenshot:
      return text_ref("Screen", "screenControls.screenshotSettings");
    case CaptureSettingsKind::video: return text_ref("Screen", "screenControls.videoSettings");
  }
  return text_ref("Workspace", "workspace.audio");
}

void WorkspaceModel::reconcile_selection(const std::vector<bridge::CaptureItem>& items) {
  set_selected_recording_id(reconciled(items, true, selected_recording_id_));
  set_selected_screen_id(reconciled(items, false, selected_screen_id_));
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
