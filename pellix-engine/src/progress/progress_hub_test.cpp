/*
 * These tests drive ProgressHub through its public calls and check the three things it gives out:
 * events on the bus, per-owner snapshots and the latency table. Most of them use Fixture, where
 * time moves only when a test advances it, so publish windows and latencies can be checked to the
 * millisecond. The usual path is to begin an attempt, report updates through its reporter, then
 * read back events, revisions or JSON. Reading the events consumes them, so each check sees just
 * what was published since the previous one. The last two tests run on a real runtime with the
 * hub's flush task and must shut the hub down before waiting for that task to stop.
 */
#include "progress/progress_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::progress {
namespace {

using namespace std::chrono_literals;
using records::AIKind;
using records::SummaryScope;
using runtime::testing::kTestTimeout;
using Status = events::EventSubscription::WaitStatus;
using TimePoint = std::chrono::steady_clock::time_point;

// A hub on a hand-driven clock with no flush task, and a subscriber to count its events.
struct Fixture {
  // Members are built in declaration order and destroyed in reverse: the bus must stay first,
  // because the subscription and the hub are both made from it.
  events::EventBus bus{events::kMaxEventCapacity};
  events::EventSubscription events = bus.subscribe();
  // Shared with the clock lambda below, which holds its own copy of the pointer, so a change made
  // by advance() is the time the hub reads next.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint{} + 1h);
  // Without an executor there is no flush task, so a change held back by the publish window stays
  // held until a test calls flush_pending itself.
  std::shared_ptr<ProgressHub> hub = ProgressHub::create(bus, std::nullopt, [n = now] { return *n; });

  void advance(std::chrono::milliseconds by) { *now += by; }
  // The owners of the "ai_progress" events published so far.
  std::vector<std::string> owners_published() {
    // Drains with a zero wait until the subscription returns something other than an event. A
    // second call therefore returns only the owners published after the first.
    std::vector<std::string> owners;
    for (;;) {
      auto waited = events.next_for(0ms);
      if (waited.status != Status::kEvent) return owners;
      EXPECT_EQ(waited.event->kind, events::EventKind::kAiProgress);
      // An event without a recording id is kept as an empty string, so it still counts and makes a
      // comparison with the expected owners fail.
      owners.push_back(waited.event->recording_id.value_or(""));
    }
  }
  // Does not call start_job: previews and events work without it, but tests that read the latency
  // table must start the job themselves.
  AttemptReporter begin(std::string owner, std::string job, AIKind kind,
                        std::vector<std::string> blocks = {}, bool live = true,
                        runtime::CancellationToken cancel = {}) {
    return hub->begin_attempt(AttemptRequest{.owner_id = std::move(owner),
                                             .job_id = std::move(job),
                                             .input_version = "v1",
                                             .block_ids = std::move(blocks),
                                             .scope = SummaryScope::current,
                                             .live = live,
                                             .kind = kind},
                              cancel);
  }
};

ProgressUpdate text(std::string t) { return {ProgressUpdate::Text{std::move(t)}}; }
ProgressUpdate summary(std::string t) { return {ProgressUpdate::Summary{std::move(t)}}; }
ProgressUpdate translation(std::string block, std::string t) {
  return {ProgressUpdate::Translation{std::move(block), std::move(t)}};
}

TEST(ProgressHub, PublishesAtMostOncePerAttemptPer100Ms) {
  Fixture f;
  auto reporter = f.begin("owner", "job", AIKind::summary);
  reporter.report(summary("a"));  // the first visible change goes out at once
  EXPECT_EQ(f.owners_published(), std::vector<std::string>{"owner"});
  EXPECT_FALSE(f.hub->next_flush_deadline().has_value());

  // The window is measured from the last publish, not from the last report. With the publish at 0
  // ms and held reports at 50 and 60 ms, the deadline is 100 ms, not 150 or 160.
  const TimePoint first = *f.now;
  f.advance(50ms);
  reporter.report(summary("ab"));
  f.advance(10ms);
  reporter.report(summary("abc"));
  EXPECT_TRUE(f.owners_published().empty());
  EXPECT_EQ(f.hub->next_flush_deadline(), first + 100ms);
  // flush_pending goes by the time it is given, not by the fixture's clock, which still stands at
  // 60 ms here. One millisecond before the deadline nothing may go out.
  f.hub->flush_pending(first + 99ms);
  EXPECT_TRUE(f.owners_published().empty());
  f.hub->flush_pending(first + 100ms);
  // Both held reports collapse into one event; the snapshot then shows the later text, "abc".
  EXPECT_EQ(f.owners_published(), std::vector<std::string>{"owner"});
  EXPECT_FALSE(f.hub->next_flush_deadline().has_value());
  EXPECT_EQ(f.hub->snapshot("owner").previews.at(0).text, "abc");
}

TEST(ProgressHub, OnlyVisibleChangesMoveTheRevision) {
  struct Step {
    std::string text;
    bool publishes;
    bool moves_revision;
  };
  // The steps run in order on one reporter, so each is judged against the text before it: the
  // second "hi" counts as unchanged only because the first one came just before.
  const Step kSteps[] = {
      {" \n", false, false},    // blank to blank
      {"\u3000", false, false}, // ideographic space is white space too
      {"hi", true, true},
      {"hi", false, false},     // unchanged
      {"  ", true, true},       // visible to blank publishes
  };
  Fixture f;
  auto reporter = f.begin("o", "j", AIKind::translation);
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.text);
    const std::uint64_t before = f.hub->revision();
    f.advance(200ms);  // outside the window: every publish is immediate
    reporter.report(text(step.text));
    EXPECT_EQ(f.owners_published().size(), step.publishes ? 1u : 0u);
    EXPECT_EQ(f.hub->revision() - before, step.moves_revision ? 1u : 0u);
  }
}

