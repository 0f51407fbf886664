#include "views/capture_sidebar.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "views/text.h"

namespace pellix::app {
namespace {

// Row metrics, in device-independent pixels.
constexpr int kSidebarRowPadding = 6;
constexpr int kSidebarLineSpacing = 4;
constexpr int kSidebarSymbolFrame = 22;
constexpr int kSidebarSpacing = 10;
constexpr int kSidebarMargin = 8;
constexpr int kSidebarCaptionGap = 4;

QIcon sidebar_symbol(SidebarEntryKind kind, const QStyle* style) {
  switch (kind) {
    case SidebarEntryKind::audio:
      return QIcon::fromTheme("audio-x-generic", style->standardIcon(QStyle::SP_MediaVolume));
    case SidebarEntryKind::snapshot:
      return QIcon::fromTheme("image-x-generic", style->standardIcon(QStyle::SP_FileIcon));
    case SidebarEntryKind::screen:
      return QIcon::fromTheme("video-x-generic", style->standardIcon(QStyle::SP_MediaPlay));
    case SidebarEntryKind::manual:
      break;
  }
  return QIcon::fromTheme("text-x-generic", style->standardIcon(QStyle::SP_FileDialogDetailedView));
}

QFont sidebar_title_font(QFont font) {
  font.setWeight(QFont::Medium);
  return font;
}

QFont sidebar_caption_font(QFont font) {
  font.setPointSizeF(font.pointSizeF() * 0.85);
  return font;
}

// Paints a header as a small heading and an entry as its symbol beside two lines: the title,
// and a caption whose time (or review text) is never cut before the title is.
//
// A row's text is shaped, elided and drawn afresh at every paint, and the start over a large
// library paints the same screenful of rows several times while the rest of the list comes in,
// each pass about a millisecond of the GUI thread. An entry's row is therefore kept as painted,
// keyed by everything it is painted from: the entry itself as listed, its group, its size, the
// view's state of it, the backdrop under it and the style it is drawn in. A changed entry is
// another key, so no announcement of a change has to reach the cache for a row to be painted anew.
class CaptureSidebarDelegate : public QStyledItemDelegate {
 public:
  CaptureSidebarDelegate(const CaptureSidebarModel& rows, QAbstractItemView* view)
      : QStyledItemDelegate(view), rows_(rows), view_(view) {}

  // Made once: an icon made anew for each row decodes its image again at every paint. A style's
  // icon learns its image's proportions only once it has made a pixmap of it: until then, painted
  // into a row kept as a pixmap, it stretches the image over the whole square, where painted on
  // the list itself it keeps them. Made here once at the size it is painted, a kept row's symbol
  // looks as the list's own.
  const QIcon& symbol(SidebarEntryKind kind, const QStyle* style, QSize size) const {
    QIcon& icon = symbols_[static_cast<std::size_t>(kind)];
    if (icon.isNull()) {
      icon = sidebar_symbol(kind, style);
      settle(icon, size);
    }
    return icon;
  }
  const QIcon& problem(const QStyle* style, QSize size) const {
    if (problem_.isNull()) {
      problem_ =
          QIcon::fromTheme("dialog-warning", style->standardIcon(QStyle::SP_MessageBoxWarning));
      settle(problem_, size);
    }
    return problem_;
  }

  // Measured once per font: the view asks for every row of a library of thousands.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!sized_font_ || *sized_font_ != option.font) {
      const QFont& font = option.font;
      const int caption = QFontMetrics(sidebar_caption_font(font)).height();
      header_size_ = {0, caption + 2 * kSidebarRowPadding + 4};
      entry_size_ = {0, 2 * kSidebarRowPadding + QFontMetrics(sidebar_title_font(font)).height() +
                            kSidebarLineSpacing + caption};
      sized_font_ = font;
    }
    return index.data(CaptureSidebarModel::HeaderRole).toBool() ? header_size_ : entry_size_;
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& given,
             const QModelIndex& index) const override {
    const SidebarEntry* entry = rows_.entry(index);
    const std::optional<QColor> backdrop =
        entry ? kept_backdrop(*painter, given, *entry) : std::nullopt;
    if (!backdrop) {
      paint_row(painter, given, index);
      return;
    }
    const qreal ratio = painter->device()->devicePixelRatio();
    const QPixmap& kept = kept_row(*painter, given, index, *entry, *backdrop, ratio);
    painter->drawPixmap(given.rect.topLeft(), kept);
  }

