/*
 * Lists the user's templates from the analysis model and edits one at a time in a shared name and
 * body editor. editing_id_ is the hinge: empty, the editor writes a new template; set, it replaces
 * the one with that id. Edit fills the editor, and a save or a confirmed delete runs as a
 * coroutine whose end resets it where needed. Each change of the model passes through
 * rebuild_rows() and then update_state(), which derives the heading, the failure and the enabled
 * controls from the current state.
 */
#include "views/prompt_manager_view.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {
namespace {

TextRef prompt_text(const char* key) { return text_ref("Analysis", QString::fromUtf8(key)); }

QPushButton* prompt_button(const char* key, const char* name, DisplayLanguage language,
                           QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromUtf8(name));
  set_text(button, prompt_text(key), language);
  return button;
}

}  // namespace

// The layout is built from top to bottom, and the rows and the state are filled in last, because
// update_state() reads the heading, both fields, the issue view and the Save button.
PromptManagerView::PromptManagerView(AnalysisModel& model, DisplayLanguage language, bool embedded,
                                     std::function<void()> on_close, QWidget* parent)
    : QWidget(parent), model_(model), language_(language), on_close_(std::move(on_close)) {
  setObjectName("promptManager");
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(14);
  const int inset = embedded ? 0 : 24;
  layout->setContentsMargins(inset, inset, inset, inset);
  if (!embedded) setFixedWidth(620);

  auto* header = new QHBoxLayout();
  auto* title = text_label(prompt_text("promptManagerView.title"), language_, this);
  QFont title_font = title->font();
  title_font.setPointSizeF(title_font.pointSizeF() * 1.3);
  title->setFont(title_font);
  auto* done = prompt_button("promptManagerView.done", "promptManagerDone", language_, this);
  header->addWidget(title);
  header->addStretch();
  header->addWidget(done);
  layout->addLayout(header);
  // window() is the top-level window around this view, so an embedded view that is given no
  // on_close_ closes the whole window it sits in.
  connect(done, &QPushButton::clicked, this, [this] {
    if (on_close_) {
      on_close_();
    } else {
      window()->close();
    }
  });

  rows_ = new QVBoxLayout();
  rows_->setSpacing(6);
  layout->addLayout(rows_);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  layout->addWidget(divider);

  auto* editor_header = new QHBoxLayout();
  heading_ = new QLabel(this);
  heading_->setObjectName("promptManagerHeading");
  auto* fresh = prompt_button("promptManagerView.switchToNew", "promptManagerNew", language_, this);
  editor_header->addWidget(heading_);
  editor_header->addStretch();
  editor_header->addWidget(fresh);
  layout->addLayout(editor_header);
  connect(fresh, &QPushButton::clicked, this, [this] { reset_editor(); });

  name_ = new QLineEdit(this);
  name_->setObjectName("promptManagerName");
  name_->setPlaceholderText(resolve_text(prompt_text("promptManagerView.name"), language_));
  name_->setAccessibleName(name_->placeholderText());
  layout->addWidget(name_);
  body_ = new QPlainTextEdit(this);
  body_->setObjectName("promptManagerBody");
  body_->setMinimumHeight(200);
  body_->setTabChangesFocus(true);
  body_->setAccessibleName(resolve_text(prompt_text("promptManagerView.body"), language_));
  layout->addWidget(body_, 1);
  auto* description = text_label(prompt_text("promptManagerView.description"), language_, this);
  description->setWordWrap(true);
  caption_style(description);
  layout->addWidget(description);
  issue_ = new IssueView(language_, this);
  layout->addWidget(issue_);
  auto* save_row = new QHBoxLayout();
  save_ = prompt_button("promptManagerView.save", "promptManagerSave", language_, this);
  save_->setDefault(true);
  save_row->addStretch();
  save_row->addWidget(save_);
  layout->addLayout(save_row);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(name_, &QLineEdit::textChanged, this, [this] { update_state(); });
  connect(body_, &QPlainTextEdit::textChanged, this, [this] { update_state(); });
  // The model reports its changes through one signal without saying what changed, so both steps
  // run each time; rebuild_rows() returns early when the list is the same.
  connect(&model_, &ObservedModel::changed, this, [this] {
    rebuild_rows();
    update_state();
  });
  rebuild_rows();
  update_state();
}