TEST(ProgressHub, UpdatesOfTheWrongKindChangeNothing) {
  struct Case {
    AIKind kind;
    ProgressUpdate update;
    bool applies;
  };
  const Case kCases[] = {
      {AIKind::summary, translation("b1", "x"), false},
      {AIKind::translation, summary("x"), false},
      {AIKind::recognition, text("x"), false},
      {AIKind::transcription, text("x"), false},
      {AIKind::summary, text("x"), true},
      {AIKind::translation, translation("b1", "x"), true},
      {AIKind::translation, translation("missing", "x"), false},
  };
  for (const Case& c : kCases) {
    Fixture f;
    // "b1" is the only declared block, which is why a translation for "missing" is refused
    // although its kind is right.
    auto reporter = f.begin("o", "j", c.kind, {"b1"});
    // A fresh hub for each case means a moved revision can only come from the single update
    // reported below.
    const std::uint64_t before = f.hub->revision();
    reporter.report(c.update);
    EXPECT_EQ(f.hub->revision() != before, c.applies) << records::to_name(c.kind);
  }
}

TEST(ProgressHub, OverflowFreezesThePreviewButLatencyStillCounts) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The first case is a single byte over. In the second, each quote takes two bytes once escaped,
  // so half the limit plus 10 quotes comes to about 20 bytes over.
  const Case kCases[] = {
      {"text over the limit", std::string(kPreviewLimitBytes + 1, 'x')},
      // Under the limit as text, over it once every quote is escaped in the JSON.
      {"JSON over the limit", std::string(kPreviewLimitBytes / 2 + 10, '"')},
      {"damaged UTF-8", "ok \xff\xfe then more"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Gives the job its row in the latency table, with its times counted from here.
    f.hub->start_job("o", "j");
    auto reporter = f.begin("o", "j", AIKind::summary);
    reporter.report(summary("kept"));
    reporter.report(summary(c.text));
    reporter.report(summary("short again"));  // ignored from now on
    EXPECT_EQ(f.hub->snapshot("o").previews.at(0).text, "kept");
    f.advance(7ms);
    reporter.report({ProgressUpdate::Sent{}});
    reporter.report({ProgressUpdate::Ready{}});
    const auto latency = f.hub->latency();
    ASSERT_EQ(latency.size(), 1u);
    EXPECT_EQ(latency[0].sent_ms, 7u);
    EXPECT_EQ(latency[0].provider_ready_ms, 7u);
    // "kept" was reported before the clock moved, so the first result stands at 0 ms while Sent
    // and Ready stand at 7.
    EXPECT_EQ(latency[0].first_result_ms, 0u);
  }
}

