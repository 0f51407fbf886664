#pragma once

// The recording section's list: one row per recording of the library, newest first as the engine
// orders them, with the texts a row shows.

#include <set>
#include <string>

#include <QAbstractListModel>

#include "models/recording_model.h"

namespace pellix::app {

class CaptureLibraryModel;

class RecordingListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { IdRole = Qt::UserRole + 1, SubtitleRole, StateRole };

  // With `library`, a recording whose media the library no longer keeps says so in its row.
  RecordingListModel(RecordingModel& recording, DisplayLanguage language,
                     const CaptureLibraryModel* library = nullptr, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The row of a recording id, or -1.
  int row_of(const std::string& id) const;
  const bridge::RecordingSnapshot* at(int row) const;

 private:
  void sync();
  // Follows the library: rows whose media went (or came back) are announced.
  void sync_media();

  RecordingModel& recording_;
  DisplayLanguage language_;
  const CaptureLibraryModel* library_;
  std::vector<bridge::RecordingSnapshot> rows_;
  // Recordings whose media the library no longer keeps.
  std::set<std::string> without_media_;
};

// What a row shows under the title: the duration, and while it records or when saving failed,
// that state. A recording whose media is gone shows that instead of a length it no longer has.
QString recording_subtitle(const bridge::RecordingSnapshot& recording, DisplayLanguage language,
                           bool keeps_media = true);

}  // namespace pellix::app
