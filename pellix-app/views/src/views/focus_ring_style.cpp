/*
 * Wraps the application's style in a proxy that lets the base style paint first and then adds a
 * focus ring on top. Buttons and the listed complex controls go through a check of their focus
 * state, while controls that ask for a focus frame get the ring in its place. Installation creates
 * a fresh base style by name, which the proxy then owns.
 */
#include "views/focus_ring_style.h"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace pellix::app {
namespace {

class FocusRingStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_Menu_AllowActiveAndDisabled) return 1;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_PushButton) ring(option, option->rect, painter);
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    switch (control) {
      case CC_ToolButton:
      case CC_ComboBox:
      case CC_Slider:
      case CC_SpinBox:
        ring(option, option->rect, painter);
        break;
      default:
        break;
    }
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // Check boxes, radio buttons, tabs, list rows and links mark their focus with this frame.
    if (element == PE_FrameFocusRect && (option->state & State_KeyboardFocusChange)) {
      // Returning here replaces the base style's frame; without the keyboard state the base style
      // draws its own.
      draw_ring(option, option->rect, painter);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

 private:
  static void ring(const QStyleOption* option, const QRect& rect, QPainter* painter) {
    // Focus alone is not enough, since a mouse click gives it too.
    if (!(option->state & State_HasFocus) || !(option->state & State_KeyboardFocusChange)) return;
    draw_ring(option, rect, painter);
  }

  static void draw_ring(const QStyleOption* option, const QRect& rect, QPainter* painter) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(option->palette.color(QPalette::Active, QPalette::Highlight), 2));
    painter->setBrush(Qt::NoBrush);
    // The 2-pixel pen is centred on the path, so the inset of 1 keeps the ring inside: a 100x30
    // rect gives a 98x28 path whose stroke reaches exactly the rect's edges.
    painter->drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 3, 3);
    painter->restore();
  }
};

}  // namespace

void install_focus_ring_style() {
  // The installed style's type serves as the flag, so repeated calls never stack rings.
  if (dynamic_cast<FocusRingStyle*>(QApplication::style())) return;
  // A style of its own under the ring: the application's is deleted when it is replaced.
  QApplication::setStyle(new FocusRingStyle(QStyleFactory::create(QApplication::style()->name())));
}

}  // namespace pellix::app
