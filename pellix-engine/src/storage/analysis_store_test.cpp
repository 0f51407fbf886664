/*
 * Runs the analysis store against a test library and checks what it writes, reads back and refuses
 * for transcription runs, summary jobs, transcripts, settings and summary templates. Small
 * builders make runs, summaries and recognition events, and a fixture inserts them under a
 * recording named "rec". Tests then apply change functions, publish or complete work, or run the
 * recovery pass, and read the outcome through the store and through plain SQL. Row order matters
 * throughout: the job inserted last in a recording is its latest, so the order of inserts is part
 * of each scenario. Several tests write rows directly to reach states the store's own calls would
 * refuse, such as damaged bodies or work of a deleted recording.
 */
#include "storage/analysis_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/errors/analysis_error.h"
#include "records/codec.h"
#include "records/enum_traits.h"
#include "storage/analysis_job_rows.h"
#include "storage/planning_store.h"
#include "storage/queries.h"
#include "storage/store_test_support.h"
#include "storage/summary_templates.h"

namespace pellix::analysis::store {
namespace {

using engine::EngineError;
using records::AnalysisJobState;
using records::AudioSource;
using State = records::AnalysisJobState;
using storage::testing::failure_of;

// Builds a run whose two sources share the run's state and are both incomplete. The request ids
// follow from the run id, so run "run" has "run-mic" and "run-sys"; tests use these names to
// address a source.
records::TranscriptionRun run_of(std::string id, std::string recording, State state = State::Queued) {
  records::TranscriptionRun run;
  run.id = std::move(id);
  run.recording_id = std::move(recording);
  run.language = records::RecognitionLanguage::English;
  run.timing = records::TranscriptionTiming::AfterSave;
  run.state = state;
  // Uses run.id rather than the parameter, which was moved from above and no longer holds the id.
  run.sources = {
      records::TranscriptionSource{AudioSource::Microphone, state, run.id + "-mic", 0, false, {}},
      records::TranscriptionSource{AudioSource::SystemAudio, state, run.id + "-sys", 0, false, {}}};
  return run;
}

// The provider matters to recovery: a Running job of "codex" ends Failed because its outcome is
// unknown, while one of "apple" ends Interrupted. The default therefore gives the stricter outcome
// unless a test asks otherwise. No transcript is set, so tests of staleness fill in transcript_id
// themselves.
records::StoredSummary summary_of(std::string id, std::string recording, State state,
                                  std::string provider = "codex") {
  records::StoredSummary stored;
  stored.job.id = std::move(id);
  stored.job.recording_id = std::move(recording);
  stored.job.state = state;
  stored.job.template_id = "general";
  stored.job.inference.provider = std::move(provider);
  stored.prompt = "Summarize.";
  return stored;
}

// The trailing true marks the event final. The draft case further down spells out its event by
// hand to pass false instead.
RecognitionEvent final_event(std::uint64_t sequence, std::uint64_t start, std::uint64_t end,
                             std::string text) {
  return RecognitionEvent{sequence, start, end, std::move(text), true};
}

// Gives each test a library with one live recording, "rec". Tests about several owners add their
// own recordings on top of it, and listings of the whole library have to account for "rec" too.
class AnalysisStore : public storage::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    put_recording_row(storage::testing::recording_snapshot("rec"));
  }
  // Goes through insert_run, which answers NotFound when the recording does not exist, so the
  // recording row has to be put first. Runs of deleted recordings are written with plain SQL
  // instead.
  void insert(const records::TranscriptionRun& run) {
    ASSERT_TRUE(insert_run(storage(), run)) << run.id;
  }
  // Writes the row with SQL, passing by the store's checks, so a test can start a job in whichever
  // state it needs and under a deleted recording as well.
  void insert(const records::StoredSummary& stored) {
    auto done = storage::testing::with_db(storage(), [&](database::Connection& conn) {
      return conn.execute("INSERT INTO summary_jobs(id,recording_id,body) VALUES(?1,?2,?3)",
                          {stored.job.id, stored.job.recording_id, records::write_json(stored)});
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  // Both sources of the run complete, as a finished transcription leaves them.
  void complete_sources(const std::string& run_id) {
    // The request ids must be those run_of derived, since a source is finished by its current
    // request. Finishing both leaves the run itself Running; it is publish_transcript that moves
    // it to Succeeded.
    for (const auto& [source, id] : {std::pair{AudioSource::Microphone, run_id + "-mic"},
                                     std::pair{AudioSource::SystemAudio, run_id + "-sys"}}) {
      ASSERT_TRUE(update_transcription_run(storage(), run_id,
                                           finish_source(source, id, {}, false, State::Succeeded)));
    }
  }
};

// The whole library's latest run and summary job, read at once, are each recording's own.
TEST_F(AnalysisStore, TheLatestAudioJobsOfEveryOwnerAreThoseOfEachOwnerAlone) {
  // The inserts of "rec" and "other" are interleaved so that the latest job has to be found per
  // recording. "rec" gets its second run after the run of "other", and its last summary before
  // that of "other". "bare" has no jobs at all.
  put_recording_row(storage::testing::recording_snapshot("other"));
  put_recording_row(storage::testing::recording_snapshot("bare"));
  insert(run_of("run-1", "rec"));
  insert(summary_of("sum-1", "rec", State::Failed));
  insert(run_of("other-run", "other"));
  insert(run_of("run-2", "rec"));
  insert(summary_of("sum-2", "rec", State::Queued));
  insert(summary_of("other-sum", "other", State::Queued));
  auto all = storage().with_connection(
      [](database::Connection& conn) { return latest_audio_jobs_by_owner(conn); });
  ASSERT_TRUE(all) << failure_of(all);
  // A recording without jobs has no entry in the map, whereas the single read returns an empty
  // LatestAudioJobs for it. The loop below evens this out by comparing a default value where the
  // key is absent.
  EXPECT_FALSE(all->contains("bare"));
  for (const char* owner : {"rec", "other", "bare"}) {
    auto one = storage().with_connection(
        [&](database::Connection& conn) { return latest_audio_jobs(conn, owner); });
    ASSERT_TRUE(one) << owner;
    const LatestAudioJobs listed = all->contains(owner) ? all->at(owner) : LatestAudioJobs{};
    EXPECT_EQ(listed.transcription, one->transcription) << owner;
    EXPECT_EQ(listed.summary, one->summary) << owner;
  }
  // Agreement of the two readers would also hold if both picked the older job, so the expected ids
  // are pinned here as well.
  EXPECT_EQ(all->at("rec").transcription, "run-2");
  EXPECT_EQ(all->at("rec").summary, "sum-2");
}

// What the recordings hold of the shared queue, counted at once over many recordings: only each
// live recording's latest run and latest summary job, when Queued and in no plan.
TEST_F(AnalysisStore, TheQueuedAudioCountTakesEachLiveRecordingsLatestJobsOutsidePlans) {
  // One shape of recording and how many jobs it should add to the queue count, from 0 to 2.
  struct Kind {
    const char* name;
    std::uint64_t counted;
  };
  // The position in this array is the case number in the switch below, with the last entry handled
  // by default. Adding or moving an entry means changing the switch too, and also the check for
  // kind 4, which marks the recording deleted.
  const Kind kKinds[] = {
      {"latest summary queued, an older one queued too", 1},
      {"latest summary failed, an older one queued", 0},
      {"latest run and latest summary queued", 2},
      {"latest run queued in a plan, summary running", 0},
      {"deleted recording with a queued run and summary", 0},
      {"latest summary unreadable, an older one queued", 0},
      {"latest run interrupted, an older one queued; summary waiting for its provider", 0},
  };
  // Seven kinds at 30 each make 210 recordings, with the kinds taking turns, so counted and
  // uncounted recordings lie side by side in the tables.
  constexpr int kPerKind = 30;
  std::uint64_t expected = 0;
  for (int i = 0; i < kPerKind * static_cast<int>(std::size(kKinds)); ++i) {
    const int kind = i % static_cast<int>(std::size(kKinds));
    const std::string rec = "r" + std::to_string(i);
    put_recording_row(storage::testing::recording_snapshot(rec), kind == 4);
    expected += kKinds[kind].counted;
    switch (kind) {
      case 0:
        insert(summary_of(rec + "-s0", rec, State::Queued));
        insert(summary_of(rec + "-s1", rec, State::Queued));
        break;
      case 1:
        insert(summary_of(rec + "-s0", rec, State::Queued));
        insert(summary_of(rec + "-s1", rec, State::Failed));
        break;
      case 2:
        insert(run_of(rec + "-t0", rec, State::Queued));
        insert(summary_of(rec + "-s0", rec, State::Queued));
        break;
      case 3:
        insert(run_of(rec + "-t0", rec, State::Queued));
        insert(summary_of(rec + "-s0", rec, State::Running));
        // Membership in a plan is a row in this table. It takes the queued run out of the count,
        // and the Running summary adds nothing, so the recording counts 0.
        sql("INSERT INTO analysis_plan_jobs(plan_id,job_id) VALUES('plan','" + rec + "-t0')");
        break;
      case 4:
        // Written by SQL because the recording is already deleted at this point and insert_run
        // checks the recording.
        sql("INSERT INTO transcription_runs(id,recording_id,body) VALUES('" + rec + "-t0','" +
            rec + "','" + records::write_json(run_of(rec + "-t0", rec)) + "')");
        sql("INSERT INTO summary_jobs(id,recording_id,body) VALUES('" + rec + "-s0','" + rec +
            "','" + records::write_json(summary_of(rec + "-s0", rec, State::Queued)) + "')");
        break;
      case 5:
        insert(summary_of(rec + "-s0", rec, State::Queued));
        // The newest summary's body breaks off in the middle of its JSON. It must still count as
        // the latest, so the older queued job may not step into its place and the recording counts
        // 0.
        sql("INSERT INTO summary_jobs(id,recording_id,body) VALUES('" + rec + "-s1','" + rec +
            "','{\"job\":')");
        break;
      default:
        insert(run_of(rec + "-t0", rec, State::Queued));
        insert(run_of(rec + "-t1", rec, State::Interrupted));
        insert(summary_of(rec + "-s0", rec, State::WaitingForProvider));
        break;
    }
  }
  // Checks the table itself: 1 from the first kind and 2 from the third make 3 per round, so 30
  // rounds give 90.
  ASSERT_EQ(expected, 3u * kPerKind);
  // A failed query turns into 12345, a number none of the expectations below use, so an error
  // shows up as a mismatch.
  auto count = [&](std::uint64_t limit) {
    return storage()
        .with_connection(
            [&](database::Connection& conn) { return queued_audio_jobs(conn, limit); })
        .value_or(12345);
  };
  EXPECT_EQ(count(std::numeric_limits<std::uint64_t>::max()), expected);
  // The limit caps the answer: 90 jobs are queued, yet a limit of 20 returns 20 and a limit of 0
  // returns 0.
  EXPECT_EQ(count(20), 20u);
  EXPECT_EQ(count(0), 0u);
}

// The cases are steps on one run and depend on their order. Its state goes Queued, Running,
// Cancelling, Cancelled and back to Queued, with changes in between that must leave the state
// alone.
TEST_F(AnalysisStore, ChangesWriteOnlyRealEditsAndTouchTheOwnerOnlyOnAStateChange) {
  insert(run_of("run", "rec"));
  jobs::WorkSignal signal = storage().work_signal();
  // Drops what the insert already signalled, so the first case sees its own effect alone.
  signal.take_changed();
  // The state is the one expected after the change, and touches says whether the work signal
  // should name the recording afterwards.
  struct Case {
    const char* name;
    RunChange change;
    State state;
    bool touches;
  };
  // Progress is stored without a signal, since the run's state stays the same. A source that
  // finishes during a cancel does not pull the run out of Cancelling, and a failure arriving after
  // the cancel has settled does not replace Cancelled. Progress under the request id "x", which
  // neither source has, is ignored without an error.
  const Case kCases[] = {
      {"progress of a source only", record_source_progress(AudioSource::Microphone, "run-mic", 480),
       State::Queued, false},
      {"the same progress again", record_source_progress(AudioSource::Microphone, "run-mic", 480),
       State::Queued, false},
      {"progress of an unknown request", record_source_progress(AudioSource::Microphone, "x", 9),
       State::Queued, false},
      {"running", mark_source_running(0), State::Running, true},
      {"cancel asked", request_run_cancel(), State::Cancelling, true},
      {"a source outcome while cancelling",
       finish_source(AudioSource::Microphone, "run-mic", {}, false, State::Succeeded),
       State::Cancelling, false},
      {"cancel settled", settle_cancelling_run_sources(), State::Cancelled, true},
      {"failure after cancel", fail_run(State::Failed, EngineError::Storage{"x"}), State::Cancelled,
       false},
      {"cancel of a cancelled run", request_run_cancel(), State::Cancelled, false},
      {"retry", retry_run(), State::Queued, true},
  };
  for (const Case& c : kCases) {
    // A change that has nothing to do still succeeds and returns the run as it stands, which is
    // why the result is required to be good in the no-op cases too.
    auto run = update_transcription_run(storage(), "run", c.change);
    ASSERT_TRUE(run) << c.name << ": " << failure_of(run);
    EXPECT_EQ(run->state, c.state) << c.name;
    // Taking the changes also clears them, so a signal raised by one case cannot be mistaken for
    // one raised by the next.
    EXPECT_EQ(signal.take_changed().contains("rec"), c.touches) << c.name;
  }
  auto stored = load_transcription_run(storage(), "run");
  ASSERT_TRUE(stored);
  // The microphone's 480 frames survive the cancel and the retry, while the unfinished system
  // audio source is queued again.
  EXPECT_EQ(stored->sources[0].processed_frames, 480u);
  EXPECT_EQ(stored->sources[1].state, State::Queued);
}

TEST_F(AnalysisStore, RunsOfDeletedOrMissingRecordingsAreRefused) {
  insert(run_of("run", "rec"));
  // The error names the recording that was looked for, not the run that was to be inserted.
  EXPECT_EQ(insert_run(storage(), run_of("other", "nobody")).error(),
            EngineError(EngineError::NotFound{"nobody"}));
  // Putting the row again with the deleted flag turns the existing recording into a deleted one,
  // with its run still in the table.
  put_recording_row(storage::testing::recording_snapshot("rec"), true);
  EXPECT_EQ(update_transcription_run(storage(), "run", retry_run()).error(),
            EngineError(EngineError::NotFound{"rec"}));
  EXPECT_EQ(load_analysis(storage(), "rec").error(), EngineError(EngineError::NotFound{"rec"}));
  // A late segment is not an error: the call succeeds and returns false. A result that arrives
  // after the recording was deleted is thus dropped, unlike the retry above, which fails with
  // NotFound.
  auto saved = save_segment(storage(), "run", "run-mic", AudioSource::Microphone,
                            final_event(0, 0, 10, "late"));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  auto pending = pending_transcription_runs(storage());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

// Covers both halves of the rule: which events are accepted, and which of the accepted ones become
// rows. The two differ, because drafts and blank finals are accepted and yet leave nothing in the
// transcript.
TEST_F(AnalysisStore, SegmentsAreStoredOncePerEventAndOnlyForTheRunningRequest) {
  insert(run_of("run", "rec"));
  struct Case {
    const char* name;
    std::string request;
    AudioSource source;
    RecognitionEvent event;
    bool accepted;
  };
  // An event is known by its request and sequence, so the second event with sequence 1 replaces
  // the first one's range and text. Events are turned away when the request id is not the current
  // one of the source they name, even if the other source has that id. The run is still Queued
  // here, which does not keep its events out.
  const Case kCases[] = {
      {"final", "run-mic", AudioSource::Microphone, final_event(1, 100, 200, "hello"), true},
      {"the same event again", "run-mic", AudioSource::Microphone,
       final_event(1, 90, 210, "hello there"), true},
      {"a draft", "run-mic", AudioSource::Microphone, {2, 300, 400, "dra", false}, true},
      {"an old request", "stale", AudioSource::Microphone, final_event(3, 0, 5, "old"), false},
      {"the other source's request", "run-mic", AudioSource::SystemAudio,
       final_event(4, 0, 5, "no"), false},
      {"a blank final", "run-sys", AudioSource::SystemAudio, final_event(5, 50, 60, "  "), true},
      {"second source", "run-sys", AudioSource::SystemAudio, final_event(6, 100, 150, "world"),
       true},
      {"empty range", "run-sys", AudioSource::SystemAudio, final_event(7, 500, 500, "x"), true},
  };
  for (const Case& c : kCases) {
    // The result has two layers: an error would mean the save failed, while false means the event
    // was understood and turned away.
    auto saved = save_segment(storage(), "run", c.request, c.source, c.event);
    ASSERT_TRUE(saved) << c.name << ": " << failure_of(saved);
    EXPECT_EQ(*saved, c.accepted) << c.name;
  }
  auto page = transcript_page(storage(), "run", 0, 100);
  ASSERT_TRUE(page) << failure_of(page);
  // Of the eight events two are refused, the draft and the blank final leave no row, and the
  // repeat shares a row with the first. That leaves run-mic:1, run-sys:6 and run-sys:7, in the
  // order of their start frames 90, 100 and 500.
  ASSERT_EQ(page->total, 3u);
  ASSERT_EQ(page->segments.size(), 3u);
  EXPECT_EQ(page->segments[0], (TranscriptSegment{"run-mic:1", AudioSource::Microphone, 90, 210,
                                                  "hello there", true}));
  EXPECT_EQ(page->segments[1].id, "run-sys:6");
  EXPECT_EQ(page->segments[2].id, "run-sys:7");

  // A completed source turns further events away.
  ASSERT_TRUE(update_transcription_run(
      storage(), "run",
      finish_source(AudioSource::Microphone, "run-mic", {}, false, State::Succeeded)));
  EXPECT_EQ(save_segment(storage(), "run", "run-mic", AudioSource::Microphone,
                         final_event(9, 0, 1, "late")),
            false);
}

TEST_F(AnalysisStore, RefusesMalformedEventsBeforeTouchingTheLibrary) {
  insert(run_of("run", "rec"));
  // Text of exactly the limit is accepted, and so is a range that starts and ends on the same
  // frame. One byte more, in the next call, is refused.
  const std::string biggest(kMaxSegmentTextBytes, 'a');
  EXPECT_TRUE(save_segment(storage(), "run", "run-mic", AudioSource::Microphone,
                           final_event(0, 5, 5, biggest)));
  // The three kinds of malformed event share one error, so a caller learns that the result was
  // invalid but not in which way.
  const EngineError invalid = EngineError::InvalidInput{std::string(kInvalidTranscriptionResultText)};
  EXPECT_EQ(save_segment(storage(), "run", "run-mic", AudioSource::Microphone,
                         final_event(1, 5, 5, biggest + "a"))
                .error(),
            invalid);
  // Starting at 6 and ending at 5 is refused; equal frames, as in the first event, are the
  // shortest range allowed.
  EXPECT_EQ(save_segment(storage(), "run", "run-mic", AudioSource::Microphone,
                         final_event(2, 6, 5, "backwards"))
                .error(),
            invalid);
  // The byte ff cannot occur in UTF-8. The space after the escape also matters to the compiler: a
  // hex escape takes in all hex digits that follow it, so a letter such as b directly behind it
  // would become part of the escape.
  EXPECT_EQ(save_segment(storage(), "run", "run-mic", AudioSource::Microphone,
                         final_event(3, 0, 5, "bad \xff bytes"))
                .error(),
            invalid);
}

// Stores 600 segments in falling order of time, so a page that came back in the order of insertion
// would fail the order check below.
TEST_F(AnalysisStore, PagesAreBoundedAndOrdered) {
  insert(run_of("run", "rec"));
  // The halved start makes pairs that begin on the same frame: i=1 and i=2 both start at 299, one
  // from system audio and the other from the microphone. Such ties show whether the source decides
  // the order when the start does not.
  for (std::uint64_t i = 0; i < 600; ++i) {
    ASSERT_TRUE(save_segment(storage(), "run", i % 2 ? "run-sys" : "run-mic",
                             i % 2 ? AudioSource::SystemAudio : AudioSource::Microphone,
                             final_event(i, (600 - i) / 2, (600 - i) / 2 + 1, "w")));
  }
  struct Case {
    std::uint64_t offset;
    std::uint64_t limit;
    std::size_t rows;
  };
  // The limit is brought into the range 1 to 500: asking for 0 gives one row and asking for 10000
  // gives 500. From offset 590 the last 10 rows remain, and from 600 none. The largest 64-bit
  // offset must also give an empty page and not wrap round to the beginning.
  const Case kCases[] = {{0, 0, 1}, {0, 10000, 500}, {0, 500, 500}, {590, 500, 10},
                         {600, 10, 0}, {~0ull, 10, 0}};
  for (const Case& c : kCases) {
    auto page = transcript_page(storage(), "run", c.offset, c.limit);
    ASSERT_TRUE(page) << failure_of(page);
    EXPECT_EQ(page->segments.size(), c.rows) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->total, 600u);
    // The offset comes back as it was asked for, even when it lies past the end, and the total
    // stays the full 600 whatever the page holds.
    EXPECT_EQ(page->offset, c.offset);
    for (std::size_t i = 1; i < page->segments.size(); ++i) {
      const auto& a = page->segments[i - 1];
      const auto& b = page->segments[i];
      EXPECT_TRUE(a.start_frame < b.start_frame ||
                  (a.start_frame == b.start_frame && a.source <= b.source));
    }
  }
}

TEST_F(AnalysisStore, PublishesATranscriptOnceWithItsRunAndOutput) {
  insert(run_of("run", "rec", State::Running));
  ASSERT_TRUE(save_segment(storage(), "run", "run-mic", AudioSource::Microphone,
                           final_event(0, 0, 10, "one")));
  // Trying to publish too early is an ordinary outcome: the call succeeds with an empty result and
  // the run stays as it was. This lets a caller try again once the sources are complete.
  auto early = publish_transcript(storage(), "run");
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "a source is incomplete";
  complete_sources("run");
  auto published = publish_transcript(storage(), "run");
  ASSERT_TRUE(published) << failure_of(published);
  ASSERT_TRUE(*published);
  EXPECT_EQ((*published)->segment_count, 1u);
  EXPECT_EQ((*published)->provider, kSpeechProviderId);
  // The run's success, the transcript and the output row that ties the two together come out of
  // the one call to publish_transcript.
  EXPECT_EQ(load_transcription_run(storage(), "run")->state, State::Succeeded);
  EXPECT_EQ(value<std::string>("SELECT artifact_id FROM analysis_job_outputs WHERE job_id='run'"),
            (*published)->id);
  // A second publish finds nothing to do and returns empty. The count below shows that no second
  // transcript was written.
  auto again = publish_transcript(storage(), "run");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM transcripts"), 1);
  EXPECT_EQ(load_transcript(storage(), (*published)->id)->run_id, "run");
}

TEST_F(AnalysisStore, AFailedPublishLeavesNothingBehind) {
  insert(run_of("run", "rec", State::Running));
  complete_sources("run");
  // This trigger makes the insert of the output row fail, which forces an error in the middle of a
  // publish whose sources are all complete.
  sql("CREATE TRIGGER refuse_output BEFORE INSERT ON analysis_job_outputs BEGIN "
      "SELECT RAISE(ABORT,'no outputs'); END;");
  auto published = publish_transcript(storage(), "run");
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().is<EngineError::Storage>());
  // The transcript and the run's new state must be undone along with the refused output row. A
  // transcript left behind here would belong to a run that still reads as Running.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM transcripts"), 0);
  EXPECT_EQ(load_transcription_run(storage(), "run")->state, State::Running);
  // Autocommit being on again means the failed publish left no transaction open on the connection;
  // an open one would catch the writes that follow.
  EXPECT_TRUE(storage::testing::is_autocommit(storage()));
}

TEST_F(AnalysisStore, SummaryFailuresKeepTheRetryTimeOnlyOfARateLimit) {
  insert(summary_of("job", "rec", State::Running));
  // The time 1234 inside the rate limit error is carried over into the job's retry_at_ms, and the
  // error is stored as its text code.
  auto limited = update_summary_job(
      storage(), "job",
      fail_summary_job(State::WaitingForProvider,
                       EngineError::Analysis{core::AnalysisError::rate_limited(1234)}));
  ASSERT_TRUE(limited) << failure_of(limited);
  EXPECT_EQ(limited->job.retry_at_ms, 1234u);
  EXPECT_EQ(limited->job.error, "provider_rate_limited");
  // A failure of another kind clears the retry time. If 1234 stayed, the job would seem to be
  // waiting for a limit that no longer applies.
  auto failed = update_summary_job(storage(), "job",
                                   fail_summary_job(State::Failed, EngineError::Storage{"disk"}));
  EXPECT_FALSE(failed->job.retry_at_ms);
  EXPECT_EQ(failed->job.state, State::Failed);
  // The way back from Failed is a retry, which queues the job, and then a start. The start is
  // needed because complete_summary accepts a Running job and returns false for a Queued one.
  ASSERT_TRUE(update_summary_job(storage(), "job", retry_summary_job()));
  ASSERT_TRUE(update_summary_job(storage(), "job", start_summary_job()));
  ASSERT_TRUE(complete_summary(storage(), "job", "# Summary"));
  jobs::WorkSignal signal = storage().work_signal();
  signal.take_changed();
  // A failure that comes after the summary is complete changes nothing: the job is returned as
  // Succeeded, and no signal is raised for its recording.
  auto unchanged = update_summary_job(storage(), "job",
                                      fail_summary_job(State::Failed, EngineError::Storage{"x"}));
  EXPECT_EQ(unchanged->job.state, State::Succeeded);
  EXPECT_TRUE(signal.take_changed().empty());
}

// The dispatch pass decides over a job it read before; a cancel, a retry or a start written
// since stays as it is.
TEST_F(AnalysisStore, ThePassesDecisionsChangeOnlyAJobStillPending) {
  struct Decision {
    const char* name;
    SummaryChange change;
  };
  // One change for each thing the pass may decide. The bind uses the id "t2", which the last check
  // of the loop looks for.
  const Decision kDecisions[] = {
      {"dependency waits", wait_summary_dependency(State::AwaitingSetup)},
      {"dependency failed", fail_summary_dependency()},
      {"transcript bound", bind_summary_transcript("t2", records::ArtifactContract::transcript)},
      {"awaits setup", await_summary_setup("provider_unavailable")},
  };
  // Running and Cancelling are not final states, but a job in either has moved on from where the
  // pass read it, so the decision is out of date there too.
  const State kSettled[] = {State::Cancelling, State::Cancelled, State::Running,
                            State::Succeeded, State::Failed};
  int n = 0;
  for (const Decision& decision : kDecisions) {
    for (State state : kSettled) {
      // A fresh job for each pair keeps one decision from affecting the next: four decisions with
      // five states each, plus one pending job per decision, make 24 jobs.
      const std::string id = "job" + std::to_string(n++);
      insert(summary_of(id, "rec", state));
      auto updated = update_summary_job(storage(), id, decision.change);
      ASSERT_TRUE(updated) << failure_of(updated);
      EXPECT_EQ(updated->job.state, state) << decision.name;
      // The builder leaves the error unset, so an error here could come from the decision alone,
      // even if the state had been kept.
      EXPECT_EQ(updated->job.error, std::nullopt) << decision.name;
    }
    const std::string pending = "job" + std::to_string(n++);
    insert(summary_of(pending, "rec", State::Queued));
    auto updated = update_summary_job(storage(), pending, decision.change);
    ASSERT_TRUE(updated) << failure_of(updated);
    // Shows that the decisions do act on a pending job. Binding a transcript need not move the
    // state, so it is recognised by the transcript id and the others by leaving Queued.
    EXPECT_TRUE(updated->job.state != State::Queued || updated->job.transcript_id == "t2")
        << decision.name;
  }
}

TEST_F(AnalysisStore, SummaryProgressAddsSaturatingAndOnlyWhileRunning) {
  insert(summary_of("job", "rec", State::Queued));
  const EngineError cancelled = EngineError::Analysis{core::AnalysisError::cancelled()};
  // The refusal for a job that is not running is the cancelled error, so a worker reporting
  // progress is told the same as if its job had been cancelled.
  EXPECT_EQ(record_summary_progress(storage(), "job", "v1", {5, 1}).error(), cancelled);
  ASSERT_TRUE(update_summary_job(storage(), "job", start_summary_job()));
  // An absent count adds nothing. Input goes 5, then 12, and stays there at the last report.
  // Output starts at two below the 64-bit limit; adding 9 would wrap round to 7, so it has to stop
  // at the maximum instead.
  ASSERT_TRUE(record_summary_progress(storage(), "job", "v1", {5, std::nullopt}));
  ASSERT_TRUE(record_summary_progress(storage(), "job", "", {7, ~0ull - 1}));
  ASSERT_TRUE(record_summary_progress(storage(), "job", "", {std::nullopt, 9}));
  auto job = load_summary_job(storage(), "job");
  EXPECT_EQ(job->job.usage.input_tokens, 12u);
  EXPECT_EQ(job->job.usage.output_tokens, ~0ull);
  EXPECT_FALSE(job->job.runtime_version);
}

TEST_F(AnalysisStore, CompletesARunningSummaryOnce) {
  insert(summary_of("queued", "rec", State::Queued));
  // Completing a job that is not running is answered with false and writes no summary. An error
  // would fail this comparison as well, since it does not equal false.
  EXPECT_EQ(complete_summary(storage(), "queued", "x"), false);
  insert(summary_of("job", "rec", State::Running, "apple"));
  // Once the first call has succeeded the job is no longer Running, so the second text is turned
  // away and "# One" stays the stored summary.
  EXPECT_EQ(complete_summary(storage(), "job", "# One"), true);
  EXPECT_EQ(complete_summary(storage(), "job", "# Two"), false);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM summaries"), 1);
  auto analysis = load_analysis(storage(), "rec");
  ASSERT_TRUE(analysis) << failure_of(analysis);
  ASSERT_TRUE(analysis->summary);
  EXPECT_EQ(analysis->summary->markdown, "# One");
  // The job was made with the provider "apple", and the finished summary carries the store's own
  // id for on-device summaries.
  EXPECT_EQ(analysis->summary->provider, kOnDeviceSummaryProviderId);
  EXPECT_FALSE(analysis->summary_stale) << "no transcript";
  EXPECT_EQ(analysis->summary_job->id, "job");
}

TEST_F(AnalysisStore, ASummaryOfAnOlderTranscriptIsStale) {
  insert(run_of("run", "rec", State::Running));
  complete_sources("run");
  auto transcript = publish_transcript(storage(), "run");
  // Both layers are checked before the transcript is used: that the call worked, and that it did
  // publish something.
  ASSERT_TRUE(transcript && *transcript);
  auto stored = summary_of("job", "rec", State::Running);
  // Staleness is judged by the transcript a summary was made from, so the job has to carry the id
  // of the first one before it completes.
  stored.job.transcript_id = (*transcript)->id;
  insert(stored);
  ASSERT_EQ(complete_summary(storage(), "job", "text"), true);
  EXPECT_FALSE(load_analysis(storage(), "rec")->summary_stale);
  // The second run publishes a newer transcript for the same recording. The summary itself is not
  // touched; it turns stale because the recording's current transcript is no longer the one it
  // names.
  insert(run_of("run2", "rec", State::Running));
  complete_sources("run2");
  ASSERT_TRUE(publish_transcript(storage(), "run2"));
  EXPECT_TRUE(load_analysis(storage(), "rec")->summary_stale);
}

TEST_F(AnalysisStore, TheWholeLibraryReadsAsEachRecordingAloneAndATornRowHidesOnlyItsOwn) {
  // "rec" (from SetUp): nothing but the recording.
  put_recording_row(storage::testing::recording_snapshot("older-run"));
  // Two runs in one recording, the later one unfinished. The whole-library read has to show
  // "second", the newer run, although "first" is the one that succeeded.
  insert(run_of("first", "older-run", State::Succeeded));
  insert(run_of("second", "older-run", State::Running));
  put_recording_row(storage::testing::recording_snapshot("stale"));
  insert(run_of("stale-run", "stale", State::Running));
  complete_sources("stale-run");
  auto transcript = publish_transcript(storage(), "stale-run");
  ASSERT_TRUE(transcript && *transcript);
  auto summary = summary_of("stale-job", "stale", State::Running);
  summary.job.transcript_id = (*transcript)->id;
  insert(summary);
  ASSERT_EQ(complete_summary(storage(), "stale-job", "# Sum"), true);
  insert(run_of("stale-run2", "stale", State::Running));
  complete_sources("stale-run2");
  ASSERT_TRUE(publish_transcript(storage(), "stale-run2"));
  put_recording_row(storage::testing::recording_snapshot("own-settings"));
  // Starts from the defaults and changes the language, so this recording has settings of its own
  // to be read back but no jobs.
  auto settings = analysis_settings(storage(), std::nullopt);
  ASSERT_TRUE(settings);
  settings->language = records::RecognitionLanguage::English;
  ASSERT_TRUE(set_analysis_settings(storage(), "own-settings", *settings));
  put_recording_row(storage::testing::recording_snapshot("torn"));
  insert(run_of("torn-run", "torn", State::Queued));
  put_recording_row(storage::testing::recording_snapshot("gone"), true);
  auto torn = storage::testing::with_db(storage(), [](database::Connection& conn) {
    return conn.execute("UPDATE transcription_runs SET body=X'7B22ff' WHERE id='torn-run'", {});
  });
  ASSERT_TRUE(torn) << torn.error().text();

  auto all = load_analyses(storage());
  ASSERT_TRUE(all) << failure_of(all);
  // The ids are gathered in the order the list returns them, and each entry is compared in full
  // with what load_analysis gives for that recording alone.
  std::vector<std::string> ids;
  for (const auto& analysis : *all) {
    ids.push_back(analysis.recording_id);
    auto alone = load_analysis(storage(), analysis.recording_id);
    ASSERT_TRUE(alone) << failure_of(alone);
    EXPECT_EQ(analysis, *alone) << analysis.recording_id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"own-settings", "stale", "older-run", "rec"}))
      << "newest first, the torn and the deleted recording left out";
  // Indexes follow the order checked just above: 1 is "stale" and 2 is "older-run".
  EXPECT_EQ((*all)[2].transcription->id, "second");
  EXPECT_TRUE((*all)[1].summary_stale);
  EXPECT_FALSE(load_analysis(storage(), "torn")) << "read alone it still fails";
  auto with_jobs = load_analyses(storage(), /*only_with_jobs=*/true);
  ASSERT_TRUE(with_jobs) << failure_of(with_jobs);
  ids.clear();
  for (const auto& analysis : *with_jobs) ids.push_back(analysis.recording_id);
  // Settings of its own do not count as work, so "own-settings" drops out along with "rec", which
  // has no jobs either.
  EXPECT_EQ(ids, (std::vector<std::string>{"stale", "older-run"}));
  // The list leaves the torn recording out without failing, so the damage has to be noted
  // elsewhere: the row must be found in damaged_rows under its table name and id.
  bool reported = false;
  for (const auto& row : storage().damaged_rows().list()) {
    reported = reported || (row.table == "transcription_runs" && row.id == "torn-run");
  }
  EXPECT_TRUE(reported);
}

