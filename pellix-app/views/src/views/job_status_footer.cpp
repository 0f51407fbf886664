#include "views/job_status_footer.h"

#include <QCoro/QCoroTask>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

#include "models/app_model.h"
#include "views/job_activity_view.h"
#include "views/text.h"
#include "views/workspace_bar_icons.h"

namespace pellix::app {
namespace {

constexpr QSize kJobPopoverSize(400, 480);

QLabel* job_footer_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  // The whole button is the click target.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  caption_style(label);
  return label;
}

}  // namespace

JobStatusFooter::JobStatusFooter(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), language_(language) {
  setObjectName("workspaceJobStatusFooter");
  setFixedHeight(32);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(10, 0, 10, 0);
  button_ = new QPushButton(this);
  button_->setObjectName("workspaceJobStatusButton");
  button_->setFlat(true);
  const TextRef heading = screen_text("jobActivity.title");
  button_->setToolTip(resolve_text(heading, language_));
  button_->setAccessibleName(button_->toolTip());
  tag(button_, heading);
  auto* label = new QHBoxLayout(button_);
  label->setContentsMargins(6, 4, 6, 4);
  label->setSpacing(8);
  auto* symbol = job_footer_label(button_);
  symbol->setPixmap(bar_icon(this, QStringLiteral("cpu"), QStyle::SP_ComputerIcon).pixmap(14, 14));
  indicator_ = job_footer_label(button_);
  indicator_->setObjectName("workspaceJobStatusIndicator");
  text_ = job_footer_label(button_);
  // The line keeps the footer's caption face: a fixed-width face drew English narrower than the
  // window around it, and the desktop's interface faces already give every digit one width.
  text_->setObjectName("workspaceJobStatusText");
  chevron_ = job_footer_label(button_);
  for (QLabel* part : {symbol, indicator_, text_, chevron_}) label->addWidget(part);
  outer->addStretch(1);
  outer->addWidget(button_);
  outer->addStretch(1);

  connect(button_, &QPushButton::clicked, this, [this] {
    WorkspaceModel& workspace = model_.workspace();
    workspace.set_show_job_status(!workspace.show_job_status());
  });
  connect(&model_.job_activity(), &ObservedModel::changed, this, &JobStatusFooter::sync);
  connect(&model_.workspace(), &ObservedModel::changed, this, &JobStatusFooter::sync);
  sync();
}

JobActivityPanel* JobStatusFooter::popover() const { return popover_; }

JobStatusFooter::~JobStatusFooter() {
  // The popover is the button's child and goes with it; its hide must not write the model then.
  if (popover_) popover_->removeEventFilter(this);
}

void JobStatusFooter::sync() {
  const JobActivityModel& activity = model_.job_activity();
  set_text(text_, activity.footer_text(), language_);
  show_job_indicator(indicator_, activity);
  const bool shown = model_.workspace().show_job_status();
  // The theme's icon is looked up only as the chevron turns: the lookup costs more than the rest
  // of the line, and every change of the job activity or the workspace comes here.
  if (chevron_down_ != shown) {
    chevron_->setPixmap(bar_icon(this, shown ? QStringLiteral("go-down") : QStringLiteral("go-up"),
                                 shown ? QStyle::SP_ArrowDown : QStyle::SP_ArrowUp)
                            .pixmap(10, 10));
    chevron_->setObjectName(shown ? "workspaceJobStatusChevronDown"
                                  : "workspaceJobStatusChevronUp");
    chevron_down_ = shown;
  }
  // Read out after the button's name.
  button_->setAccessibleDescription(text_->text());
  // A push button sizes itself by its own text, which it has none of: the row inside it decides,
  // or a status bar squeezes the line to its dot.
  button_->setMinimumSize(button_->layout()->sizeHint());
  if (shown) {
    open_popover();
  } else {
    close_popover();
  }
}

void JobStatusFooter::open_popover() {
  if (popover_) return;
  auto* popover = new JobActivityPanel(
      model_.job_activity(),
      [this](const bridge::JobActivityEntry& entry) {
        QCoro::connect(model_.open_activity_entry(entry), this, [](bool) {});
      },
      language_, button_);
  popover->setWindowFlags(Qt::Popup);
  popover->setAttribute(Qt::WA_DeleteOnClose);
  // A click on the button that closes the popover must not reach the button and reopen it.
  popover->setAttribute(Qt::WA_NoMouseReplay);
  popover->installEventFilter(this);
  connect(popover, &JobActivityPanel::close_requested, popover, &QWidget::close);
  popover_ = popover;
  // Above the button, its arrow edge on the foot of the window, kept on the screen.
  QPoint at = button_->mapToGlobal(QPoint(0, -kJobPopoverSize.height()));
  if (const QScreen* screen = button_->screen()) {
    const QRect room = screen->availableGeometry();
    at.setX(std::clamp(at.x(), room.left(),
                       std::max(room.left(), room.right() - kJobPopoverSize.width())));
    at.setY(std::max(at.y(), room.top()));
  }
  popover->move(at);
  popover->show();
}

void JobStatusFooter::close_popover() {
  if (!popover_) return;
  JobActivityPanel* popover = popover_;
  popover_ = nullptr;
  // Closed by the model: nothing to report back.
  popover->removeEventFilter(this);
  popover->close();
}

void JobStatusFooter::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ThemeChange || event->type() == QEvent::StyleChange) {
    chevron_down_.reset();
  }
  QWidget::changeEvent(event);
}

bool JobStatusFooter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == popover_ && event->type() == QEvent::Hide) {
    popover_->removeEventFilter(this);
    popover_ = nullptr;
    model_.workspace().set_show_job_status(false);
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace pellix::app

#include "moc_job_status_footer.cpp"
