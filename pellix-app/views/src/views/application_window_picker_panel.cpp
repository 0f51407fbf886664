/*
 * Shows a non-modal dialog in which the user picks a window from a grid of preview cards, and
 * hands the chosen target back to the coroutine that called select(). Each selection gets its own
 * model. The model's changed signal drives sync(), which redraws both lists from it, while clicks,
 * scrolling and resizing go back to the model as selections and visibility reports. The answer
 * travels through a promise that finish() fulfils once, whether by a confirmed choice, a cancel or
 * the destruction of the panel. The model must outlive the dialog's answer, so select() waits for
 * the pending work and closes the model before it returns.
 */
#include "views/application_window_picker_panel.h"

#include <QCoro/QCoroFuture>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <utility>

#include "platform/screen/frame_store_reader.h"
#include "views/issue_view.h"
#include "views/text.h"
#include "views/workspace_bar_icons.h"

namespace pellix::app {
namespace {

namespace screen = platform::screen;

constexpr int kWindowPickerThumbWidth = 224;
constexpr int kWindowPickerThumbHeight = 140;
// A card: the thumbnail over two lines of text. Every card has this size whatever it holds yet:
// a view that sized its cards by the first one, made before its thumbnail came, drew every
// thumbnail into a strip the height of one line.
constexpr int kWindowPickerCardWidth = kWindowPickerThumbWidth + 16;
// With the values above a card is 224 + 16 = 240 wide and 140 + 60 = 200 high. The grid in the
// constructor adds 12 to each side, which gives cells of 252 by 212.
constexpr int kWindowPickerCardHeight = kWindowPickerThumbHeight + 60;
// In both lists this role holds the application's id. A card also carries its window id under the
// next role, and the two together form the key by which the model knows a window.
constexpr int kWindowPickerKeyRole = Qt::UserRole;
constexpr int kWindowPickerWindowRole = Qt::UserRole + 1;

TextRef window_picker_text(const char* key) { return text_ref("Screen", QLatin1String(key)); }

// Fits the image inside `size` without distortion, so the result may be smaller on one side: 1920
// by 1080 in a box of 224 by 140 becomes 224 by 126. An image that gives no QImage yields a null
// pixmap, which callers test for.
QPixmap window_picker_pixmap(const screen::ScreenImage& image, QSize size) {
  const QImage shared = screen::shared_qimage(image);
  if (shared.isNull()) return {};
  return QPixmap::fromImage(shared.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// An application's icon at `side`, or the placeholder symbol of an application that has none.
QPixmap window_picker_icon(const QWidget* widget, const ApplicationWindowPickerModel& model,
                           std::int32_t application, int side) {
  // A listed icon that cannot be turned into a picture falls through to the placeholder, just like
  // an icon that is not listed.
  const auto icon = model.icons().find(application);
  if (icon != model.icons().end()) {
    QPixmap picture = window_picker_pixmap(icon->second, {side, side});
    if (!picture.isNull()) return picture;
  }
  return bar_icon(widget, QStringLiteral("application-x-executable"), QStyle::SP_DesktopIcon)
      .pixmap(side, side);
}

}  // namespace

ApplicationWindowPickerPanel::ApplicationWindowPickerPanel(DisplayLanguage language,
                                                           QWidget* parent)
    : QDialog(parent), language_(language) {
  setObjectName("applicationWindowPicker");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setModal(false);
  setWindowTitle(resolve_text(window_picker_text("screenPicker.applicationWindow"), language_));
  setMinimumSize(760, 520);
  resize(900, 600);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(16);
  auto* heading = text_label(window_picker_text("screenPicker.applicationWindow"), language_, this);
  QFont heading_font = heading->font();
  heading_font.setPointSizeF(heading_font.pointSizeF() * 1.3);
  heading_font.setWeight(QFont::DemiBold);
  heading->setFont(heading_font);
  stack->addWidget(heading);
  issue_ = new IssueView(language_, this);
  issue_->setObjectName("screenPickerIssue");
  stack->addWidget(issue_);

  auto* main_row = new QHBoxLayout();
  main_row->setSpacing(16);
  applications_column_ = new QWidget(this);
  auto* column = new QVBoxLayout(applications_column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(
      text_label(window_picker_text("screenTarget.application"), language_, applications_column_));
  applications_ = new QListWidget(applications_column_);
  applications_->setObjectName("screenPickerApplications");
  applications_->setIconSize(QSize(28, 28));
  applications_->setFixedWidth(200);
  column->addWidget(applications_, 1);
  main_row->addWidget(applications_column_);

  // The order in which pages are added here matters: sync_windows() picks them by index, with 0
  // for the loading text, 1 for the cards and 2 for the empty notice.
  area_ = new QStackedWidget(this);
  auto* loading = text_label(window_picker_text("screenPicker.loading"), language_, area_);
  loading->setObjectName("screenPickerLoading");
  loading->setAlignment(Qt::AlignCenter);
  area_->addWidget(loading);
  windows_ = new QListWidget(area_);
  windows_->setObjectName("screenPickerWindowPreviews");
  windows_->setViewMode(QListView::IconMode);
  windows_->setResizeMode(QListView::Adjust);
  windows_->setMovement(QListView::Static);
  windows_->setWrapping(true);
  windows_->setSpacing(12);
  windows_->setUniformItemSizes(true);
  windows_->setWordWrap(true);
  windows_->setIconSize(QSize(kWindowPickerThumbWidth, kWindowPickerThumbHeight));
  windows_->setTextElideMode(Qt::ElideRight);
  windows_->setGridSize(QSize(kWindowPickerCardWidth + 12, kWindowPickerCardHeight + 12));
  area_->addWidget(windows_);
  empty_ = text_label(window_picker_text("screenPicker.noCandidates"), language_, area_);
  empty_->setObjectName("screenPickerEmpty");
  empty_->setAlignment(Qt::AlignCenter);
  area_->addWidget(empty_);
  main_row->addWidget(area_, 1);
  stack->addLayout(main_row, 1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  refresh_ = new QPushButton(this);
  refresh_->setObjectName("screenPickerRefresh");
  set_text(refresh_, window_picker_text("screenPicker.refresh"), language_);
  busy_ = new QProgressBar(this);
  // An empty range makes the bar a moving busy indicator with no percentage.
  busy_->setRange(0, 0);
  busy_->setMaximumWidth(80);
  busy_->setTextVisible(false);
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("screenPickerCancel");
  set_text(cancel_, window_picker_text("screenPicker.cancel"), language_);
  choose_ = new QPushButton(this);
  choose_->setObjectName("screenPickerChoose");
  set_text(choose_, window_picker_text("screenPicker.choose"), language_);
  choose_->setDefault(true);
  buttons->addWidget(refresh_);
  buttons->addWidget(busy_);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(choose_);
  stack->addLayout(buttons);

  connect(refresh_, &QPushButton::clicked, this, [this] {
    if (model_) model_->reload();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(choose_, &QPushButton::clicked, this, [this] { choose(); });
  connect(windows_, &QListWidget::itemActivated, this, [this] { choose(); });
  // Row changes come from the user but also from sync() as it fills the list. Without the syncing_
  // test the panel would send the model's own selection back to it. The row is -1 when the list is
  // cleared or has no current item, and then there is no item to read.
  connect(applications_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (syncing_ || !model_ || row < 0) return;
    model_->select_application(applications_->item(row)->data(kWindowPickerKeyRole).toInt());
  });
  connect(windows_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (syncing_ || !model_ || row < 0) return;
    const QListWidgetItem* item = windows_->item(row);
    model_->select(
        {item->data(kWindowPickerKeyRole).toInt(), item->data(kWindowPickerWindowRole).toUInt()});
  });
  // Scrolling changes which cards are in view without any change in the model, so it needs its own
  // report.
  connect(windows_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { report_visibility(); });
  windows_->viewport()->installEventFilter(this);
}

// Answers a selection that is still waiting, so that its caller resumes with no target instead of
// waiting forever.
ApplicationWindowPickerPanel::~ApplicationWindowPickerPanel() { finish(std::nullopt); }

// Runs one selection from start to end. A second call made before the first has closed its model
// returns no target at once and leaves the first undisturbed.
QCoro::Task<std::optional<screen::TargetPointer>> ApplicationWindowPickerPanel::select(
    std::shared_ptr<screen::WindowPreviewProviding> provider, WindowPickerScope scope) {
  if (selecting_) co_return std::nullopt;
  selecting_ = true;
  // The panel can be destroyed while this coroutine is suspended, so after each wait it is reached
  // only through this guarded pointer. The model is held by a local shared pointer and stays
  // usable either way.
  const QPointer<ApplicationWindowPickerPanel> self(this);
  auto model = std::make_shared<ApplicationWindowPickerModel>(std::move(provider), scope);
  model_ = model;
  applications_column_->setVisible(scope == WindowPickerScope::application);
  // Cards and the record of what is in view belong to the previous model. A key left in in_view_
  // would count as already reported, and the new model would never hear that its card is visible.
  windows_->clear();
  in_view_.clear();
  connect(model.get(), &ObservedModel::changed, this, &ApplicationWindowPickerPanel::sync);
  // The first load runs while the dialog is open. Its handle is kept so that it can be awaited
  // after the answer, even when the user cancels before the load is done.
  auto loading = model->reload();
  answer_ = std::make_shared<QPromise<std::optional<screen::TargetPointer>>>();
  answer_->start();
  // The future is taken before the dialog is shown, because finish() moves the promise out of
  // answer_.
  QFuture<std::optional<screen::TargetPointer>> answered = answer_->future();
  sync();
  show();
  raise();
  activateWindow();
  auto answer = co_await answered;
  // Nothing of the selection may touch the model or the panel after this returns.
  co_await loading;
  // A cancel can arrive while a confirmation is still running. In that case confirmation_ is still
  // set, and its end is awaited before the model is closed.
  if (self && self->confirmation_) {
    QFuture<void> confirmed = self->confirmation_->future();
    co_await confirmed;
  }
  auto closing = model->close();
  co_await closing;
  // The signal is disconnected and model_ released only after closing is done. Clearing selecting_
  // comes last, and from then on select() accepts a new call.
  if (self) {
    disconnect(model.get(), nullptr, self, nullptr);
    self->model_.reset();
    self->selecting_ = false;
  }
  co_return answer;
}

// Only the first call for a selection has an effect. The promise is moved out of answer_ before
// anything else, so a nested call, or the destructor's call after a choice, finds it empty and
// returns. The result has to be added before the promise is finished, since a finished promise
// takes no more results.
void ApplicationWindowPickerPanel::finish(std::optional<screen::TargetPointer> target) {
  if (!answer_) return;
  const auto answer = std::move(answer_);
  if (model_) model_->invalidate();
  hide();
  answer->addResult(std::move(target));
  answer->finish();
}

// QDialog also routes Escape and the window's close button here, so they end the selection just as
// the cancel button does. The base version is not called, so QDialog's rejected and finished
// signals are not emitted.
void ApplicationWindowPickerPanel::reject() { finish(std::nullopt); }

void ApplicationWindowPickerPanel::choose() {
  // A set confirmation_ marks a confirmation in progress, so a double activation of a card, or a
  // card and the button together, starts only one.
  if (confirmation_ || !model_ || !model_->can_confirm()) return;
  // The promise is stored before confirm() is called, because that coroutine runs at once up to
  // its first wait and compares its own copy with this member.
  confirmation_ = std::make_shared<QPromise<void>>();
  confirmation_->start();
  confirm(model_, confirmation_);
}

// Both arguments are taken by value, so the coroutine keeps the model and the promise alive even
// if the panel goes away. Without a target the dialog stays open and, once confirmation_ is
// cleared, the user can choose again.
QCoro::Task<> ApplicationWindowPickerPanel::confirm(
    std::shared_ptr<ApplicationWindowPickerModel> model, std::shared_ptr<QPromise<void>> done) {
  const QPointer<ApplicationWindowPickerPanel> self(this);
  auto confirming = model->confirm();
  auto target = co_await confirming;
  // A target that comes after a cancel finds no selection waiting and is dropped.
  if (self && target) self->finish(std::move(*target));
  if (self && self->confirmation_ == done) self->confirmation_.reset();
  // This is done even when the panel is gone or no target came, because select() may be waiting
  // for it.
  done->finish();
}

bool ApplicationWindowPickerPanel::eventFilter(QObject* watched, QEvent* event) {
  // The list may be filled before it has a size (a catalog that answers before the panel is laid
  // out): its cards come into view only when its viewport is sized and shown.
  if (watched == windows_->viewport() &&
      (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    report_visibility();
  }
  return QDialog::eventFilter(watched, event);
}

// Redraws everything from the model and is the slot for each of its changes. While syncing_ is
// set, the row handlers ignore the changes made here. Visibility is reported last, when the cards
// are in place, because the report can make the model change and enter this function again.
void ApplicationWindowPickerPanel::sync() {
  if (!model_) return;
  syncing_ = true;
  issue_->show_issue(model_->issue());
  // Loading and confirming lock the lists and the refresh button. The cancel button is left alone,
  // so the user can always leave.
  const bool busy = model_->is_loading() || model_->is_confirming();
  busy_->setVisible(busy);
  refresh_->setEnabled(!busy);
  applications_->setEnabled(!busy);
  windows_->setEnabled(!busy);
  choose_->setEnabled(model_->can_confirm());
  sync_applications();
  sync_windows();
  syncing_ = false;
  report_visibility();
}

void ApplicationWindowPickerPanel::sync_applications() {
  const auto applications = model_->applications();
  // Rows are reused by position and cleared only when their number changes. That is enough because
  // text, id and icon are all written again below, so row 0 may turn from one application into
  // another.
  if (applications_->count() != static_cast<int>(applications.size())) applications_->clear();
  for (std::size_t i = 0; i < applications.size(); ++i) {
    const screen::CaptureApplicationChoice& choice = applications[i];
    QListWidgetItem* row = applications_->item(static_cast<int>(i));
    // Constructing the item with the list as parent appends it and gives the list ownership.
    if (row == nullptr) row = new QListWidgetItem(applications_);
    const QString count =
        resolve_text(text_ref("Screen", QStringLiteral("screenPicker.windowCount"),
                              {QString::number(static_cast<qlonglong>(choice.window_count))}),
                     language_);
    row->setText(QString::fromStdString(choice.title) + QLatin1Char('\n') + count);
    row->setToolTip(QString::fromStdString(choice.title));
    row->setData(kWindowPickerKeyRole, choice.id);
    row->setIcon(QIcon(window_picker_icon(this, *model_, choice.id, 28)));
    if (model_->application_id() == choice.id && applications_->currentRow() != int(i)) {
      applications_->setCurrentRow(static_cast<int>(i));
    }
  }
}

void ApplicationWindowPickerPanel::sync_windows() {
  const auto windows = model_->windows();
  // The loading page appears only while no application is known yet. A later reload keeps the
  // present cards, or the empty notice, on screen.
  if (model_->is_loading() && model_->applications().empty()) {
    area_->setCurrentIndex(0);
  } else {
    area_->setCurrentIndex(windows.empty() ? 2 : 1);
  }
  // Cards are kept only if the same windows come in the same order. If keys (7, 1) and (7, 2) swap
  // places, the count still matches but the first comparison fails and all cards are made anew.
  bool same = windows_->count() == static_cast<int>(windows.size());
  for (std::size_t i = 0; same && i < windows.size(); ++i) {
    const QListWidgetItem* item = windows_->item(static_cast<int>(i));
    same = item->data(kWindowPickerKeyRole).toInt() == windows[i].application_id &&
           item->data(kWindowPickerWindowRole).toUInt() == windows[i].id;
  }
  if (!same) {
    windows_->clear();
    // New cards have to be reported afresh, so the record of those in view goes with the old ones.
    in_view_.clear();
  }
  const QSize thumb(kWindowPickerThumbWidth, kWindowPickerThumbHeight);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const screen::CaptureWindowCandidate& window = windows[i];
    QListWidgetItem* card = windows_->item(static_cast<int>(i));
    // Among every window, a card also names its application: two windows may share a title.
    const QString name = model_->scope() == WindowPickerScope::every_window
                             ? QString::fromStdString(window.title) + QLatin1Char('\n') +
                                   QString::fromStdString(window.application_name)
                             : QString::fromStdString(window.title);
    if (card == nullptr) {
      card = new QListWidgetItem(windows_);
      card->setSizeHint(QSize(kWindowPickerCardWidth, kWindowPickerCardHeight));
      card->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
      // These ids identify the card for the comparison above, for the selection handler and for
      // the visibility report. They are set once, because a card whose key no longer matches is
      // discarded, not reused.
      card->setData(kWindowPickerKeyRole, window.application_id);
      card->setData(kWindowPickerWindowRole, window.id);
      card->setData(
          kCardIdentifierRole,
          QStringLiteral("screenPickerWindow-%1-%2").arg(window.application_id).arg(window.id));
    }
    // A card is kept while its window stays listed, so everything it says is set again at each
    // change: its title may have changed, and a preview that was unavailable may have come.
    const QString title = QString::fromStdString(window.title);
    card->setToolTip(title);
    card->setData(Qt::AccessibleTextRole, title);
    card->setData(Qt::AccessibleDescriptionRole, QString::fromStdString(window.application_name));
    const auto found = model_->thumbnails().find(window.key());
    // A window with no entry yet keeps a null picture, and its card shows only the name until a
    // preview or the notice that there is none arrives.
    QPixmap picture;
    QString text = name;
    if (found != model_->thumbnails().end()) {
      if (const auto* image = std::get_if<screen::ScreenImage>(&found->second)) {
        picture = window_picker_pixmap(*image, thumb);
      } else if (std::holds_alternative<ThumbnailUnavailable>(found->second)) {
        picture = window_picker_icon(this, *model_, window.application_id, 36);
        text += QLatin1Char('\n') +
                resolve_text(window_picker_text("screenPicker.previewUnavailable"), language_);
      }
    }
    card->setText(text);
    card->setIcon(picture.isNull() ? QIcon() : QIcon(picture));
    const bool selected = model_->selected_key() == window.key();
    // The list scrolls only when the current row really moves. Otherwise each arriving thumbnail
    // would pull the user back to the selected card.
    if (selected && windows_->currentRow() != int(i)) {
      windows_->setCurrentRow(static_cast<int>(i));
      windows_->scrollToItem(card);
    }
    // What the list and assistive technologies show as selected is the model's selection,
    // also when the model dropped it (another application, a reload without that window).
    if (card->isSelected() != selected) card->setSelected(selected);
  }
}

// Tells the model which cards have come into view or left it since the last report. It sends
// differences only: if A and B were in view and now B and C are, A is reported hidden, C visible
// and B not at all.
void ApplicationWindowPickerPanel::report_visibility() {
  if (!model_ || model_->closed()) return;
  const QRect view = windows_->viewport()->rect();
  // When another page is in front or the panel is hidden, no card counts as in view, so each one
  // reported earlier is now reported as hidden.
  const bool shown = windows_->isVisible() && area_->currentWidget() == windows_;
  std::set<screen::CaptureWindowKey> now;
  for (int i = 0; i < windows_->count(); ++i) {
    const QListWidgetItem* item = windows_->item(i);
    // The item's rectangle is in viewport coordinates and moves with scrolling. A card that shows
    // only in part counts as in view.
    if (shown && windows_->visualItemRect(item).intersects(view)) {
      now.insert(
          {item->data(kWindowPickerKeyRole).toInt(), item->data(kWindowPickerWindowRole).toUInt()});
    }
  }
  // The model answers a report with a change, which syncs the panel and lands here again: the
  // cards in view are recorded before the model hears of them.
  const auto before = std::exchange(in_view_, now);
  // The local copy keeps the model alive through both loops, even if a nested call releases
  // model_.
  const auto model = model_;
  for (const auto& key : before) {
    if (!now.contains(key)) model->update_visibility(key, false);
  }
  for (const auto& key : now) {
    if (!before.contains(key)) model->update_visibility(key, true);
  }
}

}  // namespace pellix::app

#include "moc_application_window_picker_panel.cpp"