// The recordings a pass asks about for their own settings: the live ones with a settings row,
// the newest row first, whatever else the settings table holds.
TEST_F(AnalysisStore, OwnSettingsListTheLiveRecordingsWithARowNewestFirst) {
  // "rec" (from SetUp) has no settings row; ids out of row order, so the order shows.
  for (const char* id : {"m-own", "a-own", "z-own", "deleted-own", "b-bare"}) {
    put_recording_row(storage::testing::recording_snapshot(id), std::string_view(id) == "deleted-own");
  }
  // The settings rows go in as z, a, m, while the recordings were put as m, a, z. Newest recording
  // first gives z, a, m, whereas newest settings row first would give m, a, z and sorting by id a,
  // m, z, so the expected list fits one ordering alone. 'no-recording' has settings but no
  // recording behind them.
  sql("INSERT INTO ai_settings(id,body) VALUES('z-own','{}'),('deleted-own','{}'),"
      "('no-recording','{}'),('a-own',X'7B22ff'),('m-own','{}'),('','{}')");
  auto own = recordings_with_own_settings(storage());
  ASSERT_TRUE(own) << failure_of(own);
  EXPECT_EQ(*own, (std::vector<std::string>{"z-own", "a-own", "m-own"}))
      << "a torn body is still a row of its own; a deleted or absent recording is not listed";
  // The plain join over the recordings answers the same.
  auto joined = storage().with_connection([](database::Connection& conn) {
    // The join drops "b-bare", which has no settings row, and the ids without a recording. It does
    // not read the settings body, so the torn one of "a-own" cannot make it fail.
    return storage::query_raw_texts(conn,
                                    "SELECT r.id FROM recordings r JOIN ai_settings s ON "
                                    "s.id=r.id WHERE r.deleted=0 ORDER BY r.rowid DESC",
                                    {});
  });
  ASSERT_TRUE(joined) << failure_of(joined);
  EXPECT_EQ(*own, *joined);
}

