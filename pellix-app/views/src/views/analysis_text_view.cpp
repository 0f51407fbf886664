/*
 * Draws a text that may still be growing, as Markdown or as plain text, at a limited pace. Each
 * new text goes through the presentation, which publishes it at once or keeps only the newest one
 * back for a single-shot timer. A publication runs render, which rebuilds the document and, for
 * Markdown, then strips images and links that may not open. Hiding the view forgets what was
 * published, and showing it publishes the current text again.
 */
#include "views/analysis_text_view.h"

#include <QDesktopServices>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <vector>

namespace pellix::app {

namespace {

// Removes every image and every link whose scheme may not open; the link's text stays.
void sanitize_analysis_document(QTextDocument& document) {
  struct Span {
    int start;
    int length;
    bool image;
  };
  // The spans are gathered first, because editing the document while its fragments are walked
  // would upset the iteration.
  std::vector<Span> spans;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      const QTextCharFormat format = fragment.charFormat();
      if (format.isImageFormat()) {
        spans.push_back({fragment.position(), fragment.length(), true});
      } else if (format.isAnchor() &&
                 !analysis_link_allowed(QUrl(format.anchorHref(), QUrl::TolerantMode))) {
        spans.push_back({fragment.position(), fragment.length(), false});
      }
    }
  }
  // From the end, so earlier positions stay valid.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    QTextCursor cursor(&document);
    cursor.setPosition(it->start);
    cursor.setPosition(it->start + it->length, QTextCursor::KeepAnchor);
    if (it->image) {
      cursor.removeSelectedText();
      continue;
    }
    // The cursor ends at the end of the span, so this is the link's own format, and bold or italic
    // in it survive.
    QTextCharFormat plain = cursor.charFormat();
    plain.setAnchor(false);
    plain.setAnchorHref(QString());
    plain.setFontUnderline(false);
    plain.clearForeground();
    // Sets rather than merges: a merge would leave the cleared colour in place.
    cursor.setCharFormat(plain);
  }
}

}  // namespace

// Asked both when a document is cleaned and when a link is clicked. An address without a scheme,
// such as example.com, is refused.
bool analysis_link_allowed(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || scheme == QLatin1String("http") ||
         scheme == QLatin1String("mailto");
}

AnalysisTextPresentation::AnalysisTextPresentation(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (!pending_) return;
    const QString pending = *pending_;
    pending_.reset();
    last_publication_ = now();
    // Happens when a text returns to the drawn one during the wait: A drawn, AB held back, then A
    // again.
    if (text_ == pending) return;
    text_ = pending;
    emit published();
  });
}

void AnalysisTextPresentation::update(const QString& text, bool generating, bool immediately) {
  // A new text is compared with the one held back, if any, so repeating that one changes nothing.
  const std::optional<QString>& current = pending_ ? pending_ : text_;
  if (!current || *current != text || immediately) {
    const Clock::time_point at = now();
    if (!generating || immediately || !text_ || text_->isEmpty() || !last_publication_ ||
        at - *last_publication_ >= kPublicationInterval) {
      publish(text);
      last_publication_ = at;
      return;
    }
    pending_ = text;
    // The running timer publishes the newest pending text.
    if (timer_.isActive()) return;
    // With a publication at 0 ms, a text at 50 ms starts a timer of 150 ms; another at 120 ms only
    // replaces the pending text, and the timer still fires at about 200 ms.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        *last_publication_ + kPublicationInterval - at);
    timer_.start(std::max(wait, std::chrono::milliseconds(0)));
    return;
  }
  // The generation ended on the text held back: it is shown now.
  if (!generating && pending_) {
    publish(text);
    last_publication_ = now();
  }
}

void AnalysisTextPresentation::cancel_pending_publication() {
  timer_.stop();
  pending_.reset();
}

// Emits nothing, so a view keeps its document. With no text and no publication time left, the next
// update publishes at once.
void AnalysisTextPresentation::reset() {
  cancel_pending_publication();
  text_.reset();
  last_publication_.reset();
}

void AnalysisTextPresentation::publish(const QString& text) {
  cancel_pending_publication();
  if (text_ == text) return;
  text_ = text;
  emit published();
}

AnalysisTextView::AnalysisTextView(bool selectable, QWidget* parent) : QTextBrowser(parent) {
  setObjectName("analysisText");
  // Clicks then only emit anchorClicked; the browser would otherwise navigate to the address
  // itself.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  setTextInteractionFlags(selectable ? Qt::TextBrowserInteraction : Qt::LinksAccessibleByMouse);
  connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
    // Checked again at the click: a document is not the only way to a link.
    if (analysis_link_allowed(url)) QDesktopServices::openUrl(url);
  });
  connect(&presentation_, &AnalysisTextPresentation::published, this, [this] { render(); });
}

void AnalysisTextView::set_text(const QString& text, bool generating) {
  // Compared before generating_ is overwritten. Both the start and the end of a generation so
  // publish without waiting.
  const bool generation_changed = generating != generating_;
  text_ = text;
  generating_ = generating;
  presentation_.update(text, generating, generation_changed);
  if (!presentation_.text()) render();
}

void AnalysisTextView::set_markdown_enabled(bool enabled) {
  if (enabled == markdown_) return;
  markdown_ = enabled;
  // Brings out any text held back. If the text is already published no signal comes, so render is
  // called here for the change of mode alone.
  presentation_.update(text_, generating_, true);
  render();
}

void AnalysisTextView::set_body_size(int points) {
  QFont body = font();
  if (body.pointSize() == points) return;
  body.setPointSize(points);
  setFont(body);
  document()->setDefaultFont(body);
}

QVariant AnalysisTextView::loadResource(int, const QUrl&) {
  // Nothing a model wrote may reach the disk or the network.
  return QVariant();
}

void AnalysisTextView::showEvent(QShowEvent* event) {
  QTextBrowser::showEvent(event);
  presentation_.update(text_, generating_, true);
  render();
}

// Also stops the timer, so a text held back is not drawn into a hidden view; text_ keeps it for
// showEvent.
void AnalysisTextView::hideEvent(QHideEvent* event) {
  QTextBrowser::hideEvent(event);
  presentation_.reset();
}

void AnalysisTextView::render() {
  const QString text = presentation_.text().value_or(text_);
  // The property is unset before the first render and reads as false, so a first Markdown render
  // goes through even for an empty text.
  if (text == shown_ && property("markdownShown").toBool() == markdown_) return;
  shown_ = text;
  setProperty("markdownShown", markdown_);
  if (!markdown_) {
    setPlainText(text);
    return;
  }
  // Raw HTML stays text: it could name images and styles of its own. No resource is loaded
  // before the images are gone (loadResource answers nothing).
  document()->setMarkdown(text,
                          QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                          QTextDocument::MarkdownNoHTML));
  sanitize_analysis_document(*document());
}

}  // namespace pellix::app

#include "moc_analysis_text_view.cpp"
