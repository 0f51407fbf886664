#include "views/main_window.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "bridge/app_environment.h"
#include "models/capture_controls.h"
#include "models/screen_controls.h"
#include "models/workspace_toolbar_state.h"
#include "views/accessibility.h"
#include "views/analysis_composer_sheet.h"
#include "views/capture_activity_bar.h"
#include "views/capture_retention_views.h"
#include "views/capture_settings_button.h"
#include "views/capture_sidebar.h"
#include "views/focus_keeper.h"
#include "views/focus_ring_style.h"
#include "views/issue_view.h"
#include "views/job_activity_view.h"
#include "views/job_status_footer.h"
#include "views/manual_section.h"
#include "views/playback_bar.h"
#include "views/recording_section.h"
#include "views/screen_section.h"
#include "views/screen_target_picker.h"
#include "views/settings_sheet.h"
#include "views/sheet_presenter.h"
#include "views/text.h"
#include "views/workspace_banners.h"
#include "views/workspace_settings_view.h"

namespace pellix::app {
namespace {

constexpr WorkspaceSection kSections[] = {WorkspaceSection::recording, WorkspaceSection::screen,
                                          WorkspaceSection::manual};
// The toolbar's picker shows the sections in their own order.
constexpr WorkspaceSection kPickerSections[] = {
    WorkspaceSection::manual, WorkspaceSection::recording, WorkspaceSection::screen};

// A theme icon, or the style's own when the desktop has no icon theme.
QIcon window_icon(QWidget& widget, const char* name, QStyle::StandardPixmap fallback) {
  return QIcon::fromTheme(QString::fromLatin1(name), widget.style()->standardIcon(fallback));
}

}  // namespace

MainWindow::MainWindow(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QMainWindow(parent), model_(model), language_(language) {
  install_accessibility();
  install_focus_ring_style();
  setObjectName("main");
  setWindowTitle(QString::fromUtf8(bridge::display_name(bridge::AppEnvironment::dev)));
  // A scaled screen (or a large font's) can have less room than the design's sizes: neither the
  // first size nor the smallest may reach below the screen's edge.
  const QRect room = screen() ? screen()->availableGeometry() : QRect(QPoint(), kDefaultSize);
  const int title_bar = style()->pixelMetric(QStyle::PM_TitleBarHeight);
  const int border = style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
  const QSize frame(2 * border, title_bar + 2 * border);
  setMinimumSize(fitted_size(kMinimumSize, room.size(), frame));
  build_toolbar();

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName("workspaceSplitter");
  splitter_->setChildrenCollapsible(false);
  sidebar_ = new QWidget(splitter_);
  sidebar_->setObjectName("workspaceSidebarColumn");
  sidebar_column_ = new QVBoxLayout(sidebar_);
  sidebar_column_->setContentsMargins(0, 0, 0, 0);
  // The items of the section shown; a row opens its item.
  sidebar_column_->addWidget(new CaptureSidebar(model_, language_, sidebar_));
  auto* central = new QWidget(splitter_);
  central->setObjectName("workspaceDetailColumn");
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* banners = new QWidget(central);
  banners->setObjectName("workspaceBannerArea");
  banner_area_ = new QVBoxLayout(banners);
  banner_area_->setContentsMargins(0, 0, 0, 0);
  banner_area_->setSpacing(0);
  pages_ = new QStackedWidget(central);
  pages_->setObjectName("sectionPages");
  pages_->addWidget(new RecordingSection(model_, language_, pages_));
  pages_->addWidget(new ScreenSection(model_, language_, pages_));
  pages_->addWidget(new ManualSection(model_, language_, pages_));
  // Only the section shown holds the detail column to its minimum width: a hidden section's
  // wider minimum would keep the sidebar from widening and the shown one from ever narrowing.
  const auto size_to_shown = [this](int shown) {
    for (int index = 0; index < pages_->count(); ++index) {
      const auto policy = index == shown ? QSizePolicy::Preferred : QSizePolicy::Ignored;
      pages_->widget(index)->setSizePolicy(policy, policy);
    }
  };
  connect(pages_, &QStackedWidget::currentChanged, this, size_to_shown);
  size_to_shown(pages_->currentIndex());

  // The banners above the sections: start-up progress or its failure with a retry, the
  // section's issues, the library's error and the selected capture's retention rows.
  auto* workspace_banners = new WorkspaceBanners(model_, language_, banners);
  workspace_banners->set_detail(pages_);
  banner_area_->addWidget(workspace_banners);
  auto* bottom = new QWidget(central);
  bottom->setObjectName("workspaceBottomArea");
  bottom_area_ = new QVBoxLayout(bottom);
  bottom_area_->setContentsMargins(0, 0, 0, 0);
  bottom_area_->setSpacing(0);
  // What plays, then one row per running capture with its own Stop.
  bottom_area_->addWidget(new PlaybackBar(model_, language_, bottom));
  bottom_area_->addWidget(new CaptureActivityBar(model_, language_, bottom));
  layout->addWidget(banners, 1);
  layout->addWidget(bottom);
  splitter_->addWidget(sidebar_);
  splitter_->addWidget(central);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  setCentralWidget(splitter_);
  // The job activity in one line at the foot of the window; a click opens the popover, whose
  // Open button shows the job's recording, screen or manual input.
  statusBar()->addPermanentWidget(new JobStatusFooter(model_, language_, this));

  // The shape of the last session, or a first start's own size.
  const WorkspaceWindowLayout& shape = model_.workspace().window_layout();
  if (shape.geometry.isEmpty() || !restoreGeometry(shape.geometry)) {
    resize(fitted_size(kDefaultSize, room.size(), frame));
  }
  if (shape.sidebar_width > 0) sidebar_width_ = shape.sidebar_width;
  splitter_->setSizes({sidebar_width_, std::max(0, width() - sidebar_width_)});
  connect(splitter_, &QSplitter::splitterMoved, this, &MainWindow::remember_sidebar_width);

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
  // The manual editor's submit command reaches the menus while its body editor has the focus.
  if (auto* manual = findChild<ManualSection*>("manualSection")) {
    component_commands_ =
        [manual = QPointer<ManualSection>(manual)]() -> std::optional<AppCommandScope> {
      return manual ? manual->editor_command_scope() : std::nullopt;
    };
    connect(manual, &ManualSection::editor_commands_changed, menus_, &AppMenus::update_enabled);
  }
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
    sync_columns();
    if (selection == shown_selection_) return;
    const WorkspaceSection left = std::get<0>(shown_selection_);
    shown_selection_ = std::move(selection);
    if (left != w.section()) {
      // The draft of the manual input left behind is saved; a popover of the section left
      // behind would float over the new one.
      if (left == WorkspaceSection::manual) {
        QCoro::connect(model_.manual().save_draft(), this, [](bool) {});
      }
      model_.workspace().set_capture_settings(std::nullopt);
    }
    sync();
    if (model_.is_ready()) model_.sync_selection();
  });
  connect(&model_.screen(), &ScreenCaptureModel::changed, this, &MainWindow::sync);
  connect(&model_.recording(), &RecordingModel::changed, this, &MainWindow::sync);
  connect(&model_.manual(), &ManualInputModel::changed, this, &MainWindow::sync);
  // Until the engine is ready, the banners say how its start goes in the sections' place.
  connect(&model_, &AppModel::changed, this, [this] {
    pages_->setVisible(model_.is_ready());
    sync();
  });
  pages_->setVisible(model_.is_ready());
  const WorkspaceModel& w = model_.workspace();
  shown_selection_ = std::tuple(w.section(), w.selected_recording_id(), w.selected_screen_id(),
                                w.recording_tab(), w.screen_tab());
  sync_columns();
  sync();
}

