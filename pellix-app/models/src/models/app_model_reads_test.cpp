// What the root model reads when the engine announces a change: that owner's rows alone, the
// library listed once at start-up, an opened job's owner alone, and a manual save among many
// inputs, with nothing read on a timer.

#include <gtest/gtest.h>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <algorithm>

#include "capture/testing/event_loop.h"
#include "models/app_model.h"
#include "models/testing/app_model_fixture.h"
#include "models/testing/counting_updater.h"
#include "models/testing/engine_models.h"

namespace pellix::app::testing {
namespace {

using bridge::RecordingState;

// A change the engine announces for one owner costs that owner's rows: recordings made and
// finished one after the other reach the list without the library being listed whole again, and
// with nothing running the poll sleeps and no timer reads the library.
TEST_F(ModelTest, AChangeOfOneRecordingReadsThatRecordingAloneAndNothingReadsOnATimer) {
  AppStartupDependencies startup = dependencies();
  // No readiness check: it would announce the device's capabilities, a change without an owner.
  startup.readiness = [](AnalysisModel&) -> QCoro::Task<> { co_return; };
  AppModel model(settings(), std::move(startup));
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering(); }));
  bridge::EngineClient& client = *model.client();
  const auto record = [&](std::string title) {
    auto made = settled(client.create_capture_recording(title, std::nullopt));
    EXPECT_TRUE(made) << title << ": " << made.error().message();
    if (!made) return std::string();
    auto finished = settled(client.finish_input(made->id, 0));
    EXPECT_TRUE(finished) << title << ": " << finished.error().message();
    return made->id;
  };
  // The listed ids once every listed recording has come to rest (an empty one ends failed).
  const auto settled_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& recording : model.recording().recordings()) {
      if (recording.state == RecordingState::recording ||
          recording.state == RecordingState::finalizing) {
        return std::vector<std::string>{};
      }
      ids.push_back(recording.id);
    }
    return ids;
  };
  const std::string first = record("First");
  // Updates are handled one by one in order: once this one shows, the earlier ones were read.
  using Ids = std::vector<std::string>;
  ASSERT_TRUE(pass_until([&] { return settled_ids() == Ids{first}; }));
  const bridge::EngineClient::LibraryReads before = client.library_reads();

  const std::string second = record("Second");
  ASSERT_TRUE(pass_until([&] { return settled_ids() == Ids{second, first}; }));
  EXPECT_EQ(client.library_reads().listings, before.listings);
  EXPECT_GT(client.library_reads().rows, before.rows);
  ASSERT_TRUE(model.library().item(second));

  EXPECT_TRUE(pass_until([&] { return model.poll_sleeping(); }));
  const bridge::EngineClient::LibraryReads idle = client.library_reads();
  testing::pass_time(std::chrono::milliseconds(2500));
  EXPECT_EQ(client.library_reads().listings, idle.listings);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// A change of one owner's AI work reads that owner's jobs alone, never the whole overview (at
// 10,000 recordings most of a change's cost), and what the window holds afterwards is what a
// whole read answers.
TEST_F(ModelTest, AChangeOfOneOwnersAIWorkReadsThatOwnersJobsAlone) {
  AppStartupDependencies startup = dependencies();
  // No readiness check: it would announce the device's capabilities, a change without an owner.
  startup.readiness = [](AnalysisModel&) -> QCoro::Task<> { co_return; };
  AppModel model(settings(), std::move(startup));
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering(); }));
  bridge::EngineClient& client = *model.client();
  std::vector<std::string> owners;
  for (const char* title : {"First", "Second"}) {
    auto made = settled(client.create_capture_recording(title, std::nullopt));
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(settled(client.finish_input(made->id, 0)));
    owners.push_back(made->id);
  }
  const auto lists = [&](const std::string& owner) {
    const auto& jobs = model.activity().overview().jobs;
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const auto& job) { return job.owner_id == owner; });
  };
  ASSERT_TRUE(pass_until([&] { return model.library().item(owners[1]) && model.poll_sleeping(); }));
  const bridge::EngineClient::LibraryReads before = client.library_reads();

  for (const auto& owner : owners) {
    auto asked = settled(client.transcribe(owner, false));
    ASSERT_TRUE(asked) << asked.error().message();
    ASSERT_TRUE(pass_until([&] { return lists(owner); })) << owner;
  }
  ASSERT_TRUE(pass_until([&] { return model.poll_sleeping(); }));
  const bridge::EngineClient::LibraryReads after = client.library_reads();
  EXPECT_EQ(after.overviews, before.overviews);
  EXPECT_GT(after.owner_overviews, before.owner_overviews);
  auto whole = settled(client.ai_overview());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(model.activity().overview().jobs, whole->jobs);
  EXPECT_EQ(model.activity().overview().job_sources, whole->job_sources);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// At start-up the library is listed once: a recovery that finds nothing to recover, the