TEST(ProgressHub, ACharacterCutByTheStreamWaitsForItsRest) {
  Fixture f;
  auto reporter = f.begin("o", "j", AIKind::summary);
  const std::string word = "\xe8\xa6\x81\xe7\xb4\x84";  // two three-byte characters
  // Four bytes are the whole first character and one byte of the second. Unlike damaged UTF-8, an
  // unfinished tail is only left out: the preview shows three bytes and is not frozen, so the full
  // word can still replace it.
  reporter.report(summary(word.substr(0, 4)));
  EXPECT_EQ(f.hub->snapshot("o").previews.at(0).text, word.substr(0, 3));
  reporter.report(summary(word));
  EXPECT_EQ(f.hub->snapshot("o").previews.at(0).text, word);
}

TEST(ProgressHub, CancelledJobsAndRemovedOwnersRegisterNoAttempts) {
  Fixture f;
  // The job has no attempt yet, so the hub has to remember the cancelled id itself in order to
  // refuse the attempt that follows.
  f.hub->cancel("j");
  auto refused = f.begin("o", "j", AIKind::summary);
  refused.report(summary("x"));
  EXPECT_FALSE(refused.job_id().has_value());
  EXPECT_TRUE(f.hub->snapshot("o").previews.empty());

  f.hub->start_job("o", "j");  // a new run may register again
  auto accepted = f.begin("o", "j", AIKind::summary);
  EXPECT_EQ(accepted.job_id(), "j");
  // The earlier cancel did not count as a run: the first start_job gives run number 1.
  EXPECT_EQ(f.hub->job_state("j")->run_number, 1u);

  // Removing an owner is stronger than cancelling a job: start_job does not lift it, and the
  // attempt is still refused.
  f.hub->remove_owner("gone");
  f.hub->start_job("gone", "j2");
  EXPECT_FALSE(f.begin("gone", "j2", AIKind::summary).job_id().has_value());

  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // Owner "o" is accepted above and "j3" is new, so the cancelled token is the only reason for
  // this refusal.
  EXPECT_FALSE(f.begin("o", "j3", AIKind::summary, {}, true, cancelled).job_id().has_value());

  f.hub->shutdown();
  EXPECT_FALSE(f.begin("o", "j4", AIKind::summary).job_id().has_value());
  EXPECT_FALSE(accepted.job_id().has_value());  // shutdown dropped it
}

TEST(ProgressHub, KeptAttemptStaysVisibleUntilItsJobFinishes) {
  Fixture f;
  auto reporter = f.begin("o", "j", AIKind::summary);
  reporter.report(summary("done"));
  // Passing true keeps the finished attempt's preview in the snapshot, although its reporter can
  // no longer change it.
  f.hub->finish_attempt(reporter, true);
  reporter.report(summary("ignored after finishing"));
  auto snapshot = f.hub->snapshot("o");
  ASSERT_EQ(snapshot.previews.size(), 1u);
  EXPECT_EQ(snapshot.previews[0].text, "done");
  f.hub->finish_job("j", true);
  auto after = f.hub->snapshot("o");
  EXPECT_TRUE(after.previews.empty());
  // A preview that leaves the snapshot moves the revision too, so a reader comparing revisions
  // notices the removal.
  EXPECT_GT(after.revision, snapshot.revision);
}