TEST_F(AnalysisStore, SettingsFallBackToTheBuiltInDefaultsPerKey) {
  // Without a key the call concerns the library-wide settings, and with a recording's id that
  // recording's own.
  auto defaults = analysis_settings(storage(), std::nullopt);
  ASSERT_TRUE(defaults);
  auto chosen = *defaults;
  chosen.language = records::RecognitionLanguage::English;
  ASSERT_TRUE(set_analysis_settings(storage(), std::nullopt, chosen));
  EXPECT_EQ(analysis_settings(storage(), std::nullopt), chosen);
  // A recording without a row gets the built-in defaults and not the library-wide choice saved
  // just before. A caller that wants the library's choice has to ask for it without a key.
  EXPECT_EQ(analysis_settings(storage(), "rec"), *defaults) << "no row of its own";
  // A template that does not exist is refused for a recording that does. The last call turns this
  // round, with a known template and an unknown recording, so each error has a single possible
  // cause.
  chosen.summary_template_id = "nope";
  EXPECT_EQ(set_analysis_settings(storage(), "rec", chosen).error(),
            EngineError(EngineError::NotFound{"nope"}));
  chosen.summary_template_id = "meeting";
  EXPECT_EQ(set_analysis_settings(storage(), "gone", chosen).error(),
            EngineError(EngineError::NotFound{"gone"}));
}

