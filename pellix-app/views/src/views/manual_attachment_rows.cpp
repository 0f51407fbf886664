#include "views/manual_attachment_rows.h"

#include <QAction>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "models/manual_input_model.h"
#include "views/accessibility.h"
#include "views/flush_column.h"
#include "views/text.h"

namespace pellix::app {
namespace {

constexpr int kManualRowSymbolSize = 20;
// The most characters of an attachment's text its disclosure shows; the rest is left out behind
// an ellipsis. A word-wrapped label lays its whole text out again at every size a layout asks of
// it: the 4 MiB a file may hold froze the window for minutes once its text was shown.
constexpr qsizetype kManualShownSourceCharacters = 20'000;
constexpr QChar kManualEllipsis(0x2026);

// The pages read from one attachment, in page order.
std::vector<const bridge::ManualPage*> manual_row_pages(const bridge::ManualSnapshot* snapshot,
                                                        const std::string& attachment) {
  std::vector<const bridge::ManualPage*> pages;
  if (!snapshot) return pages;
  for (const auto& page : snapshot->pages) {
    if (page.attachment_id == attachment) pages.push_back(&page);
  }
  std::stable_sort(pages.begin(), pages.end(),
                   [](const auto* a, const auto* b) { return a->number < b->number; });
  return pages;
}

QLabel* manual_row_caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  caption_style(label);
  return label;
}

// A file name on one line, shortened in the middle when the row is narrow. What it shows at its
// present width is its property "shownText".
class ManualRowElidedName : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown());
  }
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    setProperty("shownText", shown());
  }
  QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }

 private:
  QString shown() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
  }
};

QIcon manual_row_icon(bridge::ManualFileKind kind, const QStyle* style) {
  const QString name = manual_attachment_symbol(kind);
  const QStyle::StandardPixmap fallback =
      kind == bridge::ManualFileKind::image ? QStyle::SP_DirIcon : QStyle::SP_FileIcon;
  return QIcon::fromTheme(name, style->standardIcon(fallback));
}

}  // namespace

QString manual_attachment_symbol(bridge::ManualFileKind kind) {
  switch (kind) {
    case bridge::ManualFileKind::pdf:
      return QStringLiteral("application-pdf");
    case bridge::ManualFileKind::image:
      return QStringLiteral("image-x-generic");
    case bridge::ManualFileKind::text:
    case bridge::ManualFileKind::markdown:
      break;
  }
  return QStringLiteral("text-x-generic");
}

void add_manual_source_text(QVBoxLayout* column, const ManualInputModel& model,
                            const bridge::ManualAttachment& attachment,
                            const bridge::ManualSnapshot* snapshot, DisplayLanguage language,
                            QWidget* parent, const QString& said_above) {
  const auto pages = manual_row_pages(snapshot, attachment.id);
  // Every page read and none holding text is a reading that is over, and says so on the row
  // itself: a picture of nothing legible would otherwise show no state at all.
  std::optional<const char*> status = model.source_text_status(attachment);
  if (!status && !pages.empty() && std::ranges::all_of(pages, [](const auto* page) {
        return QString::fromStdString(page->document.plain_text()).trimmed().isEmpty();
      })) {
    status = "manual.noText";
  }
  // An import cut off by a kill carries the same words as its error and as its status: the
  // row says them once.
  if (status && !said_above.isEmpty() &&
      resolve_text(text_ref("Manual", *status), language) == said_above) {
    status.reset();
  }
  if (status) {
    QLabel* label = manual_row_caption(QString(), parent);
    label->setObjectName("manualSourceTextStatus");
    set_text(label, text_ref("Manual", *status), language);
    column->addWidget(label);
  }
  if (pages.empty()) return;
  auto* disclosure = new QToolButton(parent);
  disclosure->setObjectName("manualOriginalToggle");
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setAutoRaise(true);
  disclosure->setCheckable(true);
  set_accessible_role(disclosure, AccessibleRole::disclosure);
  disclosure->setArrowType(Qt::RightArrow);
  set_text(disclosure, text_ref("Manual", "manual.original"), language);
  auto* content = new QWidget(parent);
  content->setObjectName("manualOriginalPages");
  auto* texts = new QVBoxLayout(content);
  texts->setContentsMargins(16, 0, 0, 0);
  texts->setSpacing(8);
  qsizetype shown = 0;
  for (const auto* page : pages) {
    if (shown >= kManualShownSourceCharacters) {
      QLabel* more = manual_row_caption(QString(kManualEllipsis), content);
      more->setObjectName("manualOriginalMore");
      more->setProperty(kDataProperty, true);
      texts->addWidget(more);
      break;
    }
    QLabel* number = manual_row_caption(resolve_text(text_ref("Manual", "manual.page"), language) +
                                            QLatin1Char(' ') + QString::number(page->number),
                                        content);
    number->setProperty(kDataProperty, true);
    texts->addWidget(number);
    QString text = QString::fromStdString(page->document.plain_text()).trimmed();
    bool cut = false;
    if (const qsizetype room = kManualShownSourceCharacters - shown; text.size() > room) {
      // A character outside the basic plane is not split in half.
      text.truncate(room > 0 && text.at(room - 1).isHighSurrogate() ? room - 1 : room);
      text.append(kManualEllipsis);
      cut = true;
    }
    shown += text.size();
    auto* body = new QLabel(content);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (text.isEmpty()) {
      set_text(body, text_ref("Manual", "manual.noText"), language);
    } else {
      body->setTextFormat(Qt::PlainText);
      set_data_text(body, text);
    }
    texts->addWidget(body);
    if (cut) break;
  }
  content->setVisible(false);
  QObject::connect(disclosure, &QToolButton::toggled, content, [disclosure, content](bool open) {
    disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    content->setVisible(open);
  });
  // Aligned, the button keeps its own width without holding the whole column to it: a column
  // is never wider than the narrowest of its items may grow, and a tool button does not grow.
  column->addWidget(disclosure, 0, Qt::AlignLeft);
  column->addWidget(content);
}

