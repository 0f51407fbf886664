#pragma once

// The backdrop of the application's full pages (settings, manual input, workspace panels): a
// glow of the accent colour from the top edge behind a translucent layer. And the body text
// style of the long texts (transcripts, summaries, previews), sized by the reading preference.

#include <QWidget>

namespace pellix::app {

class PageBackdrop : public QWidget {
  Q_OBJECT

 public:
  explicit PageBackdrop(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The system font at `points`, default weight.
void apply_body_text_style(QWidget* widget, int points);

}  // namespace pellix::app