TEST(ProgressHub, CancelPublishesOncePerOwnerOfItsAttempts) {
  Fixture f;
  auto a = f.begin("A", "shared", AIKind::summary);
  auto b = f.begin("B", "shared", AIKind::summary);
  auto a2 = f.begin("A", "shared", AIKind::summary);
  const std::uint64_t generation = f.hub->generation();
  f.hub->cancel("shared");
  // Holds everything since the fixture was built, so the comparison also shows that beginning
  // three attempts published nothing. Owner A has two of them and still gets one event.
  auto owners = f.owners_published();
  // The order in which the owners are told is not part of the check.
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{"A", "B"}));
  EXPECT_GT(f.hub->generation(), generation);
}

TEST(ProgressHub, SnapshotAndLatencyJson) {
  Fixture f;
  EXPECT_EQ(f.hub->latency_json(), "[]");
  EXPECT_EQ(f.hub->progress_json("nobody"), R"({"revision":0,"previews":[]})");

  auto blank = f.begin("o", "j0", AIKind::translation, {"b0"});  // never gets text: absent
  auto reporter = f.begin("o", "j1", AIKind::translation, {"b1", "b2"});
  reporter.report(translation("b2", "こんにちは"));
  // The attempt id is generated by the hub, so it is spliced in. Revision 1 comes from the one
  // translation, as beginning the two attempts did not move it, and "b1" is listed with null
  // because it was declared but got no text.
  const std::string expected =
      R"({"revision":1,"previews":[{"job_id":"j1","attempt_id":")" + reporter.attempt_id() +
      R"(","input_version":"v1","kind":"translation","scope":"current","text":null,"blocks":[{"block_id":"b1","text":null},{"block_id":"b2","text":"こんにちは"}]}]})";
  EXPECT_EQ(f.hub->progress_json("o"), expected);

  // The latency table as the UI reads it.
  f.hub->start_job("o", "j1");
  f.advance(5ms);
  f.hub->mark_slot("j1");
  f.hub->result_displayed("o", "j1");  // not completed yet: nothing
  f.hub->finish_job("j1", true);
  f.advance(5ms);
  f.hub->result_displayed("o", "j1");
  f.advance(5ms);
  f.hub->result_displayed("o", "j1");  // already marked: nothing
  // Counted from start_job: the slot is marked at 5 ms, the job finishes at 5, and the first
  // display that counts comes at 10. The call at 15 changes nothing. "j0" has no row because it
  // was never started.
  EXPECT_EQ(
      f.hub->latency_json(),
      R"([{"job_id":"j1","attempt_id":"","slot_ms":5,"image_prepared_ms":null,"sent_ms":null,"provider_ready_ms":null,"first_result_ms":5,"first_display_ms":10,"completed_ms":5}])");
}

TEST(ProgressHub, PreviewDisplayedNeedsTheRightOwnerJobAndVisibleText) {
  Fixture f;
  f.hub->start_job("o", "j");
  auto reporter = f.begin("o", "j", AIKind::summary);
  f.advance(3ms);
  // If this call counted, the first display would read 3 ms instead of the 3 + 4 = 7 expected at
  // the end.
  f.hub->preview_displayed("o", "j", reporter.attempt_id());  // no visible text yet
  reporter.report(summary("text"));
  f.hub->preview_displayed("o", "other-job", reporter.attempt_id());
  f.hub->preview_displayed("other-owner", "j", reporter.attempt_id());
  EXPECT_FALSE(f.hub->latency().at(0).first_display_ms.has_value());
  f.advance(4ms);
  f.hub->preview_displayed("o", "j", reporter.attempt_id());
  EXPECT_EQ(f.hub->latency().at(0).first_display_ms, 7u);
  EXPECT_EQ(f.hub->latency().at(0).attempt_id, reporter.attempt_id());
}

