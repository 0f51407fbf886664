/*
 * Shows a snapshot of background jobs in a popover: a tile for each job group, the selected
 * group's jobs as painted rows, and its resources. A model change enters at update_from_model(),
 * which refreshes the footer and tiles and, when the snapshot's revision moved, hands the jobs to
 * JobActivityRows::apply(). The row signals sent there schedule place_open_buttons(), which lays
 * real buttons over the painted rows at the place the delegate leaves free. A pick of a tile takes
 * the same way through select(). A status button builds the panel anew for each opening.
 */
#include "views/job_activity_view.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "models/screen_labels.h"
#include "views/accessibility.h"
#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {
namespace {

// Both distances enter sizeHint() and paint() alike. A change to the sum in one of them needs the
// same change in the other, or rows are cut or leave gaps.
constexpr int kJobRowPadding = 6;
constexpr int kJobRowSpacing = 4;

// The lines a row shows under its title: kind and phase, the wait reason, then one per
// descendant job.
struct JobRowLines {
  QString title;
  QString kind_phase;
  std::optional<QString> wait;
  std::vector<QString> descendant_lines;
  bool can_open = false;
};

// Resolves a job into the strings its row shows. The caption lines made here must be as many as
// job_caption_line_count() counts, since the row's height comes from that count.
JobRowLines job_row_lines(const bridge::JobActivityEntry& entry, DisplayLanguage language) {
  JobRowLines lines;
  lines.title = resolve_text(job_title(entry), language);
  lines.kind_phase = resolve_text(title(entry.kind), language) + QStringLiteral(" \u00b7 ") +
                     resolve_text(title(entry.phase), language);
  if (entry.waiting_reason) lines.wait = resolve_text(title(*entry.waiting_reason), language);
  for (const auto* child : descendants(entry.children)) {
    // A descendant has one line, so its waiting reason takes the place of its phase. The job
    // itself shows both, on lines of their own.
    const TextRef state =
        child->waiting_reason ? title(*child->waiting_reason) : title(child->phase);
    lines.descendant_lines.push_back(QStringLiteral("\u21b3 ") +
                                     resolve_text(title(child->kind), language) +
                                     QStringLiteral("  ") + resolve_text(state, language));
  }
  lines.can_open = entry.target.has_value();
  return lines;
}

// Counts captions without resolving text, so a row's height costs no translation. A waiting job
// with two descendants has 1 + 1 + 2 = 4 lines.
int job_caption_line_count(const bridge::JobActivityEntry& entry) {
  return 1 + (entry.waiting_reason ? 1 : 0) + static_cast<int>(descendants(entry.children).size());
}

// Measuring, painting and the Open buttons all take this font, so their sizes agree. A 10 point
// base gives 8.5 points.
QFont job_caption_font(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * 0.85);
  return font;
}

// The group's name over a second line with its counts. Two running and three queued give both
// parts, three running and none queued give the first alone. With neither, or with `g` null, the
// line is group_status()'s text.
QString job_tile_text(bridge::JobActivityGroup group, const bridge::JobActivityGroupSnapshot* g,
                      bool unavailable, DisplayLanguage language) {
  QString counts;
  if (g && (g->running > 0 || g->queued > 0)) {
    QStringList parts;
    if (g->running > 0) {
      parts << resolve_text(
          text_ref("Screen", "jobActivity.tileRunning", {QString::number(g->running)}), language);
    }
    if (g->queued > 0) {
      parts << resolve_text(
          text_ref("Screen", "jobActivity.tileWaiting", {QString::number(g->queued)}), language);
    }
    counts = parts.join(QStringLiteral("   "));
  } else {
    counts = resolve_text(group_status(g, unavailable), language);
  }
  return resolve_text(title(group), language) + QLatin1Char('\n') + counts;
}

}  // namespace

int JobActivityRows::rowCount(const QModelIndex& parent) const {
  // A flat list: a row has no children, and a valid parent must answer 0 or the view would take
  // the jobs for children of each row.
  return parent.isValid() ? 0 : static_cast<int>(jobs_.size());
}

