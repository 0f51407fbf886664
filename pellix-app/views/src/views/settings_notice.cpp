#include "views/settings_notice.h"

#include <QMessageBox>
#include <QPointer>

#include "views/text.h"

namespace pellix::app {
namespace {

TextRef settings_text(const char* key, QStringList arguments = {}) {
  return text_ref("Settings", key, std::move(arguments));
}

void show_problem(QWidget& window, const SettingsProblem& problem, DisplayLanguage language) {
  TextRef title;
  TextRef message;
  switch (problem.kind) {
    case SettingsProblem::Kind::damaged:
      title = settings_text("settingsFile.damaged.title");
      message = settings_text("settingsFile.damaged.message", {problem.path});
      break;
    case SettingsProblem::Kind::unreadable:
      title = settings_text("settingsFile.unreadable.title");
      message = settings_text("settingsFile.unreadable.message", {problem.path});
      break;
    case SettingsProblem::Kind::unwritable:
      title = settings_text("settingsFile.unwritable.title");
      message = settings_text("settingsFile.unwritable.message", {problem.path});
      break;
  }
  auto* box = new QMessageBox(&window);
  box->setObjectName("settingsNotice");
  box->setIcon(QMessageBox::Warning);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setWindowTitle(resolve_text(title, language));
  box->setText(resolve_text(title, language));
  box->setInformativeText(resolve_text(message, language));
  if (const QString detail = problem.detail.text(language); !detail.isEmpty()) {
    box->setDetailedText(detail);
  }
  tag(box, title);
  box->open();
}

// Owned by the window, so the store's handler holds it weakly: the store keeps no window alive
// and a problem met after the window is gone goes nowhere.
class SettingsNotices : public QObject {
 public:
  SettingsNotices(QWidget& window, SettingsStore suite, DisplayLanguage language)
      : QObject(&window), window_(window), suite_(std::move(suite)), language_(language) {}

  void show_pending() {
    for (const SettingsProblem& problem : suite_.take_problems()) {
      show_problem(window_, problem, language_);
    }
  }

 private:
  QWidget& window_;
  SettingsStore suite_;
  DisplayLanguage language_;
};

}  // namespace

void show_settings_problems(QWidget& window, const SettingsStore& suite, DisplayLanguage language) {
  auto* notices = new SettingsNotices(window, suite, language);
  const QPointer<SettingsNotices> target(notices);
  // A save can fail in the middle of a model's change: the alert waits for the event loop.
  suite.on_problem([target] {
    QMetaObject::invokeMethod(
        target,
        [target] {
          if (target) target->show_pending();
        },
        Qt::QueuedConnection);
  });
  notices->show_pending();
}

}  // namespace pellix::app