// capabilities the readiness check announces and a template saved (changes without an owner)
// read the AI side alone. At 10,000 recordings each listing costs seconds.
TEST_F(ModelTest, StartUpListsTheLibraryOnceAndAChangeWithoutAnOwnerReadsOnlyTheAISide) {
  AppModel model(settings(), dependencies());
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering() && model.poll_sleeping(); }));
  bridge::EngineClient& client = *model.client();
  const bridge::EngineClient::LibraryReads started = client.library_reads();
  // recordings(), capture_items() and manual_inputs(), once each.
  EXPECT_EQ(started.listings, 3U);

  int overviews = 0;
  // Gone before the model is: a change it announces while it shuts down counts nothing.
  QObject counting;
  QObject::connect(&model.activity(), &AIActivityModel::changed, &counting, [&] { ++overviews; });
  auto saved = settled(client.save_template(std::nullopt, "Minutes", "List the decisions."));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(pass_until([&] { return overviews > 0; }));
  testing::pass_time(std::chrono::milliseconds(300));
  EXPECT_EQ(client.library_reads().listings, started.listings);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// Opening a job's owner from the job activity reads that owner alone: a recording and a manual
// input each open without the library being listed (at 10,000 captures a listing costs seconds).
TEST_F(ModelTest, OpeningAJobEntryReadsItsOwnerAloneNotTheWholeLibrary) {
  AppStartupDependencies startup = dependencies();
  // No readiness check: it would announce the device's capabilities, a change without an owner.
  startup.readiness = [](AnalysisModel&) -> QCoro::Task<> { co_return; };
  AppModel model(settings(), std::move(startup));
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering() && model.library().loaded(); }));
  bridge::EngineClient& client = *model.client();
  auto made = settled(client.create_capture_recording("Standup", std::nullopt));
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(settled(client.finish_input(made->id, 0)));
  auto input = settled(client.create_manual_input());
  ASSERT_TRUE(input) << input.error().message();
  ASSERT_TRUE(pass_until([&] { return model.library().item(made->id) && model.poll_sleeping(); }));

  struct Case {
    std::string owner;
    bridge::AnalysisSourceClass source;
    WorkspaceSection section;
  };
  const Case kCases[] = {
      {made->id, bridge::AnalysisSourceClass::audio, WorkspaceSection::recording},
      {input->id, bridge::AnalysisSourceClass::manual, WorkspaceSection::manual},
  };
  for (const Case& c : kCases) {
    model.workspace().set_section(WorkspaceSection::screen);
    model.workspace().set_show_job_status(true);
    bridge::JobActivityEntry entry;
    entry.kind = bridge::JobActivityKind::summary;
    entry.target = bridge::JobActivityTarget{c.owner, c.source};
    const bridge::EngineClient::LibraryReads before = client.library_reads();
    EXPECT_TRUE(run(model.open_activity_entry(entry))) << c.owner;
    EXPECT_EQ(model.workspace().section(), c.section) << c.owner;
    EXPECT_FALSE(model.workspace().show_job_status()) << c.owner;
    EXPECT_EQ(client.library_reads().listings, before.listings) << c.owner;
    EXPECT_GT(client.library_reads().rows, before.rows) << c.owner;
  }
  EXPECT_EQ(model.workspace().selected_recording_id(), made->id);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}

// The manual editor's autosave in the whole application: at 500 stored inputs a save, and the
// engine's announcement of it, read that one input again and never list the library.
TEST_F(ModelTest, AManualSaveAmongFiveHundredInputsReadsThatInputAloneAtTheApplicationLevel) {
  AppStartupDependencies startup = dependencies();
  startup.readiness = [](AnalysisModel&) -> QCoro::Task<> { co_return; };
  AppModel model(settings(), std::move(startup));
  run(model.start());
  ASSERT_TRUE(pass_until([&] { return !model.recovering() && model.poll_sleeping(); }));
  bridge::EngineClient& client = *model.client();
  constexpr std::size_t kInputs = 500;
  std::vector<QFuture<bridge::EngineResult<bridge::ManualInput>>> creating;
  for (std::size_t i = 0; i < kInputs; ++i) creating.push_back(client.create_manual_input());
  for (auto& future : creating) ASSERT_TRUE(settled(future));
  ASSERT_TRUE(pass_until([&] { return model.manual().items().size() == kInputs; },
                         std::chrono::seconds(60)));
  // Whatever the burst of creations still has the application read settles first.
  ASSERT_TRUE(pass_until([&] { return model.poll_sleeping(); }));
  testing::pass_time(std::chrono::milliseconds(500));
  model.workspace().set_section(WorkspaceSection::manual);
  const bridge::EngineClient::LibraryReads before = client.library_reads();
  const auto saved = [&] {
    return !model.manual().has_unsaved_changes() && !model.manual().editor_saving() &&
           model.manual().session().destination().saved();
  };
  model.manual().set_body("one draft");
  ASSERT_TRUE(pass_until([&] { return saved() && model.manual().items().size() == kInputs + 1; }));
  model.manual().set_body("one draft, edited");
  ASSERT_TRUE(pass_until([&] { return saved() && !model.manual().session().autosave_pending(); }));
  testing::pass_time(std::chrono::milliseconds(500));
  EXPECT_EQ(client.library_reads().listings, before.listings);
  EXPECT_EQ(model.manual().items().front().id, model.manual().session().destination().id);
  EXPECT_TRUE(run(model.prepare_for_termination()));
}
}  // namespace
}  // namespace pellix::app::testing
