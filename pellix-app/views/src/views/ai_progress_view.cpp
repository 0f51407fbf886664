/*
 * Turns a list of job previews into a column of cards, reusing a card for as long as its attempt
 * id stays in the list. Each call to set_previews hands every preview to its card, which matches
 * its rows to the pieces of text and picks, row by row, the analysis text view or the plain label.
 * The cards borrow the view's `displayed_` callback, while the reading settings are passed down
 * with every update.
 */
#include "views/ai_progress_view.h"

#include <QAbstractTextDocumentLayout>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "views/analysis_text_view.h"
#include "views/text.h"

namespace pellix::app {

// One attempt's card. A transcript's text is the recognizer's output shown verbatim: never looked
// up as a key and never interpreted as markup. A summary or a translation goes through the
// analysis text view, which loads nothing and opens only safe links.
class AIProgressView::Card : public QFrame {
 public:
  Card(DisplayLanguage language, AIProgressView::Displayed* displayed, QWidget* parent)
      : QFrame(parent), language_(language), displayed_(displayed) {
    setObjectName("aiProgressCard");
    setFrameShape(QFrame::StyledPanel);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(14, 14, 14, 14);
    layout_->setSpacing(10);
    auto* header = text_label(text_ref("Analysis", "preview.generating"), language_, this);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    layout_->addWidget(header);
  }

  // The whole text, if there is one, takes the first row, and each block takes one row after it.
  // For a translation with no text and three blocks of which only the first has arrived, `lines`
  // holds three entries: row 0 shows the block's text, rows 1 and 2 the placeholder.
  void show_preview(const bridge::AIJobPreview& preview, bool markdown, int body_size) {
    preview_ = preview;
    const bool analysis_text =
        preview.kind == bridge::AIKind::summary || preview.kind == bridge::AIKind::translation;
    std::vector<std::optional<std::string>> lines;
    if (preview.text) lines.push_back(preview.text);
    for (const auto& block : preview.blocks) lines.push_back(block.text);
    // Each row owns both widgets and shows one of them, so a block that arrives later switches
    // over without its row being rebuilt.
    while (rows_.size() < lines.size()) {
      Row row{new QLabel(this), new AnalysisTextView(false, this)};
      row.label->setWordWrap(true);
      row.label->setTextFormat(Qt::PlainText);
      row.label->setTextInteractionFlags(Qt::NoTextInteraction);
      row.text->setObjectName("aiProgressText");
      row.text->setFrameShape(QFrame::NoFrame);
      row.text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      row.text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      // The card grows with its text instead of scrolling inside itself.
      QObject::connect(row.text->document()->documentLayout(),
                       &QAbstractTextDocumentLayout::documentSizeChanged, row.text,
                       [text = row.text](const QSizeF& size) {
                         // The height is cut to a whole number before 4 is added: a document 120.6
                         // high gives 124.
                         text->setFixedHeight(static_cast<int>(size.height()) + 4);
                       });
      layout_->addWidget(row.label);
      layout_->addWidget(row.text);
      rows_.push_back(row);
    }
    while (rows_.size() > lines.size()) {
      // Deleting a widget also takes it out of the layout.
      delete rows_.back().label;
      delete rows_.back().text;
      rows_.pop_back();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Row& row = rows_[i];
      const bool as_analysis_text = analysis_text && lines[i].has_value();
      row.label->setVisible(!as_analysis_text);
      row.text->setVisible(as_analysis_text);
      if (as_analysis_text) {
        row.text->set_markdown_enabled(markdown);
        // Zero, the starting value, leaves the text view at its own size.
        if (body_size > 0) row.text->set_body_size(body_size);
        row.text->set_text(QString::fromStdString(*lines[i]), true);
      } else if (lines[i]) {
        set_data_text(row.label, QString::fromStdString(*lines[i]));
        row.label->setForegroundRole(QPalette::WindowText);
      } else {
        set_text(row.label, text_ref("Analysis", "preview.translating"), language_);
        row.label->setForegroundRole(QPalette::PlaceholderText);
      }
    }
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QFrame::showEvent(event);
    if (*displayed_) (*displayed_)(preview_);
  }

 private:
  struct Row {
    QLabel* label;
    AnalysisTextView* text;
  };

  DisplayLanguage language_;
  AIProgressView::Displayed* displayed_;
  QVBoxLayout* layout_;
  std::vector<Row> rows_;
  bridge::AIJobPreview preview_;
};

AIProgressView::AIProgressView(DisplayLanguage language, Displayed displayed, QWidget* parent)
    : QWidget(parent), language_(language), displayed_(std::move(displayed)) {
  setObjectName("aiProgress");
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
}

void AIProgressView::set_previews(const std::vector<bridge::AIJobPreview>& previews) {
  std::map<std::string, Card*> kept;
  for (const auto& preview : previews) {
    auto found = cards_.find(preview.attempt_id);
    Card* card = nullptr;
    if (found != cards_.end()) {
      card = found->second;
      cards_.erase(found);
    } else {
      card = new Card(language_, &displayed_, this);
      card->show();
    }
    card->show_preview(preview, markdown_, body_size_);
    // Taking the card out and appending it again, one preview after another, leaves the kept cards
    // in the order of `previews`: cards A, B and a list B, A end as B, A.
    layout_->removeWidget(card);
    layout_->addWidget(card);
    kept.emplace(preview.attempt_id, card);
  }
  // What is left in `cards_` found no preview in this call, because each match was erased above.
  for (auto& [attempt, card] : cards_) card->deleteLater();
  cards_ = std::move(kept);
}

// Only stored here: cards already on screen change at the next set_previews.
void AIProgressView::set_reading(bool markdown, int body_size) {
  markdown_ = markdown;
  body_size_ = body_size;
}

}  // namespace pellix::app