 private:
  // Everything outside the row that its pixels depend on; a change of any drops every row kept.
  struct Look {
    QFont font;
    QPalette palette;
    const QStyle* style = nullptr;
    QString icon_theme;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    bool operator==(const Look&) const = default;
  };
  struct KeptRow {
    SidebarEntry entry;
    quintptr group = 0;
    QSize size;
    // Where the row's middle falls below its top: the middle of a row partly above the list's
    // top rounds the other way, and its symbol is drawn a pixel higher.
    int middle = 0;
    qreal ratio = 1;
    QStyle::State state;
    QStyleOptionViewItem::ViewItemFeatures features;
    QRgb backdrop = 0;
    QPixmap pixmap;
    std::uint64_t used = 0;
  };

  // The colour the row is painted over, when the row can be kept: the view's own backdrop is one
  // opaque colour, and nothing else lies under the row. A selected or hovered row (the style may
  // paint the whole line under it), alternating colours, a style sheet, a transform beyond a
  // move or a fractional pixel ratio are painted as they come; a running capture's duration
  // moves while its entry stays the same, so its row is too.
  std::optional<QColor> kept_backdrop(const QPainter& painter, const QStyleOptionViewItem& option,
                                      const SidebarEntry& entry) const {
    if (entry.running() || option.state & (QStyle::State_Selected | QStyle::State_MouseOver) ||
        option.features & QStyleOptionViewItem::Alternate || option.rect.isEmpty()) {
      return std::nullopt;
    }
    if (painter.transform().type() > QTransform::TxTranslate) return std::nullopt;
    const qreal ratio = painter.device()->devicePixelRatio();
    if (ratio != std::round(ratio)) return std::nullopt;
    const QWidget* viewport = view_->viewport();
    if (!viewport->autoFillBackground() || view_->style()->inherits("QStyleSheetStyle")) {
      return std::nullopt;
    }
    const QBrush& brush = viewport->palette().brush(viewport->backgroundRole());
    if (brush.style() != Qt::SolidPattern || brush.color().alpha() != 255) return std::nullopt;
    return brush.color();
  }

