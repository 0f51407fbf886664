/*
 * Ties a popup to one capture kind in the workspace model. A click only asks the model to toggle
 * that kind; the model's change signal then runs sync(), which opens or closes the popup. When the
 * platform hides the popup, its callback tells the model instead, while closes that start here or
 * in the model drop that callback first.
 */
#include "views/capture_settings_button.h"

#include <QEvent>
#include <QFrame>
#include <QIcon>
#include <QStyle>
#include <QVBoxLayout>

#include "views/text.h"

namespace pellix::app {
namespace {

const char* object_name(CaptureSettingsKind kind) {
  switch (kind) {
    case CaptureSettingsKind::recording: return "recordingSettingsButton";
    case CaptureSettingsKind::screenshot: return "screenshotSettingsButton";
    case CaptureSettingsKind::video: return "videoSettingsButton";
  }
  return "recordingSettingsButton";
}

// Tells its button when the platform closed it (a click outside, Escape).
class Popover : public QFrame {
 public:
  Popover(QWidget* parent, std::function<void()> closed)
      : QFrame(parent, Qt::Popup), closed_(std::move(closed)) {
    setFrameShape(QFrame::StyledPanel);
    setAttribute(Qt::WA_DeleteOnClose);
  }
  void forget() { closed_ = nullptr; }

 protected:
  void hideEvent(QHideEvent* event) override {
    QFrame::hideEvent(event);
    // Emptying closed_ before the call makes it run at most once, even if the call leads to
    // another hide.
    if (auto closed = std::exchange(closed_, nullptr)) closed();
  }

 private:
  std::function<void()> closed_;
};

}  // namespace

CaptureSettingsButton::CaptureSettingsButton(WorkspaceModel& workspace, CaptureSettingsKind kind,
                                             std::function<QWidget*(QWidget*)> content,
                                             DisplayLanguage language, QWidget* parent)
    : QToolButton(parent), workspace_(workspace), kind_(kind), content_(std::move(content)) {
  setObjectName(object_name(kind));
  setIcon(kind == CaptureSettingsKind::recording
              ? QIcon::fromTheme("configure", style()->standardIcon(QStyle::SP_FileDialogDetailedView))
              : QIcon::fromTheme("go-down", style()->standardIcon(QStyle::SP_ArrowDown)));
  setToolTip(resolve_text(title(kind), language));
  // The recording's title is also the Audio section's: a reader would hear two "Audio" buttons.
  setAccessibleName(kind == CaptureSettingsKind::recording
                        ? resolve_text(text_ref("Workspace", "workspace.audioSettings"), language)
                        : toolTip());
  tag(this, title(kind));
  connect(this, &QToolButton::clicked, this, [this] { workspace_.toggle_capture_settings(kind_); });
  connect(&workspace_, &WorkspaceModel::changed, this, &CaptureSettingsButton::sync);
  // Picks up a kind the model already holds, since no change signal would announce it.
  sync();
}

CaptureSettingsButton::~CaptureSettingsButton() {
  // The popover is a child, so it outlives this body; without its callback, a late hide can't
  // reach a half-destroyed button.
  if (popover_) static_cast<Popover*>(popover_.data())->forget();
}

void CaptureSettingsButton::sync() {
  // No kind, or another one, closes: with video in the model, the recording button's popover goes.
  if (workspace_.capture_settings() == kind_) {
    open_popover();
  } else {
    close_popover();
  }
}

void CaptureSettingsButton::open_popover() {
  // The model can signal changes while the popover is open; its content is then kept, not rebuilt.
  if (popover_) return;
  auto* popover = new Popover(this, [this] {
    // Cleared before reporting, so a sync() set off by the model finds nothing to close again.
    popover_ = nullptr;
    workspace_.capture_settings_dismissed(kind_);
  });
  popover->setObjectName(QStringLiteral("%1Popover").arg(objectName()));
  auto* layout = new QVBoxLayout(popover);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->addWidget(content_(popover));
  popover_ = popover;
  popover->adjustSize();
  // A popup is a top-level window, so the button's bottom-left corner is mapped to screen
  // coordinates.
  popover->move(mapToGlobal(QPoint(0, height())));
  popover->show();
}

void CaptureSettingsButton::close_popover() {
  if (!popover_) return;
  auto* popover = static_cast<Popover*>(popover_.data());
  // Deletion on close is deferred, so clearing this now lets a reopening build a new popover at
  // once.
  popover_ = nullptr;
  // Closed by the model: nothing to report back.
  popover->forget();
  popover->close();
}

}  // namespace pellix::app

#include "moc_capture_settings_button.cpp"