TEST_F(AnalysisStore, RecoverySettlesEveryUnsettledRunAndJob) {
  put_recording_row(storage::testing::recording_snapshot("deleted"), true);
  // Both runs are Running, but a newer one follows in the same recording, so this one is to be
  // cancelled while "newest" is interrupted and can be resumed.
  auto older = run_of("older", "rec", State::Running);
  insert(older);
  auto newest = run_of("newest", "rec", State::Running);
  // One source had finished before the stop and the other had not, which shows that recovery
  // settles the sources one by one.
  newest.sources[0].complete = true;
  newest.sources[0].state = State::Succeeded;
  insert(newest);
  // Deleting a recording does not exempt its runs: this one must be settled too, and ends
  // Interrupted.
  sql("INSERT INTO transcription_runs(id,recording_id,body) VALUES('of-deleted','deleted','" +
      records::write_json(run_of("of-deleted", "deleted", State::Queued)) + "')");
  struct JobCase {
    const char* id;
    const char* recording;
    State state;
    const char* provider;
    State expected;
    std::optional<std::string> error;
  };
  // Both jobs belong to the same recording, so their order here makes the first the superseded
  // one. It is cancelled without an error; the second is the latest and was running at a remote
  // provider, so it fails with an unknown outcome.
  const JobCase kJobs[] = {
      {"superseded", "deleted", State::Running, "codex", State::Cancelled, std::nullopt},
      {"remote-running", "deleted", State::Running, "codex", State::Failed,
       "provider_outcome_unknown"},
  };
  for (const auto& c : kJobs) insert(summary_of(c.id, c.recording, c.state, c.provider));
  ASSERT_TRUE(recover_interrupted(storage()));
  EXPECT_EQ(load_transcription_run(storage(), "older")->state, State::Cancelled);
  auto recovered = load_transcription_run(storage(), "newest");
  EXPECT_EQ(recovered->state, State::Interrupted);
  EXPECT_EQ(recovered->sources[0].request_id, "newest-mic") << "a complete source stays";
  EXPECT_EQ(recovered->sources[0].state, State::Succeeded);
  // The unfinished source gets a new request id. Segments still arriving for "newest-sys" then no
  // longer match the source, and save_segment turns them away.
  EXPECT_NE(recovered->sources[1].request_id, "newest-sys");
  EXPECT_EQ(recovered->sources[1].state, State::Interrupted);
  EXPECT_EQ(load_transcription_run(storage(), "of-deleted")->state, State::Interrupted);
  for (const auto& c : kJobs) {
    auto job = load_summary_job(storage(), c.id);
    EXPECT_EQ(job->job.state, c.expected) << c.id;
    EXPECT_EQ(job->job.error, c.error) << c.id;
  }
}

