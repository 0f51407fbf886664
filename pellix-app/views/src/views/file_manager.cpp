#include "views/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QUrl>

#include "views/text.h"

namespace pellix::app {

namespace {

// A launcher that finds nothing to open a folder with ends at once (xdg-open tries every browser
// it knows and ends with 3). One that ran a file manager in the foreground ends only when that
// window closes, with whatever code the file manager had: by then the folder was shown.
constexpr qint64 kFileManagerLauncherVerdictMs = 10'000;

bool file_manager_shows_item(const QString& path) {
  const QUrl file = QUrl::fromLocalFile(path);
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{file.toString()} << QString();
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

void file_manager_explain(QWidget* parent, const QString& path, DisplayLanguage language) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("revealFailed");
  box->setIcon(QMessageBox::Warning);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  const TextRef failed = text_ref("Recording", "recordingContent.revealFailed");
  box->setWindowTitle(resolve_text(failed, language));
  box->setText(resolve_text(failed, language));
  tag(box, failed);
  box->setInformativeText(path);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->setStandardButtons(QMessageBox::Ok);
  box->open();
}

}  // namespace

void reveal_or_explain(QWidget* parent, const QString& path, DisplayLanguage language) {
  if (file_manager_shows_item(path)) return;
  // Started as a process of its own rather than detached, so that its exit tells whether anything
  // opened. No parent: a file manager it runs in the foreground outlives the window.
  auto* launcher = new QProcess();
  launcher->setProgram(QStringLiteral("xdg-open"));
  launcher->setArguments({QUrl::fromLocalFile(QFileInfo(path).absolutePath()).toString()});
  launcher->setStandardOutputFile(QProcess::nullDevice());
  launcher->setStandardErrorFile(QProcess::nullDevice());
  const QPointer<QWidget> over(parent);
  QElapsedTimer running;
  running.start();
  QObject::connect(
      launcher, &QProcess::finished, launcher,
      [launcher, over, path, language, running](int code, QProcess::ExitStatus status) {
        launcher->deleteLater();
        const bool opened_nothing = code != 0 || status != QProcess::NormalExit;
        if (opened_nothing && running.elapsed() < kFileManagerLauncherVerdictMs && over) {
          file_manager_explain(over, path, language);
        }
      });
  QObject::connect(launcher, &QProcess::errorOccurred, launcher,
                   [launcher, over, path, language](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     launcher->deleteLater();
                     if (over) file_manager_explain(over, path, language);
                   });
  launcher->start();
}

}  // namespace pellix::app
