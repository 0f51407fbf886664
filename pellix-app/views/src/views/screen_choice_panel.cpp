/*
 * Asks the user to pick from a list and hands the answer to a waiting coroutine. select() opens a
 * promise, fills the panel and suspends; the buttons, an activated list entry and closing the
 * dialog all lead to finish(), which hides the panel and fulfils the promise. answer_ is the
 * shared state: it is set only while a request is open, so a request gets one answer, and a new
 * request first cancels the old one.
 */
#include "views/screen_choice_panel.h"

#include <QCoro/QCoroFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/text.h"

namespace pellix::app {
namespace {

TextRef picker_text(const char* key) { return text_ref("Screen", QLatin1String(key)); }

}  // namespace

ScreenChoicePanel::ScreenChoicePanel(DisplayLanguage language, QWidget* parent)
    : QDialog(parent), language_(language) {
  setObjectName("screenChoicePanel");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel(this);
  title_->setObjectName("screenChoiceTitle");
  QFont font = title_->font();
  font.setBold(true);
  title_->setFont(font);
  message_ = new QLabel(this);
  message_->setObjectName("screenChoiceMessage");
  message_->setWordWrap(true);
  list_ = new QListWidget(this);
  list_->setObjectName("screenTargetChoices");
  empty_ = new QLabel(this);
  empty_->setObjectName("screenChoiceEmpty");
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  set_text(empty_, picker_text("screenPicker.noCandidates"), language_);
  layout->addWidget(title_);
  layout->addWidget(message_);
  layout->addWidget(list_, 1);
  layout->addWidget(empty_, 1);
  auto* buttons = new QHBoxLayout();
  back_ = new QPushButton(this);
  back_->setObjectName("screenChoiceBack");
  set_text(back_, picker_text("screenPicker.back"), language_);
  refresh_ = new QPushButton(this);
  refresh_->setObjectName("screenChoiceRefresh");
  set_text(refresh_, picker_text("screenPicker.refresh"), language_);
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("screenChoiceCancel");
  set_text(cancel_, picker_text("screenPicker.cancel"), language_);
  choose_ = new QPushButton(this);
  choose_->setObjectName("screenChoiceChoose");
  set_text(choose_, picker_text("screenPicker.choose"), language_);
  choose_->setDefault(true);
  buttons->addWidget(back_);
  buttons->addWidget(refresh_);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(choose_);
  layout->addLayout(buttons);
  resize(420, 360);

  // Being current is not enough: a list view can make its first row current on taking the focus,
  // without selecting it. Return there activates that row, so the selection is checked as well.
  const auto chosen = [this] {
    if (QListWidgetItem* item = list_->currentItem(); item && item->isSelected()) {
      finish({ScreenChoiceResult::Kind::chosen, item->data(Qt::UserRole).toString().toStdString()});
    }
  };
  connect(choose_, &QPushButton::clicked, this, chosen);
  connect(list_, &QListWidget::itemActivated, this, chosen);
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    const QListWidgetItem* item = list_->currentItem();
    choose_->setEnabled(item && item->isSelected());
  });
  connect(back_, &QPushButton::clicked, this, [this] {
    finish({ScreenChoiceResult::Kind::back, {}});
  });
  connect(refresh_, &QPushButton::clicked, this, [this] {
    finish({ScreenChoiceResult::Kind::refresh, {}});
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
}

// Escape and the window's close button arrive here through QDialog. The base method is not called,
// as finish() hides the panel itself.
void ScreenChoicePanel::reject() { finish({ScreenChoiceResult::Kind::cancelled, {}}); }

QCoro::Task<ScreenChoiceResult> ScreenChoicePanel::select(
    TextRef title, std::vector<platform::screen::ScreenChoice> choices, bool can_go_back,
    std::optional<TextRef> message) {
  finish({ScreenChoiceResult::Kind::cancelled, {}});
  answer_ = std::make_shared<QPromise<ScreenChoiceResult>>();
  answer_->start();
  // Held in the coroutine's own frame, since finish() empties answer_ before the caller resumes.
  QFuture<ScreenChoiceResult> answered = answer_->future();
  set_text(title_, title, language_);
  setWindowTitle(title_->text());
  if (message) set_text(message_, *message, language_);
  message_->setVisible(message.has_value());
  back_->setVisible(can_go_back);
  list_->clear();
  for (const platform::screen::ScreenChoice& choice : choices) {
    QString text = QString::fromStdString(choice.title);
    if (!choice.subtitle.empty())
      text += QStringLiteral("\n") + QString::fromStdString(choice.subtitle);
    auto* item = new QListWidgetItem(text, list_);
    // The id travels with the row and comes back in the result, so neither the shown text nor the
    // row number has to identify the pick.
    item->setData(Qt::UserRole, QString::fromStdString(choice.id));
  }
  // Nothing is chosen for the user: Return alone must not take an entry they never looked at.
  list_->setCurrentRow(-1);
  list_->clearSelection();
  // Choose is the default button, and a disabled default button ignores Return.
  choose_->setEnabled(false);
  // The list and the empty text take turns in the same space, so one of them is shown at a time.
  list_->setVisible(!choices.empty());
  empty_->setVisible(choices.empty());
  show();
  raise();
  activateWindow();
  co_return co_await answered;
}

void ScreenChoicePanel::finish(ScreenChoiceResult result) {
  if (!answer_) return;
  // Moving the pointer out first marks the request as closed, so a further finish() returns early
  // and cannot answer this promise again.
  const auto answer = std::move(answer_);
  hide();
  answer->addResult(std::move(result));
  answer->finish();
}

}  // namespace pellix::app

#include "moc_screen_choice_panel.cpp"