QVariant JobActivityRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& job = jobs_[static_cast<std::size_t>(index.row())];
  // The id is the one value given by role. The delegate reads the whole job through entry(), so
  // the display role stays empty.
  if (role == Qt::UserRole) return QString::fromStdString(job.id);
  return {};
}

// Turns the rows held into `jobs` by ids: the common start and the common end stay, and the
// stretch between is removed and inserted anew. From A B C D to A X C D the start is 1 and the end
// 2, so one row goes and one comes. A job that moved counts as removed and inserted. No reset is
// sent, so the view keeps the rows that stayed.
void JobActivityRows::apply(const std::vector<bridge::JobActivityEntry>& jobs) {
  // Ends as the number of rows this call changed, removed or inserted; identical lists leave it at
  // 0.
  last_touched_ = 0;
  const std::size_t old_size = jobs_.size();
  const std::size_t new_size = jobs.size();
  std::size_t prefix = 0;
  while (prefix < old_size && prefix < new_size && jobs_[prefix].id == jobs[prefix].id) ++prefix;
  std::size_t suffix = 0;
  // The bounds leave out the rows already in the common start. For two equal lists of 2 the start
  // is 2 and the end must stay 0, or 2 - 2 - 2 below would wrap around as an unsigned number.
  while (suffix < old_size - prefix && suffix < new_size - prefix &&
         jobs_[old_size - 1 - suffix].id == jobs[new_size - 1 - suffix].id) {
    ++suffix;
  }
  // Kept rows: only those whose job changed are announced, in runs.
  const auto update_kept = [&](std::size_t old_from, std::size_t new_from, std::size_t count) {
    std::optional<std::size_t> run_start;
    // Runs one step past the last row, where `changed` is false, to close a run that reaches the
    // end. With rows 1 and 2 of 4 changed, one signal for 1 to 2 goes out at i = 3.
    for (std::size_t i = 0; i <= count; ++i) {
      const bool changed = i < count && !(jobs_[old_from + i] == jobs[new_from + i]);
      if (changed) {
        jobs_[old_from + i] = jobs[new_from + i];
        // caption_lines_ runs parallel to jobs_, and the delegate reads it for the row's height.
        // It has to be right before dataChanged goes out.
        caption_lines_[old_from + i] = job_caption_line_count(jobs_[old_from + i]);
        ++last_touched_;
        if (!run_start) run_start = i;
      } else if (run_start) {
        emit dataChanged(index(static_cast<int>(old_from + *run_start)),
                         index(static_cast<int>(old_from + i - 1)));
        run_start.reset();
      }
    }
  };
  // Both kept stretches are updated before rows are removed or inserted, while the end still
  // begins at old_size - suffix in jobs_.
  update_kept(0, 0, prefix);
  update_kept(old_size - suffix, new_size - suffix, suffix);
  const std::size_t removed = old_size - prefix - suffix;
  const std::size_t inserted = new_size - prefix - suffix;
  if (removed > 0) {
    // Qt's last row is inclusive, hence the - 1; with nothing to remove it would lie before the
    // first, so the empty case is skipped. The vectors may change only between the begin and end
    // calls.
    beginRemoveRows({}, static_cast<int>(prefix), static_cast<int>(prefix + removed - 1));
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(prefix),
                jobs_.begin() + static_cast<std::ptrdiff_t>(prefix + removed));
    caption_lines_.erase(caption_lines_.begin() + static_cast<std::ptrdiff_t>(prefix),
                         caption_lines_.begin() + static_cast<std::ptrdiff_t>(prefix + removed));
    endRemoveRows();
  }
  if (inserted > 0) {
    // The old middle is gone by now, so the new rows go in at `prefix`, directly before the common
    // end.
    beginInsertRows({}, static_cast<int>(prefix), static_cast<int>(prefix + inserted - 1));
    jobs_.insert(jobs_.begin() + static_cast<std::ptrdiff_t>(prefix),
                 jobs.begin() + static_cast<std::ptrdiff_t>(prefix),
                 jobs.begin() + static_cast<std::ptrdiff_t>(prefix + inserted));
    // The new rows' counts must be in place before endInsertRows(), when the view may ask for
    // their heights.
    std::vector<int> lines;
    lines.reserve(inserted);
    for (std::size_t i = prefix; i < prefix + inserted; ++i) {
      lines.push_back(job_caption_line_count(jobs[i]));
    }
    caption_lines_.insert(caption_lines_.begin() + static_cast<std::ptrdiff_t>(prefix),
                          lines.begin(), lines.end());
    endInsertRows();
  }
  last_touched_ += removed + inserted;
}