  const QPixmap& kept_row(const QPainter& painter, const QStyleOptionViewItem& given,
                          const QModelIndex& index, const SidebarEntry& entry, QColor backdrop,
                          qreal ratio) const {
    const QStyle* style = view_->style();
    Look look{given.font, given.palette, style, QIcon::themeName(), given.direction};
    if (look != look_) {
      kept_.clear();
      kept_bytes_ = 0;
      look_ = std::move(look);
    }
    ++uses_;
    const QRgb backdrop_rgb = backdrop.rgba();
    const int middle = given.rect.center().y() - given.rect.top();
    for (KeptRow& row : kept_) {
      if (row.entry.id == entry.id && row.group == index.internalId() &&
          row.size == given.rect.size() && row.middle == middle && row.ratio == ratio &&
          row.state == given.state && row.features == given.features &&
          row.backdrop == backdrop_rgb && row.entry == entry) {
        row.used = uses_;
        return row.pixmap;
      }
    }
    QPixmap pixmap(given.rect.size() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(backdrop);
    {
      QPainter into(&pixmap);
      into.setRenderHints(painter.renderHints());
      into.setLayoutDirection(given.direction);
      into.translate(-given.rect.topLeft());
      paint_row(&into, given, index);
    }
    const std::size_t bytes = row_bytes(pixmap);
    // At most three screenfuls of rows are kept, the least recently painted let go first:
    // enough for the rows shown, in both states a click flips, while the list scrolls by.
    const QSize shown = view_->viewport()->size() * ratio;
    const std::size_t budget = 3 * static_cast<std::size_t>(std::max(shown.width(), 1)) *
                               static_cast<std::size_t>(std::max(shown.height(), 1)) * 4;
    while (!kept_.empty() && kept_bytes_ + bytes > budget) {
      const auto oldest =
          std::min_element(kept_.begin(), kept_.end(),
                           [](const KeptRow& a, const KeptRow& b) { return a.used < b.used; });
      kept_bytes_ -= row_bytes(oldest->pixmap);
      kept_.erase(oldest);
    }
    kept_bytes_ += bytes;
    kept_.push_back(KeptRow{entry, index.internalId(), given.rect.size(), middle, ratio,
                            given.state, given.features, backdrop_rgb, std::move(pixmap), uses_});
    return kept_.back().pixmap;
  }

  static void settle(const QIcon& icon, QSize size) {
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Selected}) icon.pixmap(size, mode);
  }

  static std::size_t row_bytes(const QPixmap& pixmap) {
    return static_cast<std::size_t>(pixmap.width()) * static_cast<std::size_t>(pixmap.height()) * 4;
  }

  void paint_row(QPainter* painter, const QStyleOptionViewItem& given,
                 const QModelIndex& index) const {
    QStyleOptionViewItem option = given;
    initStyleOption(&option, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    painter->save();
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    const QColor secondary = option.palette.color(group, QPalette::PlaceholderText);
    if (index.data(CaptureSidebarModel::HeaderRole).toBool()) {
      QFont font = sidebar_caption_font(option.font);
      font.setBold(true);
      painter->setFont(font);
      painter->setPen(secondary);
      const QRect text =
          option.rect.adjusted(kSidebarMargin, kSidebarRowPadding, -kSidebarMargin, 0);
      painter->drawText(text, Qt::AlignLeft | Qt::AlignBottom,
                        QFontMetrics(font).elidedText(option.text, Qt::ElideRight, text.width()));
      painter->restore();
      return;
    }
    // The selection's and hover's backdrop as the style draws it, without the default text.
    option.text.clear();
    option.icon = QIcon();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, widget);
    const bool selected = option.state & QStyle::State_Selected;
    const QColor primary =
        option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor caption = selected ? primary : secondary;

    const QRect inner = option.rect.adjusted(kSidebarMargin, kSidebarRowPadding, -kSidebarMargin,
                                             -kSidebarRowPadding);
    const auto kind =
        static_cast<SidebarEntryKind>(index.data(CaptureSidebarModel::KindRole).toInt());
    const int icon_size = std::min(16, inner.height());
    const QRect symbol(inner.left() + (kSidebarSymbolFrame - icon_size) / 2,
                       inner.center().y() - icon_size / 2, icon_size, icon_size);
    this->symbol(kind, style, symbol.size())
        .paint(painter, symbol, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);

    const int left = inner.left() + kSidebarSymbolFrame + kSidebarSpacing;
    const int width = std::max(0, inner.right() - left + 1);
    const QFont title_font = sidebar_title_font(option.font);
    const QFontMetrics title_metrics(title_font);
    painter->setFont(title_font);
    painter->setPen(primary);
    const QRect title(left, inner.top(), width, title_metrics.height());
    painter->drawText(
        title, Qt::AlignLeft | Qt::AlignVCenter,
        title_metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));

    const QFont caption_font = sidebar_caption_font(option.font);
    const QFontMetrics caption_metrics(caption_font);
    painter->setFont(caption_font);
    painter->setPen(caption);
    const QRect line(left, title.bottom() + 1 + kSidebarLineSpacing, width,
                     caption_metrics.height());
    // From the right: the problem symbol, then the duration; the time takes what is left.
    int right = line.right();
    if (index.data(CaptureSidebarModel::ProblemRole).toBool()) {
      const int size = caption_metrics.height();
      const QRect problem(right - size + 1, line.top(), size, size);
      this->problem(style, problem.size()).paint(painter, problem);
      right -= size + kSidebarCaptionGap;
    }
    const QString duration = index.data(CaptureSidebarModel::DurationRole).toString();
    if (!duration.isEmpty()) {
      const int used = caption_metrics.horizontalAdvance(duration);
      painter->drawText(QRect(right - used + 1, line.top(), used, line.height()),
                        Qt::AlignRight | Qt::AlignVCenter, duration);
      right -= used + kSidebarCaptionGap;
    }
    const int room = std::max(0, right - line.left() + 1);
    painter->drawText(
        QRect(line.left(), line.top(), room, line.height()), Qt::AlignLeft | Qt::AlignVCenter,
        caption_metrics.elidedText(index.data(CaptureSidebarModel::CaptionRole).toString(),
                                   Qt::ElideRight, room));
    painter->restore();
  }

  const CaptureSidebarModel& rows_;
  QAbstractItemView* view_;
  mutable std::array<QIcon, 4> symbols_;
  mutable QIcon problem_;
  mutable std::optional<QFont> sized_font_;
  mutable QSize header_size_;
  mutable QSize entry_size_;
  mutable Look look_;
  mutable std::vector<KeptRow> kept_;
  mutable std::size_t kept_bytes_ = 0;
  mutable std::uint64_t uses_ = 0;
};