// A row of bad bytes is left as it is and reported; every other run and job settles, and the
// listings the dispatch pass reads go on past it.
TEST_F(AnalysisStore, RecoveryAndPendingListsGoPastRowsOfBadBytes) {
  put_recording_row(storage::testing::recording_snapshot("rec2"));
  put_recording_row(storage::testing::recording_snapshot("rec3"));
  insert(run_of("older", "rec", State::Running));
  insert(run_of("torn", "rec", State::Running));
  insert(run_of("other", "rec2", State::Running));
  insert(run_of("stranger", "rec3", State::Queued));
  insert(summary_of("torn-job", "rec", State::Running));
  insert(summary_of("job", "rec2", State::Queued));
  // Three kinds of damage: JSON cut off in the middle, bytes that are no JSON, and a sound body
  // that names another row. The third is the dangerous one, because saving it under the id it
  // names would overwrite "other" with the state of "stranger".
  sql("UPDATE analysis_jobs SET body='{\"id\":\"torn\",\"sta' WHERE id='torn';"
      "UPDATE analysis_jobs SET body=x'00ff7b' WHERE id='torn-job';"
      // A readable body that names another row must not be written over that row.
      "UPDATE analysis_jobs SET body=replace(body,'\"stranger\"','\"other\"') "
      "WHERE id='stranger'");
  // The body is compared as hex so that a change of any byte would show, even though it no longer
  // parses.
  const auto torn_body = value<std::string>("SELECT hex(body) FROM analysis_jobs WHERE id='torn'");
  auto recovered = recover_interrupted(storage());
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(load_transcription_run(storage(), "older")->state, State::Cancelled)
      << "the damaged row is still the newest of its recording";
  // "other" ends Interrupted from its own Running state, which shows that the body naming it from
  // the row of "stranger" was not applied to it.
  EXPECT_EQ(load_transcription_run(storage(), "other")->state, State::Interrupted);
  EXPECT_EQ(load_summary_job(storage(), "job")->job.state, State::Interrupted);
  EXPECT_EQ(value<std::string>("SELECT hex(body) FROM analysis_jobs WHERE id='torn'"), torn_body);
  std::vector<std::string> damaged;
  for (const auto& r : storage().damaged_rows().list()) damaged.push_back(r.table + "/" + r.id);
  // The one damaged summary and the two damaged runs are all reported, ordered by table and then
  // by id.
  EXPECT_EQ(damaged, (std::vector<std::string>{"summary_jobs/torn-job", "transcription_runs/stranger",
                                               "transcription_runs/torn"}));
  auto runs = pending_transcription_runs(storage());
  ASSERT_TRUE(runs) << runs.error().text();
  // One run is left to dispatch: "older" has been cancelled, and the bodies of "torn" and
  // "stranger" cannot be used. An Interrupted run counts as pending.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().id, "other");
  auto jobs = pending_summary_jobs(storage());
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().job.id, "job");
}

