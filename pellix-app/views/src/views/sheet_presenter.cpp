/*
 * Keeps one dialog in step with the workspace's modal: its change signal runs sync(), which
 * compares identities, takes down the old dialog and opens the next. A dialog the user closes goes
 * through the finished handler instead, which clears the modal. Both paths empty dialog_ before
 * they call out, so a nested sync() finds nothing to close twice.
 */
#include "views/sheet_presenter.h"

#include <utility>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/app_model.h"
#include "views/text.h"

namespace pellix::app {

SheetPresenter::SheetPresenter(QWidget& window, AppModel& model, DisplayLanguage language)
    : QObject(&window), window_(window), model_(model), language_(language) {
  connect(&model_.workspace(), &WorkspaceModel::changed, this, &SheetPresenter::sync);
  // A modal set before the connection above gave no signal here, so it is picked up now.
  sync();
}

void SheetPresenter::sync() {
  const auto& modal = model_.workspace().modal();
  const std::string identity = modal ? modal->identity() : std::string();
  // A sheet whose factory gave no dialog leaves dialog_ null, so the next change tries to build it
  // again.
  if (dialog_ && identity == identity_) return;
  const bool closed = dialog_ != nullptr;
  if (dialog_) {
    // Closed by the model (a submission, another sheet): not a dismissal by the user.
    QDialog* closing = dialog_;
    dialog_ = nullptr;
    // Otherwise close() would emit finished and run the handler below as if the user had closed
    // the sheet.
    closing->disconnect(this);
    closing->close();
    closing->deleteLater();
    if (settings_shown_) model_.cancel_pending_logins();
  }
  settings_shown_ = false;
  identity_ = identity;
  if (!modal) {
    // A sheet the model closed with none after it (the composer once its analysis is
    // submitted) ends as one the user closed: the keep-or-discard questions held back while it
    // was up come again.
    if (closed) model_.handle_modal_dismissal();
    return;
  }
  const Factory& factory = modal->settings_sheet() ? settings_ : analysis_;
  QDialog* dialog = factory ? factory(*modal, &window_)
                            : (modal->settings_sheet() ? placeholder_settings(*modal, &window_)
                                                       : nullptr);
  if (!dialog) return;
  dialog_ = dialog;
  settings_shown_ = modal->settings_sheet() != nullptr;
  dialog->setWindowModality(Qt::WindowModal);
  // The reference model_ cannot tell whether the model still exists when the dialog finishes; this
  // pointer turns null.
  const QPointer<AppModel> model(&model_);
  connect(dialog, &QDialog::finished, this, [this, model, identity] {
    if (dialog_) dialog_->deleteLater();
    // Emptied before set_modal(): a sync() set off by it sees closed as false, leaving the one
    // dismissal call to this handler.
    dialog_ = nullptr;
    const bool settings = std::exchange(settings_shown_, false);
    if (!model) return;
    if (settings) model->cancel_pending_logins();
    const auto& now = model->workspace().modal();
    // A different sheet may already be the modal; clearing it here would lose it.
    if (now && now->identity() == identity) model->workspace().set_modal(std::nullopt);
    model->handle_modal_dismissal();
  });
  dialog->open();
}

QDialog* SheetPresenter::placeholder_settings(const WorkspaceModal& modal, QWidget* parent) const {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("settingsSheet");
  const TextRef heading_text = title(modal.settings_sheet()->page);
  dialog->setWindowTitle(resolve_text(heading_text, language_));
  auto* layout = new QVBoxLayout(dialog);
  auto* heading = new QLabel(dialog);
  heading->setObjectName("settingsPageTitle");
  set_text(heading, heading_text, language_);
  auto* close = new QPushButton(dialog);
  close->setObjectName("settingsCloseButton");
  set_text(close, text_ref("Settings", "settings.close"), language_);
  // reject() emits finished, so the button ends the sheet through the same handler as Escape.
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  layout->addWidget(heading);
  layout->addWidget(close, 0, Qt::AlignRight);
  return dialog;
}

}  // namespace pellix::app

#include "moc_sheet_presenter.cpp"
