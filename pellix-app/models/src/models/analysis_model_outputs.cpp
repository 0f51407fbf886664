// The selected recording's outputs in the analysis model: the executions and conditions of its
// transcript and summary, the visible transcript page, the live progress and what the user saw.

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "capture/capture_types.h"
#include "models/analysis_model.h"

namespace pellix::app {

namespace {

// Segment positions count 48 000 frames a second.
constexpr std::uint64_t kOutputFramesPerSecond = 48'000;
// A copy reads the run in pages this large.
constexpr std::uint64_t kTranscriptCopyPageSize = 500;

// Whether a preview comes from an attempt other than the one its job's execution names: the
// executions were read before the attempt wrote anything (the job queued, or running with no
// attempt yet), and a preview is shown only for the attempt its execution names.
bool previews_an_unnamed_attempt(const bridge::AIProgressSnapshot& progress,
                                 const std::vector<bridge::AnalysisExecutionSnapshot>& executions) {
  for (const auto& preview : progress.previews) {
    for (const auto& execution : executions) {
      if (execution.reference.job_id == preview.job_id &&
          execution.attempt_id != preview.attempt_id) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

QString transcript_time_stamp(std::uint64_t start_frame) {
  const std::uint64_t seconds = start_frame / kOutputFramesPerSecond;
  char text[32];
  // Hours are not wrapped: a recording may run past a day.
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60));
  return QString::fromLatin1(text);
}

std::vector<bridge::AnalysisExecutionSnapshot> AnalysisModel::executions() const {
  if (!snapshot_ || snapshot_->executions.empty()) return {};
  auto decoded = bridge::decode_executions(snapshot_->executions);
  return decoded ? std::move(*decoded) : std::vector<bridge::AnalysisExecutionSnapshot>{};
}

bridge::AIProgressSnapshot AnalysisModel::progress() const {
  if (!snapshot_ || snapshot_->progress.empty()) return {};
  auto decoded = bridge::decode_progress(snapshot_->progress);
  return decoded ? std::move(*decoded) : bridge::AIProgressSnapshot{};
}

std::optional<bridge::AnalysisExecutionSnapshot> AnalysisModel::execution(
    bridge::AIKind kind) const {
  return latest_execution(executions(), kind, bridge::SummaryScope::current);
}

QCoro::Task<> AnalysisModel::perform(bridge::AnalysisAction action,
                                     bridge::AnalysisActionReference reference) {
  // Only the selected recording's jobs are acted on from its pages.
  if (!recording_id_ || *recording_id_ != reference.owner_id) co_return;
  const std::string owner = reference.owner_id;
  const QPointer<AnalysisModel> self(this);
  auto performing = actions_->perform(action, std::move(reference));
  co_await performing;
  if (!self || recording_id_ != owner) co_return;
  auto refreshing = refresh(owner);
  co_await refreshing;
}

std::optional<std::string> AnalysisModel::displayed_run_id() const {
  if (!snapshot_) return std::nullopt;
  const auto& run = snapshot_->transcription;
  if (show_current_run_) return run ? std::optional(run->id) : std::nullopt;
  if (snapshot_->transcript) return snapshot_->transcript->run_id;
  return run ? std::optional(run->id) : std::nullopt;
}

bool AnalysisModel::shows_source_text() const {
  if (!snapshot_) return false;
  if (snapshot_->transcript) {
    const auto found = conditions_.find(snapshot_->transcript->id);
    if (found != conditions_.end() && found->second.source_text_visible) {
      return *found->second.source_text_visible;
    }
  }
  return snapshot_->settings.include_source_text;
}

QCoro::Task<bool> AnalysisModel::refresh_conditions(std::string recording_id,
                                                    std::int64_t revision) {
  std::vector<std::string> ids;
  if (snapshot_->transcript) ids.push_back(snapshot_->transcript->id);
  if (snapshot_->summary) ids.push_back(snapshot_->summary->id);
  bool dropped = false;
  for (auto it = conditions_.begin(); it != conditions_.end();) {
    if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
      it = conditions_.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) emit changed();
  const QPointer<AnalysisModel> self(this);
  for (const std::string& id : ids) {
    // Conditions that already let the text show cannot change back for the same artifact.
    const auto known = conditions_.find(id);
    if (known != conditions_.end() && known->second.source_text_visible.value_or(false)) continue;
    auto reading = client_->analysis_conditions(recording_id, id);
    auto read = co_await reading;
    if (!self) co_return false;
    if (revision != refresh_revision_ || recording_id_ != recording_id) co_return false;
    if (!read) {
      error_ = PresentationIssue::from(read.error(), failed_headline());
      emit changed();
      co_return false;
    }
    if (*read) {
      conditions_.insert_or_assign(id, std::move(**read));
    } else {
      conditions_.erase(id);
    }
    emit changed();
  }
  co_return true;
}

QCoro::Task<> AnalysisModel::reload_transcript_page() {
  const std::optional<std::string> run = displayed_run_id();
  if (!client_ || !run) {
    assign(page_, std::optional<bridge::TranscriptPage>());
    co_return;
  }
  const std::int64_t revision = refresh_revision_;
  const std::uint64_t offset = offset_;
  const QPointer<AnalysisModel> self(this);
  auto reading = client_->transcript_page(*run, offset, kTranscriptPageSize);
  auto page = co_await reading;
  if (!self) co_return;
  if (!page) {
    error_ = PresentationIssue::from(page.error(), failed_headline());
    emit changed();
    co_return;
  }
  // A page asked for before the run, the offset or the selection moved is not the one shown.
  if (revision != refresh_revision_ || displayed_run_id() != run || offset != offset_) co_return;
  assign(page_, std::optional(std::move(*page)));
}

QCoro::Task<std::optional<QString>> AnalysisModel::transcript_text(DisplayLanguage language) {
  const std::optional<std::string> run = displayed_run_id();
  if (!client_ || !run) co_return std::nullopt;
  const QPointer<AnalysisModel> self(this);
  QStringList lines;
  std::uint64_t offset = 0;
  for (;;) {
    auto reading = client_->transcript_page(*run, offset, kTranscriptCopyPageSize);
    auto page = co_await reading;
    if (!self) co_return std::nullopt;
    if (!page) {
      error_ = PresentationIssue::from(page.error(), failed_headline());
      emit changed();
      co_return std::nullopt;
    }
    // Drafts are still changing: only final segments are copied.
    for (const auto& segment : page->segments) {
      lines.push_back(QStringLiteral("[%1 / %2] %3")
                          .arg(transcript_time_stamp(segment.start_frame),
                               resolve_text(title(segment.source), language),
                               QString::fromStdString(segment.text)));
    }
    const std::uint64_t read = page->segments.size();
    if (read == 0 || offset + read >= page->total) break;
    offset += read;
  }
  co_return lines.join(QLatin1Char('\n'));
}

QCoro::Task<> AnalysisModel::refresh_progress() {
  if (!client_ || !recording_id_ || !snapshot_) co_return;
  const std::string selected = *recording_id_;
  const QPointer<AnalysisModel> self(this);
  auto reading = client_->ai_progress(selected);
  auto progress = co_await reading;
  // Progress is best effort: the next event or poll reads it again.
  if (!self || !progress || recording_id_ != selected) co_return;
  const bridge::AIProgressSnapshot shown = this->progress();
  if (snapshot_ && progress->revision < shown.revision) co_return;
  // The live previews just ended, and the stored result is read with the rest of the analysis;
  // or an attempt began since the executions were read, and only a whole read names it. Patched
  // into executions read before, the previews of the new attempt never showed: its progress
  // brings no other event.
  if ((progress->previews.empty() && !shown.previews.empty()) ||
      (!progress->previews.empty() && previews_an_unnamed_attempt(*progress, executions()))) {
    auto reading_snapshot = client_->analysis(selected);
    auto snapshot = co_await reading_snapshot;
    if (!self || !snapshot || recording_id_ != selected) co_return;
    if (snapshot_) {
      const bridge::AIProgressSnapshot now = this->progress();
      auto incoming = bridge::decode_progress(snapshot->progress);
      if (incoming && incoming->revision < now.revision) co_return;
    }
    assign(snapshot_, std::optional(std::move(*snapshot)));
    co_return;
  }
  if (!snapshot_) co_return;
  bridge::AnalysisSnapshot updated = *snapshot_;
  updated.progress = bridge::to_json(*progress).dump();
  assign(snapshot_, std::optional(std::move(updated)));
}

void AnalysisModel::mark_result_displayed(const std::string& job_id) {
  if (!client_ || !recording_id_) return;
  // Nothing waits for the report, and it cannot fail.
  (void)client_->ai_result_displayed(*recording_id_, job_id);
}

void AnalysisModel::mark_preview_displayed(const bridge::AIJobPreview& preview) {
  if (!client_ || !recording_id_) return;
  (void)client_->ai_preview_displayed(*recording_id_, preview);
}

}  // namespace pellix::app
