#include "views/main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <QCoro/QCoroTask>

#include "bridge/app_environment.h"
#include "models/capture_controls.h"
#include "models/screen_controls.h"
#include "views/analysis_composer_sheet.h"
#include "views/capture_retention_views.h"
#include "views/capture_settings_button.h"
#include "views/issue_view.h"
#include "views/job_activity_view.h"
#include "views/manual_section.h"
#include "views/recording_section.h"
#include "views/recording_settings_view.h"
#include "views/screen_capture_settings_view.h"
#include "views/screen_section.h"
#include "views/screen_target_picker.h"
#include "views/settings_sheet.h"
#include "views/sheet_presenter.h"
#include "views/text.h"

namespace pellix::app {
namespace {

constexpr WorkspaceSection kSections[] = {WorkspaceSection::recording, WorkspaceSection::screen,
                                          WorkspaceSection::manual};

}  // namespace

MainWindow::MainWindow(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QMainWindow(parent), model_(model), language_(language) {
  setObjectName("main");
  setWindowTitle(QString::fromUtf8(bridge::display_name(bridge::AppEnvironment::dev)));
  resize(1020, 740);

  auto* toolbar = addToolBar(QStringLiteral("main"));
  toolbar->setObjectName("mainToolbar");
  toolbar->setMovable(false);
  record_ = new QPushButton(toolbar);
  record_->setObjectName("recordButton");
  toolbar->addWidget(record_);
  // The recording's capture settings, in their compact form, in a popover under their button.
  toolbar->addWidget(new CaptureSettingsButton(
      model_.workspace(), CaptureSettingsKind::recording,
      [this](QWidget* parent) {
        return new RecordingSettingsView(model_.recording(), language_, true, parent);
      },
      language_, toolbar));
  // The screen buttons: a screenshot, a video, and the analysis of what the video shows now.
  screenshot_ = new QPushButton(toolbar);
  screenshot_->setObjectName("workspaceScreenshotButton");
  video_ = new QPushButton(toolbar);
  video_->setObjectName("workspaceVideoButton");
  analyze_ = new QPushButton(toolbar);
  analyze_->setObjectName("workspaceAnalyzeCurrentScreenButton");
  set_text(analyze_, text_ref("Screen", "screenManual.analyze"), language_);
  for (QWidget* button : {static_cast<QWidget*>(screenshot_), static_cast<QWidget*>(video_),
                          static_cast<QWidget*>(analyze_)}) {
    screen_actions_.push_back(toolbar->addWidget(button));
  }
  for (const CaptureSettingsKind kind :
       {CaptureSettingsKind::screenshot, CaptureSettingsKind::video}) {
    screen_actions_.push_back(toolbar->addWidget(new CaptureSettingsButton(
        model_.workspace(), kind,
        [this, kind](QWidget* parent) {
          return new ScreenCaptureSettingsView(model_, kind, language_, parent);
        },
        language_, toolbar)));
  }
  new ScreenTargetPicker(model_.screen(), language_, this);
  connect(screenshot_, &QPushButton::clicked, this, [this] { model_.toggle_screenshot(); });
  connect(video_, &QPushButton::clicked, this, [this] { model_.toggle_screen_video(); });
  connect(analyze_, &QPushButton::clicked, this, [this] {
    ScreenCaptureModel& screen = model_.screen();
    if (!screen.can_analyze_current_screen()) return;
    // The selection and the tab change before the analysis begins.
    model_.workspace().set_selected_screen_id(screen.active_screen_id());
    const bridge::ScreenSettings& settings = screen.settings();
    model_.workspace().set_screen_tab(settings.translate   ? ScreenDetailTab::translation
                                      : settings.summarize ? ScreenDetailTab::summary
                                                           : ScreenDetailTab::original);
    screen.analyze_current_screen();
  });
  settings_ = new QPushButton(toolbar);
  settings_->setObjectName("settingsButton");
  set_text(settings_, title(AppCommandID::open_settings), language_);
  toolbar->addWidget(settings_);

  auto* central = new QWidget(this);
  auto* layout = new QHBoxLayout(central);
  sections_ = new QListWidget(central);
  sections_->setObjectName("sectionList");
  sections_->setMaximumWidth(200);
  const TextRef section_titles[] = {text_ref("Workspace", "workspace.audio"),
                                    text_ref("Workspace", "workspace.screen"),
                                    text_ref("Workspace", "workspace.input")};
  for (const TextRef& ref : section_titles) {
    auto* item = new QListWidgetItem(resolve_text(ref, language_), sections_);
    item->setData(Qt::UserRole, ref.table + QLatin1Char('/') + ref.key);
  }
  pages_ = new QStackedWidget(central);
  pages_->setObjectName("sectionPages");
  pages_->addWidget(new RecordingSection(model_, language_, pages_));
  pages_->addWidget(new ScreenSection(model_, language_, pages_));
  pages_->addWidget(new ManualSection(model_, language_, pages_));

  // Start-up: "starting", or the failure with a retry.
  startup_ = new QWidget(central);
  startup_->setObjectName("startupState");
  auto* startup_layout = new QVBoxLayout(startup_);
  starting_ = new QLabel(startup_);
  starting_->setObjectName("startingLabel");
  set_text(starting_, text_ref("Workspace", "workspace.starting"), language_);
  startup_issue_ = new IssueView(language_, startup_);
  startup_issue_->setObjectName("startupIssue");
  retry_ = new QPushButton(startup_);
  retry_->setObjectName("retryStartup");
  set_text(retry_, text_ref("Workspace", "workspace.retryStartup"), language_);
  // The issue takes the middle of the row by stretch factors, not by an alignment: an aligned
  // item gets the height its wrapped text needs at the row's full width but is then narrowed to
  // its size hint (a wrapped label's is a quarter of a line), which cut off every line after the
  // first, the details with them.
  auto* issue_row = new QHBoxLayout();
  issue_row->addStretch(1);
  issue_row->addWidget(startup_issue_, 3);
  issue_row->addStretch(1);
  startup_layout->addStretch();
  startup_layout->addWidget(starting_, 0, Qt::AlignHCenter);
  startup_layout->addLayout(issue_row);
  startup_layout->addWidget(retry_, 0, Qt::AlignHCenter);
  startup_layout->addStretch();

  auto* right = new QStackedWidget(central);
  right->addWidget(startup_);
  right->addWidget(pages_);
  layout->addWidget(sections_);
  layout->addWidget(right, 1);
  setCentralWidget(central);
  // The job activity in one line at the foot of the window; a click opens the popover, whose
  // Open button shows the job's recording, screen or manual input.
  auto* job_status = new JobStatusButton(
      model_.job_activity(),
      [this](const bridge::JobActivityEntry& entry) {
        QCoro::connect(model_.open_activity_entry(entry), this, [](bool) {});
      },
      language_, this);
  statusBar()->addPermanentWidget(job_status);

  connect(sections_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0 && row < static_cast<int>(std::size(kSections))) {
      model_.workspace().set_section(kSections[row]);
    }
  });
  connect(record_, &QPushButton::clicked, this, [this] { model_.toggle_capture(); });
  connect(retry_, &QPushButton::clicked, this, [this] { model_.start(); });
  // The window's own settings control acts through the application's scope alone.
  connect(settings_, &QPushButton::clicked, this, [this] {
    AppCommandDispatcher({model_.application_command_scope()})
        .perform(AppCommandRequest::open_settings(SettingsPage::general));
  });
  menus_ = new AppMenus(
      *this, model_, language_,
      [this]() -> std::optional<AppCommandScope> {
        // The manual section publishes its scope while it is shown.
        if (model_.workspace().section() != WorkspaceSection::manual) return std::nullopt;
        return model_.manual_command_scope();
      },
      [this]() -> std::optional<AppCommandScope> {
        return component_commands_ ? component_commands_() : std::nullopt;
      });
  sheets_ = new SheetPresenter(*this, model_, language_);
  decisions_ = new CaptureDecisionSheet(*this, model_.library(), language_);
  install_shutdown_alert();
  sheets_->set_settings_sheet([this](const WorkspaceModal& modal, QWidget* parent) {
    return make_settings_sheet(modal, parent, model_, language_);
  });
  sheets_->set_analysis_sheet([this](const WorkspaceModal&, QWidget* parent) {
    return make_analysis_composer_sheet(model_, language_, parent);
  });
  // The sections follow a new selection.
  connect(&model_.workspace(), &WorkspaceModel::changed, this, [this] {
    const WorkspaceModel& w = model_.workspace();
    auto selection = std::tuple(w.section(), w.selected_recording_id(), w.selected_screen_id(),
                                w.recording_tab(), w.screen_tab());
    if (selection == shown_selection_) return;
    shown_selection_ = std::move(selection);
    if (model_.is_ready()) model_.sync_selection();
  });
  connect(&model_.screen(), &ScreenCaptureModel::changed, this, &MainWindow::sync);
  connect(&model_, &AppModel::changed, this, [this, right] {
    right->setCurrentIndex(model_.is_ready() ? 1 : 0);
    sync();
  });
  right->setCurrentIndex(model_.is_ready() ? 1 : 0);
  sync();
}

