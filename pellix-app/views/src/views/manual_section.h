#pragma once

// The manual section: the draft being written (title, body, composer, attachments with their
// keep-or-discard question) and, for a submitted input, its submitted version and results. The
// inputs themselves are listed, chosen and deleted in the window's sidebar.
//
// Its members are defined by concern: the section and its sync in manual_section.cpp, the
// draft's card in manual_section_card.cpp, the composer's options and popovers in
// manual_section_options.cpp, the submitted input with its jobs and results in
// manual_section_history.cpp, and drops, keys and commands in manual_section_events.cpp.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/string_tables.h"
#include "bridge/manual_records.h"
#include "models/app_command.h"
#include "views/manual_popovers.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QPushButton;
class QTabBar;
class QDragEnterEvent;
class QDragLeaveEvent;
class QGridLayout;
class QDropEvent;
class QFrame;
class QToolButton;

namespace pellix::app {

class AppModel;
class IssueView;
class ManualAttachmentRows;
class ManualInputModel;

class ManualSection : public QWidget {
  Q_OBJECT

 public:
  ManualSection(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);
  ~ManualSection() override;

  // The submit command of the body editor while it has the keyboard focus, for the window's
  // menu; none otherwise.
  std::optional<AppCommandScope> editor_command_scope();

 signals:
  // The editor's submit command may have changed its state (focus, composing, the draft).
  void editor_commands_changed();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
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
  // The input and the results in the reader's body size, as the recording's texts are.
  void follow_reading();
  void choose_files();
  // One popover at a time: opening one closes the other; none closes the open one.
  void open_popover(std::optional<ManualInputPopover> popover);
  void sync_composer();
  void show_drop_target(bool target);
  // A card too narrow for one composer row puts the operation picker above the other two.
  void arrange_composer(bool narrow);
  // Stacks the composer or not for the width the page has now.
  void fit_composer();
  // The run button's commands: the section shown, the window letting the manual commands run,
  // no file chooser and no popover open; the editor's also want the keyboard and its text.
  bool card_commands_active() const;
  bool editor_commands_active() const;
  AppCommandScope submit_scope(bool editor);
  void sync_run();
  void normalize_options();
  // Makes the options valid again once the target, the translator or the styles changed.
  void follow_translation_options();

  AppModel& app_;
  ManualInputModel& model_;
  DisplayLanguage language_;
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
  QFrame* card_ = nullptr;
  QGridLayout* composer_ = nullptr;
  bool composer_narrow_ = false;
  bool choosing_files_ = false;
  bool composing_ = false;
  // The editor's text is the draft's body: its last edit was taken, or it shows what the draft
  // holds. An edit refused (editing not allowed then) leaves a text the draft does not have.
  bool editor_holds_draft_ = false;
  std::optional<ManualInputPopover> popover_;
  QPointer<QFrame> popover_frame_;
  // Raised with every opening and closing: only the frame of the latest opening reports back.
  std::uint64_t popover_generation_ = 0;
  // What the options were last made valid for: the target, the on-device translator, the styles.
  std::optional<std::tuple<int, bool, std::vector<std::string>>> normalized_for_;
  int shown_operation_ = -1;
  QPushButton* run_ = nullptr;
  // Why Run is off for the chosen operation.
  QLabel* run_blocked_ = nullptr;
  QPushButton* add_files_ = nullptr;
  QPushButton* cancel_import_ = nullptr;
  QProgressBar* importing_ = nullptr;
  ManualAttachmentRows* attachments_ = nullptr;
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
  QWidget* submitted_files_ = nullptr;
  QWidget* job_rows_ = nullptr;
  QWidget* result_views_ = nullptr;
  // What the job rows and the result blocks were last built from: they are built again only
  // when it changes, so an open block stays open while the user types.
  std::string shown_jobs_;
  std::string shown_results_;
  std::string shown_files_;
  // The snapshots' generation and the version the submitted input was last shown for.
  std::optional<std::pair<std::uint64_t, std::string>> shown_submitted_;
  std::uint64_t reveal_source_request_ = 0;
  std::uint64_t reveal_results_request_ = 0;
  std::uint64_t shown_session_ = 0;
  std::uint64_t focus_request_ = 0;
};

}  // namespace pellix::app
