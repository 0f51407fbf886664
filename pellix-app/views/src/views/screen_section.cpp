#include "views/screen_section.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "models/capture_item_issue.h"
#include "models/screen_controls.h"
#include "views/issue_view.h"
#include "views/screen_analysis_view.h"
#include "views/text.h"

namespace pellix::app {
namespace {

constexpr ScreenDetailTab kTabs[] = {ScreenDetailTab::preview, ScreenDetailTab::original,
                                     ScreenDetailTab::translation, ScreenDetailTab::summary};

QString elapsed_text(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  return QStringLiteral("%1:%2")
      .arg(whole / 60, 2, 10, QLatin1Char('0'))
      .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// A page of `stack` that waits with a busy bar of its own height in its middle. A stacked page is
// given the whole stack: a bar that was the page itself drew its stripes over all of it, tens of
// milliseconds each frame of its animation, which held the window for as long as it waited.
QWidget* busy_page(const char* name, QStackedWidget* stack) {
  auto* page = new QWidget(stack);
  auto* layout = new QVBoxLayout(page);
  auto* bar = new QProgressBar(page);
  bar->setObjectName(name);
  bar->setRange(0, 0);
  layout->addStretch();
  layout->addWidget(bar);
  layout->addStretch();
  return page;
}

}  // namespace

ScreenSection::ScreenSection(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), language_(language) {
  setObjectName("screenSection");
  auto* root = new QVBoxLayout(this);
  elapsed_ = new QLabel(this);
  elapsed_->setObjectName("screenElapsed");
  caption_style(elapsed_, true);
  // The screenshot's and the video's failures are the window's banners above the section.
  root->addWidget(elapsed_);

  // The capture chosen in the window's sidebar, or the empty state while none is.
  content_ = new QStackedWidget(this);
  auto* empty = new QWidget(content_);
  empty->setObjectName("screenEmptyState");
  empty->setMinimumHeight(420);
  auto* empty_layout = new QVBoxLayout(empty);
  auto* empty_title = text_label(text_ref("Workspace", "workspace.noScreen"), language_, empty);
  empty_title->setObjectName("screenEmpty");
  auto* empty_description =
      text_label(text_ref("Workspace", "workspace.noScreenDescription"), language_, empty);
  empty_description->setObjectName("screenEmptyDescription");
  empty_layout->addStretch();
  for (QLabel* label : {empty_title, empty_description}) {
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    empty_layout->addWidget(label);
  }
  empty_layout->addStretch();
  content_->addWidget(empty);

  // The detail of the selected capture; a spinner until its snapshot is read.
  detail_ = new QStackedWidget(content_);
  detail_->addWidget(busy_page("screenDetailLoading", detail_));
  auto* page = new QWidget(detail_);
  auto* stack = new QVBoxLayout(page);
  auto* header = new QHBoxLayout();
  auto* heading = new QVBoxLayout();
  title_ = new QLabel(page);
  title_->setObjectName("screenTitle");
  title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont title_font = title_->font();
  title_font.setPointSizeF(title_font.pointSizeF() * 1.4);
  title_font.setWeight(QFont::DemiBold);
  title_->setFont(title_font);
  date_ = new QLabel(page);
  date_->setObjectName("screenDate");
  caption_style(date_);
  heading->addWidget(title_);
  heading->addWidget(date_);
  header->addLayout(heading, 1);
  play_ = new QPushButton(page);
  play_->setObjectName("screenPlayButton");
  set_text(play_, text_ref("Recording", "recordingContent.play"), language_);
  header->addWidget(play_);
  stack->addLayout(header);
  tabs_ = new QTabBar(page);
  tabs_->setObjectName("screenTabs");
  tabs_->setExpanding(false);
  for (const ScreenDetailTab tab : kTabs) tabs_->addTab(resolve_text(title(tab), language_));
  stack->addWidget(tabs_, 0, Qt::AlignLeft);
  retry_ = new QPushButton(page);
  retry_->setObjectName("screenRetry");
  set_text(retry_, screen_text("screenView.retry"), language_);
  stack->addWidget(retry_, 0, Qt::AlignLeft);

  tab_content_ = new QStackedWidget(page);
  auto* preview = new QWidget(tab_content_);
  auto* preview_stack = new QVBoxLayout(preview);
  capture_issue_ = new IssueView(language_, preview);
  capture_issue_->setObjectName("screenCaptureIssue");
  preview_stack->addWidget(capture_issue_);
  media_ = new QStackedWidget(preview);
  media_->setObjectName("screenMedia");
  image_ = new QLabel(media_);
  image_->setObjectName("screenPreviewImage");
  image_->setAlignment(Qt::AlignCenter);
  image_->setMinimumHeight(220);
  image_->setProperty(kDataProperty, true);
  placeholder_ = text_label(text_ref("Workspace", "workspace.previewEmpty"), language_, media_);
  placeholder_->setObjectName("screenPreviewEmpty");
  placeholder_->setAlignment(Qt::AlignCenter);
  no_media_ = text_label(text_ref("Screen", "captureRetention.noMedia"), language_, media_);
  no_media_->setObjectName("screenNoMedia");
  loading_ = busy_page("screenPreviewLoading", media_);
  for (QWidget* w : {static_cast<QWidget*>(image_), static_cast<QWidget*>(placeholder_),
                     static_cast<QWidget*>(no_media_), loading_}) {
    media_->addWidget(w);
  }
  preview_stack->addWidget(media_, 1);
  preview_issue_ = new IssueView(language_, preview);
  preview_issue_->setObjectName("screenPreviewIssue");
  reload_preview_ = new QPushButton(preview);
  reload_preview_->setObjectName("screenReloadPreview");
  set_text(reload_preview_, text_ref("Workspace", "workspace.retry"), language_);
  preview_stack->addWidget(preview_issue_);
  preview_stack->addWidget(reload_preview_, 0, Qt::AlignLeft);
  tab_content_->addWidget(preview);
  // Analyze and regenerate open the composer on the capture shown.
  analysis_ = new ScreenAnalysisView(
      model_.screen(), model_.text_display(), language_,
      [this](bridge::AIKind kind) {
        const auto& snapshot = model_.screen().snapshot();
        if (!snapshot) return;
        model_.present_analysis_composer(snapshot->item.id, snapshot->item.title,
                                         static_cast<AIKind>(kind), false);
      },
      tab_content_);
  tab_content_->addWidget(analysis_);
  stack->addWidget(tab_content_, 1);
  detail_->addWidget(page);
  content_->addWidget(detail_);
  root->addWidget(content_, 1);

  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    if (!syncing_ && index >= 0) model_.workspace().set_screen_tab(kTabs[index]);
  });
  connect(play_, &QPushButton::clicked, this, [this] {
    if (const auto& snapshot = model_.screen().snapshot()) model_.play_capture(snapshot->item);
  });
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (const auto& snapshot = model_.screen().snapshot()) model_.library().retry(snapshot->item);
  });
  connect(reload_preview_, &QPushButton::clicked, this, [this] {
    if (const auto& snapshot = model_.screen().snapshot()) {
      model_.screen().preview().load(snapshot->item);
    }
  });
  for (ObservedModel* observed : std::initializer_list<ObservedModel*>{
           &model_.screen(), &model_.library(), &model_.workspace(), &model_.playback()}) {
    connect(observed, &ObservedModel::changed, this, &ScreenSection::sync);
  }
  connect(&model_.screen().preview(), &CapturePreview::changed, this, &ScreenSection::sync);
  sync();
}

