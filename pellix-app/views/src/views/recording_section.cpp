/*
 * Builds the page for one audio recording and keeps it matched to the application's models. The
 * constructor creates the widgets once, connects the buttons, tabs and track picker to the models,
 * and ends with a first sync(). From then on data flows in a circle: a user's choice is written to
 * a model, AppModel::changed runs sync(), and sync() and sync_detail() read the models again and
 * show, hide or fill the widgets. The syncing_ flag breaks that circle while the code itself moves
 * the tabs or the picker. Stacked pages are chosen by index, so the order in which they are added
 * matters.
 */
#include "views/recording_section.h"

#include <algorithm>
#include <utility>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "models/capture_controls.h"
#include "models/recording_detail.h"
#include "views/accessibility.h"
#include "views/file_manager.h"
#include "views/issue_view.h"
#include "views/recording_analysis_view.h"
#include "views/recording_settings_view.h"
#include "views/text.h"
#include "views/waveform_view.h"

namespace pellix::app {
namespace {

// Turns the text stored with a picker item back into a kind by comparing it with raw_value of the
// three kinds. Text that matches none of them gives nullopt, and the picker's handler then leaves
// the model alone.
std::optional<bridge::TrackKind> picked_track_kind(std::string_view raw) {
  for (bridge::TrackKind kind :
       {bridge::TrackKind::microphone, bridge::TrackKind::system_audio, bridge::TrackKind::mix}) {
    if (bridge::raw_value(kind) == raw) return kind;
  }
  return std::nullopt;
}

QProgressBar* meter(const char* name, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  // QProgressBar holds integers, so a level is shown in thousandths: sync() multiplies by 1000 and
  // a level of 0.25 becomes 250. This range and that factor have to change together.
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  bar->setMaximumHeight(8);
  return bar;
}

// Only the microphone is tested for, so a further AudioSource would read the system level until it
// got a case here.
double shown_level(const RecordingModel& recording, AudioSource source) {
  return source == AudioSource::microphone ? recording.microphone_level()
                                           : recording.system_level();
}

}  // namespace

// The model is kept by reference and must outlive this widget. The child widgets belong to their
// Qt parents, which is why the raw pointers kept as members are not deleted here.
RecordingSection::RecordingSection(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), language_(language) {
  setObjectName("recordingSection");
  auto* root = new QVBoxLayout(this);
  // The recording's page has its own margins: the section's would only take room from its
  // transcript. The controls and the sound-server note keep the section's.
  const QMargins section_margins = root->contentsMargins();
  // The margins were copied before this line sets them to zero, because controls_ and
  // no_sound_server_ are given that copy further down.
  root->setContentsMargins(0, 0, 0, 0);

  // Source controls and live meters (a row for each source the recording, or the chosen mode,
  // captures), folded away while a saved recording's page needs the room.
  controls_ = new QWidget(this);
  controls_->setObjectName("recordingSectionControls");
  auto* controls = new QVBoxLayout(controls_);
  controls->setContentsMargins(section_margins);
  controls->addWidget(new RecordingSettingsView(model_.recording(), language_, false, controls_));
  meters_ = new QFormLayout();
  for (AudioSource source : kAudioSources) {
    QProgressBar* bar =
        meter(source == AudioSource::microphone ? "microphoneLevel" : "systemLevel", controls_);
    QLabel* label = text_label(title(source), language_, controls_);
    label_control(label, bar);
    meters_->addRow(label, bar);
    // Kept by source so that sync() can find both the bar to fill and, through it, the form row to
    // hide.
    meters_bars_[source] = bar;
  }
  controls->addLayout(meters_);
  elapsed_ = new QLabel(controls_);
  elapsed_->setObjectName("elapsedLabel");
  controls->addWidget(elapsed_);
  root->addWidget(controls_);
  no_sound_server_ = text_label(text_ref("Workspace", "workspace.noSoundServer"), language_, this);
  no_sound_server_->setObjectName("noSoundServer");
  no_sound_server_->setWordWrap(true);
  no_sound_server_->setStyleSheet("color: #e65100;");
  no_sound_server_->setContentsMargins(section_margins);
  // The recording's failure and an interrupted capture show in the window's banners, its
  // playback and a failed play in the playback bar: the section repeats none of them.
  root->addWidget(no_sound_server_);

  // The selected recording's page, or the empty state; the recordings are listed and chosen in
  // the window's sidebar.
  content_ = new QStackedWidget(this);
  auto* empty = new QWidget(content_);
  empty->setObjectName("recordingEmptyState");
  auto* empty_layout = new QVBoxLayout(empty);
  auto* empty_title = text_label(text_ref("Workspace", "workspace.noAudio"), language_, empty);
  empty_title->setObjectName("emptyTitle");
  empty_description_ = new QLabel(empty);
  empty_description_->setObjectName("emptyDescription");
  empty_title->setAlignment(Qt::AlignCenter);
  empty_description_->setAlignment(Qt::AlignCenter);
  empty_description_->setWordWrap(true);
  empty_layout->addStretch();
  empty_layout->addWidget(empty_title);
  empty_layout->addWidget(empty_description_);
  empty_layout->addStretch();
  auto* detail = new QWidget(content_);
  detail->setObjectName("recordingDetail");
  detail->setMinimumHeight(400);
  auto* detail_layout = new QVBoxLayout(detail);
  detail_layout->setSpacing(20);
  detail_layout->setContentsMargins(28, 28, 28, 28);
  auto* header = new QHBoxLayout();
  auto* heading = new QVBoxLayout();
  heading->setSpacing(6);
  detail_title_ = new QLabel(detail);
  detail_title_->setObjectName("recordingTitle");
  detail_title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont title_font = detail_title_->font();
  // Scaled from the label's own font rather than set to a fixed size, so the title follows the
  // desktop's font setting: 10 points become 14.
  title_font.setPointSizeF(title_font.pointSizeF() * 1.4);
  title_font.setWeight(QFont::DemiBold);
  detail_title_->setFont(title_font);
  auto* caption = new QHBoxLayout();
  detail_date_ = new QLabel(detail);
  detail_date_->setObjectName("recordingDate");
  detail_length_ = new QLabel(detail);
  detail_length_->setObjectName("recordingLength");
  for (QLabel* part : {detail_date_, detail_length_}) {
    caption_style(part);
    caption->addWidget(part);
  }
  caption->addStretch();
  heading->addWidget(detail_title_);
  heading->addLayout(caption);
  play_ = new QPushButton(detail);
  play_->setObjectName("playRecording");
  play_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  set_text(play_, text_ref("Recording", "recordingContent.play"), language_);
  play_->setToolTip(resolve_text(text_ref("Workspace", "workspace.playSelection"), language_));
  header->addLayout(heading);
  header->addStretch();
  header->addWidget(play_, 0, Qt::AlignTop);
  // The tabs: the audio tab here, the transcript and summary in the analysis view.
  tabs_ = new QTabBar(detail);
  tabs_->setObjectName("recordingDetailTabs");
  tabs_->setAccessibleName(
      resolve_text(text_ref("Recording", "recordingContent.tab.label"), language_));
  // Tabs are added in the order of kRecordingDetailTabs, and sync_detail() selects one by casting
  // the enum value to an index, so the two orders must agree. The other direction does not rely on
  // position: the raw value stored as tab data is what the change handler reads.
  for (RecordingDetailTab tab : kRecordingDetailTabs) {
    tabs_->setTabData(tabs_->addTab(resolve_text(title(tab), language_)),
                      QString::fromUtf8(raw_value(tab)));
  }
  tag(tabs_, title(RecordingDetailTab::audio));
  save_issue_ = new IssueView(language_, detail);
  save_issue_->setObjectName("saveFailureIssue");
  retry_save_ = new QPushButton(detail);
  retry_save_->setObjectName("retrySave");
  set_text(retry_save_, text_ref("Recording", "recordingContent.retrySave"), language_);

  // The waveform area: one page per WaveformArea case, in its order.
  waveform_area_ = new QStackedWidget(detail);
  waveform_area_->setObjectName("waveformArea");
  auto* no_audio = text_label(text_ref("Screen", "captureRetention.noAudio"), language_, waveform_area_);
  no_audio->setObjectName("waveformNoAudio");
  auto* recording_page = new QWidget(waveform_area_);
  auto* recording_layout = new QVBoxLayout(recording_page);
  // The live levels: a row for each source the recording captures, each a caption 110 points
  // wide and its bar.
  live_levels_ = new QWidget(recording_page);
  live_levels_->setObjectName("liveLevels");
  auto* levels_layout = new QVBoxLayout(live_levels_);
  levels_layout->setSpacing(18);
  levels_layout->setContentsMargins(0, 20, 0, 20);
  for (AudioSource source : kAudioSources) {
    auto* row = new QWidget(live_levels_);
    row->setObjectName(QStringLiteral("liveLevel-") + QString::fromUtf8(bridge::raw_value(source)));
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    auto* label = text_label(title(source), language_, row);
    caption_style(label);
    label->setFixedWidth(110);
    QProgressBar* bar =
        meter(source == AudioSource::microphone ? "liveMicrophoneLevel" : "liveSystemLevel", row);
    bar->setForegroundRole(QPalette::PlaceholderText);
    label_control(label, bar);
    row_layout->addWidget(label);
    row_layout->addWidget(bar, 1, Qt::AlignVCenter);
    levels_layout->addWidget(row);
    // The row is kept beside its bar because hiding the row takes the caption away too, while the
    // bar alone receives the level.
    live_rows_[source] = {row, bar};
  }
  recording_layout->addWidget(live_levels_);
  recording_layout->addWidget(
      text_label(text_ref("Workspace", "workspace.waveformAfterRecording"), language_, recording_page));
  recording_layout->addStretch();
  waveform_ = new WaveformView(language_, waveform_area_);
  auto* failed_page = new QWidget(waveform_area_);
  auto* failed_layout = new QVBoxLayout(failed_page);
  waveform_issue_ = new IssueView(language_, failed_page);
  waveform_issue_->setObjectName("waveformIssue");
  retry_waveform_ = new QPushButton(failed_page);
  retry_waveform_->setObjectName("retryWaveform");
  set_text(retry_waveform_, text_ref("Workspace", "workspace.retry"), language_);
  failed_layout->addWidget(waveform_issue_);
  failed_layout->addWidget(retry_waveform_, 0, Qt::AlignLeft);
  failed_layout->addStretch();
  auto* loading_page = new QWidget(waveform_area_);
  loading_page->setMinimumHeight(180);
  auto* loading_layout = new QVBoxLayout(loading_page);
  auto* spinner = new QProgressBar(loading_page);
  spinner->setObjectName("waveformLoading");
  // An equal minimum and maximum of 0 makes Qt draw a busy indicator instead of a percentage.
  spinner->setRange(0, 0);
  spinner->setAccessibleName(
      resolve_text(text_ref("Workspace", "workspace.waveformLoading"), language_));
  loading_layout->addStretch();
  loading_layout->addWidget(text_label(text_ref("Workspace", "workspace.waveformLoading"), language_,
                                  loading_page), 0, Qt::AlignHCenter);
  loading_layout->addWidget(spinner);
  loading_layout->addStretch();
  auto* deferred = text_label(text_ref("Workspace", "workspace.waveformDeferred"), language_, waveform_area_);
  // sync_detail() casts the WaveformArea value straight to a page index, so these seven pages take
  // indexes 0 to 6 and a new enum case needs its page at the same position. The last one is a
  // blank widget, which gives its case something to select while showing nothing.
  for (QWidget* page : std::initializer_list<QWidget*>{no_audio, recording_page, waveform_, failed_page,
                                                       loading_page, deferred, new QWidget(waveform_area_)}) {
    waveform_area_->addWidget(page);
  }

  // The track row: which track plays, and its file shown in the file manager.
  track_row_ = new QWidget(detail);
  track_row_->setObjectName("trackRow");
  auto* track_layout = new QHBoxLayout(track_row_);
  track_layout->setContentsMargins(0, 14, 0, 0);
  QLabel* track_label = text_label(text_ref("Workspace", "workspace.input"), language_, track_row_);
  track_layout->addWidget(track_label);
  track_picker_ = new QComboBox(track_row_);
  track_picker_->setObjectName("trackPicker");
  label_control(track_label, track_picker_);
  // Its choices are rebuilt for each recording shown: sized once at its first show, a picker first
  // shown with "Mix" cut "System audio" of the next recording short.
  track_picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  track_picker_->setMaximumWidth(260);
  track_layout->addWidget(track_picker_);
  track_layout->addStretch();
  reveal_ = new QToolButton(track_row_);
  reveal_->setObjectName("revealTrack");
  reveal_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  reveal_->setToolTip(resolve_text(text_ref("Recording", "recordingContent.showInFinder"), language_));
  // The button has an icon and no text, so a screen reader needs the tooltip's words as its name.
  reveal_->setAccessibleName(reveal_->toolTip());
  track_layout->addWidget(reveal_);

  tab_content_ = new QStackedWidget(detail);
  tab_content_->setObjectName("recordingTabContent");
  auto* audio_tab = new QWidget(tab_content_);
  audio_tab->setObjectName("recordingAudioTab");
  auto* audio_layout = new QVBoxLayout(audio_tab);
  audio_layout->setContentsMargins(0, 0, 0, 0);
  audio_layout->addWidget(waveform_area_);
  audio_layout->addWidget(track_row_);
  audio_layout->addStretch();
  // The transcript and summary belong to the analysis view, which fills this page. Where the
  // window leaves it less height than its rows need, the page scrolls rather than squeeze them.
  auto* analysis_page = new QScrollArea(tab_content_);
  analysis_page->setObjectName("recordingAnalysisPage");
  analysis_page->setWidgetResizable(true);
  analysis_page->setFrameShape(QFrame::NoFrame);
  analysis_page->setFocusPolicy(Qt::NoFocus);
  analysis_page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  analysis_ = new RecordingAnalysisView(model_, language_, analysis_page);
  analysis_page->setWidget(analysis_);
  // The audio tab must be page 0 and the analysis page 1, the indexes sync_detail() uses. Three
  // stacks are nested here: content_ holds the detail page, which holds tab_content_, whose audio
  // tab holds waveform_area_.
  tab_content_->addWidget(audio_tab);
  tab_content_->addWidget(analysis_page);

  detail_layout->addLayout(header);
  detail_layout->addWidget(tabs_, 0, Qt::AlignLeft);
  detail_layout->addWidget(save_issue_);
  detail_layout->addWidget(retry_save_, 0, Qt::AlignLeft);
  detail_layout->addWidget(tab_content_, 1);
  // Index 0 is the empty state and index 1 the recording's page, as sync() expects.
  content_->addWidget(empty);
  content_->addWidget(detail);
  root->addWidget(content_, 1);

  // Wiring: the user's choices go to the models.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    // QTabBar emits currentChanged for changes made by code as well as by the user, so the flag
    // keeps sync_detail() from writing its own selection back to the model. A negative index means
    // that no tab is current.
    if (syncing_ || index < 0) return;
    if (const auto tab = recording_detail_tab_from_raw(tabs_->tabData(index).toString().toStdString())) {
      model_.workspace().set_recording_tab(*tab);
    }
  });
  connect(play_, &QPushButton::clicked, this, [this] {
    if (const bridge::RecordingSnapshot* recording = selected_recording()) {
      // The track chosen in the workspace is passed through effective_track together with this
      // recording, since the choice is not stored per recording and this one may lack that track.
      model_.play_recording(*recording,
                            effective_track(*recording, model_.workspace().recording_track()), 0);
    }
  });
  connect(retry_save_, &QPushButton::clicked, this, [this] {
    if (const bridge::RecordingSnapshot* recording = selected_recording()) {
      model_.retry_save(recording->id);
    }
  });
  // The desired waveform is cleared before the load is requested again. If the selection has gone
  // by then, only the clearing takes place.
  connect(retry_waveform_, &QPushButton::clicked, this, [this] {
    model_.waveform().clear_desired();
    if (const bridge::RecordingSnapshot* recording = selected_recording()) {
      model_.waveform().load(recording, false);
    }
  });
  // QComboBox emits activated only when the user picks an item, not when code calls
  // setCurrentIndex, so rebuilding the choices does not arrive here as a choice.
  connect(track_picker_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    const auto kind = picked_track_kind(track_picker_->itemData(index).toString().toStdString());
    if (kind) model_.workspace().set_recording_track(*kind);
  });
  connect(reveal_, &QToolButton::clicked, this, [this] {
    const bridge::RecordingSnapshot* recording = selected_recording();
    if (!recording) return;
    // Resolved the same way as for Play, so the file shown is the one Play would use. The loop
    // below stops at the first saved track of that kind, and does nothing if there is none.
    const bridge::TrackKind kind = effective_track(*recording, model_.workspace().recording_track());
    for (const bridge::SavedTrack& track : recording->tracks) {
      if (track.kind == kind) {
        const QString path = QString::fromStdString(track.path);
        reveal_or_explain(this, path, language_);
        return;
      }
    }
  });
  // Connected after the widgets exist, because sync() uses nearly all of them. The direct call
  // that follows fills the page for the state the models already have, without waiting for a
  // change.
  connect(&model_, &AppModel::changed, this, &RecordingSection::sync);
  sync();
}

