/*
 * Builds the keep-or-discard sheet and the alert asked at quit, and turns their buttons into
 * answers. The sheet is driven by the library model: its changed signal runs sync(), which closes
 * a sheet whose question is over, opens one for the current decision and refreshes its state.
 * Button presses only call the model, and the sheet goes away when the model's next change shows
 * the question closed. The alert does not use the model and returns its answer as a
 * ShutdownChoice.
 */
#include "views/capture_retention_views.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {

// Being a child of the window, this object is destroyed with it. The first sync() shows a question
// the library had open before the signal was connected.
CaptureDecisionSheet::CaptureDecisionSheet(QWidget& window, CaptureLibraryModel& library,
                                           DisplayLanguage language)
    : QObject(&window), window_(window), library_(library), language_(language) {
  connect(&library_, &CaptureLibraryModel::changed, this, &CaptureDecisionSheet::sync);
  sync();
}

// Builds a fresh dialog for each question and points remember_, issue_, buttons_, busy_, discard_
// and save_ at its widgets. These plain pointers are only good as long as that dialog exists, so
// sync() uses them only while dialog_ is set.
void CaptureDecisionSheet::open_for(const bridge::CaptureItem& item) {
  auto* dialog = new QDialog(&window_);
  dialog->setObjectName("captureSaveConfirmation");
  dialog->setFixedWidth(500);
  dialog->setWindowTitle(resolve_text(retention_title(item), language_));
  auto* layout = new QVBoxLayout(dialog);
  layout->setSpacing(18);
  layout->setContentsMargins(26, 26, 26, 26);
  QLabel* heading = text_label(retention_title(item), language_, dialog);
  heading->setObjectName("captureRetentionTitle");
  QFont large = heading->font();
  large.setPointSizeF(large.pointSizeF() * 1.4);
  heading->setFont(large);
  auto* name = new QLabel(dialog);
  name->setObjectName("captureRetentionItem");
  set_data_text(name, QString::fromStdString(item.title));
  layout->addWidget(heading);
  layout->addWidget(name);
  if (item.recovered) {
    QLabel* recovered = text_label(screen_text("captureRetention.recovered"), language_, dialog);
    recovered->setObjectName("captureRetentionRecovered");
    layout->addWidget(recovered);
  }
  QLabel* description = text_label(screen_text("captureRetention.description"), language_, dialog);
  description->setWordWrap(true);
  caption_style(description);
  layout->addWidget(description);
  remember_ = new QCheckBox(dialog);
  remember_->setObjectName("captureRetentionRemember");
  set_text(remember_, screen_text("captureRetention.remember"), language_);
  layout->addWidget(remember_);
  issue_ = new IssueView(language_, dialog);
  issue_->setObjectName("captureRetentionIssue");
  layout->addWidget(issue_);
  buttons_ = new QWidget(dialog);
  auto* row = new QHBoxLayout(buttons_);
  row->setContentsMargins(0, 0, 0, 0);
  auto* later = new QPushButton(buttons_);
  later->setObjectName("captureRetentionLater");
  set_text(later, screen_text("captureRetention.later"), language_);
  auto* busy = new QProgressBar(buttons_);
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setMaximumWidth(60);
  busy_ = busy;
  discard_ = new QPushButton(buttons_);
  discard_->setObjectName("captureRetentionDiscard");
  set_text(discard_, screen_text("saveBehavior.discard"), language_);
  save_ = new QPushButton(buttons_);
  save_->setObjectName("captureRetentionSave");
  set_text(save_, screen_text("saveBehavior.save"), language_);
  // Return keeps. Discarding deletes the media, so it is only ever a click (or Space) on its own
  // button: no button but Keep takes Return, not even while it has the focus.
  for (QPushButton* button : {later, discard_}) button->setAutoDefault(false);
  save_->setAutoDefault(true);
  save_->setDefault(true);
  row->addWidget(later);
  row->addStretch();
  row->addWidget(busy);
  row->addWidget(discard_);
  row->addWidget(save_);
  layout->addWidget(buttons_);

  // sync() writes the model's value back into this box. That does not go round in circles, because
  // toggled is emitted only when the checked state really changes.
  connect(remember_, &QCheckBox::toggled, this,
          [this](bool on) { library_.set_remember_choice(on); });
  connect(later, &QPushButton::clicked, this, [this] { library_.later(); });
  for (auto [button, keep] : {std::pair{discard_, false}, std::pair{save_, true}}) {
    connect(button, &QPushButton::clicked, this, [this, keep] {
      // confirm_decision() takes no argument, so the choice has to be in the model before it is
      // called.
      library_.set_keep_capture(keep);
      library_.confirm_decision();
    });
  }
  // Closed by other means than its buttons (Escape, the window): the question is postponed.
  connect(dialog, &QDialog::rejected, this, [this, dialog] {
    if (dialog_ == dialog) library_.later();
  });
  // Both are set before the dialog opens, since sync() tells by them whether the current decision
  // is already on screen.
  dialog_ = dialog;
  shown_id_ = item.id;
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  // Without this the focus could start on another control; on Keep, Space keeps the capture just
  // as Return does.
  save_->setFocus();
}