// A library left with a long queue: each waiting summary job that a newer one of its recording
// superseded is cancelled by its state alone, its body left as it was, and every read of it says
// Cancelled until a write of the whole job makes its body the job's state again.
TEST_F(AnalysisStore, SupersededWaitingJobsAreCancelledWithoutRewritingTheirBodies) {
  // The states of a job that waits for its turn, its provider or its setup. One job is made for
  // each, and all are then superseded by "newest".
  const State kWaiting[] = {State::Queued, State::WaitingForProvider, State::AwaitingSetup};
  std::vector<std::string> older;
  for (const State state : kWaiting) {
    older.push_back("old-" + std::to_string(older.size()));
    insert(summary_of(older.back(), "rec", state));
  }
  insert(summary_of("newest", "rec", State::Queued));
  // Joins the old jobs' bodies into one string in the order of their sequence, so a single
  // comparison covers all three.
  const std::string kBodies =
      "SELECT group_concat(hex(body),'/') FROM (SELECT body FROM analysis_jobs WHERE id LIKE "
      "'old-%' ORDER BY sequence)";
  const auto bodies = value<std::string>(kBodies);
  // The second pass finds the jobs already cancelled while their bodies still say otherwise. It
  // must neither bring them back nor rewrite the bodies.
  for (int pass = 0; pass < 2; ++pass) {
    auto recovered = recover_interrupted(storage());
    ASSERT_TRUE(recovered) << recovered.error().text();
  }
  EXPECT_EQ(value<std::string>(kBodies), bodies);
  // Three readers are asked for the same job: the summary store, the state query and the planning
  // store. A reader that trusted the body would still report the old waiting state.
  for (const auto& id : older) {
    EXPECT_EQ(load_summary_job(storage(), id)->job.state, State::Cancelled) << id;
    auto state = storage().with_connection(
        [&](database::Connection& conn) { return job_state(conn, id); });
    // A failed read becomes Running here, which cannot match the expected Cancelled.
    EXPECT_EQ(state.value_or(State::Running), State::Cancelled) << id;
    auto job = planning::store::load_job(storage(), id);
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ(job->state, State::Cancelled) << id;
  }
  EXPECT_EQ(load_summary_job(storage(), "newest")->job.state, State::Interrupted);
  auto pending = pending_summary_jobs(storage());
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().job.id, "newest");

  // A retry writes the whole job, read with its state: the body is the job's state again.
  ASSERT_TRUE(update_summary_job(storage(), "old-0", retry_summary_job()));
  EXPECT_EQ(load_summary_job(storage(), "old-0")->job.state, State::Queued);
  // Reads the state out of the stored JSON itself, since the loaded job would say Queued even if
  // the body still lagged behind.
  EXPECT_EQ(value<std::string>("SELECT json_extract(body,'$.job.state') FROM analysis_jobs WHERE "
                               "id='old-0'"),
            "Queued");
  // Three bodies lagged behind after recovery; the retry brought "old-0" up to date, which leaves
  // two.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM analysis_job_states WHERE body_behind=1"), 2);
}

