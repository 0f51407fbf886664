#include "views/ai_progress_view.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "views/text.h"

namespace pellix::app {

// One attempt's card. The texts are the model's output shown verbatim: never looked up as a key
// and never interpreted as markup, so nothing in a half-written answer can load or link anything.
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

  void show_preview(const bridge::AIJobPreview& preview) {
    preview_ = preview;
    std::vector<std::pair<std::optional<std::string>, bool>> lines;
    if (preview.text) lines.emplace_back(preview.text, true);
    for (const auto& block : preview.blocks) lines.emplace_back(block.text, true);
    while (labels_.size() < lines.size()) {
      auto* label = new QLabel(this);
      label->setWordWrap(true);
      label->setTextFormat(Qt::PlainText);
      label->setTextInteractionFlags(Qt::NoTextInteraction);
      layout_->addWidget(label);
      labels_.push_back(label);
    }
    while (labels_.size() > lines.size()) {
      delete labels_.back();
      labels_.pop_back();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].first) {
        set_data_text(labels_[i], QString::fromStdString(*lines[i].first));
        labels_[i]->setForegroundRole(QPalette::WindowText);
      } else {
        set_text(labels_[i], text_ref("Analysis", "preview.translating"), language_);
        labels_[i]->setForegroundRole(QPalette::PlaceholderText);
      }
    }
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QFrame::showEvent(event);
    if (*displayed_) (*displayed_)(preview_);
  }

 private:
  DisplayLanguage language_;
  AIProgressView::Displayed* displayed_;
  QVBoxLayout* layout_;
  std::vector<QLabel*> labels_;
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
    card->show_preview(preview);
    layout_->removeWidget(card);
    layout_->addWidget(card);
    kept.emplace(preview.attempt_id, card);
  }
  for (auto& [attempt, card] : cards_) card->deleteLater();
  cards_ = std::move(kept);
}

}  // namespace pellix::app