void MainWindow::sync() {
  const RecordButtonState state =
      record_button_state(model_.recording(), model_.is_ready(), model_.is_closing());
  set_text(record_, state.title, language_);
  record_->setEnabled(state.enabled && model_.workspace().section() == WorkspaceSection::recording);
  record_->setToolTip(
      model_.sound_server_missing()
          ? resolve_text(text_ref("Workspace", "workspace.noSoundServer"), language_)
          : QString());
  const int row = static_cast<int>(model_.workspace().section() == WorkspaceSection::recording
                                       ? 0
                                       : (model_.workspace().section() == WorkspaceSection::screen
                                              ? 1
                                              : 2));
  const bool screen_shown = model_.workspace().section() == WorkspaceSection::screen;
  for (QAction* action : screen_actions_) action->setVisible(screen_shown);
  const bool busy = model_.recording().is_busy();
  const ScreenButtonState shot = screenshot_button_state(model_.screen(), busy);
  set_text(screenshot_, shot.title, language_);
  screenshot_->setToolTip(screenshot_->text());
  screenshot_->setEnabled(shot.enabled);
  const ScreenButtonState video = video_button_state(model_.screen(), busy);
  set_text(video_, video.title, language_);
  video_->setToolTip(video_->text());
  video_->setEnabled(video.enabled);
  analyze_->setEnabled(!busy && model_.screen().can_analyze_current_screen());
  if (sections_->currentRow() != row) sections_->setCurrentRow(row);
  pages_->setCurrentIndex(row);
  starting_->setVisible(!model_.error_message());
  startup_issue_->show_issue(model_.error_message());
  retry_->setVisible(model_.error_message().has_value());
  settings_->setEnabled(model_.can_present_settings());
}

