#include "views/region_selection.h"

#include <QCoro/QCoroFuture>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "views/text.h"

namespace pellix::app {
namespace {

constexpr int kChipMargin = 30;
constexpr int kChipPadding = 16;

TextRef instructions() { return text_ref("Screen", "screenPicker.regionInstructions"); }
TextRef too_small() { return text_ref("Screen", "screenPicker.regionTooSmall"); }

}  // namespace

RegionSelectionView::RegionSelectionView(DisplayLanguage language, QPixmap background,
                                         QWidget* parent)
    : QWidget(parent), language_(language), background_(std::move(background)) {
  setObjectName("regionSelection");
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // Without a picture of the screen underneath the dimming needs a compositor to see through.
  if (background_.isNull()) setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::CrossCursor);
  instruction_ = new QLabel(this);
  instruction_->setObjectName("regionInstructions");
  // Clicks on the instruction reach the overlay underneath, so a drag may start on it.
  instruction_->setAttribute(Qt::WA_TransparentForMouseEvents);
  instruction_->setAutoFillBackground(true);
  instruction_->setContentsMargins(kChipPadding, 10, kChipPadding, 10);
  QFont font = instruction_->font();
  font.setPointSize(15);
  font.setWeight(QFont::Medium);
  instruction_->setFont(font);
  set_text(instruction_, instructions(), language_);
  lay_out_instruction();
}

void RegionSelectionView::lay_out_instruction() {
  if (width() <= 0 || height() <= 0) return;
  const QSize fitted = instruction_->sizeHint();
  const int w = std::min(std::max(width() - 2 * kChipMargin, 0), fitted.width());
  instruction_->setGeometry(kChipMargin, kChipMargin, w, fitted.height());
}

void RegionSelectionView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  lay_out_instruction();
}

void RegionSelectionView::cancel() {
  if (finished_) return;
  finished_ = true;
  start_.reset();
  selection_.reset();
  update();
  emit cancelled();
}

QRectF RegionSelectionView::display_area() const {
  if (display_.isEmpty()) return QRectF(rect());
  return QRectF(QRect(display_.topLeft() - mapToGlobal(QPoint(0, 0)), display_.size()));
}

void RegionSelectionView::update_selection(QPointF point) {
  const QPointF s = *start_;
  const QRectF area = display_area();
  // The pointer stops on the display's last column and row, which the region then includes:
  // the whole display can be selected.
  const auto reach = [](double value, double edge) { return value >= edge - 1 ? edge : value; };
  const QRectF dragged(QPointF(std::min(point.x(), s.x()), std::min(point.y(), s.y())),
                       QPointF(reach(std::max(point.x(), s.x()), area.right()),
                               reach(std::max(point.y(), s.y()), area.bottom())));
  // The region never leaves the display where the drag began.
  selection_ = dragged.intersected(area);
  update();
}

void RegionSelectionView::mousePressEvent(QMouseEvent* event) {
  if (finished_) return;
  if (event->button() == Qt::RightButton || event->modifiers().testFlag(Qt::ControlModifier)) {
    cancel();
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  start_ = event->position();
  selection_.reset();
  update();
}

void RegionSelectionView::mouseMoveEvent(QMouseEvent* event) {
  if (finished_ || !start_) return;
  update_selection(event->position());
}

void RegionSelectionView::mouseReleaseEvent(QMouseEvent* event) {
  if (finished_ || !start_ || event->button() != Qt::LeftButton) return;
  update_selection(event->position());
  start_.reset();
  if (selection_->width() >= kMinimumRegionSide && selection_->height() >= kMinimumRegionSide) {
    finished_ = true;
    emit selected(selection_->translated(-display_area().topLeft()));
    return;
  }
  // Nothing is reported: the overlay stays, says why, and the next drag starts over.
  set_text(instruction_, too_small(), language_);
  lay_out_instruction();
}

void RegionSelectionView::keyPressEvent(QKeyEvent* event) {
  // Every key is taken here; only Escape means something.
  if (event->key() == Qt::Key_Escape) cancel();
  event->accept();
}

void RegionSelectionView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!background_.isNull()) painter.drawPixmap(display_area(), background_, background_.rect());
  painter.fillRect(rect(), QColor(0, 0, 0, 64));
  if (!selection_) return;
  const QColor accent = palette().color(QPalette::Highlight);
  QColor tint = accent;
  tint.setAlphaF(0.12F);
  painter.fillRect(*selection_, tint);
  painter.setPen(QPen(accent, 2));
  painter.drawRect(*selection_);
}

RegionSelectionController::RegionSelectionController(DisplayLanguage language, QObject* parent)
    : QObject(parent), language_(language) {}

RegionSelectionController::~RegionSelectionController() {
  finish(std::unexpected(RegionFailure{}));
}

QCoro::Task<RegionResult> RegionSelectionController::select(std::vector<RegionDisplay> displays) {
  // A selection still open answers as cancelled; this one replaces it.
  finish(std::unexpected(RegionFailure{}));
  answer_ = std::make_shared<QPromise<RegionResult>>();
  answer_->start();
  QFuture<RegionResult> answered = answer_->future();
  for (const RegionDisplay& display : displays) {
    if (display.geometry.isEmpty()) continue;
    // The picture of the display under the overlay: the dimmed screen stays visible with or
    // without a compositor.
    QPixmap background;
    if (!display.picture.isNull()) {
      background = QPixmap::fromImage(display.picture);
    } else if (QScreen* screen = QGuiApplication::screenAt(display.geometry.center())) {
      background = screen->grabWindow(0, display.geometry.x() - screen->geometry().x(),
                                      display.geometry.y() - screen->geometry().y(),
                                      display.geometry.width(), display.geometry.height());
    }
    auto* view = new RegionSelectionView(language_, std::move(background));
    view->set_display(display.geometry);
    // Past the window manager on X11: no tiling, no frame, no work area, above every window. A
    // Wayland compositor places no window itself, but covers an output with a full-screen one.
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (x11) view->setWindowFlag(Qt::X11BypassWindowManagerHint);
    view->setGeometry(display.geometry);
    const std::uint32_t id = display.id;
    const QPointer<RegionSelectionController> self(this);
    connect(view, &RegionSelectionView::selected, this, [self, id](QRectF rect) {
      if (self) self->finish(RegionChoice{id, rect});
    });
    connect(view, &RegionSelectionView::cancelled, this, [self] {
      if (self) self->finish(std::unexpected(RegionFailure{}));
    });
    views_.emplace_back(view);
    if (x11) {
      view->show();
    } else {
      if (QScreen* screen = QGuiApplication::screenAt(display.geometry.center())) {
        view->setScreen(screen);
      }
      // A tiling compositor floats a window that cannot be resized, so the others keep their
      // tiles while the overlay is up; at the output's size it may still go full screen.
      view->setFixedSize(display.geometry.size());
      view->showFullScreen();
    }
    view->raise();
    view->activateWindow();
    view->setFocus();
  }
  if (views_.empty()) {
    finish(std::unexpected(
        RegionFailure{false, resolve_text(screen_text(kNoDisplaysKey), language_).toStdString()}));
  } else {
    emit shown();
  }
  co_return co_await answered;
}

void RegionSelectionController::finish(RegionResult result) {
  for (const QPointer<RegionSelectionView>& view : views_) {
    if (view) view->close();
  }
  views_.clear();
  if (!answer_) return;
  const auto answer = std::move(answer_);
  answer->addResult(std::move(result));
  answer->finish();
}

}  // namespace pellix::app

#include "moc_region_selection.cpp"
