#include "views/transcript_list.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "capture/capture_types.h"
#include "models/analysis_model.h"
#include "views/text.h"

namespace pellix::app {

namespace {

TextRef recognizing(const bridge::TranscriptSegment& segment, DisplayLanguage language) {
  return text_ref("Analysis", QStringLiteral("analysisView.transcript.recognizingSource"),
                  {resolve_text(title(segment.source), language)});
}

// A row is kept for the same segment in the same role: a final segment and a draft never share
// one, whatever their ids. A draft is said anew under a new id at each change of its words, so
// its row is kept by its source and its place among that source's drafts: a new row at each
// change would be made, styled and laid out afresh about once a second.
std::string row_key(const bridge::TranscriptSegment& segment, bool is_final, int draft_place) {
  std::string key =
      std::string(is_final ? "f" : "d") + std::to_string(static_cast<int>(segment.source)) + ':';
  return is_final ? key + segment.id : key + std::to_string(draft_place);
}

// The list's two columns, the finals' over the drafts', each as tall as its rows at the list's
// width and never less. A box layout asked again in the list's old height, as it is whenever a
// draft grew before the list has made room for it, squeezes every final row, to grow them back
// once the room is made: twice the page's rows at each change of a draft.
class TranscriptListColumns final : public QLayout {
 public:
  using QLayout::QLayout;
  ~TranscriptListColumns() override {
    while (!items_.isEmpty()) delete items_.takeLast();
  }

  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    int height = 0;
    for (QLayoutItem* item : items_) height += item_height(*item, width);
    return height;
  }
  QSize sizeHint() const override {
    int width = 0;
    for (QLayoutItem* item : items_) width = std::max(width, item->sizeHint().width());
    return {width, heightForWidth(width)};
  }
  QSize minimumSize() const override {
    QSize least;
    for (QLayoutItem* item : items_) {
      least.setWidth(std::max(least.width(), item->minimumSize().width()));
      least.setHeight(least.height() + item->minimumSize().height());
    }
    return least;
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    int top = rect.top();
    for (QLayoutItem* item : items_) {
      const int height = item_height(*item, rect.width());
      item->setGeometry(QRect(rect.left(), top, rect.width(), height));
      top += height;
    }
  }

 private:
  static int item_height(QLayoutItem& item, int width) {
    if (item.isEmpty()) return 0;
    return item.hasHeightForWidth() ? item.heightForWidth(width) : item.sizeHint().height();
  }

  QList<QLayoutItem*> items_;
};

QVBoxLayout* transcript_list_column(QWidget* widget) {
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  return column;
}

// Puts `widget` at `index` of `column`, moving it only when it is elsewhere.
void transcript_list_place(QVBoxLayout& column, QWidget* widget, int index) {
  QLayoutItem* item = column.itemAt(index);
  if (item && item->widget() == widget) return;
  column.removeWidget(widget);
  column.insertWidget(index, widget);
}

// Scrolls `area` the least that shows `rect` (in the coordinates of the area's widget); a rect
// taller than the view shows from its top, where a row has its stamp and first line.
void reveal(QScrollArea& area, const QRect& rect) {
  QScrollBar* bar = area.verticalScrollBar();
  const int view = area.viewport()->height();
  const int top = bar->value();
  if (rect.height() > view || rect.top() < top) {
    bar->setValue(rect.top());
  } else if (rect.bottom() >= top + view) {
    bar->setValue(rect.bottom() + 1 - view);
  }
}

// A segment's text, which keeps the heights it was laid out to. The list's layouts ask every
// row's height again at each change of any row, at more than one width (the size hint's and the
// list's), and an uncached label lays its whole text out for each ask: every update of the live
// draft would cost the whole page's text layout.
class SegmentText final : public QLabel {
 public:
  using QLabel::QLabel;

  void show_text(const QString& text) {
    set_data_text(this, text);
    forget_heights();
  }

  int heightForWidth(int width) const override {
    for (const auto& [known, height] : heights_) {
      if (known == width) return height;
    }
    const int height = QLabel::heightForWidth(width);
    heights_[next_] = {width, height};
    next_ = (next_ + 1) % heights_.size();
    return height;
  }

 protected:
  void changeEvent(QEvent* event) override {
    switch (event->type()) {
      case QEvent::FontChange:
      case QEvent::StyleChange:
      case QEvent::ContentsRectChange:
      case QEvent::LayoutDirectionChange:
        forget_heights();
        break;
      default:
        break;
    }
    QLabel::changeEvent(event);
  }

 private:
  void forget_heights() { heights_.fill({-1, -1}); }

