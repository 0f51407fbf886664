#pragma once

// Chooses the provider and model (and, in an advanced group, the effort and speed) of one kind of
// AI work. It keeps nothing of its own: every list and caption is worked out again from the
// analysis model's providers and targets and the selection its owner reads, and a choice goes
// back only through the owner's write.

#include <QWidget>
#include <functional>

#include "app/string_tables.h"
#include "bridge/analysis_records.h"
#include "models/analysis_model.h"
#include "records/analysis_enums.h"

class QComboBox;
class QLabel;
class QToolButton;

namespace pellix::app {

class InferencePicker : public QWidget {
  Q_OBJECT

 public:
  using Read = std::function<bridge::InferenceSelection()>;
  using Write = std::function<void(bridge::InferenceSelection)>;

  InferencePicker(const TextRef& title, AnalysisModel& analysis, records::AIKind kind, Read read,
                  Write write, DisplayLanguage language, QWidget* parent = nullptr);

  // Shows the selection as it is now (the owner calls it when its selection changed).
  void sync();

 private:
  AnalysisModel& analysis_;
  records::AIKind kind_;
  Read read_;
  Write write_;
  DisplayLanguage language_;
  QComboBox* provider_;
  QComboBox* model_;
  QToolButton* advanced_toggle_;
  QWidget* advanced_;
  QLabel* effort_label_;
  QComboBox* effort_;
  QWidget* speed_group_;
  QComboBox* speed_;
  QLabel* fast_reason_;
  QLabel* remote_;
  QLabel* status_;
  QLabel* unavailable_;
  bool syncing_ = false;
};

}  // namespace pellix::app