JobActivityRowDelegate::JobActivityRowDelegate(DisplayLanguage language, QObject* parent)
    : QStyledItemDelegate(parent), language_(language) {}

// The place of the Open button at the row's top right. paint() ends the text before it and
// place_open_buttons() puts the widget there, so both follow a change made here. In a row whose
// right edge is 399, a 50 pixel button starts at 399 - 6 - 50 = 343.
QRect JobActivityRowDelegate::open_rect(const QStyleOptionViewItem& option) const {
  const QFontMetrics metrics(job_caption_font(option.font));
  const QString text = resolve_text(screen_text("jobActivity.open"), language_);
  const int width = metrics.horizontalAdvance(text) + 16;
  return QRect(option.rect.right() - kJobRowPadding - width, option.rect.top() + kJobRowPadding,
               width, metrics.height() + 6);
}

QSize JobActivityRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  // The cast is unchecked: the view's model must be a JobActivityRows itself, with no proxy model
  // between. paint() relies on the same.
  const auto* rows = static_cast<const JobActivityRows*>(index.model());
  const QFontMetrics title(option.font);
  const QFontMetrics caption(job_caption_font(option.font));
  const int caption_lines = rows->caption_lines(index.row());
  // Each caption brings the gap above it. With a title 18 high and two captions 14 high this is 12
  // + 18 + 2 * (14 + 4) = 66, the height paint() uses: captions at 28 and 46, the last ending at
  // 60, and 6 of padding.
  const int height =
      2 * kJobRowPadding + title.height() + caption_lines * (caption.height() + kJobRowSpacing);
  return QSize(option.rect.width(), height);
}

void JobActivityRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  const auto* rows = static_cast<const JobActivityRows*>(index.model());
  const JobRowLines lines = job_row_lines(rows->entry(index.row()), language_);
  painter->save();
  const QPalette& palette = option.palette;
  const QFont caption_font = job_caption_font(option.font);
  const QFontMetrics title_metrics(option.font);
  const QFontMetrics caption_metrics(caption_font);
  QRect text_area = option.rect.adjusted(kJobRowPadding, kJobRowPadding, -kJobRowPadding, 0);
  // The row's Open button is a widget of its own over this place (see the panel).
  if (lines.can_open) text_area.setRight(open_rect(option).left() - 4);
  painter->setFont(option.font);
  painter->setPen(palette.color(QPalette::Text));
  int y = text_area.top();
  painter->drawText(QRect(text_area.left(), y, text_area.width(), title_metrics.height()),
                    Qt::AlignLeft | Qt::AlignVCenter,
                    title_metrics.elidedText(lines.title, Qt::ElideRight, text_area.width()));
  y += title_metrics.height() + kJobRowSpacing;
  painter->setFont(caption_font);
  painter->setPen(palette.color(QPalette::PlaceholderText));
  // One entry for each line that job_caption_line_count() counted; a line added here alone would
  // be painted below the row's edge.
  std::vector<QString> captions{lines.kind_phase};
  if (lines.wait) captions.push_back(*lines.wait);
  captions.insert(captions.end(), lines.descendant_lines.begin(), lines.descendant_lines.end());
  for (const QString& line : captions) {
    painter->drawText(QRect(text_area.left(), y, text_area.width(), caption_metrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      caption_metrics.elidedText(line, Qt::ElideRight, text_area.width()));
    y += caption_metrics.height() + kJobRowSpacing;
  }
  // Dividers only separate rows.
  if (index.row() + 1 < rows->rowCount()) {
    painter->setPen(palette.color(QPalette::Mid));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
  }
  painter->restore();
}