// Refreshes the parts that do not depend on which recording is chosen, decides between the empty
// state and the recording's page, and then hands over to sync_detail(). It recomputes everything
// from the models, so it can run at any change and in any number.
void RecordingSection::sync() {
  syncing_ = true;
  const RecordingModel& recording = model_.recording();
  const std::vector<AudioSource> shown = recording.level_sources();
  for (const auto& [source, bar] : meters_bars_) {
    // Hiding the form row by its bar hides the label as well. The value is still set on a hidden
    // bar, so it is current when the row comes back.
    meters_->setRowVisible(bar, std::ranges::find(shown, source) != shown.end());
    bar->setValue(static_cast<int>(shown_level(recording, source) * 1000));
  }
  set_data_text(elapsed_, format_elapsed(recording.elapsed()));
  // An id the recording list does not hold (yet) shows the empty state until the list has it.
  const bool shows_recording = selected_recording() != nullptr;
  // sync_detail() runs even when the empty page is chosen here, and clears the texts of the hidden
  // detail page.
  content_->setCurrentIndex(shows_recording ? 1 : 0);
  // Without a sound server Record stays greyed out: the section says why, instead of inviting
  // a press that cannot work.
  const bool no_server = model_.sound_server_missing();
  set_text(
      empty_description_,
      text_ref("Workspace", no_server ? "workspace.noSoundServer" : "workspace.noAudioDescription"),
      language_);
  no_sound_server_->setVisible(no_server && shows_recording);
  // The first argument is true while a recording is in progress or the model is busy, the second
  // while a recording's page needs the room.
  controls_->setVisible(recording_section_shows_controls(
      recording.recording_id().has_value() || recording.is_busy(), shows_recording));
  // Cleared before sync_detail(), which raises and lowers the same flag itself. It is a plain bool
  // and not a counter, so a nested use would end the outer guard early.
  syncing_ = false;
  sync_detail();
}