// Each user template is reduced to its id and name, the two things a row depends on, and the rows
// are remade only when that list differs. A change to a body alone leaves the rows standing, which
// is enough because Edit looks the template up again when it is clicked.
void PromptManagerView::rebuild_rows() {
  std::vector<std::string> ids;
  for (const auto& t : model_.templates()) {
    if (!t.is_builtin) ids.push_back(t.id + '\n' + t.name);
  }
  if (ids == listed_ids_) return;
  listed_ids_ = std::move(ids);
  // Later, not now: the list may change while one of its own buttons reports a click.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QLayout* row = item->layout()) {
      while (QLayoutItem* inner = row->takeAt(0)) {
        if (QWidget* widget = inner->widget()) {
          // deleteLater() leaves the widget alive until control is back in the event loop, so it
          // is hidden now or it would stay on screen beside the new rows.
          widget->hide();
          widget->deleteLater();
        }
        // Deleting a layout item does not delete its widget, which is why the widget is dealt with
        // separately above. Stretches have no widget and end here.
        delete inner;
      }
    }
    delete item;
  }
  for (const auto& t : model_.templates()) {
    if (t.is_builtin) continue;
    auto* row = new QHBoxLayout();
    auto* name = new QLabel(this);
    name->setObjectName(QStringLiteral("promptTemplateName-") + QString::fromStdString(t.id));
    set_data_text(name, QString::fromStdString(t.name));
    auto* edit = prompt_button("promptManagerView.edit", "promptTemplateEdit", language_, this);
    edit->setObjectName(QStringLiteral("promptTemplateEdit-") + QString::fromStdString(t.id));
    auto* remove =
        prompt_button("promptManagerView.delete", "promptTemplateDelete", language_, this);
    remove->setObjectName(QStringLiteral("promptTemplateDelete-") + QString::fromStdString(t.id));
    row->addWidget(name);
    row->addStretch();
    row->addWidget(edit);
    row->addWidget(remove);
    rows_->addLayout(row);
    // The button keeps the id, not a reference to the template, since the model's list can be
    // replaced while the row exists. If the id is no longer listed, the click does nothing.
    connect(edit, &QPushButton::clicked, this, [this, id = t.id] {
      for (const auto& current : model_.templates()) {
        if (current.id == id) open_template(current);
      }
    });
    connect(remove, &QPushButton::clicked, this,
            [this, id = t.id, shown = QString::fromStdString(t.name)] { ask_delete(id, shown); });
  }
}

void PromptManagerView::update_state() {
  set_text(heading_,
           prompt_text(editing_id_ ? "promptManagerView.editing" : "promptManagerView.new"),
           language_);
  issue_->show_issue(model_.error());
  // While the defaults are written nothing here may change under them.
  setEnabled(!model_.is_saving());
  // Blank text counts as empty, so a name of three spaces keeps Save off. The trimming is only for
  // this test: save() hands over the text as typed. saving_ keeps a second click from starting
  // another save while one is running.
  save_->setEnabled(!saving_ && !name_->text().trimmed().isEmpty() &&
                    !body_->toPlainText().trimmed().isEmpty());
}

// The id is set before the fields, because setText() and setPlainText() can emit textChanged and
// so run update_state(), which picks the heading by that id. A template without a body opens with
// an empty one.
void PromptManagerView::open_template(const bridge::SummaryTemplate& summary_template) {
  editing_id_ = summary_template.id;
  name_->setText(QString::fromStdString(summary_template.name));
  body_->setPlainText(QString::fromStdString(summary_template.body.value_or("")));
  update_state();
}

void PromptManagerView::reset_editor() {
  editing_id_.reset();
  name_->clear();
  body_->clear();
  update_state();
}

// Asks without blocking: open() returns at once and the answer arrives through finished. While
// question_ is set, further Delete clicks are ignored, so one question at most is open.
void PromptManagerView::ask_delete(std::string id, const QString& name) {
  if (question_) return;
  auto* box = new QMessageBox(this);
  question_ = box;
  box->setObjectName("promptDeleteQuestion");
  box->setIcon(QMessageBox::Warning);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setText(
      resolve_text(text_ref("Analysis", "promptManagerView.deleteQuestion", {name}), language_));
  box->setInformativeText(
      resolve_text(prompt_text("promptManagerView.deleteInformative"), language_));
  QPushButton* remove =
      box->addButton(resolve_text(prompt_text("promptManagerView.delete"), language_),
                     QMessageBox::DestructiveRole);
  remove->setObjectName("confirmPromptDelete");
  tag(remove, prompt_text("promptManagerView.delete"));
  QPushButton* keep = box->addButton(resolve_text(prompt_text("promptManagerView.keep"), language_),
                                     QMessageBox::RejectRole);
  keep->setObjectName("keepPrompt");
  tag(keep, prompt_text("promptManagerView.keep"));
  // Deleting cannot be undone: Return and Escape keep the template.
  box->setDefaultButton(keep);
  box->setEscapeButton(keep);
  // question_ is cleared before the answer is looked at, because the box deletes itself after
  // closing and delete_question() must not go on returning it. Only a click on the Delete button
  // goes further; every other way of closing the box leaves the template alone.
  connect(box, &QMessageBox::finished, this, [this, box, remove, id = std::move(id)] {
    question_ = nullptr;
    if (box->clickedButton() != remove) return;
    const QPointer<PromptManagerView> self(this);
    QCoro::connect(model_.delete_template(id), this, [self, id] {
      // The editor lets go of the template it showed, whether the delete worked or not.
      if (self && self->editing_id_ == id) self->reset_editor();
    });
  });
  box->open();
}

// saving_ goes up before the call, so Save is already off while the coroutine runs. An empty
// editing_id_ asks for a new template, a set one for a replacement. On failure the text and the id
// stay, so the user can try again; on success the editor is emptied for a new template.
void PromptManagerView::save() {
  saving_ = true;
  update_state();
  QCoro::connect(model_.save_template(editing_id_, name_->text().toStdString(),
                                      body_->toPlainText().toStdString()),
                 this, [this](bool saved) {
                   if (saved) reset_editor();
                   saving_ = false;
                   update_state();
                 });
}

}  // namespace pellix::app

#include "moc_prompt_manager_view.cpp"