ScreenSection::~ScreenSection() { model_.playback().driver().set_video_output(nullptr); }

void ScreenSection::keep_video_surface(bool wanted) {
  // The surface is a native child window, which X places by itself: made while the page was
  // still being laid out, or kept over a capture that has no video, it showed as a black box
  // over the window and kept the covered widgets from being drawn again. So it exists only while
  // the capture shown has a video, and shows only while that video plays.
  if (wanted && !video_) {
    video_ = new QVideoWidget(media_);
    video_->setObjectName("screenVideo");
    video_->setMinimumHeight(240);
    media_->addWidget(video_);
    // The player shows its picture here, whichever capture it plays.
    model_.playback().driver().set_video_output(video_);
  } else if (!wanted && video_) {
    model_.playback().driver().set_video_output(nullptr);
    media_->removeWidget(video_);
    video_->hide();
    video_->deleteLater();
    video_ = nullptr;
  }
}

void ScreenSection::sync() {
  syncing_ = true;
  const ScreenCaptureModel& screen = model_.screen();
  elapsed_->setVisible(screen.active_screen_id().has_value());
  elapsed_->setText(elapsed_text(screen.elapsed()));
  elapsed_->setProperty(kDataProperty, true);
  // The page follows the selected id alone: what it shows of the capture comes from the screen
  // model, whose snapshot may still be on its way.
  content_->setCurrentIndex(model_.workspace().selected_screen_id() ? 1 : 0);
  sync_detail();
  syncing_ = false;
}

void ScreenSection::sync_detail() {
  const ScreenCaptureModel& screen = model_.screen();
  const auto& snapshot = screen.snapshot();
  detail_->setCurrentIndex(snapshot ? 1 : 0);
  if (!snapshot) return;
  const bridge::CaptureItem& item = snapshot->item;
  title_->setText(QString::fromStdString(item.title));
  title_->setProperty(kDataProperty, true);
  date_->setText(
      QLocale(language_ == DisplayLanguage::japanese ? QLocale::Japanese : QLocale::English)
          .toString(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(item.created_at_ms)).date(),
                    QLocale::LongFormat));
  date_->setProperty(kDataProperty, true);
  const bool keeps = bridge::keeps_media(item.media_retention);
  const auto& target = model_.playback().target();
  const bool playing_this = target && target->video && target->owner_id == item.id;
  play_->setVisible(keeps && item.video_path && !playing_this);
  play_->setEnabled(!model_.recording().is_busy());
  const ScreenDetailTab tab = model_.workspace().screen_tab();
  tabs_->setCurrentIndex(static_cast<int>(tab));
  retry_->setVisible(item.state == bridge::ScreenState::failed ||
                     item.state == bridge::ScreenState::needs_recovery);
  tab_content_->setCurrentIndex(tab == ScreenDetailTab::preview ? 0 : 1);
  if (tab != ScreenDetailTab::preview) {
    analysis_->sync(tab);
    return;
  }
  capture_issue_->show_issue(capture_item_issue(item));
  const CapturePreview& preview = const_cast<ScreenCaptureModel&>(screen).preview();
  keep_video_surface(keeps && (item.video_path.has_value() || playing_this));
  QWidget* shown = no_media_;
  if (keeps && playing_this) {
    shown = video_;
  } else if (keeps && preview.owner() == item.id && !preview.image().isNull()) {
    image_->setPixmap(QPixmap::fromImage(preview.image())
                          .scaled(QSize(std::max(media_->width(), 320), 430), Qt::KeepAspectRatio,
                                  Qt::SmoothTransformation));
    shown = image_;
  } else if (keeps) {
    shown = preview.is_loading() ? loading_ : placeholder_;
  }
  media_->setCurrentWidget(shown);
  preview_issue_->show_issue(preview.error());
  reload_preview_->setVisible(preview.error().has_value());
}

}  // namespace pellix::app

#include "moc_screen_section.cpp"