JobActivityPanel::JobActivityPanel(JobActivityModel& model, Open open, DisplayLanguage language,
                                   QWidget* parent)
    : QFrame(parent), model_(model), open_(std::move(open)), language_(language) {
  setObjectName("jobActivityPopover");
  setFrameShape(QFrame::StyledPanel);
  // open_popover() places the popover with the same 400 and 480 written out, so the numbers must
  // change together.
  setFixedSize(400, 480);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(12);

  auto* title_row = new QHBoxLayout();
  auto* heading = text_label(screen_text("jobActivity.title"), language_, this);
  setAccessibleName(heading->text());
  QFont heading_font = heading->font();
  heading_font.setBold(true);
  heading->setFont(heading_font);
  auto* close = new QToolButton(this);
  close->setObjectName("jobActivityClose");
  close->setIcon(QIcon::fromTheme(QStringLiteral("window-close")));
  close->setAutoRaise(true);
  close->setToolTip(resolve_text(screen_text("aiStatus.close"), language_));
  close->setAccessibleName(close->toolTip());
  set_text(close, screen_text("aiStatus.close"), language_);
  // Without an icon theme the button shows its text rather than an empty square.
  close->setToolButtonStyle(close->icon().isNull() ? Qt::ToolButtonTextOnly
                                                   : Qt::ToolButtonIconOnly);
  connect(close, &QToolButton::clicked, this, &JobActivityPanel::close_requested);
  title_row->addWidget(heading);
  title_row->addStretch();
  title_row->addWidget(close);
  layout->addLayout(title_row);

  auto* overview = new QWidget(this);
  overview->setObjectName("jobActivityOverview");
  auto* overview_row = new QHBoxLayout(overview);
  overview_row->setContentsMargins(0, 0, 0, 0);
  overview_row->setSpacing(6);
  indicator_ = new QLabel(overview);
  indicator_->setObjectName("jobActivityIndicator");
  footer_ = new QLabel(overview);
  footer_->setObjectName("jobActivityFooter");
  caption_style(footer_);
  overview_row->addWidget(indicator_);
  overview_row->addWidget(footer_, 1);
  layout->addWidget(overview);

  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  // tiles_ takes the order of kJobActivityGroups, and the update methods pair tile and group by
  // index alone.
  for (std::size_t i = 0; i < std::size(kJobActivityGroups); ++i) {
    const auto group = kJobActivityGroups[i];
    auto* tile = new QPushButton(this);
    tile->setObjectName(QStringLiteral("jobActivityGroup-") +
                        QString::fromLatin1(raw_value(group).data(),
                                            static_cast<qsizetype>(raw_value(group).size())));
    tile->setCheckable(true);
    set_accessible_role(tile, AccessibleRole::radio_button);
    tile->setIcon(QIcon::fromTheme(icon_name(group)));
    tile->setMinimumHeight(64);
    tile->setStyleSheet(QStringLiteral("text-align: left; padding: 8px;"));
    connect(tile, &QPushButton::clicked, this, [this, group] { select(group); });
    // Two tiles to a row: the fourth, i = 3, lands in row 1, column 1.
    grid->addWidget(tile, static_cast<int>(i / 2), static_cast<int>(i % 2));
    tiles_.push_back(tile);
  }
  layout->addLayout(grid);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  layout->addWidget(divider);

  auto* details = new QWidget(this);
  details->setObjectName("jobActivityDetails");
  auto* details_layout = new QVBoxLayout(details);
  details_layout->setContentsMargins(0, 0, 0, 0);
  details_layout->setSpacing(12);
  issue_ = new IssueView(language_, details);
  details_layout->addWidget(issue_);
  header_ = new QWidget(details);
  auto* header_row = new QHBoxLayout(header_);
  header_row->setContentsMargins(0, 0, 0, 0);
  group_title_ = new QLabel(header_);
  group_title_->setObjectName("jobActivityGroupTitle");
  group_count_ = new QLabel(header_);
  group_count_->setObjectName("jobActivityGroupCount");
  caption_style(group_count_);
  header_row->addWidget(group_title_);
  header_row->addStretch();
  header_row->addWidget(group_count_);
  details_layout->addWidget(header_);
  empty_ = text_label(screen_text("jobActivity.empty"), language_, details);
  empty_->setObjectName("jobActivityEmpty");
  caption_style(empty_);
  details_layout->addWidget(empty_);
  loading_ = text_label(screen_text("aiStatus.footerLoading"), language_, details);
  loading_->setObjectName("jobActivityLoading");
  caption_style(loading_);
  details_layout->addWidget(loading_);
  rows_ = new JobActivityRows(this);
  delegate_ = new JobActivityRowDelegate(language_, this);
  list_ = new QListView(details);
  list_->setObjectName("jobActivityJobs");
  list_->setModel(rows_);
  list_->setItemDelegate(delegate_);
  // Rows differ in height with their caption lines, so the view may not take the first row's
  // height for all.
  list_->setUniformItemSizes(false);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Resizing or showing the viewport moves the place of the Open buttons without a signal from the
  // rows; eventFilter() catches these.
  list_->viewport()->installEventFilter(this);
  details_layout->addWidget(list_, 1);
  // The Open buttons follow the rows shown: placed again once the rows, the scroll position or
  // the list's size changed.
  connect(rows_, &QAbstractItemModel::modelReset, this, &JobActivityPanel::schedule_open_buttons);
  connect(rows_, &QAbstractItemModel::layoutChanged, this,
          &JobActivityPanel::schedule_open_buttons);
  connect(rows_, &QAbstractItemModel::rowsInserted, this, &JobActivityPanel::schedule_open_buttons);
  connect(rows_, &QAbstractItemModel::rowsRemoved, this, &JobActivityPanel::schedule_open_buttons);
  connect(rows_, &QAbstractItemModel::dataChanged, this, &JobActivityPanel::schedule_open_buttons);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          &JobActivityPanel::schedule_open_buttons);
  connect(list_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          &JobActivityPanel::schedule_open_buttons);
  resources_toggle_ = new QToolButton(details);
  resources_toggle_->setObjectName("jobActivityResources");
  resources_toggle_->setCheckable(true);
  set_accessible_role(resources_toggle_, AccessibleRole::disclosure);
  resources_toggle_->setAutoRaise(true);
  resources_toggle_->setArrowType(Qt::RightArrow);
  resources_toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  set_text(resources_toggle_, screen_text("aiStatus.resources"), language_);
  caption_style(resources_toggle_);
  resources_ = new QLabel(details);
  resources_->setObjectName("jobActivityResourceLines");
  resources_->setProperty(kDataProperty, true);
  caption_style(resources_, true);
  resources_->setContentsMargins(0, 6, 0, 0);
  // update_details() builds the resource lines only while they are visible, so opening them has to
  // call it.
  connect(resources_toggle_, &QToolButton::toggled, this, [this](bool expanded) {
    resources_toggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    update_details();
  });
  details_layout->addWidget(resources_toggle_);
  details_layout->addWidget(resources_);
  layout->addWidget(details, 1);

  connect(&model_, &ObservedModel::changed, this, &JobActivityPanel::update_from_model);
  // Every opening starts from no selection and collapsed resources, then the default group.
  if (model_.snapshot()) selected_ = default_group(*model_.snapshot());
  // Recording the state and revision before update_from_model() runs lets that call find nothing
  // new, so the rows filled below are not applied twice.
  had_snapshot_ = model_.snapshot().has_value();
  shown_revision_ = model_.snapshot_revision();
  if (model_.snapshot() && selected_) {
    if (const auto* g = group_of(*model_.snapshot(), *selected_)) rows_->apply(g->jobs);
  }
  update_from_model();
}

