#pragma once

// An analysis text in the window (a stored summary, a live preview): Markdown or plain text in
// the reader's body size. A text that streams in is shown at most every 200 ms, the first and
// the final text at once. Markdown never loads an image or a resource, and a link opens only
// with the https, http or mailto scheme.

#include <QTextBrowser>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace pellix::app {

// The throttle between a streaming text and what is drawn.
class AnalysisTextPresentation : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPublicationInterval{200};
  using Clock = std::chrono::steady_clock;

  explicit AnalysisTextPresentation(QObject* parent = nullptr);

  // The text drawn; none until the first publication.
  const std::optional<QString>& text() const { return text_; }
  void update(const QString& text, bool generating, bool immediately);
  void cancel_pending_publication();
  void reset();

  // Stands in for the clock in tests.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 signals:
  void published();

 private:
  void publish(const QString& text);

  std::optional<QString> text_;
  std::optional<QString> pending_;
  std::optional<Clock::time_point> last_publication_;
  QTimer timer_;
};

// Whether a link may open: https, http and mailto, compared in lower case.
bool analysis_link_allowed(const QUrl& url);

class AnalysisTextView : public QTextBrowser {
  Q_OBJECT

 public:
  AnalysisTextView(bool selectable, QWidget* parent = nullptr);

  void set_text(const QString& text, bool generating);
  void set_markdown_enabled(bool enabled);
  void set_body_size(int points);
  AnalysisTextPresentation& presentation() { return presentation_; }
  // The text as it is drawn now.
  QString shown_text() const { return shown_; }

  QVariant loadResource(int type, const QUrl& name) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void render();

  AnalysisTextPresentation presentation_;
  QString text_;
  QString shown_;
  bool generating_ = false;
  bool markdown_ = true;
};

}  // namespace pellix::app
