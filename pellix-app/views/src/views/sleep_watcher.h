#pragma once

// Stops the running recording when the computer goes to sleep: logind announces it on the
// system bus (PrepareForSleep). Without a system bus nothing is watched.

#include <QObject>

#include "models/app_model.h"

namespace pellix::app {

class SleepWatcher : public QObject {
  Q_OBJECT

 public:
  explicit SleepWatcher(AppModel& model, QObject* parent = nullptr);
  bool watching() const { return watching_; }

 public slots:
  void prepare_for_sleep(bool starting);

 private:
  AppModel& model_;
  bool watching_ = false;
};

}  // namespace pellix::app