bool JobActivityPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() &&
      (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    schedule_open_buttons();
  }
  // The filter only watches: the event goes on to the viewport.
  return QFrame::eventFilter(watched, event);
}

void JobActivityPanel::schedule_open_buttons() {
  // One apply() can send several signals, and the flag folds them into one placement. The zero
  // timer runs it from the event loop, after the current change is complete, and is dropped if the
  // panel is destroyed first.
  if (open_buttons_scheduled_) return;
  open_buttons_scheduled_ = true;
  QTimer::singleShot(0, this, &JobActivityPanel::place_open_buttons);
}

void JobActivityPanel::place_open_buttons() {
  // Cleared first, so that a change caused by the placing itself can schedule another round.
  open_buttons_scheduled_ = false;
  // Only the rows on screen have a button: a queue of thousands costs a few widgets, not one per
  // job.
  std::size_t used = 0;
  QWidget* viewport = list_->viewport();
  if (list_->isVisible()) {
    // The topmost row on screen, even if partly scrolled out. Where no row lies at that point, the
    // walk starts at row 0.
    const QModelIndex first = list_->indexAt(QPoint(0, 0));
    for (int row = first.isValid() ? first.row() : 0; row < rows_->rowCount(); ++row) {
      const QRect rect = list_->visualRect(rows_->index(row));
      // Rows from here on lie below the visible part: in a viewport 200 high, a row whose top is
      // at 200 ends the walk.
      if (!rect.isValid() || rect.top() >= viewport->height()) break;
      const bridge::JobActivityEntry& entry = rows_->entry(row);
      if (!entry.target) continue;
      // Buttons are pooled: the first `used` ones belong to rows on screen, the rest are hidden
      // below. The pool grows to the most needed at one time and is not cut back. A job without a
      // target takes none.
      if (used == open_buttons_.size()) open_buttons_.push_back(make_open_button());
      QPushButton* button = open_buttons_[used++];
      QStyleOptionViewItem option;
      // The option carries the viewport's font and the row's rectangle, from which open_rect()
      // works. That rectangle is in viewport coordinates, and the buttons are the viewport's
      // children, so nothing needs mapping.
      option.initFrom(viewport);
      option.rect = rect;
      button->setGeometry(delegate_->open_rect(option));
      // Set at each placement, because scrolling gives the same button to another job.
      button->setProperty("jobId", QString::fromStdString(entry.id));
      button->setAccessibleName(resolve_text(
          text_ref("Screen", "jobActivity.openItem", {resolve_text(job_title(entry), language_)}),
          language_));
      button->show();
    }
  }
  for (std::size_t i = used; i < open_buttons_.size(); ++i) open_buttons_[i]->hide();
  // Tab goes from the list through the rows' buttons, top to bottom.
  QWidget* previous = list_;
  for (std::size_t i = 0; i < used; ++i) {
    QWidget::setTabOrder(previous, open_buttons_[i]);
    previous = open_buttons_[i];
  }
}

