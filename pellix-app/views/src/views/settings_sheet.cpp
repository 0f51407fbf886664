/*
 * Builds the settings dialog, a list of pages beside a stack of page widgets, and keeps it in step
 * with the workspace's settings snapshot. A page picked in the list is only requested from the
 * AppModel; its changed signal brings the new snapshot, which show_snapshot puts on screen.
 * Showing and hiding go through setVisible, which makes the dialog non-modal before it appears and
 * watches the application's mouse events for outside clicks while it is visible. The controls
 * built here write to shared models and are refreshed from those models' changed signals. While
 * the model is closing, the contents are disabled and reject does nothing.
 */
#include "views/settings_sheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "models/screen_labels.h"
#include "models/settings_sheet_rules.h"
#include "views/accessibility.h"
#include "views/ai_settings_pages.h"
#include "views/issue_view.h"
#include "views/page_backdrop.h"
#include "views/prompt_manager_view.h"
#include "views/provider_connections_view.h"
#include "views/recording_settings_view.h"
#include "views/screen_capture_settings_view.h"
#include "views/text.h"
#include "views/translation_styles_manager.h"

namespace pellix::app {
namespace {

// Word wrap lets a long translation grow downwards instead of widening the page.
QLabel* label(const TextRef& ref, DisplayLanguage language, QWidget* parent) {
  QLabel* l = text_label(ref, language, parent);
  l->setWordWrap(true);
  return l;
}

// Scales the font the label already has, so headings keep their proportion to body labels: 10
// points become 12.5.
QLabel* heading(const TextRef& ref, DisplayLanguage language, QWidget* parent) {
  QLabel* l = label(ref, language, parent);
  QFont font = l->font();
  font.setPointSizeF(font.pointSizeF() * 1.25);
  font.setWeight(QFont::DemiBold);
  l->setFont(font);
  return l;
}

// A modal dialog over the sheet (a confirmation, a picker).
bool has_own_sheet(const QWidget& sheet) {
  // Only direct children are looked at, so a dialog counts when the sheet itself is its parent,
  // not a page or control inside the sheet. Hidden and non-modal windows do not count.
  for (const QWidget* child : sheet.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isWindow() && child->isVisible() && child->windowModality() != Qt::NonModal) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Keeps one window non-modal while it is tracked and remembers the modality it had. A null window
// ends the tracking and puts the old value back. Qt applies a modality change only at the next
// show, so a window has to be passed in before it becomes visible.
void SheetTerminationPolicy::update_tracked_window(QWidget* window) {
  if (!window && !tracked_) return;
  // This also runs when the tracked window was destroyed meanwhile: the pointer is then null, and
  // restoring just drops the value saved for it, so that it is not mistaken for the new window's.
  if (window != tracked_.data()) {
    // The companion left its window: that window gets its own value back.
    restore_tracked_window();
    if (!window) return;
  }
  // Saved once per window. On a second call for the same window its modality is already NonModal,
  // and saving that would lose the original: WindowModal, tracked twice and then released, must
  // come back as WindowModal.
  if (!saved_) saved_ = window->windowModality();
  tracked_ = window;
  window->setWindowModality(Qt::NonModal);
}

// Does nothing to a window already destroyed, but still clears both fields, so the next window
// starts with nothing saved.
void SheetTerminationPolicy::restore_tracked_window() {
  if (tracked_ && saved_) tracked_->setWindowModality(*saved_);
  saved_.reset();
  tracked_.clear();
}

SheetOutsideClickDismiss::SheetOutsideClickDismiss(QWidget& sheet, QObject* parent)
    : QObject(parent), sheet_(&sheet) {}

// Call this after the sheet is shown: for a hidden sheet it removes the filter instead of adding
// it. Repeated calls while monitoring change nothing.
void SheetOutsideClickDismiss::install_monitor() {
  if (!sheet_ || !sheet_->isVisible()) {
    remove_monitor();
    return;
  }
  if (monitoring_) return;
  // Installed on the application, because a click outside the sheet is delivered to other widgets
  // and a filter on the sheet would not see it.
  qApp->installEventFilter(this);
  monitoring_ = true;
}

void SheetOutsideClickDismiss::remove_monitor() {
  if (!monitoring_) return;
  qApp->removeEventFilter(this);
  monitoring_ = false;
}

// Gathers the facts about a click and leaves the decision to sheet_click_outcome. Returning true
// swallows the event, so a click that dismisses the sheet does not also press what lies under it.
bool SheetOutsideClickDismiss::eventFilter(QObject* watched, QEvent* event) {
  // An application filter sees the events of all the main thread's objects, so the cheap type test
  // comes first.
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
      type != QEvent::MouseButtonDblClick && type != QEvent::Wheel) {
    return false;
  }
  // Qt hands a mouse event to the native window object before the widget. That first delivery is
  // no QWidget and passes; the decision is taken on the widget's own.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!sheet_ || !widget) return false;
  QWidget* parent = sheet_->parentWidget() ? sheet_->parentWidget()->window() : nullptr;
  SheetClick click;
  // True for a left press alone. Releases, double clicks and wheel turns reach the rule as false,
  // and the type test keeps a wheel event from being cast to QMouseEvent.
  click.left_button = type == QEvent::MouseButtonPress &&
                      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
  click.sheet_has_window = sheet_->isVisible();
  click.clicked_window_exists = widget->window() != nullptr;
  // A sheet without a parent has a null window here, and no click then counts as one on the
  // parent.
  click.clicked_sheet_parent = parent && widget->window() == parent;
  click.sheet_is_parent = parent == sheet_.data();
  click.sheet_has_own_sheet = has_own_sheet(*sheet_);
  switch (sheet_click_outcome(click, enabled_)) {
    case SheetClickOutcome::pass: return false;
    case SheetClickOutcome::block: return true;
    case SheetClickOutcome::dismiss:
      // The callback is optional; without one the click is still swallowed.
      if (on_dismiss_) on_dismiss_();
      return true;
  }
  return false;
}

// Builds all the pages up front, then connects the list and the model, and shows the first
// snapshot last, since that needs the list, the stack and the capture sections in place.
SettingsSheet::SettingsSheet(const SettingsSheetSnapshot& snapshot, AppModel& model,
                             DisplayLanguage language, QWidget* parent)
    : QDialog(parent),
      model_(model),
      language_(language),
      snapshot_(snapshot),
      termination_(new SheetTerminationPolicy(this)),
      outside_click_(new SheetOutsideClickDismiss(*this, this)) {
  setObjectName("settingsSheet");
  setWindowTitle(resolve_text(text_ref("Settings", "settings.title"), language_));
  resize(820, 620);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* backdrop = new PageBackdrop(this);
  backdrop->setObjectName("commonSettings");
  outer->addWidget(backdrop);
  auto* root = new QVBoxLayout(backdrop);
  auto* body = new QHBoxLayout();
  pages_list_ = new QListWidget(backdrop);
  pages_list_->setObjectName("settingsPageList");
  pages_list_->setAccessibleName(windowTitle());
  pages_list_->setMaximumWidth(180);
  pages_ = new QStackedWidget(backdrop);
  pages_->setObjectName("settingsPages");
  for (SettingsPage page : kSettingsPages) {
    auto* item = new QListWidgetItem(resolve_text(title(page), language_), pages_list_);
    item->setData(Qt::UserRole, QString::fromUtf8(raw_value(page)));
    // Each case must add exactly one widget. List rows and stack indexes have to run together, and
    // the naming below takes the last widget in the stack for this page.
    switch (page) {
      case SettingsPage::general: pages_->addWidget(general_page()); break;
      case SettingsPage::capture: pages_->addWidget(capture_page()); break;
      case SettingsPage::recognition: pages_->addWidget(recognition_page()); break;
      case SettingsPage::summary: pages_->addWidget(summary_page()); break;
      case SettingsPage::connections: pages_->addWidget(connections_page()); break;
    }
    pages_->widget(pages_->count() - 1)
        ->setObjectName(QStringLiteral("settingsPage-") + QString::fromUtf8(raw_value(page)));
  }
  // The list is never narrowed below its longest page name, which would cut it or scroll it
  // sideways: the sheet's smallest width keeps every name whole, with a character's room on
  // each side so that the longest does not touch the list's edge.
  pages_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // With a longest name of 150 pixels, a frame of 1 and an average character of 7, this gives 150
  // + 2 + 14 = 166, and the list may grow to 180. A name of 200 gives 216, which becomes both
  // minimum and maximum and so fixes the width.
  const int names = pages_list_->sizeHintForColumn(0) + 2 * pages_list_->frameWidth() +
                    2 * pages_list_->fontMetrics().averageCharWidth();
  pages_list_->setMinimumWidth(names);
  pages_list_->setMaximumWidth(std::max(180, names));
  body->addWidget(pages_list_);
  body->addWidget(pages_, 1);
  root->addLayout(body, 1);
  auto* buttons = new QDialogButtonBox(backdrop);
  QPushButton* close = buttons->addButton(QString(), QDialogButtonBox::RejectRole);
  close->setObjectName("settingsCloseButton");
  set_text(close, text_ref("Settings", "settings.close"), language_);
  root->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsSheet::reject);

