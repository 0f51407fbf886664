/*
 * Shows the updater's results and questions in window-modal message boxes and adds the menu
 * command that starts a check. The boxes are opened without blocking, so the answer to a question
 * comes back through a callback. The command does not go through UpdateDialogs; it follows the
 * controller's changed signal to enable or explain itself.
 */
#include "views/update_dialogs.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>

#include "views/text.h"

namespace pellix::app {
namespace {

QString text(const char* key, DisplayLanguage language, QStringList arguments = {}) {
  return resolve_text(text_ref("Account", QString::fromLatin1(key), std::move(arguments)),
                      language);
}

// Returns the box unopened, so a caller can still add buttons or details. The window owns it and
// it deletes itself when closed, so the pointer must not be kept after that.
QMessageBox* message(QWidget& window, const char* name, QMessageBox::Icon icon,
                     const QString& body, DisplayLanguage language) {
  auto* box = new QMessageBox(&window);
  box->setObjectName(name);
  box->setIcon(icon);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setWindowTitle(text("updater.title", language));
  box->setText(body);
  return box;
}

}  // namespace

// The window becomes the QObject parent, so this object is destroyed along with the window it
// refers to.
UpdateDialogs::UpdateDialogs(QWidget& window, DisplayLanguage language)
    : QObject(&window), window_(window), language_(language) {}

void UpdateDialogs::show_up_to_date() {
  message(window_, "updateUpToDate", QMessageBox::Information, text("updater.upToDate", language_),
          language_)
      ->open();
}

void UpdateDialogs::ask_to_install(const QString& version, std::function<void(bool)> answer) {
  QMessageBox* box = message(window_, "updateAvailable", QMessageBox::Question,
                             text("updater.available", language_, {version}), language_);
  QPushButton* install =
      box->addButton(text("updater.install", language_), QMessageBox::AcceptRole);
  install->setObjectName("installUpdate");
  tag(install, text_ref("Account", "updater.install"));
  QPushButton* later = box->addButton(text("updater.later", language_), QMessageBox::RejectRole);
  later->setObjectName("installUpdateLater");
  tag(later, text_ref("Account", "updater.later"));
  // Return and Escape both postpone, so neither key installs an update by accident.
  box->setDefaultButton(later);
  box->setEscapeButton(later);
  // Answered once, whichever way the box ends.
  connect(box, &QMessageBox::finished, box, [box, install, answer = std::move(answer)] {
    // Every ending other than the install button, Escape included, is reported as false. answer
    // must be callable, as it is not checked.
    answer(box->clickedButton() == install);
  });
  box->open();
}

void UpdateDialogs::show_failure(const PresentationIssue& issue) {
  QMessageBox* box = message(window_, "updateFailed", QMessageBox::Warning,
                             resolve_text(issue.message, language_), language_);
  if (issue.details) box->setDetailedText(*issue.details);
  box->open();
}

void add_update_command(QMainWindow& window, UpdateController& updates, DisplayLanguage language) {
  // The application's own menu, made here when the window has none yet.
  QMenu* menu = window.findChild<QMenu*>("applicationMenu");
  if (!menu) {
    menu = window.menuBar()->addMenu(QApplication::applicationDisplayName());
    menu->setObjectName("applicationMenu");
  }
  QAction* check = menu->addAction(text("account.checkUpdates", language));
  check->setObjectName("checkForUpdates");
  const auto sync = [check, &updates, language] {
    check->setEnabled(updates.is_available());
    // Disabled, it says why.
    const QString why = updates.is_available() ? QString() : text("updater.unavailable", language);
    check->setToolTip(why);
    check->setStatusTip(why);
  };
  // A QMenu does not show its actions' tooltips by default, so the reason would stay unseen there.
  menu->setToolTipsVisible(true);
  // Each connection has the other object as its context, so Qt drops both when either the action
  // or the controller is destroyed.
  QObject::connect(check, &QAction::triggered, &updates, [&updates] { updates.check_for_updates(); });
  QObject::connect(&updates, &UpdateController::changed, check, sync);
  // changed tells only of later changes, so the first state is set by hand.
  sync();
}

}  // namespace pellix::app

#include "moc_update_dialogs.cpp"