const char* sidebar_action_name(SidebarAction action) {
  switch (action) {
    case SidebarAction::review:
      return "captureSidebarReview";
    case SidebarAction::retry:
      return "captureSidebarRetry";
    case SidebarAction::remove:
      break;
  }
  return "captureSidebarDelete";
}

}  // namespace

CaptureSidebar::CaptureSidebar(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent),
      model_(model),
      language_(language),
      rows_(new CaptureSidebarModel(model.library(), model.manual(), model.workspace(), language,
                                    this)),
      new_(new QPushButton(this)),
      list_(new QTreeView(this)) {
  setObjectName("captureSidebar");
  setMinimumWidth(200);
  rows_->follow_running(model.recording(), model.screen());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // A new manual input goes through the manual commands, so the button follows their rule for
  // when one may start (no sheet or panel open, nothing running, not closing).
  new_->setObjectName("manualNewButton");
  new_->setIcon(QIcon::fromTheme("document-new", style()->standardIcon(QStyle::SP_FileIcon)));
  set_text(new_, text_ref("Manual", "manual.new"), language_);
  new_->setStyleSheet(QStringLiteral("text-align: left; padding: 4px 8px;"));
  auto* new_row = new QWidget(this);
  auto* new_layout = new QVBoxLayout(new_row);
  new_layout->setContentsMargins(12, 12, 12, 12);
  new_layout->addWidget(new_);
  layout->addWidget(new_row);
  connect(new_, &QPushButton::clicked, this, [this] {
    QCoro::connect(AppCommandDispatcher({model_.manual_command_scope()})
                       .perform(AppCommandRequest::new_manual_input()),
                   this, [](bool) {});
  });
  list_->setObjectName("captureLibrary");
  list_->setHeaderHidden(true);
  list_->setRootIsDecorated(false);
  list_->setIndentation(0);
  list_->setItemsExpandable(false);
  list_->setExpandsOnDoubleClick(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setItemDelegate(new CaptureSidebarDelegate(*rows_, list_));
  // A row that leaves (a kept capture moving from the undecided group to its day) makes the
  // view move its current row to a neighbour: that is no choice of the user's. Connected before
  // the view's own selection model hears of the removal, and ended after it has.
  connect(rows_, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { ++rows_moving_; });
  list_->setModel(rows_);
  connect(rows_, &QAbstractItemModel::rowsRemoved, this, [this] { --rows_moving_; });
  list_->expandAll();
  layout->addWidget(list_);

  // A group that appears comes open, as every group is.
  connect(rows_, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex& parent, int first, int last) {
            if (!parent.isValid()) {
              for (int row = first; row <= last; ++row) list_->expand(rows_->index(row, 0));
            }
            sync_selection();
          });
  connect(rows_, &QAbstractItemModel::rowsRemoved, this, &CaptureSidebar::sync_selection);
  // Another section's list comes with its groups open.
  connect(rows_, &QAbstractItemModel::modelReset, this, [this] {
    last_selected_.reset();
    list_->expandAll();
    sync_section();
    sync_selection();
  });
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            if (syncing_ || rows_moving_ > 0) return;
            if (const SidebarEntry* entry = rows_->entry(current)) choose(*entry);
          });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    if (QMenu* menu = menu_for(list_->indexAt(at))) {
      menu->popup(list_->viewport()->mapToGlobal(at));
    }
  });
  connect(&model_.workspace(), &WorkspaceModel::changed, this, &CaptureSidebar::sync_selection);
  connect(&model_.manual(), &ManualInputModel::changed, this, &CaptureSidebar::sync_selection);
  connect(rows_, &CaptureSidebarModel::selection_settled, this, &CaptureSidebar::sync_selection);
  connect(&model_.workspace(), &WorkspaceModel::changed, this, &CaptureSidebar::sync_section);
  connect(&model_.manual(), &ManualInputModel::changed, this, &CaptureSidebar::sync_section);
  connect(&model_, &AppModel::changed, this, &CaptureSidebar::sync_section);
  // The list's height changes with each page laid out, its position with each scroll. Rows just
  // inserted are not laid out yet: the range the view gives them once they are is what counts.
  connect(list_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          &CaptureSidebar::list_more_near_end);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          &CaptureSidebar::list_more_near_end);
  sync_section();
  sync_selection();
}