  // The workspace keeps the page on screen: a page chosen here is asked for as a new page of
  // the same sheet.
  connect(pages_list_, &QListWidget::currentRowChanged, this, [this](int row) {
    // show_snapshot moves the row itself, and that must not be sent back to the model as a
    // request. The row is -1 when the list has no current item.
    if (syncing_ || row < 0) return;
    const SettingsPage page = kSettingsPages[row];
    if (page == snapshot_.page) return;
    // The list has already moved to the clicked row. If the model refuses, showing the old
    // snapshot again moves it back to the page still on screen.
    if (!model_.open_settings(page, std::nullopt)) show_snapshot(snapshot_);
  });
  outside_click_->set_on_dismiss([this] { reject(); });
  // While the application closes nothing here may change: every page, the page list and the
  // close button are disabled with the whole window.
  connect(&model_, &AppModel::changed, this, [this, backdrop] {
    // Keeps the outside click rule in step with the disabled contents, since the filter works on
    // the application and does not notice that the backdrop is disabled.
    outside_click_->set_enabled(!model_.is_closing());
    backdrop->setEnabled(!model_.is_closing());
    const auto& modal = model_.workspace().modal();
    // When the workspace's modal is gone or is of another kind, the sheet keeps its last snapshot.
    // An equal snapshot is skipped, so unrelated model changes do not scroll the capture page back
    // to its focus.
    if (modal && modal->settings_sheet() && !(*modal->settings_sheet() == snapshot_)) {
      show_snapshot(*modal->settings_sheet());
    }
  });
  // The signal tells only of later changes, so the state at opening is applied by hand.
  outside_click_->set_enabled(!model_.is_closing());
  backdrop->setEnabled(!model_.is_closing());
  show_snapshot(snapshot_);
}

// Makes the list, the stack and snapshot_ agree. The page's enum value serves as row and index, so
// kSettingsPages must list the pages in enum order, starting at zero.
void SettingsSheet::show_snapshot(const SettingsSheetSnapshot& snapshot) {
  snapshot_ = snapshot;
  // setCurrentRow emits currentRowChanged before it returns, so the flag has to be up around it.
  syncing_ = true;
  const int row = static_cast<int>(snapshot.page);
  if (pages_list_->currentRow() != row) pages_list_->setCurrentRow(row);
  pages_->setCurrentIndex(row);
  syncing_ = false;
  if (snapshot.page == SettingsPage::capture) scroll_to_focus();
}

// Brings the focused capture section to the top. Without a focus the scroll position stays as it
// is.
void SettingsSheet::scroll_to_focus() {
  if (!snapshot_.focus || !capture_scroll_) return;
  // Scrolled once laid out, so the section's top is at the top of the visible area.
  QTimer::singleShot(0, capture_scroll_, [scroll = QPointer<QScrollArea>(capture_scroll_),
                                          target = QPointer<QWidget>(
                                              capture_sections_[*snapshot_.focus])] {
    // The sheet may be closed before the timer fires, hence the guarded pointers. A kind with no
    // section gives a null target and ends here too.
    if (!scroll || !target) return;
    // The position is measured inside the scrolled content, so it does not depend on how far the
    // page is scrolled now. The scroll bar limits it to its own maximum.
    scroll->verticalScrollBar()->setValue(
        target->mapTo(scroll->widget(), QPoint(0, 0)).y());
  });
}

// Each step depends on the order: the monitor is installed after the base call because it checks
// that the sheet is visible, and the saved modality returns only once the sheet is hidden, ready
// for the next show.
void SettingsSheet::setVisible(bool visible) {
  // Before the window appears, so its modality never blocks the main window's close.
  if (visible) termination_->update_tracked_window(this);
  QDialog::setVisible(visible);
  if (visible) {
    outside_click_->install_monitor();
  } else {
    outside_click_->remove_monitor();
    termination_->update_tracked_window(nullptr);
  }
}

// Escape, the close button, the window's own close and an outside click all arrive here, so this
// one test keeps the sheet open while the application closes.
void SettingsSheet::reject() {
  if (model_.is_closing()) return;
  QDialog::reject();
}

// The page has no parent yet; the stack takes ownership when the constructor adds it.
QWidget* SettingsSheet::general_page() {
  auto* page = new QWidget();
  page->setObjectName("generalSettingsPage");
  auto* layout = new QVBoxLayout(page);
  add_language_section(*layout, *page);
  layout->addWidget(heading(text_ref("App", "bodyTextSettings.section"), language_, page));
  layout->addWidget(label(text_ref("App", "bodyTextSettings.description"), language_, page));
  TextDisplayPreferences& preferences = model_.text_display();
  auto* size_row = new QHBoxLayout();
  size_row->addWidget(label(text_ref("App", "bodyTextSettings.size"), language_, page));
  auto* slider = new QSlider(Qt::Horizontal, page);
  slider->setObjectName("bodyTextSizeSlider");
  slider->setAccessibleName(resolve_text(text_ref("App", "bodyTextSettings.size"), language_));
  // The range is set before valueChanged is connected. A slider starts at 0, so a range beginning
  // above that moves it, and the preferences must not take that move for a choice of the user.
  slider->setRange(kSmallestBodyFontSize, kLargestBodyFontSize);
  size_row->addWidget(slider, 1);
  auto* points = new QLabel(page);
  points->setObjectName("bodyTextPoints");
  size_row->addWidget(points);
  auto* reset = new QPushButton(page);
  reset->setObjectName("bodyTextSizeReset");
  set_text(reset, text_ref("App", "bodyTextSettings.reset",
                           {QString::number(kDefaultBodyFontSize)}),
           language_);
  size_row->addWidget(reset);
  layout->addLayout(size_row);
  layout->addWidget(label(text_ref("App", "bodyTextSettings.preview"), language_, page));
  // Both samples are one preview, addressed as a whole; their spacing stays the page's.
  auto* preview = new QWidget(page);
  preview->setObjectName("bodyTextSizePreview");
  auto* preview_layout = new QVBoxLayout(preview);
  preview_layout->setContentsMargins(0, 0, 0, 0);
  preview_layout->setSpacing(layout->spacing());
  QLabel* samples[] = {
      label(text_ref("App", "bodyTextSettings.englishSample"), language_, preview),
      label(text_ref("App", "bodyTextSettings.japaneseSample"), language_, preview)};
  samples[0]->setObjectName("bodyTextPreviewEnglish");
  samples[1]->setObjectName("bodyTextPreviewJapanese");
  for (QLabel* sample : samples) preview_layout->addWidget(sample);
  layout->addWidget(preview);
  auto* markdown = new QCheckBox(page);
  markdown->setObjectName("analysisMarkdownToggle");
  set_text(markdown, text_ref("App", "bodyTextSettings.markdown"), language_);
  layout->addWidget(markdown);
  add_save_behavior_section(*layout, *page);
  layout->addStretch();

  // Copies the preferences into the controls, at opening and after each change. The captured
  // reference is to the model's own object and the samples are copied as pointers, so both outlast
  // this function.
  const auto sync = [this, slider, points, reset, samples, markdown, &preferences] {
    // Without the blockers, setting the slider or the checkbox would emit its signal and write the
    // value straight back to the preferences.
    const QSignalBlocker quiet_slider(slider);
    const QSignalBlocker quiet_markdown(markdown);
    slider->setValue(preferences.body_font_size());
    reset->setEnabled(preferences.can_reset_body_font_size());
    set_text(points, text_ref("App", "bodyTextSettings.points",
                              {QString::number(preferences.body_font_size())}),
             language_);
    for (QLabel* sample : samples) apply_body_text_style(sample, preferences.body_font_size());
    markdown->setChecked(preferences.analysis_markdown_enabled());
  };
  connect(slider, &QSlider::valueChanged, this,
          [&preferences](int value) { preferences.set_body_font_size(value); });
  connect(reset, &QPushButton::clicked, this,
          [&preferences] { preferences.reset_body_font_size(); });
  connect(markdown, &QCheckBox::toggled, this,
          [&preferences](bool on) { preferences.set_analysis_markdown_enabled(on); });
  // The page is the context, so the connection ends with the widgets that sync touches.
  connect(&preferences, &TextDisplayPreferences::changed, page, sync);
  sync();
  return page;
}

QWidget* SettingsSheet::capture_page() {
  capture_scroll_ = new QScrollArea();
  capture_scroll_->setObjectName("captureSettingsPage");
  capture_scroll_->setWidgetResizable(true);
  capture_scroll_->setFrameShape(QFrame::NoFrame);
  // The page is no control: Tab goes to the controls on it, and the page scrolls to each.
  capture_scroll_->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget(capture_scroll_);
  auto* layout = new QVBoxLayout(content);
  layout->addWidget(heading(title(SettingsPage::capture), language_, content));
  const std::pair<CaptureSettingsKind, TextRef> kSections[] = {
      {CaptureSettingsKind::recording, text_ref("Workspace", "workspace.audio")},
      {CaptureSettingsKind::screenshot, screen_text("screenControls.screenshotSettings")},
      {CaptureSettingsKind::video, screen_text("screenControls.videoSettings")}};
  for (const auto& [kind, section_title] : kSections) {
    auto* section_widget = new QWidget(content);
    auto* section = new QVBoxLayout(section_widget);
    section->setContentsMargins(0, 0, 0, 0);
    QLabel* section_heading = heading(section_title, language_, section_widget);
    section->addWidget(section_heading);
    // Both screen sections hold a "Target": the section's name tells them apart.
    set_accessible_role(section_widget, AccessibleRole::group);
    section_widget->setAccessibleName(section_heading->text());
    if (kind == CaptureSettingsKind::recording) {
      section_widget->setObjectName("recordingSettingsSection");
      section->addWidget(
          new RecordingSettingsView(model_.recording(), language_, false, section_widget));
    } else {
      section_widget->setObjectName(kind == CaptureSettingsKind::screenshot
                                        ? "screenshotSettingsSection"
                                        : "videoSettingsSection");
      section->addWidget(new ScreenCaptureSettingsView(model_, kind, language_, section_widget));
    }
    // scroll_to_focus finds the section by this entry.
    capture_sections_[kind] = section_widget;
    layout->addWidget(section_widget);
  }
  // Room below the last section, so the video section can scroll up to the top of the window.
  layout->addSpacing(640);
  layout->addStretch();
  // Only the content is disabled until the model is ready; the scroll area around it can still be
  // scrolled.
  const auto follow = [content, this] { content->setEnabled(model_.is_ready()); };
  connect(&model_, &AppModel::changed, content, follow);
  follow();
  capture_scroll_->setWidget(content);
  return capture_scroll_;
}

// A page that gives its place to a manager (styles, prompts) and gets it back when the manager is
// done. The manager is made afresh each time: it starts on a new entry with empty fields.
QStackedWidget* SettingsSheet::page_with_manager(
    const char* name, const std::function<QWidget*(std::function<void()>)>& make_page,
    const std::function<QWidget*(std::function<void()>)>& make_manager) {
  auto* stack = new QStackedWidget();
  stack->setObjectName(name);
  // Returns to the page first, then deletes the manager. The manager calls this from its own code,
  // so it is deleted later, from the event loop, and leaves the stack at that point. The page is
  // always at index 0 and the manager is looked for at index 1, so one manager is open at a time.
  const auto done = [stack] {
    QWidget* shown = stack->widget(1);
    stack->setCurrentIndex(0);
    if (shown) shown->deleteLater();
  };
  // make_manager and done are captured by value: the page may open a manager long after this
  // function has returned and its arguments are gone.
  stack->addWidget(make_page([stack, make_manager, done] {
    QWidget* manager = make_manager(done);
    stack->addWidget(manager);
    stack->setCurrentWidget(manager);
  }));
  return stack;
}

QWidget* SettingsSheet::recognition_page() {
  recognition_ = page_with_manager(
      "recognitionSettings",
      [this](std::function<void()> open) {
        return make_recognition_settings_page(model_, language_, std::move(open));
      },
      [this](std::function<void()> done) -> QWidget* {
        return new TranslationStylesManager(model_, std::move(done), language_);
      });
  return recognition_;
}

QWidget* SettingsSheet::summary_page() {
  return page_with_manager(
      "summarySettings",
      [this](std::function<void()> open) {
        return make_summary_settings_page(model_, language_, std::move(open));
      },
      [this](std::function<void()> done) -> QWidget* {
        return new PromptManagerView(model_.analysis(), language_, true, std::move(done));
      });
}

QWidget* SettingsSheet::connections_page() {
  auto* scroll = new QScrollArea();
  scroll->setObjectName("connectionsSettingsPage");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // As on the capture page, Tab goes past the scroll area to the controls in it.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidget(new ProviderConnectionsView(model_, connection_provider_, language_, scroll));
  return scroll;
}

void SettingsSheet::add_language_section(QVBoxLayout& layout, QWidget& page) {
  UILanguagePreferences& preferences = model_.language_preferences();
  layout.addWidget(heading(text_ref("App", "generalSettingsView.section"), language_, &page));
  auto* row = new QHBoxLayout();
  QLabel* picker_label =
      label(text_ref("App", "generalSettingsView.language.label"), language_, &page);
  row->addWidget(picker_label);
  auto* picker = new QComboBox(&page);
  picker->setObjectName("displayLanguagePicker");
  label_control(picker_label, picker);
  const std::pair<UILanguageSelection, const char*> kChoices[] = {
      {UILanguageSelection::system, "generalSettingsView.language.system"},
      {UILanguageSelection::japanese, "generalSettingsView.language.japanese"},
      {UILanguageSelection::english, "generalSettingsView.language.english"}};
  for (const auto& [choice, key] : kChoices) {
    picker->addItem(resolve_text(text_ref("App", key), language_), static_cast<int>(choice));
  }
  row->addWidget(picker, 1);
  layout.addLayout(row);
  QLabel* notice = label(text_ref("App", "generalSettingsView.language.restartNotice"), language_,
                         &page);
  notice->setObjectName("languageRestartNotice");
  notice->setForegroundRole(QPalette::PlaceholderText);
  layout.addWidget(notice);
  // activated comes only from the user's choice, not from setCurrentIndex, so sync cannot trigger
  // a selection. The value is read from the item's data and does not depend on the order of the
  // entries.
  connect(picker, &QComboBox::activated, this, [picker, &preferences](int index) {
    preferences.select(static_cast<UILanguageSelection>(picker->itemData(index).toInt()));
  });
  // Shows the stored selection, and the notice only while a restart is needed: the sheet's texts
  // were resolved in language_ when it was built and do not follow the new choice.
  const auto sync = [picker, notice, &preferences] {
    const QSignalBlocker quiet(picker);
    picker->setCurrentIndex(picker->findData(static_cast<int>(preferences.selection())));
    notice->setVisible(preferences.requires_restart());
  };
  connect(&preferences, &UILanguagePreferences::changed, &page, sync);
  // A choice changed outside the application shows when it comes back to the front.
  connect(qApp, &QGuiApplication::applicationStateChanged, &page,
          [&preferences](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) preferences.reload();
          });
  // Reads the current choice before it is first shown. sync is still called by hand, for the case
  // where the reload finds nothing new and signals nothing.
  preferences.reload();
  sync();
}

