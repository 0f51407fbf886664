/*
 * Feeds hand-made activity lists, registry rows and scheduler answers to build_job_activity and
 * checks the groups, entries and counts that come back. Each test makes its rows with row() and
 * reads a single group of the result through group(). No job runs and no state is shared between
 * tests, since the builder gets what it needs as arguments. The tests cover ids, order and
 * merging, then the reservations in use, then how a scheduler's label turns into a waiting reason.
 */
#include "activity/job_activity.h"

#include <gtest/gtest.h>

#include "records/codec.h"

namespace pellix::activity {
namespace {

using jobs::JobKind;
using jobs::JobPhase;
using records::JobActivityPhase;
using records::JobActivityWait;

// The group follows from the kind, so a test cannot pair them wrongly. A waiting row gets the
// capacity reason even with ready=false, which lets a test show that an unready row is reported
// with dependencies instead.
jobs::JobSnapshot row(std::uint64_t id, JobKind kind, JobPhase phase, bool ready = true,
                      std::optional<std::string> external = std::nullopt,
                      std::optional<std::uint64_t> parent = std::nullopt) {
  jobs::JobSnapshot r;
  r.id = id;
  r.kind = kind;
  r.group = jobs::group_of(kind);
  r.phase = phase;
  r.ready = ready;
  r.owner = "owner";
  r.external_id = std::move(external);
  r.parent = parent;
  // Only a row without a parent that has left waiting counts as admitted here. Row 14 below runs
  // under parent 9 and stays unadmitted; a test that needs an admitted child sets the flag
  // afterwards.
  r.admitted = phase != JobPhase::kWaiting && !parent;
  if (phase == JobPhase::kWaiting) r.waiting_on = jobs::kWaitingExecutionCapacity;
  return r;
}

// The enum's numeric value is the index, so the snapshot's groups must stay in enum order. The
// result refers into the snapshot, which has to outlive it.
const records::JobActivityGroupSnapshot& group(const records::JobActivitySnapshot& s,
                                               records::JobActivityGroup g) {
  return s.groups[static_cast<std::size_t>(g)];
}

TEST(JobActivity, EntriesIdsReasonsAndMerging) {
  ActivityIndex index;
  index.owners["owner"] = ActivityOwner{"Weekly", std::nullopt, true, records::SourceClass::audio};
  ActivityJob stored;
  stored.id = "stored-1";
  stored.owner_id = "owner";
  stored.kind = records::JobActivityKind::transcription;
  stored.header.state = records::AnalysisJobState::WaitingForRecording;
  ActivityJob cancelling = stored;
  cancelling.id = "stored-2";
  cancelling.header.state = records::AnalysisJobState::Cancelling;
  index.jobs = {stored, cancelling};

  std::vector<jobs::JobSnapshot> rows = {
      row(9, JobKind::kSaveImage, JobPhase::kRunning),
      row(10, JobKind::kSaveImage, JobPhase::kWaiting, /*ready=*/false),
      row(11, JobKind::kRemoveMedia, JobPhase::kWaiting),
      row(12, JobKind::kTranscription, JobPhase::kWaiting, true, "run-1"),
      row(13, JobKind::kTranscription, JobPhase::kRunning, true, "run-1"),
      row(14, JobKind::kRecoverAudio, JobPhase::kRunning, true, std::nullopt, 9),
  };
  auto overview = build_job_activity(index, rows, nullptr, {});

  const auto& media = group(overview, records::JobActivityGroup::media_processing);
  ASSERT_EQ(media.jobs.size(), 2u);
  EXPECT_EQ(media.jobs[0].id, "execution:10");  // byte order of the ids: 10 before 9
  EXPECT_EQ(media.jobs[0].waiting_reason, JobActivityWait::dependencies);
  EXPECT_EQ(media.jobs[1].id, "execution:9");
  ASSERT_EQ(media.jobs[1].children.size(), 1u);
  EXPECT_EQ(media.jobs[1].children[0].id, "execution:14");
  EXPECT_EQ(media.jobs[1].title, std::optional<std::string>("Weekly"));
  // Row 9 runs and row 10 waits; child 14 also runs but is not counted, or this would be 2.
  EXPECT_EQ(media.running, 1u);
  EXPECT_EQ(media.queued, 1u);
  EXPECT_EQ(media.used, 1u);

  const auto& cleanup = group(overview, records::JobActivityGroup::media_cleanup);
  ASSERT_EQ(cleanup.jobs.size(), 1u);
  EXPECT_EQ(cleanup.jobs[0].waiting_reason, JobActivityWait::capacity);

  const auto& analysis = group(overview, records::JobActivityGroup::analysis);
  ASSERT_EQ(analysis.jobs.size(), 3u);
  EXPECT_EQ(analysis.jobs[0].id, "analysis:run-1");
  EXPECT_EQ(analysis.jobs[0].phase, JobActivityPhase::running);  // raised by its duplicate
  EXPECT_FALSE(analysis.jobs[0].waiting_reason.has_value());
  // The two rows of run-1 share one entry, and only the running row 13 is listed beneath it; the
  // waiting row 12 leaves no child.
  ASSERT_EQ(analysis.jobs[0].children.size(), 1u);
  EXPECT_EQ(analysis.jobs[0].children[0].id, "execution:13");
  EXPECT_EQ(analysis.jobs[1].id, "analysis:stored-1");
  EXPECT_EQ(analysis.jobs[1].waiting_reason, JobActivityWait::capture);
  EXPECT_EQ(analysis.jobs[2].id, "analysis:stored-2");
  EXPECT_EQ(analysis.jobs[2].phase, JobActivityPhase::settling);
  EXPECT_FALSE(analysis.jobs[2].waiting_reason.has_value());

  // Row 9 alone holds a media reservation: rows 10 and 11 wait, 14 is unadmitted and 13 is an
  // analysis job.
  EXPECT_EQ(overview.media_io_used, 1u);
  EXPECT_EQ(overview.media_io_capacity, 2u);
  // Running are execution:9, run-1 and stored-2; queued are execution:10, the cleanup row 11 and
  // stored-1.
  EXPECT_EQ(overview.running, 3u);  // a settling entry counts as running
  EXPECT_EQ(overview.queued, 3u);
}

// A group's use counts the media reservations its jobs hold of their own: capture and analysis
// jobs hold none, and a child working under its parent's reservation takes no second one.
TEST(JobActivity, AGroupUsesOnlyTheMediaReservationsItsJobsHoldOfTheirOwn) {
  auto child = [](std::uint64_t id, JobKind kind, std::uint64_t parent, bool borrowed) {
    auto r = row(id, kind, JobPhase::kRunning, true, std::nullopt, parent);
    r.admitted = true;
    r.media_io_borrowed = borrowed;
    return r;
  };
  // In media processing row 5 holds one reservation, 6 borrows it, 7 holds its own and 8 still
  // waits, which gives 2. Row 9 gives cleanup its 1.
  const std::vector<jobs::JobSnapshot> rows = {
      row(1, JobKind::kAudioCapture, JobPhase::kRunning),
      row(2, JobKind::kScreenCapture, JobPhase::kRunning),
      row(3, JobKind::kTranscription, JobPhase::kRunning),
      row(4, JobKind::kSummary, JobPhase::kRunning),
      row(5, JobKind::kRecoverVideo, JobPhase::kRunning),
      child(6, JobKind::kRecoverAudio, 5, /*borrowed=*/true),
      child(7, JobKind::kSaveAudio, 5, /*borrowed=*/false),
      row(8, JobKind::kSaveImage, JobPhase::kWaiting),
      row(9, JobKind::kRemoveMedia, JobPhase::kRunning),
  };
  const auto overview = build_job_activity(ActivityIndex{}, rows, nullptr, {});
  struct Case {
    records::JobActivityGroup group;
    std::uint32_t used;
  };
  const Case kCases[] = {
      {records::JobActivityGroup::capture, 0},
      {records::JobActivityGroup::analysis, 0},
      {records::JobActivityGroup::media_processing, 2},
      {records::JobActivityGroup::media_cleanup, 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(group(overview, c.group).used, c.used) << records::write_json(c.group);
  }
}

TEST(JobActivity, SchedulerAnswersBecomeWaitingReasons) {
  struct Case {
    const char* answer;
    JobActivityWait reason;
  };
  const Case kCases[] = {{"source_busy", JobActivityWait::source},
                         {"operation_busy", JobActivityWait::operation},
                         {"model_busy", JobActivityWait::model},
                         {nullptr, JobActivityWait::capacity}};
  for (const auto& c : kCases) {
    // The lambda captures the case by reference, so it may be called only within this iteration.
    AdmissionLabel admission = [&](std::string_view) -> std::optional<std::string_view> {
      if (c.answer == nullptr) return std::nullopt;
      return c.answer;
    };
    auto overview = build_job_activity(
        {}, {row(1, JobKind::kSummary, JobPhase::kWaiting, true, "job")}, admission, {});
    EXPECT_EQ(group(overview, records::JobActivityGroup::analysis).jobs.at(0).waiting_reason,
              c.reason);
  }
}

}  // namespace
}  // namespace pellix::activity
