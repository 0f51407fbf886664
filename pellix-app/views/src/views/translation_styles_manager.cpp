/*
 * Builds the form in which the user's own translation styles are created, edited and deleted, and
 * keeps its widgets in step with the analysis model. select() loads one style into the fields,
 * while sync() refreshes the list, the buttons and the error without touching what is typed; it
 * runs after every model change and every edit. Saving and deleting run as coroutines: saving_ is
 * set first, sync() locks the form, and the flag is cleared once the awaited operation returns. An
 * empty selected_ stands for a style that has not been saved yet.
 */
#include "views/translation_styles_manager.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/settings_operations.h"
#include "models/translation_style_rules.h"
#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {
namespace {

TextRef styles_text(const char* key) { return text_ref("Analysis", QString::fromUtf8(key)); }

}  // namespace

TranslationStylesManager::TranslationStylesManager(AppModel& app, std::function<void()> close,
                                                   DisplayLanguage language, QWidget* parent)
    : QWidget(parent), app_(app), close_(std::move(close)), language_(language) {
  setObjectName("translationStylesManager");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(16);
  auto* header = new QHBoxLayout();
  QLabel* title = text_label(styles_text("translationStyles.title"), language_, this);
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.25);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  header->addWidget(title);
  header->addStretch();
  done_ = new QPushButton(this);
  done_->setObjectName("translationStylesDone");
  set_text(done_, styles_text("translationStyles.done"), language_);
  header->addWidget(done_);
  layout->addLayout(header);

  form_ = new QWidget(this);
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(0, 0, 0, 0);
  auto* fields = new QFormLayout();
  picker_ = new QComboBox(form_);
  picker_->setObjectName("translationStylesPicker");
  fields->addRow(text_label(styles_text("translationControls.style"), language_, form_), picker_);
  name_ = new QLineEdit(form_);
  name_->setObjectName("translationStyleName");
  fields->addRow(text_label(styles_text("translationStyles.name"), language_, form_), name_);
  form->addLayout(fields);
  QLabel* instruction = text_label(styles_text("translationStyles.instruction"), language_, form_);
  QFont headline = instruction->font();
  headline.setWeight(QFont::DemiBold);
  instruction->setFont(headline);
  form->addWidget(instruction);
  instruction_ = new QPlainTextEdit(form_);
  instruction_->setObjectName("translationStyleBody");
  instruction_->setMinimumHeight(160);
  instruction_->setTabChangesFocus(true);
  form->addWidget(instruction_);
  QLabel* note = text_label(styles_text("translationStyles.description"), language_, form_);
  note->setWordWrap(true);
  caption_style(note);
  form->addWidget(note);
  auto* buttons = new QHBoxLayout();
  delete_ = new QPushButton(form_);
  delete_->setObjectName("translationStyleDelete");
  set_text(delete_, styles_text("translationStyles.delete"), language_);
  buttons->addWidget(delete_);
  buttons->addStretch();
  save_ = new QPushButton(form_);
  save_->setObjectName("translationStyleSave");
  save_->setDefault(true);
  set_text(save_, styles_text("translationStyles.save"), language_);
  buttons->addWidget(save_);
  form->addLayout(buttons);
  layout->addWidget(form_);
  issue_ = new IssueView(language_, this);
  layout->addWidget(issue_);
  layout->addStretch();

  connect(done_, &QPushButton::clicked, this, [this] {
    // close_ may be empty, and calling an empty std::function would throw.
    if (close_) close_();
  });
  // activated reports only the user's own choices, so the index set by sync() never loads a style
  // over text being typed. It also fires when the current entry is picked again, which reloads
  // that style.
  connect(picker_, &QComboBox::activated, this,
          [this](int index) { select(picker_->itemData(index).toString().toStdString()); });
  connect(name_, &QLineEdit::textChanged, this, &TranslationStylesManager::sync);
  connect(instruction_, &QPlainTextEdit::textChanged, this, &TranslationStylesManager::sync);
  connect(save_, &QPushButton::clicked, this, &TranslationStylesManager::save);
  connect(delete_, &QPushButton::clicked, this, &TranslationStylesManager::remove);
  connect(&app_.analysis(), &AnalysisModel::changed, this, &TranslationStylesManager::sync);
  sync();
}

void TranslationStylesManager::select(std::string id) {
  // Edits of the style shown before are dropped without a question, as choosing another means.
  selected_ = std::move(id);
  const auto& styles = app_.analysis().translation_styles();
  const auto style = std::find_if(styles.begin(), styles.end(),
                                  [&](const auto& entry) { return entry.id == selected_; });
  // Unblocked, setText and setPlainText would each run sync() through textChanged, the first time
  // with the new name beside the old body. The one sync() at the end covers both.
  const QSignalBlocker quiet_name(name_);
  const QSignalBlocker quiet_body(instruction_);
  if (style != styles.end() && !selected_.empty()) {
    name_->setText(QString::fromStdString(style->name));
    instruction_->setPlainText(QString::fromStdString(style->body.value_or("")));
  } else {
    name_->clear();
    instruction_->clear();
  }
  sync();
}

