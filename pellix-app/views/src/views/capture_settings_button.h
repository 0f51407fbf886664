#pragma once

// The toolbar button that opens the settings of one kind of capture in a popover under it.
// Which popover is open is the workspace model's (its capture settings); the button only
// presents what the model says and reports presses and dismissals.

#include <functional>

#include <QFrame>
#include <QPointer>
#include <QToolButton>

#include "app/string_tables.h"
#include "models/workspace_model.h"


namespace pellix::app {

class CaptureSettingsButton : public QToolButton {
  Q_OBJECT

 public:
  // `content` builds the popover's content each time it opens.
  CaptureSettingsButton(WorkspaceModel& workspace, CaptureSettingsKind kind,
                        std::function<QWidget*(QWidget* parent)> content, DisplayLanguage language,
                        QWidget* parent = nullptr);
  ~CaptureSettingsButton() override;

  // The open popover, or none.
  QFrame* popover() const { return popover_; }

 private:
  void sync();
  void open_popover();
  void close_popover();

  WorkspaceModel& workspace_;
  CaptureSettingsKind kind_;
  std::function<QWidget*(QWidget*)> content_;
  QPointer<QFrame> popover_;
};

}  // namespace pellix::app
