#pragma once

// The recording section's list: one row per recording of the library, newest first as the engine
// orders them, with the texts a row shows.

#include <QAbstractListModel>

#include "models/recording_model.h"

namespace pellix::app {

class RecordingListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { IdRole = Qt::UserRole + 1, SubtitleRole, StateRole };

  RecordingListModel(RecordingModel& recording, DisplayLanguage language,
                     QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The row of a recording id, or -1.
  int row_of(const std::string& id) const;
  const bridge::RecordingSnapshot* at(int row) const;

 private:
  void sync();

  RecordingModel& recording_;
  DisplayLanguage language_;
  std::vector<bridge::RecordingSnapshot> rows_;
};

// What a row shows under the title: the duration, and while it records or when saving failed,
// that state.
QString recording_subtitle(const bridge::RecordingSnapshot& recording, DisplayLanguage language);

}  // namespace pellix::app
