/*
 * Builds the window's status rows once, in a fixed top-to-bottom order, and afterwards only
 * changes their text and visibility. The constructor connects the changed signal of six models to
 * sync(), which reads the state afresh each time, so no row depends on what was shown before. The
 * buttons call into the models and touch no row themselves; a row follows when a model next
 * reports a change. The rows about a capture depend on banner_selected_capture(), which the button
 * handlers use as well.
 */
#include "views/workspace_banners.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/app_model.h"
#include "models/manual_input_model.h"
#include "models/screen_controls.h"
#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {
namespace {

// Insets of the rows: the style's default for the banners, fixed ones for the capture's rows.
constexpr int kBannerRetentionInset = 8;
constexpr int kBannerReviewInset = 12;

// Installs the layout on the new row, which then owns it. A negative inset leaves the style's
// margins alone, while 0 would remove them.
QWidget* banner_row(QWidget* parent, const char* name, QBoxLayout* inner, int inset = -1) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  row->setLayout(inner);
  if (inset >= 0) inner->setContentsMargins(inset, inset, inset, inset);
  return row;
}

// A row that says what the window is busy with beside a bar that runs without an end.
QWidget* busy_row(QWidget* parent, const char* name, const TextRef& text,
                  DisplayLanguage language) {
  auto* inner = new QHBoxLayout();
  QWidget* row = banner_row(parent, name, inner);
  auto* spinner = new QProgressBar(row);
  // Equal minimum and maximum put a QProgressBar into its busy state, so no progress value is ever
  // set.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMaximumWidth(120);
  inner->addWidget(spinner);
  inner->addWidget(text_label(text, language, row));
  inner->addStretch(1);
  return row;
}

// The capture the selected row of the shown section names, when the library lists it.
const bridge::CaptureItem* banner_selected_capture(AppModel& model) {
  const WorkspaceModel& workspace = model.workspace();
  // Null stands for a section without captures, an empty optional for a section with nothing
  // selected; both end in nullptr below. The result points to an item of the library, so callers
  // use it at once and do not store it.
  const std::optional<std::string>* id = nullptr;
  if (workspace.section() == WorkspaceSection::recording) id = &workspace.selected_recording_id();
  if (workspace.section() == WorkspaceSection::screen) id = &workspace.selected_screen_id();
  return id && *id ? model.library().item(**id) : nullptr;
}

}  // namespace

// The models are held by reference and must outlive this widget. The rows are its children, so Qt
// deletes them with it.
WorkspaceBanners::WorkspaceBanners(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), language_(language), layout_(new QVBoxLayout(this)) {
  setObjectName("workspaceBanners");
  // Without margins or spacing the hidden rows leave no gaps, and the column takes no height when
  // nothing is shown.
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);

  starting_ =
      busy_row(this, "startupProgress", text_ref("Workspace", "workspace.starting"), language_);
  // A quit waits for running work to come to rest, an agent deaf to its stop for several
  // seconds: without a word the window would look hung, and the user would kill it.
  quitting_ =
      busy_row(this, "quitProgress", text_ref("Workspace", "workspace.quitting"), language_);

  auto* startup = new QHBoxLayout();
  startup_row_ = banner_row(this, "startupIssueRow", startup);
  startup_issue_ = new IssueView(language_, startup_row_);
  startup_issue_->setObjectName("startupIssue");
  retry_ = new QPushButton(startup_row_);
  retry_->setObjectName("retryStartupButton");
  set_text(retry_, text_ref("Workspace", "workspace.retryStartup"), language_);
  // The issue takes the spare width; aligning both to the top keeps the button at the first line
  // when the issue's text wraps.
  startup->addWidget(startup_issue_, 1, Qt::AlignTop);
  startup->addWidget(retry_, 0, Qt::AlignTop);

  recording_issue_ = new IssueView(language_, this);
  recording_issue_->setObjectName("recordingIssueBanner");

  auto* screen = new QVBoxLayout();
  screen->setSpacing(8);
  screen_row_ = banner_row(this, "screenIssues", screen);
  // The loop fills the three members through their addresses, so the object names can be set only
  // after it. The list's order is the order on screen.
  for (IssueView** issue : {&screenshot_issue_, &video_issue_, &screen_issue_}) {
    *issue = new IssueView(language_, screen_row_);
    screen->addWidget(*issue);
  }
  screenshot_issue_->setObjectName("screenshotIssueBanner");
  video_issue_->setObjectName("videoIssueBanner");
  screen_issue_->setObjectName("screenIssueBanner");

  library_issue_ = new IssueView(language_, this);
  library_issue_->setObjectName("libraryIssueBanner");
  warning_ = new IssueView(language_, this, QColor(0xe6, 0x7e, 0x22));
  warning_->setObjectName("captureInterruptionBanner");

  removal_state_ = new QLabel(this);
  removal_state_->setObjectName("captureRemovalState");
  // A label standing alone in the column gets its inset directly, matching the failed row, which
  // gets the same one through banner_row().
  removal_state_->setContentsMargins(kBannerRetentionInset, kBannerRetentionInset,
                                     kBannerRetentionInset, kBannerRetentionInset);
  caption_style(removal_state_);
  auto* removal = new QHBoxLayout();
  removal_failed_row_ = banner_row(this, "captureRemovalFailedRow", removal, kBannerRetentionInset);
  removal_issue_ = new IssueView(language_, removal_failed_row_);
  removal_issue_->setObjectName("captureRemovalIssue");
  retry_removal_ = new QPushButton(removal_failed_row_);
  retry_removal_->setObjectName("captureRetryRemovalButton");
  set_text(retry_removal_, screen_text("captureRetention.retryRemoval"), language_);
  removal->addWidget(removal_issue_, 1);
  removal->addWidget(retry_removal_);
  auto* review = new QHBoxLayout();
  review_row_ = banner_row(this, "captureReviewRow", review, kBannerReviewInset);
  review_ = new QPushButton(review_row_);
  review_->setObjectName("captureReviewButton");
  set_text(review_, screen_text("captureRetention.review"), language_);
  review->addWidget(review_, 0, Qt::AlignHCenter);

  // This order is the order on screen, and set_detail() relies on the warning being the last row
  // before the capture's. The casts give the braced list a single element type.
  for (QWidget* row :
       {quitting_, starting_, startup_row_, static_cast<QWidget*>(recording_issue_), screen_row_,
        static_cast<QWidget*>(library_issue_), static_cast<QWidget*>(warning_),
        static_cast<QWidget*>(removal_state_), removal_failed_row_, review_row_}) {
    layout_->addWidget(row);
  }

  connect(retry_, &QPushButton::clicked, this, [this] { model_.start(); });
  // The capture is looked up again at the press: the row may be older than the library.
  connect(retry_removal_, &QPushButton::clicked, this, [this] {
    // With the selection gone or no longer listed, the press does nothing.
    if (const bridge::CaptureItem* item = banner_selected_capture(model_)) {
      model_.library().retry_removal(*item);
    }
  });
  connect(review_, &QPushButton::clicked, this, [this] {
    if (const bridge::CaptureItem* item = banner_selected_capture(model_)) {
      model_.library().present_decision(*item);
    }
  });
  // These are the models sync() reads; a row that reads another model needs that one here too, or
  // it goes stale.
  for (ObservedModel* source :
       {static_cast<ObservedModel*>(&model_), static_cast<ObservedModel*>(&model_.workspace()),
        static_cast<ObservedModel*>(&model_.recording()),
        static_cast<ObservedModel*>(&model_.screen()),
        static_cast<ObservedModel*>(&model_.library()),
        static_cast<ObservedModel*>(&model_.manual())}) {
    connect(source, &ObservedModel::changed, this, &WorkspaceBanners::sync);
  }
  // The signals report only later changes. Without this first call the rows would all appear
  // together with the window, as child widgets do by default.
  sync();
}