  // Width and height pairs; a width of -1 is none.
  mutable std::array<std::pair<int, int>, 4> heights_ = {{{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}};
  mutable std::size_t next_ = 0;
};

}  // namespace

struct TranscriptList::Row {
  ~Row() { delete widget; }
  std::string key;
  QPointer<QWidget> widget;
  QPushButton* time = nullptr;
  QLabel* source = nullptr;
  SegmentText* text = nullptr;
  // What the row shows, so that an update touches only what changed.
  bridge::TranscriptSegment shown;
  bool filled = false;
};

TranscriptList::TranscriptList(DisplayLanguage language, QWidget* parent)
    : QScrollArea(parent), language_(language) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  rows_widget_ = new QWidget(this);
  auto* rows = new TranscriptListColumns(rows_widget_);
  rows->setContentsMargins(0, 0, 0, 0);
  // The final segments and the drafts are columns of their own: a change of a draft lays out
  // the drafts' column, while the finals' column keeps its size and its rows are not asked
  // again, however many the page holds.
  finals_widget_ = new QWidget(rows_widget_);
  finals_widget_->setObjectName("transcriptFinals");
  finals_layout_ = transcript_list_column(finals_widget_);
  drafts_widget_ = new QWidget(rows_widget_);
  drafts_widget_->setObjectName("transcriptDrafts");
  drafts_layout_ = transcript_list_column(drafts_widget_);
  rows->addWidget(finals_widget_);
  rows->addWidget(drafts_widget_);
  setWidget(rows_widget_);
  QScrollBar* bar = verticalScrollBar();
  // The list keeps a clicked row in view while the player bar that its click brings up takes
  // room from it, and a live run's newest words while the reader stays at the end; the reader's
  // own scrolling lets go of the row, and away from the end, of the newest words.
  connect(bar, &QScrollBar::rangeChanged, this, &TranscriptList::range_changed);
  connect(bar, &QScrollBar::actionTriggered, this, &TranscriptList::let_go_of_row);
  connect(bar, &QScrollBar::valueChanged, this,
          [this, bar](int value) { at_end_ = value >= bar->maximum(); });
}

TranscriptList::~TranscriptList() = default;

void TranscriptList::show_page(const bridge::TranscriptPage& page, bool playable, bool live,
                               int body_size) {
  // Another run or another page of it is read from its start; a live one from its end.
  const bool new_list = page.run_id != run_id_ || page.offset != offset_ || rows_.empty();
  run_id_ = page.run_id;
  offset_ = page.offset;
  live_ = live;
  const bool refont = body_size != body_size_;
  body_size_ = body_size;
  playable_ = playable;

  // The rows as they were, in order: a page that keeps them in place takes each in turn, and
  // only one that moved them looks them up by key.
  std::vector<std::unique_ptr<Row>> previous = std::move(rows_);
  rows_.clear();
  std::size_t in_turn = 0;
  std::map<std::string, std::unique_ptr<Row>> moved;
  const auto take = [&](const std::string& key) -> std::unique_ptr<Row> {
    if (moved.empty() && in_turn < previous.size() && previous[in_turn]->key == key) {
      return std::move(previous[in_turn++]);
    }
    for (; in_turn < previous.size(); ++in_turn) {
      std::string known = previous[in_turn]->key;
      moved.emplace(std::move(known), std::move(previous[in_turn]));
    }
    auto found = moved.find(key);
    if (found == moved.end()) return nullptr;
    std::unique_ptr<Row> row = std::move(found->second);
    moved.erase(found);
    return row;
  };
  bool made = false;
  const auto place = [&](const bridge::TranscriptSegment& segment, bool is_final, int draft_place) {
    std::string key = row_key(segment, is_final, draft_place);
    std::unique_ptr<Row> row = take(key);
    if (!row) {
      row.reset(make_row(is_final ? finals_widget_ : drafts_widget_));
      row->key = std::move(key);
      made = true;
    }
    if (refont) {
      QFont body = row->text->font();
      body.setPointSize(body_size_);
      row->text->setFont(body);
    }
    row->time->setEnabled(playable_);
    fill_row(*row, segment, is_final);
    rows_.push_back(std::move(row));
  };
  for (const auto& segment : page.segments) place(segment, true, 0);
  std::map<bridge::AudioSource, int> drafts_of;
  for (const auto& segment : page.drafts) place(segment, false, drafts_of[segment.source]++);
  // The rows of segments the page no longer holds go; the kept row with its own.
  previous.clear();
  moved.clear();
  // In the page's order, the finals in their column and the drafts in theirs.
  int finals = 0;
  int drafts = 0;
  for (const auto& row : rows_) {
    if (row->shown.is_final) {
      transcript_list_place(*finals_layout_, row->widget, finals++);
    } else {
      transcript_list_place(*drafts_layout_, row->widget, drafts++);
    }
  }
  // Tab follows the rows as they show: a draft's row, kept while finals are said above it, comes
  // after the newest of them.
  if (made) {
    QWidget* before = nullptr;
    for (const auto& row : rows_) {
      if (before) QWidget::setTabOrder(before, row->time);
      before = row->time;
    }
  }
  if (new_list) {
    kept_row_.clear();
    at_end_ = true;
    verticalScrollBar()->setValue(live_ ? verticalScrollBar()->maximum() : 0);
  }
  follow_end();
}

