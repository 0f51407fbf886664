#pragma once

// Chooses the provider and model (and, in an advanced group, the effort and speed) of one kind of
// AI work. It keeps nothing of its own: every list and caption is worked out again from the
// analysis model's providers and targets and the selection its owner reads, and a choice goes
// back only through the owner's write.

#include <QWidget>
#include <functional>
#include <initializer_list>

#include "app/string_tables.h"
#include "bridge/analysis_records.h"
#include "models/analysis_model.h"
#include "records/analysis_enums.h"

class QComboBox;
class QFormLayout;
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

  // Where pickers sit in rows of their own under `form`'s labelled rows, gives every label the
  // width of the widest and the pickers the form's spacing, so that all their fields start at one
  // edge (labels differ in width from one language to another).
  static void share_label_column(QFormLayout& form,
                                 std::initializer_list<InferencePicker*> pickers);

 private:
  AnalysisModel& analysis_;
  records::AIKind kind_;
  Read read_;
  Write write_;
  DisplayLanguage language_;
  QComboBox* provider_;
  QComboBox* model_;
  QFormLayout* rows_;           // the provider's and the model's
  QList<QWidget*> row_labels_;  // their labels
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
