#pragma once

// The settings sheet: its pages (the language, reading preferences and save behaviour on the
// general page, the recording and screen capture choices on the capture page, the recognition,
// translation and summary defaults, the provider connections) behind a page list, shown as the
// main window's sheet. Two
// companions ride along: the sheet never keeps the main window's own close (and so the quit)
// from reaching the application, and a left click on the main window behind it closes it.

#include <map>
#include <optional>
#include <string>

#include <QDialog>
#include <QPointer>

#include "app/string_tables.h"
#include "models/app_model.h"
#include "models/settings_navigation.h"

class QListWidget;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace pellix::app {

// Lets the main window be closed while its sheet is up: the sheet's own window modality is put
// aside while it is shown (saved once per window, given back when it leaves it), and the input
// the modality would have kept from the main window is kept from it here instead.
class SheetTerminationPolicy : public QObject {
  Q_OBJECT

 public:
  explicit SheetTerminationPolicy(QObject* parent = nullptr) : QObject(parent) {}
  // The companion is now in `window` (none when it left every window).
  void update_tracked_window(QWidget* window);
  void restore_tracked_window();
  QWidget* tracked_window() const { return tracked_.data(); }

 private:
  QPointer<QWidget> tracked_;
  std::optional<Qt::WindowModality> saved_;
};

// Closes the sheet on a left click on the main window behind it, and keeps every other click
// from the main window while the sheet is up.
class SheetOutsideClickDismiss : public QObject {
  Q_OBJECT

 public:
  SheetOutsideClickDismiss(QWidget& sheet, QObject* parent = nullptr);
  void set_enabled(bool enabled) { enabled_ = enabled; }
  void set_on_dismiss(std::function<void()> on_dismiss) { on_dismiss_ = std::move(on_dismiss); }
  void install_monitor();
  void remove_monitor();
  bool has_monitor() const { return monitoring_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> sheet_;
  std::function<void()> on_dismiss_;
  bool enabled_ = true;
  bool monitoring_ = false;
};

class SettingsSheet : public QDialog {
  Q_OBJECT

 public:
  SettingsSheet(const SettingsSheetSnapshot& snapshot, AppModel& model, DisplayLanguage language,
                QWidget* parent);
  // The page and focus the workspace asks for while the sheet stays open.
  void show_snapshot(const SettingsSheetSnapshot& snapshot);

  void setVisible(bool visible) override;

 public slots:
  // The sheet's own dismissal; refused while the application closes.
  void reject() override;

 private:
  QWidget* general_page();
  QWidget* capture_page();
  QStackedWidget* page_with_manager(
      const char* name, const std::function<QWidget*(std::function<void()>)>& make_page,
      const std::function<QWidget*(std::function<void()>)>& make_manager);
  QWidget* recognition_page();
  QWidget* summary_page();
  QWidget* connections_page();
  void scroll_to_focus();
  void add_language_section(QVBoxLayout& layout, QWidget& page);
  void add_save_behavior_section(QVBoxLayout& layout, QWidget& page);

  AppModel& model_;
  DisplayLanguage language_;
  SettingsSheetSnapshot snapshot_;
  QListWidget* pages_list_;
  QStackedWidget* pages_;
  QScrollArea* capture_scroll_ = nullptr;
  std::map<CaptureSettingsKind, QWidget*> capture_sections_;
  // The recognition page, or the translation style manager in its place until it is closed.
  QStackedWidget* recognition_ = nullptr;
  // The provider tab chosen on the connections page, kept while the sheet is open.
  std::optional<std::string> connection_provider_;
  SheetTerminationPolicy* termination_;
  SheetOutsideClickDismiss* outside_click_;
  bool syncing_ = false;
};

// The settings sheet of a settings modal, for the window's sheet presenter; none for any other.
QDialog* make_settings_sheet(const WorkspaceModal& modal, QWidget* parent, AppModel& model,
                             DisplayLanguage language);

}  // namespace pellix::app