TranscriptList::Row* TranscriptList::make_row(QWidget* list_column) {
  auto* made = new Row;
  auto* row = new QWidget(list_column);
  made->widget = row;
  auto* line = new QHBoxLayout(row);
  // A line ends a scroll bar's width short of the list's edge: it never runs under the bar,
  // whether the style draws the bar beside the list or over it.
  line->setContentsMargins(0, 5, style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this),
                           5);
  line->setSpacing(14);
  made->time = new QPushButton(row);
  made->time->setObjectName("segmentTime");
  made->time->setFlat(true);
  made->time->setProperty(kDataProperty, true);
  caption_style(made->time, true);
  made->time->setEnabled(playable_);
  connect(made->time, &QPushButton::clicked, row, [this, made] {
    keep_in_view(made->widget);
    emit stamp_clicked(made->shown.start_frame);
  });
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  made->source = new QLabel(row);
  caption_style(made->source);
  made->text = new SegmentText(row);
  made->text->setObjectName("segmentText");
  made->text->setWordWrap(true);
  made->text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont body = made->text->font();
  body.setPointSize(body_size_);
  made->text->setFont(body);
  column->addWidget(made->source);
  column->addWidget(made->text);
  line->addWidget(made->time, 0, Qt::AlignTop);
  line->addLayout(column, 1);
  return made;
}

void TranscriptList::fill_row(Row& row, const bridge::TranscriptSegment& segment, bool is_final) {
  const bridge::TranscriptSegment& shown = row.shown;
  if (!row.filled || shown.start_frame != segment.start_frame) {
    row.time->setText(transcript_time_stamp(segment.start_frame));
  }
  if (!row.filled || shown.is_final != is_final || shown.source != segment.source) {
    row.widget->setObjectName(is_final ? "transcriptSegment" : "transcriptDraft");
    set_text(row.source, is_final ? title(segment.source) : recognizing(segment, language_),
             language_);
    row.text->setStyleSheet(is_final ? QString() : QStringLiteral("color: palette(mid);"));
  }
  if (!row.filled || shown.text != segment.text) {
    row.text->show_text(QString::fromStdString(segment.text));
  }
  // Most rows are unchanged at each update: their segment is not copied again.
  if (!row.filled || shown.id != segment.id || shown.text != segment.text ||
      shown.end_frame != segment.end_frame || shown.start_frame != segment.start_frame ||
      shown.source != segment.source || shown.is_final != is_final) {
    row.shown = segment;
    row.shown.is_final = is_final;
  }
  row.filled = true;
}

void TranscriptList::keep_in_view(QWidget* row) {
  kept_row_ = row;
  // The page around the list scrolls too where the window is shorter than the tab.
  for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
    if (auto* page = qobject_cast<QScrollArea*>(up)) {
      connect(page->verticalScrollBar(), &QScrollBar::rangeChanged, this,
              &TranscriptList::show_kept_row, Qt::UniqueConnection);
      connect(page->verticalScrollBar(), &QScrollBar::actionTriggered, this,
              &TranscriptList::let_go_of_row, Qt::UniqueConnection);
      outer_page_ = page;
      break;
    }
  }
}

void TranscriptList::let_go_of_row() { kept_row_.clear(); }

void TranscriptList::range_changed() {
  follow_end();
  show_kept_row();
}

void TranscriptList::follow_end() {
  if (!live_ || !at_end_ || kept_row_) return;
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TranscriptList::show_kept_row() {
  if (!kept_row_) return;
  // Asked while the scroll areas lay out anew: the rows have their places only once they are
  // done.
  QTimer::singleShot(0, this, [this] {
    if (!kept_row_) return;
    QWidget* row = kept_row_;
    reveal(*this, QRect(row->mapTo(widget(), QPoint(0, 0)), row->size()));
    if (!outer_page_ || !outer_page_->widget()) return;
    // Of the row, what the list shows, in the page's coordinates.
    QRect shown = QRect(row->mapTo(viewport(), QPoint(0, 0)), row->size()) & viewport()->rect();
    if (shown.isEmpty()) return;
    reveal(*outer_page_,
           QRect(viewport()->mapTo(outer_page_->widget(), shown.topLeft()), shown.size()));
  });
}

}  // namespace pellix::app

#include "moc_transcript_list.cpp"