QPushButton* JobActivityPanel::make_open_button() {
  auto* button = new QPushButton(list_->viewport());
  button->setObjectName("jobActivityOpen");
  button->setFlat(true);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(job_caption_font(list_->font()));
  set_text(button, screen_text("jobActivity.open"), language_);
  connect(button, &QPushButton::clicked, this, [this, button] {
    // Looks the job up by id, not by row: rows can change before the buttons are placed again, and
    // a stored row could then open another job. If the job has left the list, the click does
    // nothing.
    const std::string id = button->property("jobId").toString().toStdString();
    for (int row = 0; row < rows_->rowCount(); ++row) {
      // The top-level job is opened, never one of the descendants listed under it.
      if (rows_->entry(row).id == id) {
        if (open_ && rows_->entry(row).target) open_(rows_->entry(row));
        return;
      }
    }
  });
  return button;
}

bool JobActivityPanel::resources_expanded() const { return resources_toggle_->isChecked(); }

void JobActivityPanel::select(bridge::JobActivityGroup group) {
  // The click has already flipped the checkable tile, so clicking the selected one unchecks it.
  // update_details() checks it again and leaves rows and resources as they are.
  if (selected_ == group) {
    update_details();
    return;
  }
  selected_ = group;
  {
    // The toggle's handler would call update_details() while the rows are still the former
    // group's. With its signals blocked the arrow has to be set by hand.
    const QSignalBlocker quiet(resources_toggle_);
    resources_toggle_->setChecked(false);
    resources_toggle_->setArrowType(Qt::RightArrow);
  }
  const auto& snapshot = model_.snapshot();
  const auto* g = snapshot ? group_of(*snapshot, group) : nullptr;
  // Without a snapshot, or when it lacks the group, the rows are emptied so that none of the
  // former group's remain.
  rows_->apply(g ? g->jobs : std::vector<bridge::JobActivityEntry>{});
  list_->scrollToTop();
  update_details();
}

