#pragma once

// The transcript and summary tabs of a recording's page: a loading state until the recording's
// analysis is read, then the transcript pane (the run, its sources and failures, a page of
// segments with time stamps that play the recording, paging and copy) or the summary pane (the
// job, the stored summary as Markdown or the live preview), each with its start or regenerate
// button and the retry and cancel of its execution; below them the analysis model's last
// failure, which the user may close.

#include <QWidget>
#include <optional>
#include <vector>

#include "app/string_tables.h"
#include "bridge/analysis_records.h"
#include "models/app_model.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace pellix::app {

class AIProgressView;
class AnalysisConditionsView;
class AnalysisOutputView;
class AnalysisTextView;
class IssueView;
class TranscriptList;

// What the summary pane shows of a snapshot: the latest summary execution, whether the stored
// summary is shown, and the live previews of the execution's current attempt.
struct SummaryOutputState {
  std::optional<bridge::AnalysisExecutionSnapshot> execution;
  bool shows_completed_result = false;
  std::vector<bridge::AIJobPreview> previews;
};
SummaryOutputState summary_output_state(
    const bridge::AnalysisSnapshot& snapshot,
    const std::vector<bridge::AnalysisExecutionSnapshot>& executions,
    const bridge::AIProgressSnapshot& progress);

class RecordingAnalysisView : public QWidget {
  Q_OBJECT

 public:
  RecordingAnalysisView(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

  // Called by the recording section with the selected recording, whenever it or the analysis
  // model changed.
  void sync(const bridge::RecordingSnapshot* recording, RecordingDetailTab tab,
            bool media_available, bool playback_disabled);

 private:
  void build_transcript_pane();
  void build_summary_pane();
  void sync_transcript(const bridge::AnalysisSnapshot& snapshot);
  void sync_summary(const bridge::AnalysisSnapshot& snapshot);
  void show_segments(const bridge::TranscriptPage& page);
  void show_transcript_sources(const bridge::TranscriptionRun* run);
  void perform(bridge::AnalysisAction action, bridge::AnalysisActionReference reference);
  void move_page(std::uint64_t offset);

  AppModel& model_;
  DisplayLanguage language_;
  std::optional<bridge::RecordingSnapshot> recording_;
  bool media_available_ = false;
  bool playback_disabled_ = true;

  QProgressBar* loading_;
  QWidget* transcript_pane_;
  QWidget* summary_pane_;
  IssueView* error_;
  QPushButton* close_error_;
  QWidget* error_banner_;

  // Transcript pane.
  QPushButton* transcript_start_;
  AnalysisOutputView* transcript_output_;
  QLabel* transcript_state_;
  QPushButton* transcript_copy_;
  QLabel* no_audio_;
  QWidget* run_details_;
  QLabel* transcript_language_;
  QWidget* transcript_sources_;
  QVBoxLayout* transcript_sources_layout_;
  // What the source rows show. The view syncs at every change of any model, a level's among
  // them, and rows built again at each would lay the whole pane out thirty times a second.
  struct ShownSource {
    bridge::AudioSource source;
    bridge::AnalysisJobState state;
    std::optional<std::string> error;
    bool operator==(const ShownSource&) const = default;
  };
  std::vector<ShownSource> shown_sources_;
  IssueView* transcript_failure_;
  QCheckBox* show_current_;
  AnalysisConditionsView* transcript_conditions_;
  QLabel* transcript_hidden_;
  QLabel* transcript_description_;
  QWidget* transcript_empty_;
  QWidget* listing_;
  TranscriptList* segments_area_;
  QWidget* paging_;
  QPushButton* previous_;
  QLabel* segment_count_;
  QPushButton* next_;

  // Summary pane.
  QPushButton* summary_start_;
  AnalysisOutputView* summary_output_;
  QLabel* summary_progress_;
  QPushButton* summary_copy_;
  QLabel* summary_prompt_;
  IssueView* summary_failure_;
  QLabel* summary_credentials_;
  QLabel* summary_retry_;
  QLabel* summary_cancelling_;
  QLabel* summary_stale_;
  AnalysisConditionsView* summary_conditions_;
  QLabel* summary_version_;
  AnalysisTextView* summary_text_;
  QLabel* summary_description_;
  AIProgressView* summary_previews_;
  std::optional<std::string> displayed_summary_;
};

}  // namespace pellix::app
