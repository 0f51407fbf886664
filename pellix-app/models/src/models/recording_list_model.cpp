/*
 * Keeps a copy of the recording model's rows and a set of the ids whose media the library no
 * longer keeps, and turns both into the texts a list view shows. A change of the recording model
 * runs sync, which compares its list with the copy and announces a range of changed rows or a full
 * reset. A change of the library runs sync_media, which announces the rows whose id entered or
 * left the set. data answers from these copies and the language alone, so what a view reads
 * changes only together with a signal.
 */
#include "models/recording_list_model.h"

#include <algorithm>
#include <iterator>

#include "models/capture_library_model.h"
#include "models/workspace_model.h"

namespace pellix::app {

RecordingListModel::RecordingListModel(RecordingModel& recording, DisplayLanguage language,
                                       const CaptureLibraryModel* library, QObject* parent)
    : QAbstractListModel(parent), recording_(recording), language_(language), library_(library) {
  connect(&recording_, &RecordingModel::changed, this, &RecordingListModel::sync);
  if (library_) {
    connect(library_, &CaptureLibraryModel::changed, this, &RecordingListModel::sync_media);
  }
  // The connections report only later changes, so both run once here. Rows come first, for
  // sync_media looks them up by id.
  sync();
  sync_media();
}

void RecordingListModel::sync_media() {
  if (!library_) return;
  // One pass over the library's items: a library of thousands changes often and rarely here.
  std::set<std::string> without;
  for (const auto& item : library_->items()) {
    if (item.kind == bridge::CaptureKind::audio && !bridge::keeps_media(item.media_retention)) {
      without.insert(item.id);
    }
  }
  if (without == without_media_) return;
  std::vector<std::string> changed;
  // Both inputs must be sorted, which std::set guarantees. With {a, b} before and {b, c} now the
  // result is {a, c}: the media of a came back, that of c went.
  std::set_symmetric_difference(without.begin(), without.end(), without_media_.begin(),
                                without_media_.end(), std::back_inserter(changed));
  // Replaced before the signals below, because a view may call data while it handles them.
  without_media_ = std::move(without);
  for (const std::string& id : changed) {
    const int row = row_of(id);
    // An id without a row is skipped but stays in the set, so a recording listed later shows the
    // right text at once.
    if (row >= 0) emit dataChanged(index(row), index(row));
  }
}

void RecordingListModel::sync() {
  const auto& recordings = recording_.recordings();
  // The recording model signals other changes too, such as levels, and those end here.
  if (recordings == rows_) return;
  // Rows of the same ids in the same order only change their texts; anything else resets.
  bool same_ids = recordings.size() == rows_.size();
  for (std::size_t i = 0; same_ids && i < rows_.size(); ++i) {
    same_ids = rows_[i].id == recordings[i].id;
  }
  if (same_ids) {
    // Only the rows between the first and the last changed one are announced, so an event that
    // touches one recording of thousands repaints one row.
    std::size_t first = rows_.size();
    std::size_t last = 0;
    // With rows 2 and 5 changed, first is 2 and last is 5, and the unchanged rows between them are
    // announced as well.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i] == recordings[i]) continue;
      rows_[i] = recordings[i];
      first = std::min(first, i);
      last = i;
    }
    if (first < rows_.size()) {
      emit dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last)));
    }
    return;
  }
  beginResetModel();
  rows_ = recordings;
  endResetModel();
}

int RecordingListModel::rowCount(const QModelIndex& parent) const {
  // A row has no children, so a valid parent counts none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RecordingListModel::data(const QModelIndex& index, int role) const {
  const bridge::RecordingSnapshot* recording = at(index.row());
  if (!recording) return {};
  const bool keeps_media = !without_media_.contains(recording->id);
  switch (role) {
    case Qt::DisplayRole:
      if (keeps_media) return QString::fromStdString(recording->title);
      return QString::fromStdString(recording->title) + QStringLiteral(" · ") +
             resolve_text(text_ref("Screen", "captureRetention.discarded"), language_);
    case IdRole: return QString::fromStdString(recording->id);
    case SubtitleRole:
    case Qt::ToolTipRole: return recording_subtitle(*recording, language_, keeps_media);
    case StateRole: return QString::fromUtf8(bridge::raw_value(recording->state));
    default: return {};
  }
}

int RecordingListModel::row_of(const std::string& id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// The pointer leads into rows_ and may dangle after the next sync.
const bridge::RecordingSnapshot* RecordingListModel::at(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<std::size_t>(row)];
}

QString recording_subtitle(const bridge::RecordingSnapshot& recording, DisplayLanguage language,
                           bool keeps_media) {
  if (!keeps_media) return resolve_text(text_ref("Screen", "captureRetention.noAudio"), language);
  QString text = format_elapsed(recording.duration());
  if (recording.is_active()) {
    text += QStringLiteral(" · ") + resolve_text(text_ref("Workspace", "workspace.active"), language);
  } else if (recording.state == bridge::RecordingState::failed ||
             recording.state == bridge::RecordingState::needs_recovery) {
    text += QStringLiteral(" · ") + resolve_text(text_ref("Recording", "recordingContent.saveFailure"), language);
  }
  return text;
}

}  // namespace pellix::app