void show_job_indicator(QLabel* indicator, const JobActivityModel& model) {
  const auto& snapshot = model.snapshot();
  // The error comes first: a model that has failed shows the warning even while its last snapshot
  // still counts running jobs.
  if (model.error()) {
    indicator->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-warning")).pixmap(12, 12));
    // Where the icon theme has no warning icon the pixmap is null, and a warning sign as text
    // stands in.
    indicator->setText(indicator->pixmap().isNull() ? QStringLiteral("\u26a0") : QString());
    indicator->setStyleSheet(QStringLiteral("color: orange;"));
  } else if (snapshot && (snapshot->running > 0 || snapshot->queued > 0)) {
    indicator->setPixmap({});
    indicator->setText(QStringLiteral("\u25cf"));
    indicator->setStyleSheet(QString());
  } else {
    indicator->clear();
  }
  indicator->setProperty(kDataProperty, true);
}

void JobActivityPanel::update_from_model() {
  const auto& snapshot = model_.snapshot();
  const bool unavailable = model_.error().has_value();
  set_text(footer_, model_.footer_text(), language_);
  show_job_indicator(indicator_, model_);
  // The tiles are refreshed on each change, not only with a new revision: an error can come or go
  // while the snapshot stays the same, and it enters the tiles' text.
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const auto group = kJobActivityGroups[i];
    const auto* g = snapshot ? group_of(*snapshot, group) : nullptr;
    tiles_[i]->setText(job_tile_text(group, g, unavailable, language_));
    tiles_[i]->setProperty(kDataProperty, true);
    tiles_[i]->setAccessibleName(resolve_text(title(group), language_));
    tiles_[i]->setAccessibleDescription(resolve_text(group_status(g, unavailable), language_));
  }
  // The first snapshot chooses the group the popover shows.
  if (snapshot.has_value() != had_snapshot_) {
    had_snapshot_ = snapshot.has_value();
    // A tile picked before the first snapshot came is kept; the default is for an empty selection.
    if (snapshot && !selected_) selected_ = default_group(*snapshot);
  }
  // A change that brings no new revision, such as an error alone, leaves the rows untouched.
  if (model_.snapshot_revision() != shown_revision_) {
    shown_revision_ = model_.snapshot_revision();
    const auto* g = snapshot && selected_ ? group_of(*snapshot, *selected_) : nullptr;
    rows_->apply(g ? g->jobs : std::vector<bridge::JobActivityEntry>{});
  }
  issue_->show_issue(model_.error());
  update_details();
}