void CaptureSidebar::sync_section() {
  const bool manual = rows_->section() == WorkspaceSection::manual;
  new_->parentWidget()->setVisible(manual);
  list_->setObjectName(manual ? "manualLibrary" : "captureLibrary");
  list_->setAccessibleName(resolve_text(title(rows_->section()), language_));
  const ManualInputModel& inputs = model_.manual();
  list_->setEnabled(!manual || (!inputs.closing() && inputs.activity() == ManualActivity::idle));
  new_->setEnabled(manual && AppCommandDispatcher({model_.manual_command_scope()})
                                 .is_available(AppCommandRequest::new_manual_input()));
}

void CaptureSidebar::choose(const SidebarEntry& entry) {
  // The workspace changes its section and its selection one after the other; in between the
  // sidebar would show (and scroll to) the other section's selection.
  choosing_ = true;
  rows_->select(entry);
  choosing_ = false;
  sync_selection();
}

void CaptureSidebar::list_more_near_end() {
  if (!rows_->more_to_list()) return;
  const QScrollBar* bar = list_->verticalScrollBar();
  if (bar->maximum() - bar->value() <= bar->pageStep()) rows_->list_more();
}

void CaptureSidebar::sync_selection() {
  if (choosing_) return;
  const std::optional<std::string> selected = rows_->selected_id();
  // A selection that takes the place of one that left the list (a capture deleted) is shown
  // where it stands: the list stays where the user was working in it. Any other selection
  // (chosen, a new capture, a job opened) is scrolled into view.
  const bool replaced =
      selected != last_selected_ && last_selected_ && !rows_->index_of(*last_selected_).isValid();
  last_selected_ = selected;
  const QModelIndex wanted = selected ? rows_->index_of(*selected) : QModelIndex();
  if (list_->currentIndex() == wanted && list_->selectionModel()->isSelected(wanted)) return;
  if (!wanted.isValid() && !list_->currentIndex().isValid()) return;
  syncing_ = true;
  if (wanted.isValid()) {
    // The view scrolls to a new current row by itself unless told not to.
    const bool scrolls = list_->hasAutoScroll();
    list_->setAutoScroll(false);
    list_->selectionModel()->setCurrentIndex(wanted, QItemSelectionModel::ClearAndSelect);
    list_->setAutoScroll(scrolls);
    if (!replaced) reveal(wanted);
  } else {
    list_->selectionModel()->clear();
  }
  syncing_ = false;
}

void CaptureSidebar::reveal(const QModelIndex& row) {
  const QModelIndex header = row.parent();
  if (header.isValid() && row.row() == 0) list_->scrollTo(header);
  list_->scrollTo(row);
}