namespace {

QCoro::Task<ShutdownChoice> answered(ShutdownChoice choice) { co_return choice; }

}  // namespace

void MainWindow::install_shutdown_alert() {
  const QPointer<MainWindow> self(this);
  const DisplayLanguage language = language_;
  model_.library().shutdown_choice = [self, language](bridge::CaptureItem item) {
    // The recording the user just chose to stop and save is not asked about a second time.
    if (self && self->saved_by_quit_ == item.id) return answered(ShutdownChoice::save(false));
    return ask_at_shutdown(QPointer<QWidget>(self.data()), std::move(item), language);
  };
}

void MainWindow::quit_for_session() {
  model_.library().shutdown_choice = nullptr;
  quit_without_asking();
}

void MainWindow::quit_without_asking() {
  quit_confirmed_ = true;
  close();
}

void MainWindow::ask_before_quit() {
  asking_ = true;
  auto* box = new QMessageBox(this);
  box->setObjectName("quitConfirmation");
  box->setIcon(QMessageBox::Question);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(resolve_text(text_ref("App", "quitConfirmation.title"), language_));
  box->setText(resolve_text(text_ref("App", "quitConfirmation.title"), language_));
  box->setInformativeText(resolve_text(text_ref("App", "quitConfirmation.message"), language_));
  QPushButton* quit = box->addButton(
      resolve_text(text_ref("App", "quitConfirmation.quit"), language_), QMessageBox::AcceptRole);
  quit->setObjectName("confirmQuit");
  tag(quit, text_ref("App", "quitConfirmation.quit"));
  QPushButton* keep = box->addButton(
      resolve_text(text_ref("App", "quitConfirmation.cancel"), language_), QMessageBox::RejectRole);
  keep->setObjectName("cancelQuit");
  tag(keep, text_ref("App", "quitConfirmation.cancel"));
  box->setDefaultButton(keep);
  box->setEscapeButton(keep);
  connect(box, &QMessageBox::finished, this, [this, box, quit] {
    asking_ = false;
    if (box->clickedButton() != quit) {
      model_.cancel_termination();
      return;
    }
    saved_by_quit_ = model_.recording().recording_id();
    quit_without_asking();
  });
  box->open();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (may_close_) {
    event->accept();
    return;
  }
  // The quit waits until a running recording is saved and the engine is shut down.
  event->ignore();
  if (terminating_ || asking_) return;
  model_.begin_termination_request();
  if (!quit_confirmed_ && model_.quit_needs_confirmation()) {
    ask_before_quit();
    return;
  }
  quit_confirmed_ = false;
  terminating_ = true;
  QCoro::connect(model_.prepare_for_termination(), this, [this](bool ready) {
    terminating_ = false;
    if (!ready) {
      saved_by_quit_.reset();
      install_shutdown_alert();
      model_.cancel_termination();
      return;
    }
    may_close_ = true;
    // Queued: with nothing to bring to rest (a start that failed) the preparation ends inside
    // this close event, and Qt ignores a close() made from within one, so the window would stay.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
  });
}

}  // namespace pellix::app
