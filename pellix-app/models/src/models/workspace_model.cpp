/*
 * Holds which part of the workspace is on screen and what is selected there. The constructor
 * restores this from the settings; section and sidebar are written back each time they are set,
 * while the two selections and the window's shape are stored together by remember_window.
 * Recordings and screen captures have separate selections, and the section decides which one
 * counts. Given the list of captures, reconcile_selection keeps each selection or moves it to the
 * newest saved item. Jumps to a capture set section, selection and tab in turn.
 */
#include "models/workspace_model.h"

#include <algorithm>
#include <cmath>

#include "models/playback_model.h"

namespace pellix::app {

namespace {

constexpr auto kWorkspaceSectionKey = "workspace.section";
constexpr auto kWorkspaceSidebarKey = "workspace.sidebar";
// The window's shape and the selections, kept from one close to the next start.
constexpr auto kWorkspaceRecordingKey = "workspace.selectedRecording";
constexpr auto kWorkspaceScreenKey = "workspace.selectedScreen";
constexpr auto kWorkspaceGeometryKey = "workspace.windowGeometry";
constexpr auto kWorkspaceSidebarWidthKey = "workspace.sidebarWidth";

std::optional<std::string> workspace_stored_id(const SettingsStore& store, const char* key) {
  const std::optional<QString> id = store.string(QString::fromLatin1(key));
  if (!id || id->isEmpty()) return std::nullopt;
  return id->toStdString();
}

// The settings hold the bytes as Base64 text, as remember_window writes them; a missing key gives
// an empty array.
QByteArray workspace_stored_bytes(const SettingsStore& store, const char* key) {
  const std::optional<QString> text = store.string(QString::fromLatin1(key));
  return text ? QByteArray::fromBase64(text->toLatin1()) : QByteArray();
}

// The selection a section keeps or takes among `items`: the items of the section are those
// without a parent whose kind is audio (`audio`) or anything else (screen captures), and not
// `hidden`.
std::optional<std::string> reconciled(const std::vector<bridge::CaptureItem>& items, bool audio,
                                      const std::optional<std::string>& selected,
                                      const WorkspaceModel::FindItem& find,
                                      const WorkspaceModel::HiddenItem& hidden) {
  // Comparing the two truth values covers both sections: with audio false, each kind other than
  // audio belongs. An empty hidden function hides nothing.
  const auto in_section = [&](const bridge::CaptureItem& item) {
    return !item.parent_id && (item.kind == bridge::CaptureKind::audio) == audio &&
           !(hidden && hidden(item.id));
  };
  // Reads the selected id without a check, so it may be called only when there is one. A selection
  // survives in any retention state but discarded, while a new choice below has to be saved.
  const auto keeps = [&](const bridge::CaptureItem& item) {
    return item.id == *selected && in_section(item) &&
           item.retention != bridge::RetentionState::discarded;
  };
  // The lookup is asked first and may spare the scan. An item it does not find, or one that fails
  // the rules, still gets the scan of the list below.
  if (selected && find) {
    const bridge::CaptureItem* listed = find(*selected);
    if (listed && keeps(*listed)) return selected;
  }
  if (selected && std::any_of(items.begin(), items.end(), keeps)) return selected;
  const bridge::CaptureItem* newest = nullptr;
  // Takes the latest creation time, and on a tie the smaller id: of b and a created at the same
  // time, a wins in whatever order they are listed.
  for (const auto& item : items) {
    if (item.retention != bridge::RetentionState::saved || !in_section(item)) continue;
    if (!newest || item.created_at_ms > newest->created_at_ms ||
        (item.created_at_ms == newest->created_at_ms && item.id < newest->id)) {
      newest = &item;
    }
  }
  return newest ? std::optional(newest->id) : std::nullopt;
}

}  // namespace

// These words are what the settings store, so changing one makes a stored section unreadable. The
// return after the switch serves a value outside the enum.
const char* raw_value(WorkspaceSection section) {
  switch (section) {
    case WorkspaceSection::manual:
      return "manual";
    case WorkspaceSection::recording:
      return "recording";
    case WorkspaceSection::screen:
      return "screen";
  }
  return "recording";
}

std::optional<WorkspaceSection> workspace_section_from_raw(const QString& raw) {
  // Compares with raw_value itself, so both directions use the same words; a new section has to be
  // added to this list to be read back.
  for (const WorkspaceSection section :
       {WorkspaceSection::manual, WorkspaceSection::recording, WorkspaceSection::screen}) {
    if (raw == QLatin1String(raw_value(section))) return section;
  }
  return std::nullopt;
}

TextRef title(WorkspaceSection section) {
  switch (section) {
    case WorkspaceSection::manual:
      return text_ref("Manual", "manual.title");
    case WorkspaceSection::recording:
      return text_ref("Workspace", "workspace.audio");
    case WorkspaceSection::screen:
      return text_ref("Workspace", "workspace.screen");
  }
  return text_ref("Workspace", "workspace.audio");
}

WorkspaceModel::WorkspaceModel(SettingsStore preferences, QObject* parent)
    : ObservedModel(parent), preferences_(std::move(preferences)) {
  // The section is taken as it stands, without being written back.
  const QString stored =
      preferences_->string(QString::fromLatin1(kWorkspaceSectionKey)).value_or(QString());
  section_ = workspace_section_from_raw(stored).value_or(WorkspaceSection::recording);
  const QJsonValue sidebar = preferences_->value(QString::fromLatin1(kWorkspaceSidebarKey));
  // Through the setter, so the stored value is written at every start.
  set_column_visibility(sidebar.isBool() && !sidebar.toBool() ? ColumnVisibility::detail_only
                                                              : ColumnVisibility::all);
  // Ids are taken as stored; whether the captures are still listed is settled by
  // reconcile_selection.
  selected_recording_id_ = workspace_stored_id(*preferences_, kWorkspaceRecordingKey);
  selected_screen_id_ = workspace_stored_id(*preferences_, kWorkspaceScreenKey);
  const QJsonValue width = preferences_->value(QString::fromLatin1(kWorkspaceSidebarWidthKey));
  window_layout_ = {workspace_stored_bytes(*preferences_, kWorkspaceGeometryKey),
                    width.isDouble() ? std::max(0, width.toInt()) : 0};
}

void WorkspaceModel::set_section(WorkspaceSection section) {
  // The model changes first and the result of storing is not looked at, so the section holds for
  // this session either way.
  assign(section_, section);
  if (preferences_) {
    (void)preferences_->set(QString::fromLatin1(kWorkspaceSectionKey),
                            QString::fromLatin1(raw_value(section)));
  }
}

void WorkspaceModel::set_column_visibility(ColumnVisibility visibility) {
  assign(column_visibility_, visibility);
  if (preferences_) {
    (void)preferences_->set(QString::fromLatin1(kWorkspaceSidebarKey), sidebar_shown());
  }
}

std::optional<std::string> WorkspaceModel::selected_capture_id() const {
  switch (section_) {
    case WorkspaceSection::recording:
      return selected_recording_id_;
    case WorkspaceSection::screen:
      return selected_screen_id_;
    case WorkspaceSection::manual:
      return std::nullopt;
  }
  return std::nullopt;
}

void WorkspaceModel::set_selected_capture_id(std::optional<std::string> id) {
  // At most one condition holds, so the id is moved once at most. In the manual section it is
  // dropped.
  if (section_ == WorkspaceSection::recording) set_selected_recording_id(std::move(id));
  if (section_ == WorkspaceSection::screen) set_selected_screen_id(std::move(id));
}

// The track is set only for audio; a video target leaves the recording's selection, track and tab
// alone.
void WorkspaceModel::reveal(const PlaybackTarget& target) {
  if (target.video) {
    set_section(WorkspaceSection::screen);
    set_selected_screen_id(target.owner_id);
    set_screen_tab(ScreenDetailTab::preview);
    return;
  }
  set_section(WorkspaceSection::recording);
  set_selected_recording_id(target.owner_id);
  set_recording_track(target.track);
  set_recording_tab(RecordingDetailTab::audio);
}

void WorkspaceModel::remember_window(WorkspaceWindowLayout layout) {
  window_layout_ = std::move(layout);
  if (!preferences_) return;
  // With no selection the key is removed, or the next start would bring back the id of an earlier
  // one.
  const auto store_id = [this](const char* key, const std::optional<std::string>& id) {
    if (id) {
      (void)preferences_->set(QString::fromLatin1(key), QString::fromStdString(*id));
    } else {
      (void)preferences_->remove(QString::fromLatin1(key));
    }
  };
  store_id(kWorkspaceRecordingKey, selected_recording_id_);
  store_id(kWorkspaceScreenKey, selected_screen_id_);
  (void)preferences_->set(QString::fromLatin1(kWorkspaceGeometryKey),
                          QString::fromLatin1(window_layout_.geometry.toBase64()));
  (void)preferences_->set(QString::fromLatin1(kWorkspaceSidebarWidthKey),
                          window_layout_.sidebar_width);
}

// The kind already open closes; another kind replaces the open one, so there is one at a time.
void WorkspaceModel::toggle_capture_settings(CaptureSettingsKind kind) {
  set_capture_settings(capture_settings_ == kind ? std::nullopt : std::optional(kind));
}

void WorkspaceModel::capture_settings_dismissed(CaptureSettingsKind kind) {
  // Closes only its own kind: when video settings have replaced the screenshot ones, a late
  // dismissal for the screenshot kind leaves the video ones open.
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

void WorkspaceModel::reconcile_selection(const std::vector<bridge::CaptureItem>& items,
                                         const FindItem& find, const HiddenItem& hidden) {
  set_selected_recording_id(reconciled(items, true, selected_recording_id_, find, hidden));
  set_selected_screen_id(reconciled(items, false, selected_screen_id_, find, hidden));
}

void WorkspaceModel::open(const std::string& owner_id, bridge::AnalysisSourceClass source,
                          bridge::JobActivityKind kind) {
  using bridge::JobActivityKind;
  switch (source) {
    case bridge::AnalysisSourceClass::image:
    case bridge::AnalysisSourceClass::video:
      set_section(WorkspaceSection::screen);
      set_selected_screen_id(owner_id);
      // Activities without a tab of their own end on the preview: transcription of a video does,
      // for one.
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
  // NaN, the infinities, negative times and anything under a second read as zero.
  if (!std::isfinite(seconds) || seconds < 1) return QStringLiteral("00:00");
  // Converting a double beyond the range of the integer is undefined; no capture lasts that long.
  constexpr double kWorkspaceLongest = 9.0e18;
  // Fractions are cut, not rounded: 59.9 gives 00:59. The limit lies below the largest long long,
  // about 9.22e18.
  const auto s = static_cast<long long>(std::min(seconds, kWorkspaceLongest));
  if (s >= 3600) {
    // For 3725 seconds, 3725 / 3600 is 1, the 62 full minutes leave 2 past the hour, and 5 seconds
    // remain: 1:02:05.
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  }
  return QString::asprintf("%02lld:%02lld", s / 60, s % 60);
}

}  // namespace pellix::app

#include "moc_workspace_model.cpp"