QSize MainWindow::fitted_size(QSize wanted, QSize room, QSize frame) {
  return wanted.boundedTo((room - frame).expandedTo(QSize(1, 1)));
}

void MainWindow::build_toolbar() {
  // The title is what a screen reader and the window's context menu call the toolbar.
  auto* toolbar = addToolBar(resolve_text(text_ref("Workspace", "workspace.toolbar"), language_));
  toolbar->setObjectName("mainToolbar");
  toolbar->setMovable(false);
  toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  // Shows or hides the sidebar column; the workspace remembers the choice.
  sidebar_toggle_ = new QToolButton(toolbar);
  sidebar_toggle_->setObjectName("workspaceSidebarToggle");
  sidebar_toggle_->setCheckable(true);
  sidebar_toggle_->setFocusPolicy(Qt::StrongFocus);
  sidebar_toggle_->setIcon(
      window_icon(*sidebar_toggle_, "view-split-left-right", QStyle::SP_FileDialogListView));
  sidebar_toggle_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
  const QString sidebar_title = resolve_text(text_ref("Workspace", "workspace.sidebar"), language_);
  sidebar_toggle_->setToolTip(sidebar_title);
  sidebar_toggle_->setAccessibleName(sidebar_title);
  tag(sidebar_toggle_, text_ref("Workspace", "workspace.sidebar"));
  connect(sidebar_toggle_, &QToolButton::clicked, this, [this](bool shown) {
    model_.workspace().set_column_visibility(shown ? ColumnVisibility::all
                                                   : ColumnVisibility::detail_only);
  });
  toolbar->addWidget(sidebar_toggle_);
  toolbar->addSeparator();

  // The section picker: one symbol per section, its title as help text. The arrow keys move
  // among the segments and choose, Ctrl+1..3 choose from anywhere.
  auto* picker = new QWidget(toolbar);
  picker->setObjectName("workspaceModePicker");
  picker->setAccessibleName(resolve_text(text_ref("Workspace", "workspace.format"), language_));
  auto* picker_layout = new QHBoxLayout(picker);
  picker_layout->setContentsMargins(0, 0, 0, 0);
  picker_layout->setSpacing(0);
  section_picker_ = new QButtonGroup(picker);
  section_picker_->setExclusive(true);
  const std::pair<const char*, QStyle::StandardPixmap> kPickerIcons[] = {
      {"text-x-generic", QStyle::SP_FileIcon},
      {"audio-x-generic", QStyle::SP_MediaVolume},
      {"video-display", QStyle::SP_ComputerIcon}};
  for (int index = 0; index < static_cast<int>(std::size(kPickerSections)); ++index) {
    const WorkspaceSection section = kPickerSections[index];
    auto* segment = new QToolButton(picker);
    segment->setObjectName(
        QStringLiteral("workspaceSection_%1").arg(QLatin1String(raw_value(section))));
    segment->setCheckable(true);
    segment->setAutoRaise(true);
    segment->setFocusPolicy(Qt::StrongFocus);
    segment->setIcon(window_icon(*segment, kPickerIcons[index].first, kPickerIcons[index].second));
    segment->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + index)));
    const QString name = resolve_text(title(section), language_);
    segment->setToolTip(name);
    segment->setAccessibleName(name);
    set_accessible_role(segment, AccessibleRole::radio_button);
    tag(segment, title(section));
    section_picker_->addButton(segment, index);
    picker_layout->addWidget(segment);
  }
  connect(section_picker_, &QButtonGroup::idClicked, this, [this](int index) {
    if (index >= 0 && index < static_cast<int>(std::size(kPickerSections))) {
      model_.workspace().set_section(kPickerSections[index]);
    }
  });
  toolbar->addWidget(picker);
  toolbar->addSeparator();

  record_ = new QPushButton(toolbar);
  record_->setObjectName("workspaceCaptureButton");
  keep_focus_when_disabled(record_);
  recording_actions_.push_back(toolbar->addWidget(record_));
  // The recording's capture settings, in their compact form, in a popover under their button.
  const auto open_details = [this](CaptureSettingsKind kind) {
    return [this, kind] {
      AppCommandDispatcher({model_.application_command_scope()})
          .perform(AppCommandRequest::open_settings(SettingsPage::capture, kind));
    };
  };
  record_settings_ = new CaptureSettingsButton(
      model_.workspace(), CaptureSettingsKind::recording,
      [this, open_details](QWidget* parent) {
        return new WorkspaceSettingsView(model_, CaptureSettingsKind::recording,
                                         open_details(CaptureSettingsKind::recording), language_,
                                         parent);
      },
      language_, toolbar);
  recording_actions_.push_back(toolbar->addWidget(record_settings_));
  // The screen buttons, in order: a screenshot and its settings, a video and its settings, and
  // the analysis of what the video shows now.
  screenshot_ = new QPushButton(toolbar);
  screenshot_->setObjectName("workspaceScreenshotButton");
  video_ = new QPushButton(toolbar);
  video_->setObjectName("workspaceVideoButton");
  analyze_ = new QPushButton(toolbar);
  analyze_->setObjectName("workspaceAnalyzeCurrentScreenButton");
  set_text(analyze_, text_ref("Screen", "screenManual.analyze"), language_);
  const auto screen_settings = [&](CaptureSettingsKind kind) {
    return new CaptureSettingsButton(
        model_.workspace(), kind,
        [this, kind, open_details](QWidget* parent) {
          return new WorkspaceSettingsView(model_, kind, open_details(kind), language_, parent);
        },
        language_, toolbar);
  };
  screen_actions_.push_back(toolbar->addWidget(screenshot_));
  screen_actions_.push_back(toolbar->addWidget(screen_settings(CaptureSettingsKind::screenshot)));
  screen_actions_.push_back(toolbar->addWidget(video_));
  screen_actions_.push_back(toolbar->addWidget(screen_settings(CaptureSettingsKind::video)));
  screen_actions_.push_back(toolbar->addSeparator());
  screen_actions_.push_back(toolbar->addWidget(analyze_));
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
  connect(record_, &QPushButton::clicked, this, [this] { model_.toggle_capture(); });

  auto* spacer = new QWidget(toolbar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  settings_ = new QPushButton(toolbar);
  settings_->setObjectName("workspaceSettingsButton");
  settings_->setIcon(
      window_icon(*settings_, "preferences-system", QStyle::SP_FileDialogDetailedView));
  set_text(settings_, title(AppCommandID::open_settings), language_);
  settings_->setToolTip(resolve_text(text_ref("Settings", "settings.title"), language_));
  toolbar->addWidget(settings_);
  // The window's own settings control acts through the application's scope alone.
  connect(settings_, &QPushButton::clicked, this, [this] {
    AppCommandDispatcher({model_.application_command_scope()})
        .perform(AppCommandRequest::open_settings(SettingsPage::general));
  });
}

