#include "models/workspace_model.h"

#include <algorithm>
#include <cmath>

namespace pellix::app {

void WorkspaceModel::set_section(WorkspaceSection section) {
  if (section_ == section) return;
  section_ = section;
  emit changed();
}

void WorkspaceModel::set_selected_recording_id(std::optional<std::string> id) {
  if (selected_recording_id_ == id) return;
  selected_recording_id_ = std::move(id);
  emit changed();
}

void WorkspaceModel::reconcile_selection(const std::vector<bridge::RecordingSnapshot>& recordings) {
  if (!selected_recording_id_) return;
  const bool listed = std::any_of(recordings.begin(), recordings.end(), [&](const auto& r) {
    return r.id == *selected_recording_id_;
  });
  if (!listed) set_selected_recording_id(std::nullopt);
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