// The detail's stretch of 1 gives it the height the rows leave over, as they are added with none.
// The widget becomes a child of this one.
void WorkspaceBanners::set_detail(QWidget* detail) {
  // Row 7 of the column: after the interruption warning, before the capture's rows.
  layout_->insertWidget(layout_->indexOf(warning_) + 1, detail, 1);
}

void WorkspaceBanners::sync() {
  // The manual page's own part of the quit (its last save, letting go of an import) comes
  // before the rest, and can take as long.
  quitting_->setVisible(model_.is_closing() || model_.manual().closing());
  starting_->setVisible(model_.is_initializing());
  startup_issue_->show_issue(model_.error_message());
  startup_row_->setVisible(model_.error_message().has_value());
  // A retry is offered only for a start that failed, never over a running or closing one.
  retry_->setVisible(!model_.is_ready() && !model_.is_initializing() && !model_.is_closing());

  const WorkspaceSection section = model_.workspace().section();
  const RecordingModel& recording = model_.recording();
  // Outside its section a failure is passed as no issue, but the model keeps it, so it is back
  // when the section is selected again.
  recording_issue_->show_issue(section == WorkspaceSection::recording ? recording.error_message()
                                                                      : std::nullopt);
  const ScreenCaptureModel& screen = model_.screen();
  const bool screen_shown = section == WorkspaceSection::screen;
  screenshot_issue_->show_issue(screen_shown ? screen.screenshot_error() : std::nullopt);
  video_issue_->show_issue(screen_shown ? shown_video_error(screen) : std::nullopt);
  screen_issue_->show_issue(screen_shown ? screen.error() : std::nullopt);
  // The row has margins of its own and would leave an empty strip if only its issues were hidden.
  screen_row_->setVisible(screen_shown &&
                          (screen.screenshot_error() || screen.video_error() || screen.error()));
  library_issue_->show_issue(model_.library().error());
  const std::optional<std::string>& warning = recording.capture_warning();
  // Unlike the failures above, the library's error and this warning do not depend on the section.
  warning_->show_issue(warning ? std::optional(PresentationIssue::with_code(
                                     text_ref("Audio", "captureCoordinator.interrupted"),
                                     QString::fromStdString(*warning)))
                               : std::nullopt);

  const bridge::CaptureItem* item = banner_selected_capture(model_);
  // False when no capture is selected, which hides the rows below. One state is compared each
  // time, so pending, removing and awaiting a decision exclude one another.
  const auto media_is = [item](bridge::MediaRetentionState state) {
    return item && item->media_retention == state;
  };
  const bool pending = media_is(bridge::MediaRetentionState::discard_pending);
  const bool removing = media_is(bridge::MediaRetentionState::removing);
  // The text is set only when it will be seen: for a capture in the removing state, pending is
  // false and the second text is chosen.
  if (pending || removing) {
    set_text(removal_state_,
             screen_text(pending ? "captureRetention.pending" : "captureRetention.removing"),
             language_);
  }
  removal_state_->setVisible(pending || removing);
  // This looks at the error rather than the retention state, and guards the dereference of
  // media_error below.
  const bool removal_failed = item && item->media_error;
  removal_issue_->show_issue(removal_failed ? std::optional(PresentationIssue::with_code(
                                                  screen_text("captureRetention.removalFailed"),
                                                  QString::fromStdString(*item->media_error)))
                                            : std::nullopt);
  removal_failed_row_->setVisible(removal_failed);
  review_row_->setVisible(media_is(bridge::MediaRetentionState::awaiting_decision));
}

}  // namespace pellix::app

#include "moc_workspace_banners.cpp"
