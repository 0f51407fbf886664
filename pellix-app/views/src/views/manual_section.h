#pragma once

// The manual section: the draft being written (title, body, composer, attachments with their
// keep-or-discard question) and, for a submitted input, its submitted version and results. The
// inputs themselves are listed, chosen and deleted in the window's sidebar.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/string_tables.h"
#include "bridge/manual_records.h"
#include "views/manual_popovers.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QPushButton;
class QTabBar;
class QDragEnterEvent;
class QDropEvent;
class QFrame;
class QToolButton;

namespace pellix::app {

class AppModel;
class IssueView;
class ManualInputModel;

class ManualSection : public QWidget {
  Q_OBJECT

 public:
  ManualSection(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);
  ~ManualSection() override;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* make_input_section();
  QWidget* make_history_section();
  void sync();
  void sync_attachments();
  void sync_history();
  void sync_submitted(const bridge::ManualSnapshot& snapshot, const std::string& revision);
  void sync_jobs();
  void sync_results();
  void choose_files();
  // One popover at a time: opening one closes the other; none closes the open one.
  void open_popover(std::optional<ManualInputPopover> popover);
  void sync_composer();
  void normalize_options();

  AppModel& app_;
  ManualInputModel& model_;
  DisplayLanguage language_;
  QPushButton* new_ = nullptr;
  IssueView* issue_ = nullptr;
  QLineEdit* title_ = nullptr;
  QLabel* save_state_ = nullptr;
  QPlainTextEdit* body_ = nullptr;
  QComboBox* operation_ = nullptr;
  QComboBox* language_choice_ = nullptr;
  QToolButton* style_ = nullptr;
  QLabel* input_label_ = nullptr;
  QToolButton* context_ = nullptr;
  QToolButton* settings_ = nullptr;
  QToolButton* import_help_ = nullptr;
  QLabel* totals_ = nullptr;
  std::optional<ManualInputPopover> popover_;
  QPointer<QFrame> popover_frame_;
  // Raised with every opening and closing: only the frame of the latest opening reports back.
  std::uint64_t popover_generation_ = 0;
  // What the options were last made valid for: the target, the on-device translator, the styles.
  std::optional<std::tuple<int, bool, std::vector<std::string>>> normalized_for_;
  int shown_operation_ = -1;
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
  QScrollArea* scroll_ = nullptr;
  QWidget* submitted_ = nullptr;
  QComboBox* source_version_ = nullptr;
  QLabel* submitted_files_ = nullptr;
  QWidget* job_rows_ = nullptr;
  QWidget* result_views_ = nullptr;
  // What the job rows and the result blocks were last built from: they are built again only
  // when it changes, so an open block stays open while the user types.
  std::string shown_jobs_;
  std::string shown_results_;
  std::uint64_t reveal_source_request_ = 0;
  std::uint64_t reveal_results_request_ = 0;
  std::uint64_t shown_session_ = 0;
  std::uint64_t focus_request_ = 0;
};

}  // namespace pellix::app