// Decides what the lower half shows. With no group to show it is the loading text, or the issue
// alone after an error; a group without jobs gives its header and the empty text, one with jobs
// its header and the list.
void JobActivityPanel::update_details() {
  const auto& snapshot = model_.snapshot();
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    tiles_[i]->setChecked(selected_ == kJobActivityGroups[i]);
  }
  const auto* g = snapshot && selected_ ? group_of(*snapshot, *selected_) : nullptr;
  header_->setVisible(g != nullptr);
  empty_->setVisible(g != nullptr && g->jobs.empty());
  list_->setVisible(g != nullptr && !g->jobs.empty());
  loading_->setVisible(g == nullptr && !model_.error());
  // The analysis group has resources by source class, and another group has them once it reports a
  // capacity.
  const bool has_resources =
      g != nullptr && (g->group == bridge::JobActivityGroup::analysis || g->capacity.has_value());
  resources_toggle_->setVisible(has_resources);
  resources_->setVisible(has_resources && resources_toggle_->isChecked());
  if (!g) return;
  set_text(group_title_, title(g->group), language_);
  set_text(group_count_,
           text_ref("Screen", "jobActivity.count", {QString::number(g->running + g->queued)}),
           language_);
  // Building the lines is left until they can be seen; the toggle's handler calls this method
  // again when it opens them.
  if (!resources_->isVisible()) return;
  QStringList lines;
  if (g->group == bridge::JobActivityGroup::analysis) {
    const auto resources = source_resources(*snapshot);
    // A line for each source class in this fixed order, even when it has no resources. One kind
    // with 1 of 2 running adds three spaces, the kind's title and "1/2".
    for (const auto source :
         {bridge::AnalysisSourceClass::image, bridge::AnalysisSourceClass::video,
          bridge::AnalysisSourceClass::audio, bridge::AnalysisSourceClass::manual}) {
      QString line = resolve_text(title(source), language_);
      for (const auto& r : resources) {
        if (static_cast<int>(r.source_class) != static_cast<int>(source)) continue;
        line += QStringLiteral("   ") + resolve_text(app::title(r.kind), language_) +
                QStringLiteral(" %1/%2").arg(r.running).arg(r.capacity);
      }
      lines << line;
    }
  }
  // First the group's own slots, then the media slots of the snapshot as a whole, which read the
  // same whichever group is selected.
  if (g->capacity) {
    lines << resolve_text(text_ref("Screen", "jobActivity.slots",
                                   {QString::number(g->used), QString::number(*g->capacity)}),
                          language_);
    lines << resolve_text(text_ref("Screen", "jobActivity.sharedSlots",
                                   {QString::number(snapshot->media_io_used),
                                    QString::number(snapshot->media_io_capacity)}),
                          language_);
  }
  resources_->setText(lines.join(QLatin1Char('\n')));
}

JobStatusButton::JobStatusButton(JobActivityModel& model, JobActivityPanel::Open open,
                                 DisplayLanguage language, QWidget* parent)
    : QPushButton(parent), model_(model), open_(std::move(open)), language_(language) {
  setObjectName("jobStatusButton");
  setFlat(true);
  // The same text step serves the first display and each later change of the model, which is held
  // by reference and must outlive the button.
  const auto show = [this] { set_text(this, model_.footer_text(), language_); };
  show();
  connect(&model_, &ObservedModel::changed, this, show);
  connect(this, &QPushButton::clicked, this, &JobStatusButton::open_popover);
}

void JobStatusButton::open_popover() {
  // While a popover is there, a further click does not open a second.
  if (popover()) return;
  popover_ = new JobActivityPanel(model_, open_, language_, this);
  // The popup flag makes the panel a window of its own although the button stays its parent, and a
  // click outside closes it. Closing deletes it, so the next opening is a new panel with a fresh
  // selection.
  popover_->setWindowFlags(Qt::Popup);
  popover_->setAttribute(Qt::WA_DeleteOnClose);
  connect(popover_, &JobActivityPanel::close_requested, popover_, &QWidget::close);
  // The wanted place is right under the button, its left edges in line.
  QPoint at = mapToGlobal(QPoint(0, height()));
  if (const QScreen* screen = this->screen()) {
    const QRect room = screen->availableGeometry();
    // Keeps the panel's 400 pixels on the screen: with edges 0 and 1919, an x of 1700 becomes
    // 1519. The inner max matters on a screen narrower than the panel, since std::clamp needs an
    // upper bound not below the lower one.
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - 400)));
    // Too little room below turns the panel above the button. With the screen's bottom at 1039 and
    // y at 700, 1180 is too far, so a button whose top is at 670 puts the panel at 190. It never
    // goes above the screen's top.
    if (at.y() + 480 > room.bottom())
      at.setY(std::max(room.top(), mapToGlobal(QPoint(0, 0)).y() - 480));
  }
  popover_->move(at);
  popover_->show();
}

}  // namespace pellix::app

#include "moc_job_activity_view.cpp"