void TranslationStylesManager::sync() {
  {
    const QSignalBlocker quiet(picker_);
    picker_->clear();
    picker_->addItem(resolve_text(styles_text("translationStyles.new"), language_), QString());
    for (const auto& style : app_.analysis().translation_styles()) {
      if (style.is_builtin) continue;
      picker_->addItem(QString::fromStdString(style.name), QString::fromStdString(style.id));
    }
    // findData gives -1 for an id that is not in the list, and max turns that into 0, the entry
    // for a new style. With two own styles A and B listed, the entries are new, A, B, so selecting
    // B gives index 2.
    picker_->setCurrentIndex(std::max(0, picker_->findData(QString::fromStdString(selected_))));
  }
  // form_ is the parent of the picker, the fields and the delete and save buttons, so disabling it
  // blocks them all, whatever the buttons' own states set below. done_ sits outside it and has to
  // be locked separately.
  form_->setEnabled(!saving_);
  done_->setEnabled(!saving_);
  delete_->setEnabled(!selected_.empty());
  // Judged on the text now in the fields, not on the stored style, which is why both textChanged
  // signals lead to sync().
  save_->setEnabled(translation_style_savable(name_->text(), instruction_->toPlainText()));
  issue_->show_issue(app_.analysis().error());
}

// Returns as soon as the coroutine first suspends; the result is handled later on the event loop.
// Setting saving_ before that makes a second click, or a delete, a no-op until the result is in.
void TranslationStylesManager::save() {
  if (saving_) return;
  saving_ = true;
  sync();
  const QPointer<TranslationStylesManager> self(this);
  const std::optional<std::string> id = selected_.empty() ? std::nullopt : std::optional(selected_);
  // The lambda takes everything as parameters and captures nothing: parameters are kept in the
  // coroutine's frame, while captures would live in a closure that is gone after this statement.
  // app is passed by reference, so it must outlive the operation.
  [](QPointer<TranslationStylesManager> self, AppModel& app, std::optional<std::string> id,
     std::string name, std::string body) -> QCoro::Task<> {
    auto saving = save_translation_style(app, id, std::move(name), std::move(body));
    auto saved = co_await saving;
    // The widget may be destroyed during the wait. The QPointer is null then, and no member may be
    // touched.
    if (!self) co_return;
    self->saving_ = false;
    // A new style is the one the engine made, whatever its place in the list.
    if (saved && !id) {
      // Taking over the returned id makes the next save change this style instead of creating
      // another. On a failure, or after changing an existing style, the other branch leaves the
      // typed text as it is.
      self->select(*saved);
    } else {
      self->sync();
    }
  }(self, app_, id, name_->text().toStdString(), instruction_->toPlainText().toStdString());
}

void TranslationStylesManager::remove() {
  if (saving_ || selected_.empty()) return;
  auto* question = new QMessageBox(
      QMessageBox::Warning, resolve_text(styles_text("translationStyles.deleteTitle"), language_),
      resolve_text(text_ref("Analysis", "translationStyles.deleteMessage", {name_->text()}),
                   language_),
      QMessageBox::NoButton, this);
  question->setObjectName("translationStyleDeleteQuestion");
  question->setWindowModality(Qt::WindowModal);
  QPushButton* confirm =
      question->addButton(resolve_text(styles_text("translationStyles.delete"), language_),
                          QMessageBox::DestructiveRole);
  confirm->setObjectName("translationStyleDeleteConfirm");
  QPushButton* keep = question->addButton(
      resolve_text(styles_text("translationStyles.keep"), language_), QMessageBox::RejectRole);
  keep->setObjectName("translationStyleDeleteKeep");
  // Return keeps the style: deleting takes a deliberate choice.
  question->setDefaultButton(keep);
  question->setEscapeButton(keep);
  // The id is fixed when the question is asked. The answer is dropped if another style has been
  // selected by then, or if a save is running.
  const std::string id = selected_;
  connect(question, &QMessageBox::finished, this, [this, question, confirm, id] {
    // The box is still emitting finished here, so it is deleted from the event loop later, and
    // clickedButton() can still be read on the next line.
    question->deleteLater();
    if (question->clickedButton() != confirm || saving_ || selected_ != id) return;
    saving_ = true;
    sync();
    [](QPointer<TranslationStylesManager> self, AppModel& app, std::string id) -> QCoro::Task<> {
      auto deleting = delete_translation_style(app, id);
      const bool deleted = co_await deleting;
      if (!self) co_return;
      self->saving_ = false;
      if (deleted) {
        // An empty id leads back to blank fields for a new style. After a failed delete the style
        // stays selected with its text.
        self->select({});
      } else {
        self->sync();
      }
    }(QPointer<TranslationStylesManager>(this), app_, id);
  });
  question->open();
}

}  // namespace pellix::app

#include "moc_translation_styles_manager.cpp"