// Every state of every work type, each job alone in its owner or superseded there by a newer
// settled job of the same work; a newer job of another work supersedes nothing. Visual jobs are
// left to their own recovery.
TEST_F(AnalysisStore, RecoverySettlesEachWorkTypeByStateAndSupersessionAlone) {
  // One row of the table: a starting state, and the state expected after recovery in each of four
  // positions.
  struct Case {
    State state;
    State run;             // a transcription run alone in its recording
    State superseded_run;  // one a newer run of its recording superseded
    State summary;         // a summary job alone in its recording
    State superseded_summary;
  };
  constexpr State Q = State::Queued, R = State::Running, WR = State::WaitingForRecording,
                  WP = State::WaitingForProvider, AS = State::AwaitingSetup, CU = State::CatchingUp,
                  CI = State::Cancelling, C = State::Cancelled, I = State::Interrupted,
                  F = State::Failed, S = State::Succeeded;
  // A few entries stand out. A summary waiting for its provider or its setup stays as it is when
  // alone. A Running one fails, and so does an Interrupted one, because the builder records
  // nothing about what it was interrupted in and its request may have gone out. Failed and
  // Succeeded stay even when superseded. The superseded summaries that began as Queued,
  // WaitingForProvider or AwaitingSetup are the three whose bodies are found behind at the end.
  const Case kCases[] = {
      {Q, I, C, I, C},   {R, I, C, F, C},  {WR, I, C, I, C}, {WP, I, C, WP, C},
      {AS, I, C, AS, C}, {CU, I, C, I, C}, {CI, C, C, C, C}, {C, C, C, C, C},
      {I, I, C, F, C},   {F, F, F, F, F},  {S, S, S, S, S},
  };
  auto run_body = [](const std::string& id, const std::string& owner, State state) {
    return records::write_json(run_of(id, owner, state));
  };
  auto summary_body = [](const std::string& id, const std::string& owner, State state) {
    return records::write_json(summary_of(id, owner, state));
  };
  // The body holds just an id and a state, which is enough here because recovery is expected to
  // leave visual jobs as they are.
  auto visual_body = [](const std::string& id, const std::string&, State state) {
    return "{\"job\":{\"id\":\"" + id + "\",\"state\":\"" + std::string(records::to_name(state)) +
           "\"}}";
  };
  // Lets one insert function serve the three kinds of work, which differ in the view they are
  // written through, the column naming their owner and how a body is made.
  struct Work {
    const char* view;
    const char* owner_column;
    std::string (*body)(const std::string&, const std::string&, State);
  };
  // The plus sign turns a lambda without captures into the plain function pointer that Work holds.
  const Work kRun{"transcription_runs", "recording_id", +run_body};
  const Work kSummary{"summary_jobs", "recording_id", +summary_body};
  const Work kVisual{"visual_jobs", "item_id", +visual_body};
  // The values are pasted into the statement between single quotes, so neither ids nor bodies may
  // contain one. The JSON built here has double quotes alone.
  auto add = [&](const Work& work, const std::string& id, const std::string& owner, State state) {
    sql(std::string("INSERT INTO ") + work.view + "(id," + work.owner_column + ",body) VALUES('" +
        id + "','" + owner + "','" + work.body(id, owner, state) + "')");
  };
  // Each case's jobs, then the newer ones: a job is superseded where a newer one of its own work
  // follows in its owner, and only there (the run alone in its recording has a newer summary and
  // visual job beside it, the summary a newer visual job).
  for (const Case& c : kCases) {
    // The state's name is part of every id, so a failed check further down shows at once which
    // case it belongs to.
    const std::string name(records::to_name(c.state));
    const std::string alone = "alone-" + name, under = "under-" + name;
    put_recording_row(storage::testing::recording_snapshot(alone));
    put_recording_row(storage::testing::recording_snapshot(under));
    add(kRun, "run-" + alone, alone, c.state);
    add(kSummary, "summary-" + alone, alone, c.state);
    add(kVisual, "visual-" + alone, alone, c.state);
    add(kRun, "run-" + under, under, c.state);
    add(kSummary, "summary-" + under, under, c.state);
    add(kVisual, "visual-" + under, under, c.state);
  }
  // The newer jobs are Succeeded, so recovery has nothing to settle in them; they are there to
  // supersede the jobs before them.
  for (const Case& c : kCases) {
    const std::string name(records::to_name(c.state));
    const std::string under = "under-" + name;
    add(kRun, "newer-run-" + under, under, State::Succeeded);
    add(kSummary, "newer-summary-" + under, under, State::Succeeded);
    add(kVisual, "newer-visual-" + under, under, State::Succeeded);
  }
  ASSERT_TRUE(recover_interrupted(storage()));

  // Reads the state from analysis_job_states and not from the body, because a job cancelled by its
  // state alone keeps the old state in its body.
  const std::string kStateOf =
      "SELECT s.state FROM analysis_job_states s JOIN analysis_jobs j ON "
      "j.sequence=s.sequence WHERE j.id=?1";
  for (const Case& c : kCases) {
    const std::string name(records::to_name(c.state));
    SCOPED_TRACE(name);
    const std::string alone = "alone-" + name, under = "under-" + name;
    const struct {
      std::string id;
      State expected;
    } kSettled[] = {{"run-" + alone, c.run},
                    {"run-" + under, c.superseded_run},
                    {"summary-" + alone, c.summary},
                    {"summary-" + under, c.superseded_summary},
                    {"visual-" + alone, c.state},
                    {"visual-" + under, c.state},
                    {"newer-run-" + under, State::Succeeded},
                    {"newer-summary-" + under, State::Succeeded}};
    for (const auto& [id, expected] : kSettled) {
      EXPECT_EQ(value<std::string>(kStateOf, {id}), records::to_name(expected)) << id;
    }
    // The same jobs are now read through the store, which has to agree with the state table, also
    // for bodies that lag behind.
    auto run = load_transcription_run(storage(), "run-" + alone);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->state, c.run);
    auto superseded_run = load_transcription_run(storage(), "run-" + under);
    ASSERT_TRUE(superseded_run) << superseded_run.error().text();
    EXPECT_EQ(superseded_run->state, c.superseded_run);
    for (const auto& [id, expected] : {std::pair{"summary-" + alone, c.summary},
                                       std::pair{"summary-" + under, c.superseded_summary}}) {
      auto summary = load_summary_job(storage(), id);
      ASSERT_TRUE(summary) << summary.error().text();
      EXPECT_EQ(summary->job.state, expected) << id;
      // Recovery adds the unknown-outcome error where it turned a job into Failed, as with the
      // lone Running and Interrupted summaries. A job that was Failed from the start had no error
      // and must not be given one.
      const bool unknown_outcome = expected == State::Failed && c.state != State::Failed;
      EXPECT_EQ(summary->job.error, unknown_outcome ? std::optional<std::string>(
                                                          core::AnalysisError::kOutcomeUnknownText)
                                                    : std::nullopt)
          << id;
    }
  }
  // The superseded waiting summaries alone keep their bodies as they were.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM analysis_job_states WHERE body_behind=1"), 3);
  // IS NOT also counts a pair where one side is null, so a visual job that lost its state or its
  // body's state would be found. Zero means state and body still agree for each of them.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM analysis_jobs j JOIN analysis_job_states s "
                                "ON s.sequence=j.sequence WHERE j.work_type='visual' AND "
                                "s.state IS NOT json_extract(j.body,'$.job.state')"),
            0);
}

// The pass at open and the one at shutdown settle alike, and a second pass changes nothing of
// what the first settled: a job stopped before it ran stays Interrupted to be resumed, however
// many passes follow, since nothing of it reached a provider.
TEST_F(AnalysisStore, RecoveryOfTheNewestSummaryJobByStateAndProvider) {
  // interrupted_from is the state the job was in when recovery stopped it, and is empty where
  // recovery does not leave the job Interrupted.
  struct Case {
    State state;
    const char* provider;
    State expected;
    std::optional<State> interrupted_from;
  };
  // The first three rows show the deciding difference. A Running "codex" job may have reached the
  // provider, so it fails, and an Interrupted one that does not say what it was interrupted in is
  // treated alike. A Running "apple" job can be resumed, so it is interrupted and remembers
  // Running.
  const Case kCases[] = {
      {State::Running, "codex", State::Failed, std::nullopt},
      {State::Interrupted, "codex", State::Failed, std::nullopt},
      {State::Running, "apple", State::Interrupted, State::Running},
      {State::WaitingForProvider, "codex", State::WaitingForProvider, std::nullopt},
      {State::AwaitingSetup, "apple", State::AwaitingSetup, std::nullopt},
      {State::Queued, "codex", State::Interrupted, State::Queued},
      {State::Queued, "apple", State::Interrupted, State::Queued},
      {State::WaitingForRecording, "codex", State::Interrupted, State::WaitingForRecording},
      {State::CatchingUp, "codex", State::Interrupted, State::CatchingUp},
      {State::Cancelling, "codex", State::Cancelled, std::nullopt},
      {State::Succeeded, "codex", State::Succeeded, std::nullopt},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const std::string recording = "r" + std::to_string(n++);
    put_recording_row(storage::testing::recording_snapshot(recording));
    // Each job gets a recording of its own, so none is superseded and the state and provider alone
    // decide.
    insert(summary_of(recording + "-job", recording, c.state, c.provider));
  }
  // The second pass meets jobs the first left Interrupted. A "codex" job that was Queued then
  // looks like the third-outcome case of an Interrupted "codex" job, apart from its
  // interrupted_from of Queued, and this is what keeps it from being failed.
  for (const char* pass : {"open", "shutdown"}) {
    ASSERT_TRUE(recover_interrupted(storage())) << pass;
    n = 0;
    for (const Case& c : kCases) {
      const std::string recording = "r" + std::to_string(n++);
      auto stored = load_summary_job(storage(), recording + "-job");
      ASSERT_TRUE(stored) << stored.error().text();
      EXPECT_EQ(stored->job.state, c.expected)
          << pass << " " << records::write_json(c.state) << " " << c.provider;
      EXPECT_EQ(stored->interrupted_from, c.interrupted_from)
          << pass << " " << records::write_json(c.state) << " " << c.provider;
      // An error is present exactly where the job ends Failed; an interruption or a cancel does
      // not leave one.
      EXPECT_EQ(stored->job.error.has_value(), c.expected == State::Failed) << pass;
    }
  }
}

