/*
 * Shows one recording's analysis as a transcript pane and a summary pane, with a bar while nothing
 * is loaded and a banner for the model's error. The constructor builds the widgets once; after
 * that, sync copies the recording and its flags into the view, picks the pane from the tab and
 * fills that pane from the analysis model's snapshot. Clicks go the other way, from a button
 * through a handler to the model, and show up on a later sync. The action model's change signal is
 * wired to repeat the last sync, while other changes need sync to be called from outside. Whether
 * the stored summary or running previews are shown is decided apart from the widgets, in
 * summary_output_state.
 */
#include "views/recording_analysis_view.h"

#include <QCheckBox>
#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <utility>

#include "models/analysis_actions.h"
#include "models/recording_detail.h"
#include "models/summary_job_texts.h"
#include "models/waveform_model.h"
#include "views/ai_progress_view.h"
#include "views/analysis_output_view.h"
#include "views/analysis_text_view.h"
#include "views/flush_column.h"
#include "views/issue_view.h"
#include "views/text.h"
#include "views/transcript_list.h"

namespace pellix::app {

namespace {

// The same orange as #e67e00 in the style sheet of the stale line in build_summary_pane; change
// the two together.
const QColor kRecordingAnalysisWarning(0xe6, 0x7e, 0x00);

// Looks a key up in the "Analysis" group. Texts from "Settings", "Screen" and "Inference" call
// text_ref directly with their own group.
TextRef recording_analysis_text(const char* key, QStringList arguments = {}) {
  return text_ref("Analysis", QString::fromUtf8(key), std::move(arguments));
}

// The parent owns the label. It wraps by default, which suits the lines that have a row to
// themselves; analysis_pane turns wrapping off for the state line in its header.
QLabel* recording_analysis_caption(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  caption_style(label);
  return label;
}

// The copy button says it copied for a moment, then offers to copy again. A second copy within
// the moment starts the moment over.
void confirm_copied(QPushButton* button, const char* copy_key, DisplayLanguage language) {
  // The timer is a named child of the button, so a second press finds the first one's timer. With
  // a new timer per press, the older one would put the label back too early: pressed at 0 and 1000
  // ms, the text must return at 2500 ms, not at 1500.
  auto* timer = button->findChild<QTimer*>(QStringLiteral("copiedTimer"));
  if (!timer) {
    timer = new QTimer(button);
    timer->setObjectName(QStringLiteral("copiedTimer"));
    timer->setSingleShot(true);
    timer->setInterval(std::chrono::milliseconds(1500));
    // The handler is connected once and keeps the key pointer and language of the first call. The
    // key must therefore be a string that lives as long as the button, such as a literal, and the
    // same for every call on that button.
    QObject::connect(timer, &QTimer::timeout, button, [button, copy_key, language] {
      set_text(button, recording_analysis_text(copy_key), language);
    });
  }
  set_text(button, recording_analysis_text("analysisView.copied"), language);
  // Starting a timer that is already running begins its interval again, which is what prolongs the
  // moment.
  timer->start();
}

// A job that waits for setup or a provider may be started over; one under way may not.
bool analysis_may_start_again(bridge::AnalysisJobState state) {
  // Both panes use this to enable their start button. A state added to AnalysisJobState keeps the
  // button off until it counts as finished or is listed here.
  return is_finished(state) || state == bridge::AnalysisJobState::awaiting_setup ||
         state == bridge::AnalysisJobState::waiting_for_provider;
}

// A pane with its header row: its start or regenerate button, the retry and cancel of its
// execution, its state line and its copy button.
struct AnalysisPane {
  // These are plain pointers into a widget tree that Qt's parents own, so the struct can be
  // dropped once the build method has copied them into its members.
  QWidget* widget;
  // The pane's own column, with the header already in its first row; the build methods add their
  // blocks below it.
  QVBoxLayout* layout;
  QPushButton* start;
  AnalysisOutputView* output;
  QLabel* state;
  QPushButton* copy;
};
// The first four are object names and copy_key is a text key. The callers fill them by position
// and all have the same type, so two swapped entries would still compile.
struct AnalysisPaneNames {
  const char* pane;
  const char* start;
  const char* state;
  const char* copy;
  const char* copy_key;
};

AnalysisPane analysis_pane(QWidget& parent, DisplayLanguage language, AnalysisPaneNames names) {
  auto* widget = new QWidget(&parent);
  widget->setObjectName(names.pane);
  QVBoxLayout* layout = flush_column(widget, 14);
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  // A braced list is evaluated in order, so the widgets are created as start, output, state, copy.
  // Qt's default Tab order follows creation, which keeps it in line with the row from left to
  // right.
  AnalysisPane made{widget,
                    layout,
                    new QPushButton(widget),
                    new AnalysisOutputView(language, widget),
                    recording_analysis_caption(widget, names.state),
                    new QPushButton(widget)};
  // The state fits the row on one line; the row gives up the spacer first.
  made.state->setWordWrap(false);
  made.start->setObjectName(names.start);
  made.start->setDefault(true);
  made.copy->setObjectName(names.copy);
  set_text(made.copy, recording_analysis_text(names.copy_key), language);
  header->addWidget(made.start);
  header->addWidget(made.output);
  header->addWidget(made.state);
  header->addStretch();
  header->addWidget(made.copy);
  layout->addLayout(header);
  return made;
}

}  // namespace

// Chooses between the stored summary and the previews of the latest execution, without touching
// widgets or the model. The two are never shown together: shows_completed_result requires that
// there are no previews.
SummaryOutputState summary_output_state(
    const bridge::AnalysisSnapshot& snapshot,
    const std::vector<bridge::AnalysisExecutionSnapshot>& executions,
    const bridge::AIProgressSnapshot& progress) {
  SummaryOutputState state;
  state.execution =
      latest_execution(executions, bridge::AIKind::summary, bridge::SummaryScope::current);
  // With no execution to compare against, the stored summary stands alone and there is nothing to
  // preview.
  if (!state.execution) {
    state.shows_completed_result = snapshot.summary.has_value();
    return state;
  }
  const bridge::AnalysisExecutionSnapshot& execution = *state.execution;
  // Previews count only while the execution is unfinished, and only those of its present attempt.
  // If a job is on attempt 2, text left from its attempt 1 has the same job id but another attempt
  // id, and is passed over.
  if (!is_finished(execution.state) && execution.attempt_id) {
    for (const auto& preview : progress.previews) {
      if (preview.job_id == execution.reference.job_id &&
          preview.attempt_id == *execution.attempt_id) {
        state.previews.push_back(preview);
      }
    }
  }
  // The stored summary is this execution's own result when either the job id or the artifact id
  // matches; the artifact id is compared only if the execution has one.
  const bool belongs = snapshot.summary &&
                       (snapshot.summary->job_id == execution.reference.job_id ||
                        (execution.artifact_id && *execution.artifact_id == snapshot.summary->id));
  // A job that ended without a result left nothing to take the stored summary's place, whatever
  // it wrote on the way; the engine does not keep whether it wrote, so after a restart that is
  // all the window knows of it.
  const bool ended_without_result =
      is_finished(execution.state) && execution.state != bridge::AnalysisJobState::succeeded;
  // An unknown content_started counts as not started, so the older summary stays up until new text
  // is known to have begun.
  const bool no_new_content = ended_without_result || !execution.content_started.value_or(false);
  // Take a stored summary from another job. While the new job has written nothing, it stays; once
  // content has started, it goes, even if no preview has arrived; if the job then fails,
  // ended_without_result brings it back. A summary that belongs to the execution needs only the
  // absence of previews.
  state.shows_completed_result =
      snapshot.summary && state.previews.empty() && (belongs || no_new_content);
  return state;
}

// Builds both panes whatever the tab is. Texts and visibility that depend on the recording are
// left to sync, so the view is not ready to be read until sync has run once.
RecordingAnalysisView::RecordingAnalysisView(AppModel& model, DisplayLanguage language,
                                             QWidget* parent)
    : QWidget(parent), model_(model), language_(language) {
  setObjectName("recordingAnalysis");
  QVBoxLayout* layout = flush_column(this, 16);
  loading_ = new QProgressBar(this);
  loading_->setObjectName("analysisLoading");
  // An equal minimum and maximum of 0 turns a QProgressBar into a busy indicator, as no share of
  // the loading is known.
  loading_->setRange(0, 0);
  loading_->setMaximumHeight(6);
  loading_->setTextVisible(false);
  layout->addWidget(loading_);
  build_transcript_pane();
  build_summary_pane();
  // Both panes have the same stretch, but sync shows at most one of them, and that one gets the
  // spare height.
  layout->addWidget(transcript_pane_, 1);
  layout->addWidget(summary_pane_, 1);

  error_banner_ = new QWidget(this);
  auto* banner = new QHBoxLayout(error_banner_);
  banner->setContentsMargins(0, 0, 0, 0);
  error_ = new IssueView(language_, error_banner_);
  error_->setObjectName("analysisError");
  close_error_ = new QPushButton(error_banner_);
  close_error_->setObjectName("analysisErrorClose");
  set_text(close_error_, recording_analysis_text("analysisView.close"), language_);
  banner->addWidget(error_, 0, Qt::AlignTop);
  banner->addStretch();
  banner->addWidget(close_error_, 0, Qt::AlignTop);
  layout->addWidget(error_banner_);
  // This clears the error in the model, not the banner itself; the banner hides when sync next
  // finds no error.
  connect(close_error_, &QPushButton::clicked, this, [this] { model_.analysis().clear_error(); });

  connect(transcript_output_, &AnalysisOutputView::action_requested, this,
          &RecordingAnalysisView::perform);
  connect(summary_output_, &AnalysisOutputView::action_requested, this,
          &RecordingAnalysisView::perform);
  // Repeats the last sync with the kept flags but reads the tab afresh from the workspace. Before
  // a recording has been given there is nothing to repeat. The pointer handed over points into
  // recording_ itself, which works because sync copies the snapshot into a temporary before
  // assigning it.
  connect(&model_.analysis().actions(), &AnalysisActionModel::changed, this, [this] {
    if (recording_)
      sync(&*recording_, model_.workspace().recording_tab(), media_available_, playback_disabled_);
  });
}

// Adds the blocks in the order they appear down the pane. Many of them exclude one another, and
// sync_transcript decides which are visible, so a new block needs its visibility set there too.
void RecordingAnalysisView::build_transcript_pane() {
  const AnalysisPane header =
      analysis_pane(*this, language_,
                    {"transcriptPane", "transcriptStart", "transcriptRunState", "transcriptCopy",
                     "analysisView.transcript.copy"});
  transcript_pane_ = header.widget;
  QVBoxLayout* pane = header.layout;
  transcript_start_ = header.start;
  transcript_output_ = header.output;
  transcript_state_ = header.state;
  transcript_copy_ = header.copy;

  no_audio_ =
      text_label(text_ref("Screen", "captureRetention.noAudio"), language_, transcript_pane_);
  no_audio_->setObjectName("transcriptNoAudio");
  caption_style(no_audio_);
  pane->addWidget(no_audio_);
  // The run's details are one block of the pane: its lines stand close together, and the list
  // below keeps the height they would take apart.
  run_details_ = new QWidget(transcript_pane_);
  auto* details = new QVBoxLayout(run_details_);
  details->setContentsMargins(0, 0, 0, 0);
  details->setSpacing(4);
  pane->addWidget(run_details_);
  transcript_language_ = recording_analysis_caption(run_details_, "transcriptLanguage");
  details->addWidget(transcript_language_);
  transcript_sources_ = new QWidget(run_details_);
  transcript_sources_layout_ = new QVBoxLayout(transcript_sources_);
  transcript_sources_layout_->setContentsMargins(0, 0, 0, 0);
  transcript_sources_layout_->setSpacing(4);
  details->addWidget(transcript_sources_);
  transcript_failure_ = new IssueView(language_, run_details_, kRecordingAnalysisWarning);
  transcript_failure_->setObjectName("transcriptFailure");
  details->addWidget(transcript_failure_);
  show_current_ = new QCheckBox(run_details_);
  show_current_->setObjectName("transcriptShowCurrent");
  set_text(show_current_, recording_analysis_text("analysisView.transcript.showCurrent"),
           language_);
  details->addWidget(show_current_);
  transcript_conditions_ = new AnalysisConditionsView(language_, transcript_pane_);
  pane->addWidget(transcript_conditions_);

  transcript_hidden_ =
      text_label(text_ref("Inference", "provider.originalDisabled"), language_, transcript_pane_);
  transcript_hidden_->setObjectName("transcriptHidden");
  caption_style(transcript_hidden_);
  pane->addWidget(transcript_hidden_);
  transcript_description_ = text_label(
      recording_analysis_text("analysisView.transcript.description"), language_, transcript_pane_);
  transcript_description_->setObjectName("transcriptDescription");
  caption_style(transcript_description_);
  pane->addWidget(transcript_description_);
  transcript_empty_ = new QWidget(transcript_pane_);
  transcript_empty_->setObjectName("transcriptEmpty");
  auto* empty = new QVBoxLayout(transcript_empty_);
  QLabel* empty_title = text_label(recording_analysis_text("analysisView.transcript.empty.title"),
                                   language_, transcript_empty_);
  QFont heading = empty_title->font();
  heading.setBold(true);
  empty_title->setFont(heading);
  QLabel* empty_description =
      text_label(recording_analysis_text("analysisView.transcript.empty.description"), language_,
                 transcript_empty_);
  caption_style(empty_description);
  empty->addWidget(empty_title, 0, Qt::AlignHCenter);
  empty->addWidget(empty_description, 0, Qt::AlignHCenter);
  pane->addWidget(transcript_empty_);

  // The list and its paging are one block too, the paging bar close under the list.
  listing_ = new QWidget(transcript_pane_);
  auto* listing = new QVBoxLayout(listing_);
  listing->setContentsMargins(0, 0, 0, 0);
  listing->setSpacing(6);
  segments_area_ = new TranscriptList(language_, listing_);
  segments_area_->setObjectName("transcriptSegments");
  // The list is no control: Tab goes to the rows' controls, and the list scrolls to each.
  segments_area_->setFocusPolicy(Qt::NoFocus);
  // Stamps count frames at 48,000 per second while playback takes seconds: frame 144,000 starts at
  // 3.0. The recording is the copy from the last sync, and the track is worked out from the
  // workspace's choice at the moment of the click.
  connect(segments_area_, &TranscriptList::stamp_clicked, this, [this](std::uint64_t frame) {
    if (!recording_) return;
    (void)model_.play_recording(*recording_,
                                effective_track(*recording_, model_.workspace().recording_track()),
                                static_cast<double>(frame) / 48'000.0);
  });
  // However short the window, a few lines of the transcript show whole.
  segments_area_->setMinimumHeight(segments_area_->fontMetrics().lineSpacing() * 6);
  listing->addWidget(segments_area_, 1);

  paging_ = new QWidget(listing_);
  auto* paging = new QHBoxLayout(paging_);
  paging->setContentsMargins(0, 0, 0, 0);
  previous_ = new QPushButton(paging_);
  previous_->setObjectName("transcriptPrevious");
  set_text(previous_, recording_analysis_text("analysisView.transcript.previous"), language_);
  segment_count_ = recording_analysis_caption(paging_, "transcriptSegmentCount");
  next_ = new QPushButton(paging_);
  next_->setObjectName("transcriptNext");
  set_text(next_, recording_analysis_text("analysisView.transcript.next"), language_);
  paging->addWidget(previous_);
  paging->addWidget(segment_count_);
  paging->addWidget(next_);
  paging->addStretch();
  listing->addWidget(paging_);
  pane->addWidget(listing_, 1);
  // Whatever the visible blocks leave goes below them, not between them.
  pane->addStretch(0);

  connect(transcript_start_, &QPushButton::clicked, this, [this] {
    if (recording_) {
      model_.present_analysis_composer(recording_->id, recording_->title, AIKind::transcription,
                                       true);
    }
  });
  connect(transcript_copy_, &QPushButton::clicked, this, [this] {
    // The text arrives later, from a coroutine. Passing this as the context ties the callback to
    // the view's lifetime, so it does not run on a destroyed view. When no text comes, the
    // clipboard and the button's label stay as they were.
    QCoro::connect(model_.analysis().transcript_text(language_), this,
                   [this](std::optional<QString> text) {
                     if (!text) return;
                     QGuiApplication::clipboard()->setText(*text);
                     confirm_copied(transcript_copy_, "analysisView.transcript.copy", language_);
                   });
  });
  // Listens to clicked, not toggled: setChecked in sync_transcript does not emit clicked, so a
  // redraw cannot start a reload. The offset returns to 0 before the reload because the two runs
  // can differ in length, and a place in one may lie past the end of the other.
  connect(show_current_, &QCheckBox::clicked, this, [this](bool checked) {
    AnalysisModel& analysis = model_.analysis();
    analysis.set_show_current_run(checked);
    analysis.set_offset(0);
    (void)analysis.reload_transcript_page();
  });
  // The offset is unsigned, so subtracting a page from a smaller offset would wrap to a huge
  // number. Anything below one page goes to 0 instead.
  connect(previous_, &QPushButton::clicked, this, [this] {
    const std::uint64_t offset = model_.analysis().offset();
    move_page(offset >= AnalysisModel::kTranscriptPageSize
                  ? offset - AnalysisModel::kTranscriptPageSize
                  : 0);
  });
  // No upper bound is checked here; sync_transcript keeps the button disabled when no further page
  // exists.
  connect(next_, &QPushButton::clicked, this,
          [this] { move_page(model_.analysis().offset() + AnalysisModel::kTranscriptPageSize); });
}

// The lines about the job come first, then the stored summary with its conditions and version,
// then the previews. sync_summary shows the stored text or the previews, not both.
void RecordingAnalysisView::build_summary_pane() {
  const AnalysisPane header = analysis_pane(*this, language_,
                                            {"summaryPane", "summaryStart", "summaryProgress",
                                             "summaryCopy", "analysisView.summary.copy"});
  summary_pane_ = header.widget;
  QVBoxLayout* pane = header.layout;
  summary_start_ = header.start;
  summary_output_ = header.output;
  summary_progress_ = header.state;
  summary_copy_ = header.copy;

  summary_prompt_ = recording_analysis_caption(summary_pane_, "summaryPrompt");
  pane->addWidget(summary_prompt_);
  summary_failure_ = new IssueView(language_, summary_pane_, kRecordingAnalysisWarning);
  summary_failure_->setObjectName("summaryFailure");
  pane->addWidget(summary_failure_);
  // A job held for its provider's key or sign-in: what to do and where, in place of a failure.
  summary_credentials_ = new QLabel(summary_pane_);
  summary_credentials_->setObjectName("summaryCredentials");
  summary_credentials_->setWordWrap(true);
  pane->addWidget(summary_credentials_);
  summary_retry_ = recording_analysis_caption(summary_pane_, "summaryRetry");
  pane->addWidget(summary_retry_);
  summary_cancelling_ = text_label(recording_analysis_text("analysisView.summary.cancelling"),
                                   language_, summary_pane_);
  summary_cancelling_->setObjectName("summaryCancelling");
  pane->addWidget(summary_cancelling_);
  summary_stale_ =
      text_label(recording_analysis_text("analysisView.summary.stale"), language_, summary_pane_);
  summary_stale_->setObjectName("summaryStale");
  summary_stale_->setStyleSheet(QStringLiteral("color: #e67e00;"));
  pane->addWidget(summary_stale_);
  summary_conditions_ = new AnalysisConditionsView(language_, summary_pane_);
  pane->addWidget(summary_conditions_);
  summary_version_ = recording_analysis_caption(summary_pane_, "summaryVersion");
  pane->addWidget(summary_version_);
  summary_text_ = new AnalysisTextView(true, summary_pane_);
  summary_text_->setObjectName("summaryText");
  pane->addWidget(summary_text_, 1);
  summary_description_ = text_label(recording_analysis_text("analysisView.summary.description"),
                                    language_, summary_pane_);
  summary_description_->setObjectName("summaryDescription");
  caption_style(summary_description_);
  pane->addWidget(summary_description_);
  summary_previews_ = new AIProgressView(
      language_,
      [this](const bridge::AIJobPreview& preview) {
        model_.analysis().mark_preview_displayed(preview);
      },
      summary_pane_);
  summary_previews_->setObjectName("summaryPreviews");
  pane->addWidget(summary_previews_);
  pane->addStretch(0);

  connect(summary_start_, &QPushButton::clicked, this, [this] {
    if (recording_) {
      model_.present_analysis_composer(recording_->id, recording_->title, AIKind::summary, true);
    }
  });
  // Copies the Markdown source, not the text as displayed, and reads it from the snapshot at the
  // time of the click. The text is already in memory, so unlike the transcript's copy this needs
  // no wait.
  connect(summary_copy_, &QPushButton::clicked, this, [this] {
    const auto& snapshot = model_.analysis().snapshot();
    if (snapshot && snapshot->summary) {
      QGuiApplication::clipboard()->setText(QString::fromStdString(snapshot->summary->markdown));
      confirm_copied(summary_copy_, "analysisView.summary.copy", language_);
    }
  });
}

// Both panes' outputs end here. The reference carries what the action applies to, so the slot need
// not know which pane asked.
void RecordingAnalysisView::perform(bridge::AnalysisAction action,
                                    bridge::AnalysisActionReference reference) {
  (void)model_.analysis().perform(action, std::move(reference));
}

// The offset has to be set before the reload, which fetches the page the model then points at.
void RecordingAnalysisView::move_page(std::uint64_t offset) {
  AnalysisModel& analysis = model_.analysis();
  analysis.set_offset(offset);
  (void)analysis.reload_transcript_page();
}

// Call this whenever the recording, tab, flags or model state change. A null recording is allowed
// and clears the kept copy. The pointer is not held after the call.
void RecordingAnalysisView::sync(const bridge::RecordingSnapshot* recording, RecordingDetailTab tab,
                                 bool media_available, bool playback_disabled) {
  // The copy and the flags are stored before anything is drawn, since the pane methods and the
  // click handlers read them from the members.
  recording_ = recording ? std::optional(*recording) : std::nullopt;
  media_available_ = media_available;
  playback_disabled_ = playback_disabled;
  const AnalysisModel& analysis = model_.analysis();
  const auto& snapshot = analysis.snapshot();
  // The error is handled ahead of the snapshot check below, so a failure is visible even when no
  // analysis has been loaded.
  error_banner_->setVisible(analysis.error().has_value());
  error_->show_issue(analysis.error());
  loading_->setVisible(!snapshot);
  transcript_pane_->setVisible(snapshot && tab == RecordingDetailTab::transcript);
  // Every tab other than the transcript falls to the summary pane. The branch below makes the same
  // test; if the two drift apart, the visible pane is not the one being filled.
  summary_pane_->setVisible(snapshot && tab != RecordingDetailTab::transcript);
  // The pane methods take the snapshot by reference and show_segments dereferences the model's
  // own, so they must not be reached without one.
  if (!snapshot) return;
  if (tab == RecordingDetailTab::transcript) {
    sync_transcript(*snapshot);
  } else {
    sync_summary(*snapshot);
  }
}

// Two things are drawn here that may come from different runs: the latest run, with its state,
// sources and failure, and the stored transcript. Either can be absent.
void RecordingAnalysisView::sync_transcript(const bridge::AnalysisSnapshot& snapshot) {
  AnalysisModel& analysis = model_.analysis();
  const auto& run = snapshot.transcription;
  // The wording follows the stored transcript, not the run: a first run that failed and left no
  // transcript still offers to start.
  set_text(transcript_start_,
           text_ref("Settings",
                    snapshot.transcript ? "analysisActions.regenerate" : "analysisActions.start"),
           language_);
  // Starting needs the media, at least one track, a ready recording, and no run that is still
  // under way. A run waiting for its provider leaves the button enabled; one being cancelled does
  // not count as restartable unless is_finished says so.
  transcript_start_->setEnabled(media_available_ && recording_ && !recording_->tracks.empty() &&
                                recording_->state == bridge::RecordingState::ready &&
                                (!run || analysis_may_start_again(run->state)));
  transcript_output_->show_execution(analysis.execution(bridge::AIKind::transcription),
                                     analysis.actions(), false);
  transcript_state_->setVisible(run.has_value());
  if (run) set_text(transcript_state_, job_state_title(run->state), language_);
  const auto& page = analysis.page();
  // The total covers the whole transcript, not the rows on the present page.
  transcript_copy_->setEnabled(page && page->total > 0);
  no_audio_->setVisible(!media_available_);

  run_details_->setVisible(run.has_value());
  if (run) {
    set_text(transcript_language_,
             recording_analysis_text(
                 "analysisView.transcript.language",
                 {resolve_text(recognition_language_title(run->language), language_)}),
             language_);
  }
  show_transcript_sources(run ? &*run : nullptr);
  transcript_failure_->show_issue(
      run && run->error
          ? std::optional(analysis_failure_issue(
                recording_analysis_text("analysisView.transcript.failure"), *run->error, language_))
          : std::nullopt);
  // The choice matters only while the latest run is not the one behind the stored transcript. With
  // a transcript from run A and run B under way the box appears; once B's transcript is stored the
  // ids match and it goes.
  show_current_->setVisible(run && snapshot.transcript && snapshot.transcript->run_id != run->id);
  show_current_->setChecked(analysis.show_current_run());
  const auto displayed = analysis.displayed_run_id();
  // The conditions describe the stored transcript, so they are hidden while another run's text is
  // displayed.
  const bool shows_conditions = snapshot.transcript && displayed == snapshot.transcript->run_id;
  transcript_conditions_->setVisible(shows_conditions);
  if (shows_conditions) {
    const auto found = analysis.conditions().find(snapshot.transcript->id);
    transcript_conditions_->show_conditions(
        found == analysis.conditions().end() ? std::nullopt : std::optional(found->second));
  }

  // Three cases exclude one another: source text turned off shows the hidden notice, no page shows
  // the description, and otherwise the list appears.
  const bool hidden = !analysis.shows_source_text();
  transcript_hidden_->setVisible(hidden);
  transcript_description_->setVisible(!hidden && !page);
  const bool listed = !hidden && page.has_value();
  // Zero segments mean an empty transcript only once the run has succeeded; a run still working
  // may have found nothing so far.
  transcript_empty_->setVisible(listed && run && page->total == 0 &&
                                run->state == bridge::AnalysisJobState::succeeded);
  listing_->setVisible(listed);
  if (!listed) return;
  show_segments(*page);
  previous_->setEnabled(analysis.offset() > 0);
  // True when rows remain after this page. With a total of exactly two pages, the second page's
  // offset plus one page equals the total, so the button is disabled there.
  next_->setEnabled(analysis.offset() + AnalysisModel::kTranscriptPageSize < page->total);
  set_text(segment_count_,
           recording_analysis_text("analysisView.transcript.segmentCount",
                                   {QString::number(page->total)}),
           language_);
}

// Builds the wanted rows as plain values first and touches widgets only if they differ from those
// on screen. A null run gives an empty list, which removes the rows.
void RecordingAnalysisView::show_transcript_sources(const bridge::TranscriptionRun* run) {
  std::vector<ShownSource> shown;
  if (run) {
    for (const auto& source : run->sources) {
      // Without a recording there is nothing to judge a source by, so all of the run's sources are
      // listed.
      if (recording_ && !shows_transcription_source(*recording_, source.source)) continue;
      shown.push_back({source.source, source.state, source.error});
    }
  }
  // Repeated syncs leave unchanged rows alone. This relies on the comparison covering everything a
  // row draws: a new detail in the row must also become part of ShownSource, or its changes will
  // not appear.
  if (shown == shown_sources_) return;
  shown_sources_ = std::move(shown);
  QLayoutItem* item = nullptr;
  // takeAt hands the layout item to the caller but does not delete the widget it holds. Both have
  // to be deleted, the widget first, because it is reached through the item.
  while ((item = transcript_sources_layout_->takeAt(0)) != nullptr) {
    delete item->widget();
    delete item;
  }
  for (const ShownSource& source : shown_sources_) {
    auto* row = new QWidget(transcript_sources_);
    row->setObjectName(source.source == bridge::AudioSource::microphone
                           ? "transcriptSourceMicrophone"
                           : "transcriptSourceSystemAudio");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    QLabel* name = text_label(title(source.source), language_, row);
    caption_style(name);
    QLabel* state = text_label(job_state_title(source.state), language_, row);
    caption_style(state);
    line->addWidget(name);
    line->addWidget(state);
    if (source.error) {
      auto* failure = new IssueView(language_, row, kRecordingAnalysisWarning);
      failure->show_issue(analysis_failure_issue(
          recording_analysis_text("analysisView.transcript.failure"), *source.error, language_));
      line->addWidget(failure);
    }
    line->addStretch();
    transcript_sources_layout_->addWidget(row);
  }
}

// Needs a loaded snapshot, which it dereferences unchecked; sync has made sure of that before
// sync_transcript calls it.
void RecordingAnalysisView::show_segments(const bridge::TranscriptPage& page) {
  const bool playable =
      !playback_disabled_ && recording_ && recording_->state == bridge::RecordingState::ready;
  const auto& run = model_.analysis().snapshot()->transcription;
  // The page is live only if it belongs to the latest run and that run is unfinished. An older
  // transcript kept on screen during a new run is not live.
  const bool live = run && run->id == page.run_id && !is_finished(run->state);
  segments_area_->show_page(page, playable, live, model_.text_display().body_font_size());
}

// The job lines follow snapshot.summary_job and the text follows snapshot.summary, which may be
// from different jobs. While version 3 of a template is running, the prompt line can say 3 and the
// version line of the older summary 2.
void RecordingAnalysisView::sync_summary(const bridge::AnalysisSnapshot& snapshot) {
  AnalysisModel& analysis = model_.analysis();
  const auto executions = analysis.executions();
  const bridge::AIProgressSnapshot progress = analysis.progress();
  const SummaryOutputState state = summary_output_state(snapshot, executions, progress);
  const auto& job = snapshot.summary_job;
  set_text(summary_start_,
           text_ref("Settings",
                    snapshot.summary ? "analysisActions.regenerate" : "analysisActions.start"),
           language_);
  const bool recording_ready = recording_ && recording_->state == bridge::RecordingState::ready;
  // A stored transcript is enough to start a summary even if the recording is not ready; without
  // one, the recording must be ready. Media is not asked for, unlike in the transcript pane.
  summary_start_->setEnabled((snapshot.transcript || recording_ready) &&
                             (!job || analysis_may_start_again(job->state)));
  summary_output_->show_execution(analysis.execution(bridge::AIKind::summary), analysis.actions(),
                                  false);
  summary_progress_->setVisible(job.has_value());
  summary_prompt_->setVisible(job.has_value());
  summary_cancelling_->setVisible(job && job->state == bridge::AnalysisJobState::cancelling);
  if (job) {
    set_text(summary_progress_, summary_progress_text(*job, language_), language_);
    set_text(summary_prompt_,
             recording_analysis_text(
                 "analysisView.summary.prompt",
                 {summary_template_name(job->template_id, job->template_name, language_),
                  QString::number(job->template_version)}),
             language_);
  }
  summary_failure_->show_issue(
      job && summary_failure_shown(*job) ? std::optional(PresentationIssue::with_code(
                              recording_analysis_text("analysisView.summary.failure"),
                              summary_failure_details(*job, analysis.providers(), language_)))
                        : std::nullopt);
  const auto credentials = job ? credentials_notice(job->state, job->error, job->inference.provider,
                                                    analysis.providers(), language_)
                               : std::nullopt;
  summary_credentials_->setVisible(credentials.has_value());
  if (credentials) set_text(summary_credentials_, *credentials, language_);
  const auto retry = job ? summary_retry_text(*job) : std::nullopt;
  summary_retry_->setVisible(retry.has_value());
  if (retry) set_text(summary_retry_, *retry, language_);
  summary_stale_->setVisible(snapshot.summary_stale);
  summary_copy_->setEnabled(snapshot.summary.has_value());

  const TextDisplayEnvironment reading = model_.text_display().environment();
  // shows_completed_result already implies a summary; testing it again keeps the dereference below
  // sound by itself.
  const bool completed = state.shows_completed_result && snapshot.summary;
  summary_conditions_->setVisible(completed);
  summary_version_->setVisible(completed);
  summary_text_->setVisible(completed);
  // The description fills in whenever no stored summary is shown, including while previews are on
  // screen.
  summary_description_->setVisible(!completed);
  if (completed) {
    const bridge::SummaryResult& summary = *snapshot.summary;
    const auto found = analysis.conditions().find(summary.id);
    summary_conditions_->show_conditions(
        found == analysis.conditions().end() ? std::nullopt : std::optional(found->second));
    set_text(summary_version_,
             recording_analysis_text(
                 "analysisView.summary.version",
                 {summary_template_name(summary.template_id, summary.template_name, language_),
                  QString::number(summary.template_version)}),
             language_);
    // The reading settings are passed on every sync, so a changed font size or Markdown switch
    // also reaches a summary whose text has not changed.
    summary_text_->set_markdown_enabled(reading.analysis_markdown_enabled);
    summary_text_->set_body_size(reading.body_font_size);
    summary_text_->set_text(QString::fromStdString(summary.markdown), false);
    // Told once per shown summary.
    if (displayed_summary_ != summary.id) {
      // Remembered before the model is told, so that a sync set off by that call would not report
      // it again. Only the last id is kept: showing A, then B, then A reports three times.
      displayed_summary_ = summary.id;
      analysis.mark_result_displayed(summary.job_id);
    }
  }
  summary_previews_->setVisible(!state.previews.empty());
  summary_previews_->set_reading(reading.analysis_markdown_enabled, reading.body_font_size);
  summary_previews_->set_previews(state.previews);
}

}  // namespace pellix::app

#include "moc_recording_analysis_view.cpp"
