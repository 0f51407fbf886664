#include "views/browser_launcher.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QUrl>
#include <memory>
#include <utility>

namespace pellix::app {

namespace {

// A launcher that finds no browser ends at once. One that ran a browser in the foreground ends
// only when that browser closes, with whatever code it had: by then the page was shown.
constexpr qint64 kBrowserLauncherVerdictMs = 10'000;

}  // namespace

bool open_in_browser(const QUrl& url, std::function<void()> not_opened) {
  // No parent: a browser the launcher runs in the foreground outlives any window.
  auto* launcher = new QProcess();
  launcher->setProgram(QStringLiteral("xdg-open"));
  launcher->setArguments({url.toString(QUrl::FullyEncoded)});
  launcher->setStandardOutputFile(QProcess::nullDevice());
  launcher->setStandardErrorFile(QProcess::nullDevice());
  // Told once, whichever of the two signals comes.
  auto tell = std::make_shared<std::function<void()>>(std::move(not_opened));
  QElapsedTimer running;
  running.start();
  QObject::connect(launcher, &QProcess::finished, launcher,
                   [launcher, tell, running](int code, QProcess::ExitStatus status) {
                     launcher->deleteLater();
                     const bool opened_nothing = code != 0 || status != QProcess::NormalExit;
                     if (opened_nothing && running.elapsed() < kBrowserLauncherVerdictMs && *tell) {
                       std::exchange(*tell, {})();
                     }
                   });
  QObject::connect(launcher, &QProcess::errorOccurred, launcher,
                   [launcher, tell](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     launcher->deleteLater();
                     if (*tell) std::exchange(*tell, {})();
                   });
  launcher->start();
  return true;
}

}  // namespace pellix::app