// Looks the workspace's selected id up in the recording list. The result is null when nothing is
// selected or the list lacks that id. It points into the model's list, so callers fetch it afresh
// each time and do not store it: a new list may leave an old pointer dangling.
const bridge::RecordingSnapshot* RecordingSection::selected_recording() const {
  const auto& selected = model_.workspace().selected_recording_id();
  if (!selected) return nullptr;
  for (const auto& candidate : model_.recording().recordings()) {
    if (candidate.id == *selected) return &candidate;
  }
  return nullptr;
}

// Fills the recording's page from the selected snapshot, the playback and waveform models and the
// workspace's tab and track. Each use of the snapshot must allow for null, since this also runs
// with nothing selected.
void RecordingSection::sync_detail() {
  const bridge::RecordingSnapshot* recording = selected_recording();
  set_data_text(detail_title_, recording ? QString::fromStdString(recording->title) : QString());
  set_data_text(detail_date_,
                recording ? recording_start_date(recording->started_at_ms, language_) : QString());
  const RecordingModel& section = model_.recording();
  const PlaybackModel& playback = model_.playback();
  // Read once and passed on, so the caption, the detail state, the analysis view and the waveform
  // area agree about whether the media still exists.
  const bool keeps_media = recording && recording_keeps_media(model_.library(), recording->id);
  // Discarded media has no length any more: the caption says what became of it instead.
  if (recording && !keeps_media) {
    set_text(detail_length_, text_ref("Screen", "captureRetention.discarded"), language_);
  } else {
    // The length comes in frames: 3,120,000 frames at 48,000 per second are 65 seconds, shown as
    // 01:05.
    set_data_text(detail_length_,
                  recording ? recording_length(recording->duration_frames) : QString());
  }
  // A player that failed plays nothing: the page offers Play again, which loads afresh.
  const std::optional<PlaybackTarget> playing =
      playback.failed() ? std::nullopt : playback.target();
  // One call works out which parts are visible and enabled, and the lines below only apply its
  // answer. Without a recording a default state stands in, so visibility is also tested against
  // the pointer where it matters.
  const RecordingDetailState state =
      recording ? recording_detail_state(
                      *recording, {model_.workspace().recording_track(), playing, section.is_busy(),
                                   keeps_media, model_.workspace().recording_tab()})
                : RecordingDetailState{};
  const bridge::TrackKind track = state.track;
  tabs_->setVisible(recording != nullptr);
  syncing_ = true;
  // The enum value doubles as the tab's index, so audio is 0 and transcript 1. The flag is raised
  // around the change because setCurrentIndex emits currentChanged.
  const int tab_index = static_cast<int>(model_.workspace().recording_tab());
  if (tabs_->currentIndex() != tab_index) tabs_->setCurrentIndex(tab_index);
  syncing_ = false;
  tab_content_->setVisible(recording != nullptr);
  // Transcript and summary share page 1; the analysis view is told below which of them to show.
  tab_content_->setCurrentIndex(state.shows_audio_tab ? 0 : 1);
  // The analysis view is updated only while its page is shown. Choosing its tab changes the model,
  // which brings control back here with the current recording, so it catches up at that point.
  if (!state.shows_audio_tab) {
    analysis_->sync(recording, model_.workspace().recording_tab(), keeps_media,
                    state.playback_disabled);
  }
  play_->setVisible(recording && state.shows_play);
  play_->setEnabled(state.play_enabled);
  // The issue view hides itself when there is no issue, which is why no setVisible call goes with
  // it, unlike the retry button.
  save_issue_->show_issue(state.save_issue);
  retry_save_->setVisible(recording && state.shows_retry_save);

  waveform_area_->setVisible(recording != nullptr);
  if (recording) {
    const WaveformModel& waveform = model_.waveform();
    const bool capturing = model_.has_active_capture();
    const WaveformArea area = waveform_area(*recording, keeps_media, waveform, capturing);
    waveform_area_->setCurrentIndex(static_cast<int>(area));
    // recording_id() is an optional, and an empty one equals no id, so the live levels stay hidden
    // unless this very recording is the one being captured.
    live_levels_->setVisible(section.recording_id() == recording->id);
    const std::vector<AudioSource> shown = section.level_sources();
    for (const auto& [source, row] : live_rows_) {
      row.row->setVisible(std::ranges::find(shown, source) != shown.end());
      row.bar->setValue(static_cast<int>(shown_level(section, source) * 1000));
    }
    if (area == WaveformArea::waveform) {
      // The playhead is drawn only when the player's target is audio that belongs to this
      // recording. While another recording or a screen video is loaded, nullopt is passed and the
      // waveform has no position.
      const bool ours = playback.target() && !playback.target()->video &&
                        playback.target()->owner_id == recording->id;
      waveform_->show_waveform(waveform.tracks(), recording->duration(),
                               ours ? std::optional<double>(playback.position()) : std::nullopt);
    }
    if (area == WaveformArea::failed) waveform_issue_->show_issue(waveform.error());
    // Retrying is blocked during any active capture, not only one of this recording.
    retry_waveform_->setEnabled(!capturing);
  }

  // The track row, its choices rebuilt only when the tracks change.
  track_row_->setVisible(recording && !recording->tracks.empty());
  syncing_ = true;
  std::vector<bridge::TrackKind> kinds;
  if (recording) {
    for (const bridge::SavedTrack& saved : recording->tracks) kinds.push_back(saved.kind);
  }
  // Refilling the picker at each sync would disturb a list the user has open, so the kinds last
  // shown are compared first. The count test must come first: it ensures that the stored list is
  // as long as kinds before std::equal walks both. For example, going from microphone and mix to
  // mix alone changes the count from 2 to 1 and rebuilds.
  if (track_picker_->count() != static_cast<int>(kinds.size()) ||
      !std::equal(kinds.begin(), kinds.end(), track_picker_->property("kinds").toList().begin(),
                  [](bridge::TrackKind kind, const QVariant& shown) {
                    return shown.toInt() == static_cast<int>(kind);
                  })) {
    track_picker_->clear();
    QVariantList shown;
    for (bridge::TrackKind kind : kinds) {
      track_picker_->addItem(resolve_text(title(kind), language_),
                             QString::fromUtf8(bridge::raw_value(kind)));
      shown.push_back(static_cast<int>(kind));
    }
    // Stored on the widget as the integers the comparison above reads, and always together with
    // the items, so the two cannot drift apart.
    track_picker_->setProperty("kinds", shown);
    tag(track_picker_, title(bridge::TrackKind::mix));
  }
  // Runs even without a rebuild, because the track can change while the choices stay the same.
  // With microphone and mix listed, mix selects index 1; a kind that is not listed gives -1, which
  // leaves the picker without a selection.
  track_picker_->setCurrentIndex(
      track_picker_->findData(QString::fromUtf8(bridge::raw_value(track))));
  syncing_ = false;
}

}  // namespace pellix::app

#include "moc_recording_section.cpp"
