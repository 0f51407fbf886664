#include "views/import_file_dialog.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QListView>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QTreeView>
#include <algorithm>

namespace pellix::app {
namespace {

// Room for a day and a time beside a name, in any of the window's languages.
constexpr QSize kImportDialogSize{820, 520};

// Qt's own dialog opens at a size made for short English words: its kind and date columns cut
// what they show, and its places list cuts its names. The desktop's dialog has none of these
// children and sizes itself.
void fit_import_dialog(QFileDialog& dialog) {
  if (auto* tree = dialog.findChild<QTreeView*>()) {
    QHeaderView* header = tree->header();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column) {
      header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
  }
  QSize size = dialog.sizeHint().expandedTo(kImportDialogSize);
  if (const QScreen* screen = dialog.screen()) size = size.boundedTo(screen->availableSize());
  dialog.resize(size);
  auto* places = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
  auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter"));
  if (places && splitter && splitter->count() == 2) {
    const int needed = places->sizeHintForColumn(0) + 2 * places->frameWidth() + 8;
    const int side = std::min(needed, size.width() / 3);
    splitter->setSizes({side, size.width() - side});
  }
}

}  // namespace

QStringList choose_import_files(QWidget* parent, const QString& title, const QString& filter) {
  // The dialog is the parent's child: should the parent go while it is open, the dialog goes
  // with it, and the pointer says so.
  QPointer<QFileDialog> dialog = new QFileDialog(parent, title, QString(), filter);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setViewMode(QFileDialog::Detail);
  fit_import_dialog(*dialog);
  const int answer = dialog->exec();
  if (!dialog) return {};
  QStringList files = answer == QDialog::Accepted ? dialog->selectedFiles() : QStringList();
  delete dialog.data();
  return files;
}

}  // namespace pellix::app
