#include "views/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "views/text.h"

namespace pellix::app {

bool reveal_in_file_manager(const QString& path) {
  const QUrl file = QUrl::fromLocalFile(path);
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{file.toString()} << QString();
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  // False when no launcher (xdg-open or the desktop's own) could be found or started.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

void reveal_or_explain(QWidget* parent, const QString& path, DisplayLanguage language) {
  if (reveal_in_file_manager(path)) return;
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

}  // namespace pellix::app
