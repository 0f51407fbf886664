#pragma once

// The manual section: the library's manual inputs in a sidebar, the draft being written (title,
// body, composer, attachments with their keep-or-discard question) and, for a submitted input,
// its submitted version and results.

#include <QWidget>

#include "app/string_tables.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabBar;
class QDragEnterEvent;
class QDropEvent;

namespace pellix::app {

class AppModel;
class IssueView;
class ManualInputModel;
class ManualListModel;

class ManualSection : public QWidget {
  Q_OBJECT

 public:
  ManualSection(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QWidget* make_sidebar();
  QWidget* make_input_section();
  QWidget* make_history_section();
  void sync();
  void sync_attachments();
  void sync_history();
  void ask_to_delete(const std::string& id);
  void choose_files();

  AppModel& app_;
  ManualInputModel& model_;
  DisplayLanguage language_;
  ManualListModel* list_model_ = nullptr;
  QListView* list_ = nullptr;
  QPushButton* new_ = nullptr;
  QPushButton* delete_ = nullptr;
  IssueView* issue_ = nullptr;
  QLineEdit* title_ = nullptr;
  QLabel* save_state_ = nullptr;
  QPlainTextEdit* body_ = nullptr;
  QComboBox* operation_ = nullptr;
  QComboBox* language_choice_ = nullptr;
  QLineEdit* hint_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* add_files_ = nullptr;
  QPushButton* cancel_import_ = nullptr;
  QProgressBar* importing_ = nullptr;
  QListWidget* attachments_ = nullptr;
  QPushButton* move_up_ = nullptr;
  QPushButton* move_down_ = nullptr;
  QPushButton* remove_ = nullptr;
  QWidget* retention_ = nullptr;
  QLabel* retention_name_ = nullptr;
  QCheckBox* remember_ = nullptr;
  QWidget* history_ = nullptr;
  IssueView* history_issue_ = nullptr;
  QLabel* submitted_title_ = nullptr;
  QPlainTextEdit* submitted_text_ = nullptr;
  QTabBar* result_tabs_ = nullptr;
  QPlainTextEdit* result_ = nullptr;
  std::uint64_t shown_session_ = 0;
  std::uint64_t focus_request_ = 0;
};

}  // namespace pellix::app