ManualAttachmentRows::ManualAttachmentRows(ManualInputModel& model, DisplayLanguage language,
                                           QWidget* parent)
    : QWidget(parent), model_(model), language_(language) {
  setObjectName("manualAttachments");
  flush_column(this, 8);
}

void ManualAttachmentRows::sync() {
  const std::vector<std::string>& order = model_.session().attachment_ids();
  const bool editable = model_.can_edit();
  // What the rows show comes from the snapshots and the draft's order alone: while neither
  // moved (a keystroke in the editor), the key over every page's text is not built again.
  if (model_.snapshots_generation() != shown_generation_ || order != shown_order_) {
    shown_generation_ = model_.snapshots_generation();
    shown_order_ = order;
    rebuild();
  }
  for (auto* row : findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
    row->setEnabled(editable);
  }
  setVisible(layout()->count() > 0);
}

void ManualAttachmentRows::rebuild() {
  const std::vector<bridge::ManualAttachment> attachments = model_.draft_attachments();
  const std::vector<std::string>& order = model_.session().attachment_ids();
  const bridge::ManualSnapshot* snapshot =
      model_.draft_snapshot() ? &*model_.draft_snapshot() : nullptr;
  // Everything a row shows; the first and last ids come from the draft's order, which may hold
  // an id whose record has not been read yet.
  std::string key;
  if (!order.empty()) key += order.front() + '<' + order.back() + '>';
  for (const auto& a : attachments) {
    key += a.id + '\x1f' + a.name + '\x1f' + std::to_string(a.pages) + '\x1f' +
           std::to_string(static_cast<int>(a.kind)) + '\x1f' +
           std::to_string(static_cast<int>(a.media_retention)) + '\x1f' + a.error.value_or("") +
           '\x1f' + model_.source_text_status(a).value_or("") + '\x1f';
    for (const auto* page : manual_row_pages(snapshot, a.id)) {
      key += std::to_string(page->number) + ':' + page->document.plain_text() + '\x1e';
    }
    key += '\x1d';
  }
  if (key != shown_) {
    shown_ = std::move(key);
    // The user's open disclosures, by attachment, survive the rebuild.
    std::set<std::string> open;
    for (auto* row : findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
      auto* toggle = row->findChild<QToolButton*>("manualOriginalToggle");
      if (toggle && toggle->isChecked())
        open.insert(row->property("attachmentId").toString().toStdString());
    }
    while (QLayoutItem* item = layout()->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const auto& attachment : attachments) {
      QFrame* row = make_row(attachment, !order.empty() && order.front() == attachment.id,
                             !order.empty() && order.back() == attachment.id);
      if (open.contains(attachment.id)) {
        if (auto* toggle = row->findChild<QToolButton*>("manualOriginalToggle")) {
          toggle->setChecked(true);
        }
      }
      layout()->addWidget(row);
    }
  }
}