// Brings the sheet in line with the model and can be called at any time. If "a" is shown and the
// decision is now "b", the sheet for "a" closes and one for "b" opens in the same call. If the id
// is unchanged, the dialog stays and only its state is refreshed.
void CaptureDecisionSheet::sync() {
  const auto& decision = library_.decision();
  if (dialog_ && (!decision || decision->id != shown_id_)) {
    // Answered, postponed or replaced: the model closed the question.
    QDialog* closing = dialog_;
    // Must come before close(), which makes the dialog emit rejected. The handler in open_for()
    // then finds that dialog_ no longer matches and does not call later(), which would otherwise
    // postpone whatever question the model holds by now.
    dialog_ = nullptr;
    shown_id_.clear();
    closing->close();
    // Deletion is deferred because this can run inside a click handler of one of the dialog's own
    // buttons.
    closing->deleteLater();
  }
  if (decision && !dialog_) open_for(*decision);
  if (!dialog_) return;
  remember_->setChecked(library_.remember_choice());
  issue_->show_issue(library_.error());
  // While an answer is being carried out, the whole button row is disabled so that no second one
  // can be clicked.
  buttons_->setEnabled(!library_.is_resolving());
  busy_->setVisible(library_.is_resolving());
}

// Waits in the alert's own event loop and not at a co_await, so the caller gets control back only
// after the alert has closed.
QCoro::Task<ShutdownChoice> ask_at_shutdown(QPointer<QWidget> parent, bridge::CaptureItem item,
                                            DisplayLanguage language) {
  // The box is a child of `parent`, which may be destroyed while exec() runs its event loop. The
  // guarded pointer turns null in that case.
  QPointer<QMessageBox> box = new QMessageBox(parent);
  box->setObjectName("captureShutdownAlert");
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(resolve_text(retention_title(item), language));
  box->setText(resolve_text(retention_title(item), language));
  box->setInformativeText(QString::fromStdString(item.title) + QLatin1Char('\n') +
                          resolve_text(screen_text("captureRetention.description"), language));
  QPushButton* save = box->addButton(resolve_text(screen_text("saveBehavior.save"), language),
                                     QMessageBox::AcceptRole);
  save->setObjectName("captureShutdownSave");
  tag(save, screen_text("saveBehavior.save"));
  QPushButton* discard = box->addButton(resolve_text(screen_text("saveBehavior.discard"), language),
                                        QMessageBox::DestructiveRole);
  discard->setObjectName("captureShutdownDiscard");
  tag(discard, screen_text("saveBehavior.discard"));
  // Only Keep takes Return, even when the focus moved to another button.
  discard->setAutoDefault(false);
  QPushButton* cancel = box->addButton(resolve_text(screen_text("screenPicker.cancel"), language),
                                       QMessageBox::RejectRole);
  cancel->setObjectName("captureShutdownCancel");
  tag(cancel, screen_text("screenPicker.cancel"));
  auto* remember = new QCheckBox(box);
  remember->setObjectName("captureShutdownRemember");
  set_text(remember, screen_text("captureRetention.remember"), language);
  box->setCheckBox(remember);
  box->setDefaultButton(save);
  // Escape, or closing the alert from its title bar, now counts as a click on Cancel.
  box->setEscapeButton(cancel);
  // Modal, as the quit waits on this answer and nothing else may act meanwhile.
  box->exec();
  // With the box gone, its buttons and check box are gone too, so this test comes before any use
  // of them.
  if (!box) co_return ShutdownChoice::cancel();
  const QAbstractButton* clicked = box->clickedButton();
  const bool remembered = remember->isChecked();
  box->deleteLater();
  // Cancel drops the remember tick: ticking the box and then cancelling gives the same answer as
  // cancelling alone.
  if (clicked == cancel) co_return ShutdownChoice::cancel();
  // Media goes only on the Discard button itself; every other way out of the alert keeps it.
  if (clicked == discard) co_return ShutdownChoice::discard(remembered);
  co_return ShutdownChoice::save(remembered);
}

}  // namespace pellix::app

#include "moc_capture_retention_views.cpp"