// What a stop interrupted a job in lasts only while it stays Interrupted: once the job runs, its
// request may reach the provider, and a stop then leaves its outcome unknown.
TEST_F(AnalysisStore, AnInterruptedJobThatRunsAgainIsNoLongerTakenForUnsent) {
  // With "codex" the end of this test depends on what is remembered: the job stays resumable while
  // it is known to be unsent and fails once it may have been sent.
  insert(summary_of("job", "rec", State::Queued, "codex"));
  ASSERT_TRUE(recover_interrupted(storage()));
  auto interrupted = load_summary_job(storage(), "job");
  ASSERT_TRUE(interrupted) << interrupted.error().text();
  EXPECT_TRUE(interrupted_unsent(*interrupted));
  // Looks for the field in the stored text, because a later pass knows of the earlier interruption
  // through the body alone.
  EXPECT_NE(value<std::string>("SELECT body FROM analysis_jobs WHERE id='job'")
                .find(R"("interrupted_from":"Queued")"),
            std::string::npos);

  auto started = update_summary_job(storage(), "job", start_summary_job());
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->job.state, State::Running);
  EXPECT_EQ(started->interrupted_from, std::nullopt);
  // After the start the field is gone from the body altogether and not merely written as null.
  EXPECT_EQ(
      value<std::string>("SELECT body FROM analysis_jobs WHERE id='job'").find("interrupted_from"),
      std::string::npos);
  // The shutdown stops it while its request is out; the next pass cannot know the outcome.
  ASSERT_TRUE(update_summary_job(storage(), "job", set_summary_state(State::Interrupted)));
  // This interruption is set by a plain change of state, which does not record what the job was
  // doing. The job is therefore not taken for unsent, and the recovery that follows fails it.
  EXPECT_FALSE(interrupted_unsent(*load_summary_job(storage(), "job")));
  ASSERT_TRUE(recover_interrupted(storage()));
  auto settled = load_summary_job(storage(), "job");
  EXPECT_EQ(settled->job.state, State::Failed);
  EXPECT_EQ(settled->job.error, std::string(core::AnalysisError::kOutcomeUnknownText));
}

// Needs no recordings in its setup; the one test that uses them puts its own.
class Templates : public storage::testing::LibraryTest {};

TEST_F(Templates, BuiltInsComeFirstAndUserTemplatesKeepTheirPlace) {
  // The spaces around the name are trimmed before it is stored, and a template saved without an id
  // starts at version 1.
  auto first = save_template(storage(), std::nullopt, "  Notes  ", "Write notes.");
  ASSERT_TRUE(first) << failure_of(first);
  EXPECT_EQ(first->name, "Notes");
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->description, kUserTemplateDescription);
  auto second = save_template(storage(), std::nullopt, "Other", "Body");
  ASSERT_TRUE(second);
  // Saving under an existing id raises the version from 1 to 2. The list below still has this
  // template before the second one, so a change does not move it to the end.
  auto resaved = save_template(storage(), first->id, "Notes", "Changed.");
  ASSERT_TRUE(resaved);
  EXPECT_EQ(resaved->version, 2u);
  auto list = templates(storage());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"general", "meeting", "speech", first->id, second->id}));
  EXPECT_EQ(template_prompt(storage(), first->id)->prompt, "Changed.");
  EXPECT_FALSE(template_prompt(storage(), "general")->prompt.empty());
}

TEST_F(Templates, RefusesWhatMayNotBeSaved) {
  const EngineError invalid = EngineError::InvalidInput{std::string(kInvalidTemplateText)};
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::string title;
    std::string body;
    // Empty where the save should succeed.
    std::optional<EngineError> error;
  };
  const std::string hundred(100, 'n');
  const std::string body_max(32000, 'b');
  // The limits are inclusive: 100 characters of name and 32000 of body pass, and one more of
  // either is refused. A blank name is reported as invalid even under a built-in id, so the text
  // is checked before the id; with valid text the same id gets the error about changing built-ins.
  const Case kCases[] = {
      {"longest name and body", std::nullopt, hundred, body_max, std::nullopt},
      {"name too long", std::nullopt, hundred + "n", "b", invalid},
      {"body too long", std::nullopt, "n", body_max + "b", invalid},
      {"blank name", std::nullopt, "   ", "b", invalid},
      {"blank body", std::nullopt, "n", "\n\t", invalid},
      {"built-in id after validation", "meeting", "", "b", invalid},
      {"built-in id", "meeting", "n", "b",
       EngineError::InvalidInput{std::string(kBuiltinTemplateChangeText)}},
      {"unknown id", "5d0c3d2e-8f7c-4b8e-9d7e-000000000000", "n", "b",
       EngineError::NotFound{"5d0c3d2e-8f7c-4b8e-9d7e-000000000000"}},
  };
  for (const Case& c : kCases) {
    auto saved = save_template(storage(), c.id, c.title, c.body);
    if (c.error) {
      EXPECT_EQ(saved.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(saved) << c.name << ": " << failure_of(saved);
    }
  }
  EXPECT_EQ(delete_template(storage(), "speech").error(),
            EngineError(EngineError::InvalidInput{std::string(kBuiltinTemplateDeleteText)}));
  // Deleting an id that was never stored succeeds, so repeating a delete does no harm, in contrast
  // to saving under an unknown id.
  EXPECT_TRUE(delete_template(storage(), "never-stored"));
}

TEST_F(Templates, DeletingOneResetsEverySettingThatChoseIt) {
  put_recording_row(storage::testing::recording_snapshot("a"));
  put_recording_row(storage::testing::recording_snapshot("b"));
  auto custom = save_template(storage(), std::nullopt, "Mine", "Do it.");
  ASSERT_TRUE(custom);
  auto settings = *analysis_settings(storage(), std::nullopt);
  settings.summary_template_id = custom->id;
  // The empty key stands for the library-wide settings, so the template is chosen there and in
  // both recordings before it is deleted.
  for (const std::optional<std::string_view> key :
       {std::optional<std::string_view>(), std::optional<std::string_view>("a"),
        std::optional<std::string_view>("b")}) {
    ASSERT_TRUE(set_analysis_settings(storage(), key, settings));
  }
  auto rewritten = delete_template(storage(), custom->id);
  ASSERT_TRUE(rewritten) << failure_of(rewritten);
  // Sorted because the test does not rely on the order in which the rewritten settings are
  // returned.
  std::sort(rewritten->begin(), rewritten->end());
  // Deleting reports whose settings it had to rewrite. The library-wide ones appear among the
  // recording ids under kDefaultsSettingsKey.
  EXPECT_EQ(*rewritten, (std::vector<std::string>{"a", "b", std::string(kDefaultsSettingsKey)}));
  for (const std::optional<std::string_view> key :
       {std::optional<std::string_view>(), std::optional<std::string_view>("a"),
        std::optional<std::string_view>("b")}) {
    // The settings now name the built-in "general", so none of them is left pointing at a template
    // that no longer exists.
    EXPECT_EQ(analysis_settings(storage(), key)->summary_template_id, "general");
  }
  EXPECT_EQ(template_prompt(storage(), custom->id).error(),
            EngineError(EngineError::NotFound{custom->id}));
}

}  // namespace
}  // namespace pellix::analysis::store
