#pragma once

// The region road of the screen target picker: a frameless window over the whole of every display
// that dims it, says what to do, and lets the user drag out a rectangle (Escape, a right click or
// a control click cancels). The answer names the display and the rectangle relative to that
// display's top-left corner, y growing downwards, which is what a region target needs.
//
// No window manager may tile, frame or move the overlay into its work area (below a panel or a
// top bar): on X11 it bypasses the window manager, on Wayland it is full screen on its output.

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QPromise>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "app/string_tables.h"

class QLabel;

namespace pellix::app {

// The Screen table's text of a selection with no display to cover.
inline constexpr const char* kNoDisplaysKey = "screenPicker.noDisplays";
// The smallest side a region may have, in points: a click without a drag, or a stray flick of the
// mouse, is no region anyone meant to capture.
inline constexpr double kMinimumRegionSide = 8;

// One display the overlay covers, in Qt's global coordinates.
struct RegionDisplay {
  std::uint32_t id = 0;
  QRect geometry;
  // The display's picture taken just before, where no application may grab the screen itself (a
  // Wayland compositor, which draws nothing under a full-screen window either); null: the screen
  // is grabbed as the overlay opens.
  QImage picture;
};

struct RegionChoice {
  std::uint32_t display_id = 0;
  QRectF rect;  // display-local points, origin top-left
  bool operator==(const RegionChoice&) const = default;
};

struct RegionFailure {
  bool cancelled = true;
  // The failure's text when not cancelled, in the window's language.
  std::string message;
};

using RegionResult = std::expected<RegionChoice, RegionFailure>;

// The content of one display's overlay window.
class RegionSelectionView : public QWidget {
  Q_OBJECT

 public:
  RegionSelectionView(DisplayLanguage language, QPixmap background, QWidget* parent = nullptr);
  // The display the view stands for, in Qt's global coordinates (none: wherever the view lies).
  // What a drag answers and where the picture of the display is drawn follow where the view
  // really lies, so that a window manager that placed it elsewhere cannot shift either.
  void set_display(QRect display) { display_ = display; }
  // The selection in view coordinates.
  const std::optional<QRectF>& selection() const { return selection_; }
  bool finished() const { return finished_; }
  // The instruction, or the refusal of a region too small.
  QLabel* instruction() const { return instruction_; }

 signals:
  void selected(QRectF rect);
  void cancelled();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void cancel();
  void update_selection(QPointF point);
  void lay_out_instruction();
  // The display's area in view coordinates.
  QRectF display_area() const;

  DisplayLanguage language_;
  QPixmap background_;
  QRect display_;
  QLabel* instruction_;
  std::optional<QPointF> start_;
  std::optional<QRectF> selection_;
  bool finished_ = false;
};

// One selection: opens a window per display, waits for the first answer, closes them all.
class RegionSelectionController : public QObject {
  Q_OBJECT

 public:
  explicit RegionSelectionController(DisplayLanguage language, QObject* parent = nullptr);
  ~RegionSelectionController() override;

  // Fails with the text of kNoDisplaysKey when there is no display to cover.
  QCoro::Task<RegionResult> select(std::vector<RegionDisplay> displays);
  // Closes every window and answers the waiting select(); a second call does nothing.
  void finish(RegionResult result);
  const std::vector<QPointer<RegionSelectionView>>& views() const { return views_; }

 signals:
  // The windows are up and take input.
  void shown();

 private:
  DisplayLanguage language_;
  std::vector<QPointer<RegionSelectionView>> views_;
  // Present from select() until the first finish.
  std::shared_ptr<QPromise<RegionResult>> answer_;
};

}  // namespace pellix::app