QFrame* ManualAttachmentRows::make_row(const bridge::ManualAttachment& attachment, bool first,
                                       bool last) {
  auto* row = new QFrame(this);
  row->setObjectName(
      QStringLiteral("manualAttachment-%1").arg(QString::fromStdString(attachment.id)));
  row->setProperty("attachmentId", QString::fromStdString(attachment.id));
  row->setFrameShape(QFrame::StyledPanel);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(10, 10, 10, 10);
  line->setSpacing(10);

  auto* symbol = new QLabel(row);
  symbol->setObjectName("manualAttachmentKind");
  symbol->setProperty("symbol", manual_attachment_symbol(attachment.kind));
  symbol->setPixmap(
      manual_row_icon(attachment.kind, style()).pixmap(kManualRowSymbolSize, kManualRowSymbolSize));
  symbol->setContentsMargins(0, 2, 0, 0);
  line->addWidget(symbol, 0, Qt::AlignTop);

  auto* column = new QVBoxLayout();
  column->setSpacing(4);
  const QString name = QString::fromStdString(attachment.name);
  auto* title = new ManualRowElidedName(row);
  title->setObjectName("manualAttachmentName");
  title->setTextFormat(Qt::PlainText);
  title->setToolTip(name);
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  set_data_text(title, name);
  column->addWidget(title);
  const QString error_text =
      attachment.error ? manual_attachment_error_text(*attachment.error, language_) : QString();
  if (attachment.error) {
    QLabel* error = manual_row_caption(error_text, row);
    error->setObjectName("manualAttachmentError");
    error->setProperty(kDataProperty, true);
    error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    error->setStyleSheet(QStringLiteral("color: #c62828;"));
    column->addWidget(error);
  }
  if (attachment.media_retention == bridge::MediaRetentionState::discarded &&
      (attachment.kind == bridge::ManualFileKind::image ||
       attachment.kind == bridge::ManualFileKind::pdf)) {
    QLabel* removed = manual_row_caption(QString(), row);
    removed->setObjectName("manualOriginalRemoved");
    set_text(removed, text_ref("Manual", "manual.originalRemoved"), language_);
    column->addWidget(removed);
  }
  add_manual_source_text(column, model_, attachment,
                         model_.draft_snapshot() ? &*model_.draft_snapshot() : nullptr, language_,
                         row, error_text);
  line->addLayout(column, 1);
  line->addSpacing(8);

  QLabel* pages = manual_row_caption(
      resolve_text(text_ref("Manual", "manual.pages", {QString::number(attachment.pages)}),
                   language_),
      row);
  pages->setObjectName("manualAttachmentPages");
  pages->setWordWrap(false);
  pages->setProperty(kDataProperty, true);
  line->addWidget(pages, 0, Qt::AlignTop);

  auto* menu_button = new QToolButton(row);
  menu_button->setObjectName(
      QStringLiteral("manualAttachmentMenu-%1").arg(QString::fromStdString(attachment.id)));
  menu_button->setAutoRaise(true);
  menu_button->setPopupMode(QToolButton::InstantPopup);
  menu_button->setText(QStringLiteral("…"));
  menu_button->setProperty(kDataProperty, true);
  menu_button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
  menu_button->setAccessibleName(
      name + QStringLiteral(": ") +
      resolve_text(text_ref("Manual", "manual.attachmentActions"), language_));
  menu_button->setToolTip(menu_button->accessibleName());
  auto* menu = new QMenu(menu_button);
  menu->setObjectName("manualAttachmentActions");
  const auto add = [&](const char* key, const char* icon, auto act) {
    QAction* action = menu->addAction(QIcon::fromTheme(QString::fromLatin1(icon)),
                                      resolve_text(text_ref("Manual", key), language_));
    action->setObjectName(QString::fromLatin1(key));
    // The edit rebuilds the rows, this menu with them: it waits until the menu has finished with
    // the key or click that chose it, which would otherwise go on inside a deleted menu.
    connect(action, &QAction::triggered, this, act, Qt::QueuedConnection);
    return action;
  };
  const std::string id = attachment.id;
  add("manual.moveUp", "go-up", [this, id] { model_.move_attachment(id, -1); })->setEnabled(!first);
  add("manual.moveDown", "go-down", [this, id] {
    model_.move_attachment(id, 1);
  })->setEnabled(!last);
  menu->addSeparator();
  add("manual.removeAttachment", "list-remove", [this, id] { model_.remove_attachment(id); });
  menu_button->setMenu(menu);
  line->addWidget(menu_button, 0, Qt::AlignTop);
  return row;
}

}  // namespace pellix::app

#include "moc_manual_attachment_rows.cpp"
