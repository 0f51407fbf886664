#include "views/manual_section.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>

#include "models/app_model.h"
#include "views/import_file_dialog.h"
#include "views/text.h"

namespace pellix::app {

void ManualSection::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls()) return;
  event->acceptProposedAction();
  show_drop_target(true);
}

void ManualSection::dragLeaveEvent(QDragLeaveEvent* event) {
  QWidget::dragLeaveEvent(event);
  show_drop_target(false);
}

void ManualSection::dropEvent(QDropEvent* event) {
  show_drop_target(false);
  std::vector<std::filesystem::path> files;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Only files of this machine: a remote address is never handed to the engine as a path.
    if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
  }
  if (files.empty() || !model_.can_edit()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  model_.import_files(std::move(files));
}

void ManualSection::show_drop_target(bool target) {
  // The card's outline: the accent while files are dragged over the editor, else a faint line.
  const QColor accent = palette().color(QPalette::Highlight);
  QColor line = palette().color(QPalette::WindowText);
  line.setAlphaF(0.1f);
  const QColor& colour = target ? accent : line;
  card_->setProperty("dropTarget", target);
  card_->setStyleSheet(QStringLiteral("QFrame#manualInputCard { border: 1px solid %1; "
                                      "border-radius: 20px; }")
                           .arg(colour.name(QColor::HexArgb)));
}

bool ManualSection::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) fit_composer();
  if (watched == body_) {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ControlModifier) {
        if (!body_->isReadOnly()) body_->insertPlainText(QStringLiteral("\t"));
        return true;
      }
    }
    if (event->type() == QEvent::InputMethod) {
      // An input method's text being composed is not the draft's yet.
      composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
      emit editor_commands_changed();
    } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      emit editor_commands_changed();
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool ManualSection::card_commands_active() const {
  return isVisible() && app_.manual_command_scope().is_active() && !choosing_files_ && !popover_;
}

bool ManualSection::editor_commands_active() const {
  // Only the editor with the keyboard, in a window no dialog covers, with nothing being
  // composed and all the text it shows already in the draft.
  return card_commands_active() && body_->hasFocus() && !composing_ &&
         QApplication::activeModalWidget() == nullptr && editor_holds_draft_;
}

AppCommandScope ManualSection::submit_scope(bool editor) {
  const QPointer<ManualSection> self(this);
  return model_.submit_command_scope(
      [self] {
        return self ? self->app_.analysis().translation_styles()
                    : std::vector<bridge::TranslationStyle>();
      },
      [self, editor] {
        return self && (editor ? self->editor_commands_active() : self->card_commands_active());
      });
}

std::optional<AppCommandScope> ManualSection::editor_command_scope() {
  if (!body_->hasFocus()) return std::nullopt;
  return submit_scope(true);
}

void ManualSection::choose_files() {
  const std::uint64_t session = model_.session().id();
  const QPointer<ManualSection> self(this);
  choosing_files_ = true;
  sync();
  const QStringList chosen =
      choose_import_files(this, resolve_text(text_ref("Manual", "manual.addDocuments"), language_),
                          QStringLiteral("*.pdf *.png *.jpg *.jpeg *.heic *.txt *.md *.markdown"));
  if (!self) return;
  choosing_files_ = false;
  sync();
  // Files chosen for a draft that has since been replaced are not imported into the new one.
  if (chosen.isEmpty() || model_.session().id() != session) return;
  std::vector<std::filesystem::path> files;
  for (const QString& path : chosen) files.emplace_back(path.toStdString());
  model_.import_files(std::move(files));
}

}  // namespace pellix::app