QMenu* CaptureSidebar::open_menu(const std::string& id) {
  const QModelIndex index = rows_->index_of(id);
  QMenu* menu = menu_for(index);
  if (menu) menu->popup(list_->viewport()->mapToGlobal(list_->visualRect(index).center()));
  return menu;
}

QMenu* CaptureSidebar::menu_for(const QModelIndex& index) {
  const SidebarEntry* shown = rows_->entry(index);
  if (!shown) return nullptr;
  // The actions act on the entry as it was when the menu opened.
  const SidebarEntry entry = *shown;
  auto* menu = new QMenu(this);
  menu->setObjectName("captureSidebarMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const SidebarMenuEntry& item : sidebar_menu(entry)) {
    if (item.action == SidebarAction::remove && !menu->isEmpty()) menu->addSeparator();
    QAction* action = menu->addAction(resolve_text(item.label, language_));
    action->setObjectName(sidebar_action_name(item.action));
    action->setEnabled(item.enabled);
    const SidebarAction kind = item.action;
    connect(action, &QAction::triggered, this, [this, kind, entry] { perform(kind, entry); });
  }
  return menu;
}

void CaptureSidebar::perform(SidebarAction action, const SidebarEntry& entry) {
  switch (action) {
    case SidebarAction::review:
      if (const bridge::CaptureItem* item = model_.library().item(entry.id)) {
        model_.library().present_decision(*item);
      }
      return;
    case SidebarAction::retry:
      if (const bridge::CaptureItem* item = model_.library().item(entry.id)) {
        model_.library().retry(*item);
      }
      return;
    case SidebarAction::remove:
      ask_to_delete(entry);
      return;
  }
}

void CaptureSidebar::ask_to_delete(const SidebarEntry& entry) {
  const bool manual = entry.kind == SidebarEntryKind::manual;
  const TextRef question = manual ? text_ref("Manual", "manual.deleteQuestion")
                                  : text_ref("Workspace", "captureSidebar.deleteQuestion");
  const TextRef description = manual ? text_ref("Manual", "manual.deleteDescription")
                                     : text_ref("Workspace", "captureSidebar.deleteDescription");
  const TextRef keep_text =
      manual ? text_ref("Manual", "manual.keep") : text_ref("Workspace", "captureSidebar.keep");
  const TextRef delete_text =
      manual ? text_ref("Manual", "manual.delete") : text_ref("Screen", "captureRetention.delete");
  auto* box = new QMessageBox(this);
  box->setObjectName("captureSidebarDeleteAlert");
  box->setIcon(QMessageBox::Warning);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setWindowTitle(resolve_text(question, language_));
  box->setText(resolve_text(question, language_));
  tag(box, question);
  const QString title = QString::fromStdString(entry.title);
  box->setInformativeText(title.isEmpty()
                              ? resolve_text(description, language_)
                              : title + QLatin1Char('\n') + resolve_text(description, language_));
  QPushButton* keep = box->addButton(resolve_text(keep_text, language_), QMessageBox::RejectRole);
  keep->setObjectName("captureSidebarDeleteKeep");
  tag(keep, keep_text);
  QPushButton* remove =
      box->addButton(resolve_text(delete_text, language_), QMessageBox::DestructiveRole);
  remove->setObjectName("captureSidebarDeleteConfirm");
  tag(remove, delete_text);
  // Return and Escape keep: only the Delete button itself deletes.
  remove->setAutoDefault(false);
  box->setDefaultButton(keep);
  box->setEscapeButton(keep);
  fit_title(box);
  const QPointer<QPushButton> confirm(remove);
  const std::string id = entry.id;
  connect(box, &QMessageBox::buttonClicked, this, [this, id, manual, confirm](QAbstractButton* b) {
    if (!confirm || b != confirm) return;
    if (manual) {
      model_.manual().delete_input(id);
    } else if (const bridge::CaptureItem* item = model_.library().item(id)) {
      model_.library().discard(*item);
    }
  });
  box->open();
}

}  // namespace pellix::app

#include "moc_capture_sidebar.cpp"