void MainWindow::remember_sidebar_width() {
  // Only a column on screen has a width of its own; before the window shows it has none yet.
  const int shown = splitter_->sizes().value(0);
  if (sidebar_->isVisible() && shown > 0) sidebar_width_ = shown;
}

void MainWindow::sync_columns() {
  const bool shown = model_.workspace().sidebar_shown();
  sidebar_toggle_->setChecked(shown);
  if (sidebar_->isHidden() == !shown) return;
  if (!shown) remember_sidebar_width();
  sidebar_->setVisible(shown);
  // The sidebar comes back at the width it was left with.
  if (shown)
    splitter_->setSizes({sidebar_width_, std::max(0, splitter_->width() - sidebar_width_)});
}

void MainWindow::sync() {
  const WorkspaceSection section = model_.workspace().section();
  const WorkspaceCaptureControl control =
      workspace_capture_control(WorkspaceSection::recording,
                                {model_.is_ready(), model_.is_initializing(), model_.is_closing()},
                                model_.recording(), model_.screen(), model_.manual());
  set_text(record_, control.title, language_);
  record_->setIcon(QIcon::fromTheme(QString::fromStdString(control.symbol)));
  record_->setEnabled(!control.disabled);
  record_->setToolTip(
      model_.sound_server_missing()
          ? resolve_text(text_ref("Workspace", "workspace.noSoundServer"), language_)
          : QString());
  const int row = static_cast<int>(model_.workspace().section() == WorkspaceSection::recording
                                       ? 0
                                       : (model_.workspace().section() == WorkspaceSection::screen
                                              ? 1
                                              : 2));
  const bool screen_shown = section == WorkspaceSection::screen;
  for (QAction* action : screen_actions_) action->setVisible(screen_shown);
  for (QAction* action : recording_actions_) {
    action->setVisible(section == WorkspaceSection::recording);
  }
  for (int index = 0; index < static_cast<int>(std::size(kPickerSections)); ++index) {
    if (kPickerSections[index] == section) section_picker_->button(index)->setChecked(true);
  }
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
  pages_->setCurrentIndex(row);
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
  // A question left on screen would hold the session's quit until somebody answered it, and the
  // session kills what does not end: it is answered the safe way, the recording or the capture
  // kept, and the quit it belongs to goes on from that answer.
  bool answered = false;
  for (const auto& [box, answer] : {std::pair("quitConfirmation", "confirmQuit"),
                                    std::pair("captureShutdownAlert", "captureShutdownSave")}) {
    for (auto* open : findChildren<QMessageBox*>(box)) {
      auto* button = open->isVisible() ? open->findChild<QPushButton*>(answer) : nullptr;
      if (!button) continue;
      button->click();
      answered = true;
    }
  }
  if (!answered) quit_without_asking();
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
    // The window as the user left it comes back at the next start.
    remember_sidebar_width();
    model_.workspace().remember_window({saveGeometry(), sidebar_width_});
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
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
  });
}

}  // namespace pellix::app

#include "moc_main_window.cpp"