TEST(ProgressHub, FlushTaskPublishesTheHeldChangeAndEndsAtShutdown) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  events::EventBus bus(64);
  auto subscription = bus.subscribe();
  // No clock is passed, so this hub runs on its default one, and the waits below are bounded by
  // kTestTimeout instead of being stepped by hand.
  auto hub = ProgressHub::create(bus, (*rt)->executor());
  auto reporter = hub->begin_attempt(AttemptRequest{.owner_id = "o",
                                                    .job_id = "j",
                                                    .input_version = "v",
                                                    .block_ids = {},
                                                    .scope = SummaryScope::cumulative,
                                                    .live = true,
                                                    .kind = AIKind::summary},
                                     runtime::CancellationToken());
  reporter.report(summary("one"));
  reporter.report(summary("two"));  // inside the window: held for the flush task
  EXPECT_EQ(subscription.next_for(kTestTimeout).status, Status::kEvent);
  auto flushed = subscription.next_for(kTestTimeout);
  ASSERT_EQ(flushed.status, Status::kEvent);
  EXPECT_EQ(flushed.event->recording_id, "o");

  hub->shutdown();
  // The hub is passed as a parameter, not captured: a coroutine copies its parameters into its
  // frame, while captures would die with the temporary lambda.
  auto stopped = runtime::testing::run_for(
      **rt, [](std::shared_ptr<ProgressHub> h) -> asio::awaitable<bool> {
        co_await h->flusher_stopped();
        co_return true;
      }(hub));
  EXPECT_EQ(stopped, true);
}

// Reporters on several threads while jobs are cancelled, owners removed and snapshots read,
// with the flush task running: nothing deadlocks and every owner stays consistent.
TEST(ProgressHub, ConcurrentReportersCancellationsAndReaders) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  events::EventBus bus(16);
  auto slow = bus.subscribe();  // never reads
  auto hub = ProgressHub::create(bus, (*rt)->executor());
  constexpr int kThreads = 4;
  constexpr int kUpdates = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&hub, t] {
      // Threads 0 and 2 share "owner0", threads 1 and 3 share "owner1", and each thread has a job
      // of its own. Reporters thus contend within an owner as well as across owners.
      const std::string owner = "owner" + std::to_string(t % 2);
      const std::string job = "job" + std::to_string(t);
      hub->start_job(owner, job);
      auto reporter = hub->begin_attempt(AttemptRequest{.owner_id = owner,
                                                        .job_id = job,
                                                        .input_version = "v",
                                                        .block_ids = {"b"},
                                                        .scope = SummaryScope::current,
                                                        .live = true,
                                                        .kind = AIKind::translation},
                                         runtime::CancellationToken());
      std::string so_far;
      for (int i = 0; i < kUpdates; ++i) {
        // Each report carries the whole text so far, two bytes longer every time, up to 1000 bytes
        // after 500 updates.
        so_far += "w ";
        reporter.report(translation("b", so_far));
        if (i % 50 == 0) (void)hub->snapshot(owner);
      }
      hub->finish_attempt(reporter, t % 2 == 0);
    });
  }
  // May run before, between or after the reporters' calls, so the checks below have to hold for
  // every interleaving.
  std::thread canceller([&hub] {
    hub->cancel("job1");
    hub->remove_owner("owner1");
    (void)hub->latency_json();
  });
  for (auto& t : threads) t.join();
  canceller.join();
  // Holds whichever thread came first: the odd threads finish without keeping their attempts, and
  // a removed owner cannot register new ones. Nothing is asserted for "owner0", whose threads keep
  // theirs.
  EXPECT_TRUE(hub->snapshot("owner1").previews.empty());
  hub->shutdown();
  auto stopped = runtime::testing::run_for(
      **rt, [](std::shared_ptr<ProgressHub> h) -> asio::awaitable<bool> {
        co_await h->flusher_stopped();
        co_return true;
      }(hub));
  EXPECT_EQ(stopped, true);
}

}  // namespace
}  // namespace pellix::progress
