#pragma once

// The window's screen target picker: a region is dragged on the overlay, a display chosen in the
// choice panel (the only display is taken at once; the displays are asked again at every turn,
// and a chosen one unplugged meanwhile brings the panel back saying so), a window chosen among the
// thumbnails of every other application's windows, or one window of an application among its
// thumbnails. It answers the screen model with the target, or why there is none.

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

#include "app/string_tables.h"
#include "models/application_window_picker_model.h"
#include "models/screen_capture_model.h"
#include "models/screen_target_selecting.h"
#include "platform/screen/screen_backend.h"
#include "views/region_selection.h"

namespace pellix::app {

class ApplicationWindowPickerPanel;
class ScreenChoicePanel;

class ScreenTargetPicker : public QObject, public ScreenTargetSelecting {
  Q_OBJECT

 public:
  // Becomes the screen model's picker until it goes; the display server is the model's.
  ScreenTargetPicker(ScreenCaptureModel& model, DisplayLanguage language, QWidget* window);
  ~ScreenTargetPicker() override;

  QCoro::Task<TargetSelection> select_target(ScreenTargetRequest request) override;
  void cancel() override;

  // The open selection UI (tests).
  RegionSelectionController* region_picker() const { return region_; }
  ScreenChoicePanel* choices() const { return choices_; }
  ApplicationWindowPickerPanel* application_windows() const { return application_windows_; }

 private:
  QCoro::Task<TargetSelection> select_region();
  QCoro::Task<TargetSelection> select_display();
  QCoro::Task<TargetSelection> select_window();
  QCoro::Task<TargetSelection> select_portal_window();
  QCoro::Task<TargetSelection> select_from_window_panel(WindowPickerScope scope);
  // The content chosen is gone ("screenPicker.targetUnavailable" in the window's language).
  TargetSelectionFailure unavailable() const;
  std::string text_of(const char* key) const;
  // "Display", naming the output too when there are several to tell apart.
  std::string display_target_title(const std::vector<platform::screen::DisplayInfo>& displays,
                                   std::size_t index) const;

  ScreenCaptureModel& model_;
  DisplayLanguage language_;
  QPointer<QWidget> window_;
  QPointer<RegionSelectionController> region_;
  ScreenChoicePanel* choices_;
  ApplicationWindowPickerPanel* application_windows_;
  // Raised by cancel(): a selection that finds another value after an await gives up.
  std::uint64_t generation_ = 0;
};

}  // namespace pellix::app
