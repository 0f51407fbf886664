#include "views/row_fit.h"

#include <QComboBox>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

namespace pellix::app {

namespace {
// Enough of an entry to tell the entries of one box apart.
constexpr int kRowFitLeastCharacters = 10;

// Holds a scroll area at the least width of its widget: its widget's layout asks again whenever
// a row appears, goes or changes its text (a provider chosen, the language switched).
class VerticalScrollFit final : public QObject {
 public:
  explicit VerticalScrollFit(QScrollArea* scroll)
      : QObject(scroll), scroll_(scroll), content_(scroll->widget()) {
    scroll->widget()->installEventFilter(this);
    fit();
  }
  // The rows' widget is torn down before this filter while the area is being destroyed, and its
  // last events come here when the area is no longer a scroll area: only the posted layout
  // request, which never comes during a destruction, may touch the area.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest && watched == content_) fit();
    return false;
  }

 private:
  void fit() {
    // The vertical bar's room is kept whether it shows or not, so that its coming does not
    // narrow the rows below their least width.
    const int bar = scroll_->verticalScrollBar()->sizeHint().width();
    scroll_->setMinimumWidth(scroll_->widget()->minimumSizeHint().width() + bar +
                             2 * scroll_->frameWidth());
  }
  QScrollArea* scroll_;
  const QObject* content_;
};
}  // namespace

void fit_to_row(QComboBox* box) {
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(kRowFitLeastCharacters);
  box->setSizePolicy(QSizePolicy::Expanding, box->sizePolicy().verticalPolicy());
}

void scroll_only_vertically(QScrollArea* scroll) {
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  new VerticalScrollFit(scroll);
}

}  // namespace pellix::app
