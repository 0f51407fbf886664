#pragma once

// The floating panel in which the user picks one window of a running application: the
// applications with their icons and window counts on the left, live thumbnails of the chosen
// application's windows on the right (captured only for the cards in view), Refresh, Cancel and
// Choose. One selection at a time; it answers the window's target, or none when the user gave up
// or the selection was cancelled from outside. What is listed, loaded and chosen is the picker
// model's; the panel shows it and forwards the user's actions.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPromise>
#include <memory>
#include <optional>
#include <set>

#include "app/string_tables.h"
#include "models/application_window_picker_model.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace pellix::app {

class IssueView;

class ApplicationWindowPickerPanel : public QDialog {
  Q_OBJECT

 public:
  ApplicationWindowPickerPanel(DisplayLanguage language, QWidget* parent = nullptr);
  ~ApplicationWindowPickerPanel() override;

  // Runs one selection over the windows `provider` lists. A second call while one runs answers
  // none at once and leaves the first alone. Returns only once nothing of the selection is in
  // flight any more. With every window in scope the cards show all windows, each named with its
  // application, and the column of applications is hidden.
  QCoro::Task<std::optional<platform::screen::TargetPointer>> select(
      std::shared_ptr<platform::screen::WindowPreviewProviding> provider,
      WindowPickerScope scope = WindowPickerScope::application);
  // Ends the selection in progress with `target` (none: cancelled); nothing when none waits.
  void finish(std::optional<platform::screen::TargetPointer> target);
  bool selecting() const { return selecting_; }
  // The model of the selection in progress (tests).
  ApplicationWindowPickerModel* model() const { return model_.get(); }
  // The data role of a window card's identifier, "screenPickerWindow-" with the application id
  // and the window id: a card's accessible name is its window's title, which two windows may
  // share, so tests find a card by this.
  static constexpr int kCardIdentifierRole = Qt::UserRole + 2;

 protected:
  void reject() override;
  // The cards' viewport getting its size or showing brings cards into view.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void choose();
  QCoro::Task<> confirm(std::shared_ptr<ApplicationWindowPickerModel> model,
                        std::shared_ptr<QPromise<void>> done);
  void sync();
  void sync_applications();
  void sync_windows();
  // Tells the model which cards are in view, so it captures thumbnails for those only.
  void report_visibility();

  DisplayLanguage language_;
  IssueView* issue_;
  QWidget* applications_column_;
  QListWidget* applications_;
  QStackedWidget* area_;
  QListWidget* windows_;
  QLabel* empty_;
  QProgressBar* busy_;
  QPushButton* refresh_;
  QPushButton* cancel_;
  QPushButton* choose_;
  std::shared_ptr<ApplicationWindowPickerModel> model_;
  std::shared_ptr<QPromise<std::optional<platform::screen::TargetPointer>>> answer_;
  // Resolved when the running confirmation has ended; none while none runs.
  std::shared_ptr<QPromise<void>> confirmation_;
  bool selecting_ = false;
  bool syncing_ = false;
  std::set<platform::screen::CaptureWindowKey> in_view_;
};

}  // namespace pellix::app