void SettingsSheet::add_save_behavior_section(QVBoxLayout& layout, QWidget& page) {
  CaptureLibraryModel& library = model_.library();
  QLabel* heading_label = heading(screen_text("captureRetention.settingsLabel"), language_, &page);
  layout.addWidget(heading_label);
  auto* picker = new QComboBox(&page);
  picker->setObjectName("saveBehaviorPicker");
  // The heading doubles as the picker's label, so this section has no separate one.
  label_control(heading_label, picker);
  for (bridge::SaveBehavior behavior :
       {bridge::SaveBehavior::save, bridge::SaveBehavior::discard, bridge::SaveBehavior::ask}) {
    picker->addItem(resolve_text(title(behavior), language_), static_cast<int>(behavior));
  }
  layout.addWidget(picker);
  QLabel* description = label(screen_text("captureRetention.settingsDescription"), language_, &page);
  caption_style(description);
  layout.addWidget(description);
  auto* issue = new IssueView(language_, &page);
  issue->setObjectName("saveBehaviorIssue");
  layout.addWidget(issue);
  connect(picker, &QComboBox::activated, this, [picker, &library](int index) {
    library.update_save_behavior(static_cast<bridge::SaveBehavior>(picker->itemData(index).toInt()));
  });
  // Sets the picker to the value the library holds, not to what was clicked, so after a change
  // signal the two agree even if the update was not taken over. The library's error is handed to
  // the issue view at the same time.
  const auto sync = [picker, issue, &library] {
    const QSignalBlocker quiet(picker);
    picker->setCurrentIndex(picker->findData(static_cast<int>(library.save_behavior())));
    issue->show_issue(library.error());
  };
  connect(&library, &CaptureLibraryModel::changed, &page, sync);
  sync();
}

}  // namespace pellix::app

namespace pellix::app {

// Returns null when the modal is not the settings sheet. Otherwise the dialog is returned still
// hidden and belongs to the parent, if there is one; it keeps its own copy of the snapshot, so the
// modal may go.
QDialog* make_settings_sheet(const WorkspaceModal& modal, QWidget* parent, AppModel& model,
                             DisplayLanguage language) {
  const SettingsSheetSnapshot* snapshot = modal.settings_sheet();
  if (!snapshot) return nullptr;
  return new SettingsSheet(*snapshot, model, language, parent);
}

}  // namespace pellix::app

#include "moc_settings_sheet.cpp"
