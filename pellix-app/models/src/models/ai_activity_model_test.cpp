// The AI activity model over a real engine in a temporary folder: the overview read and
// published, a refresh overtaken by a later one, a failure kept beside the last good overview,
// the model gone while the engine answers; and the readiness of the device's own services.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/localization.h"
#include "capture/testing/event_loop.h"
#include "models/ai_activity_model.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using testing::run;

// Opens an engine in a subfolder of `dir`. A failure is recorded with its message and gives null,
// since ASSERT cannot be used in a function that returns a value; callers must check the pointer.
std::unique_ptr<bridge::EngineClient> open_engine(const QTemporaryDir& dir, const char* name) {
  auto client = bridge::EngineClient::create(dir.filePath(name).toStdString(),
                                             platform::media::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev);
  EXPECT_TRUE(client) << (client ? "" : client.error().message());
  return client ? std::move(*client) : nullptr;
}

// Gives each test a new folder with an engine of its own, so nothing one test stores is seen by
// the next.
class AIActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    ASSERT_TRUE(dir_.isValid());
    client_ = open_engine(dir_, "library");
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    // TearDown runs even when an assertion stopped SetUp, so the client may still be null. Waiting
    // here lets the engine finish its shutdown before the client is destroyed.
    if (client_) client_->shutdown().waitForFinished();
  }

  // Declared before the client, so it is destroyed after it: the folder outlives the engine that
  // works in it.
  QTemporaryDir dir_;
  std::unique_ptr<bridge::EngineClient> client_;
};

// A refresh without a client returns before it raises the revision, so the count stays 0 and
// neither an overview nor an error is set.
TEST_F(AIActivityTest, WithoutAClientARefreshPublishesNothingAndTakesNoRevision) {
  AIActivityModel model;
  EXPECT_FALSE(run(model.refresh()));
  EXPECT_EQ(model.revision(), 0);
  EXPECT_EQ(model.overview(), records::AIOverview{});
  EXPECT_FALSE(model.error());
}

TEST_F(AIActivityTest, ARefreshPublishesTheEnginesOverviewAndAnnouncesEveryRefresh) {
  AIActivityModel model;
  model.attach(client_.get());
  int announced = 0;
  // Connected before the first refresh, so the count below covers both announcements.
  QObject::connect(&model, &AIActivityModel::changed, [&] { ++announced; });
  const auto first = run(model.refresh());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, model.overview());
  // The engine's catalogue and providers come with it.
  EXPECT_FALSE(model.overview().models.empty());
  EXPECT_FALSE(model.overview().providers.empty());
  // The same overview read again is announced again.
  ASSERT_TRUE(run(model.refresh()));
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(model.revision(), 2);
}

TEST_F(AIActivityTest, OnlyTheLatestOfOverlappingRefreshesPublishes) {
  AIActivityModel model;
  model.attach(client_.get());
  // Both refreshes start at the call and suspend in their read, so the revision is already 2
  // before either result is awaited. The earlier one holds 1 and gives none, though its read did
  // not fail.
  auto earlier = model.refresh();
  auto later = model.refresh();
  EXPECT_FALSE(run(std::move(earlier)));
  EXPECT_TRUE(run(std::move(later)));
  EXPECT_EQ(model.revision(), 2);
}

TEST_F(AIActivityTest, AFailureIsTheErrorBesideTheLastOverviewUntilTheNextSuccess) {
  AIActivityModel model;
  model.attach(client_.get());
  ASSERT_TRUE(run(model.refresh()));
  // A copy, since the accessor returns a reference to the model's own overview, and comparing that
  // with itself would prove nothing.
  const records::AIOverview shown = model.overview();
  // A closed engine refuses the read.
  auto closed = open_engine(dir_, "closed");
  ASSERT_TRUE(closed);
  // Waited for, so the engine is closed for certain when the model asks it.
  closed->shutdown().waitForFinished();
  model.attach(closed.get());
  EXPECT_FALSE(run(model.refresh()));
  ASSERT_TRUE(model.error());
  EXPECT_EQ(model.error()->details, localized("Audio", "engineMessage.engineClosed"));
  EXPECT_EQ(model.overview(), shown);
  // Attaching only swaps the client and leaves the error standing; the successful refresh after it
  // is what clears the error.
  model.attach(client_.get());
  ASSERT_TRUE(run(model.refresh()));
  EXPECT_FALSE(model.error());
}

TEST_F(AIActivityTest, AModelGoneWhileTheEngineAnswersIsLeftAlone) {
  // On the heap, so that the model can be deleted while its refresh is suspended. The returned
  // task is dropped, and the coroutine runs on without it.
  auto* model = new AIActivityModel;
  model->attach(client_.get());
  model->refresh();
  delete model;
  // The answer arrives with nothing left to publish to.
  testing::pass_time(std::chrono::milliseconds(200));
}

// Services that say what a case gives them.
OnDeviceServices services(bool transcriber, std::vector<std::string> supported,
                          std::vector<std::string> installed, SummaryModelState summary) {
  // The install function stays empty, since neither the evaluation nor the capability list calls
  // it. The lists are captured by copy and outlive this call.
  OnDeviceServices s;
  s.transcriber_available = [transcriber] { return transcriber; };
  s.supported_locale = [supported](const std::string& locale) -> std::optional<std::string> {
    if (std::find(supported.begin(), supported.end(), locale) == supported.end()) return {};
    return locale;
  };
  s.installed_locales = [installed] { return installed; };
  s.summary_model = [summary] { return summary; };
  s.translation_capability = [] {
    return records::AICapability{records::AIKind::translation,
                                 records::AvailabilityState::needs_setup, "translation_languages"};
  };
  return s;
}

TEST(Readiness, EachServiceStateGivesItsTextsAndCapabilities) {
  using bridge::RecognitionLanguage;
  using records::AvailabilityState;
  // The texts are compared by key alone, so the cases do not depend on a display language or on
  // the wording in the string tables.
  struct Case {
    const char* name;
    OnDeviceServices services;
    const char* japanese;
    const char* english;
    std::set<RecognitionLanguage> installed;
    std::set<RecognitionLanguage> can_install;
    const char* summary;
    AvailabilityState transcription;
    AvailabilityState summary_state;
  };
  // The first case lists Japanese as installed but has no transcriber: the missing transcriber
  // decides, and both sets stay empty. The second has one language ready and one installable,
  // which is enough for transcription to be available. The third supports English only and has
  // nothing installed, so transcription needs setup, and its ineligible summary model is reported
  // as unsupported rather than temporarily unavailable.
  const Case kCases[] = {
      {"no transcriber", services(false, {"ja-JP", "en-US"}, {"ja-JP"}, SummaryModelState::model_not_ready),
       "aiAvailability.unavailableDevice", "aiAvailability.unavailableDevice", {}, {},
       "aiAvailability.modelPreparing", AvailabilityState::needs_setup,
       AvailabilityState::temporarily_unavailable},
      {"japanese installed", services(true, {"ja-JP", "en-US"}, {"ja-JP"}, SummaryModelState::available),
       "aiAvailability.ready", "aiAvailability.assetsRequired", {RecognitionLanguage::japanese},
       {RecognitionLanguage::english}, "aiAvailability.ready", AvailabilityState::available,
       AvailabilityState::available},
      {"this machine's shape", services(true, {"en-US"}, {}, SummaryModelState::device_not_eligible),
       "aiAvailability.unavailableDevice", "aiAvailability.assetsRequired", {},
       {RecognitionLanguage::english}, "aiAvailability.ineligibleDevice",
       AvailabilityState::needs_setup, AvailabilityState::unsupported},
  };
  for (const Case& c : kCases) {
    const AIReadiness readiness = AIReadiness::evaluate(c.services);
    EXPECT_EQ(readiness.transcription.at(RecognitionLanguage::japanese).key, c.japanese) << c.name;
    EXPECT_EQ(readiness.transcription.at(RecognitionLanguage::english).key, c.english) << c.name;
    EXPECT_EQ(readiness.installed, c.installed) << c.name;
    EXPECT_EQ(readiness.can_install, c.can_install) << c.name;
    EXPECT_EQ(readiness.summary.key, c.summary) << c.name;
    EXPECT_EQ(readiness.summary_available, c.summary_state == AvailabilityState::available);
    const auto capabilities = readiness.capabilities(c.services);
    // Stops the test here if the count is wrong, since the lines below index the list.
    ASSERT_EQ(capabilities.size(), 4u);
    EXPECT_EQ(capabilities[0].kind, records::AIKind::transcription);
    EXPECT_EQ(capabilities[0].state, c.transcription) << c.name;
    // A reason goes with every state but available; the same holds for the summary below.
    EXPECT_EQ(capabilities[0].reason.has_value(), c.transcription != AvailabilityState::available);
    // Recognition runs whatever the readiness says.
    EXPECT_EQ(capabilities[1].state, AvailabilityState::available);
    // The service's own reason passes through unchanged.
    EXPECT_EQ(capabilities[2].reason, "translation_languages");
    EXPECT_EQ(capabilities[3].state, c.summary_state) << c.name;
    EXPECT_EQ(capabilities[3].reason.has_value(), c.summary_state != AvailabilityState::available);
  }
}

// A change of one owner replaces that owner's jobs and sources alone: a job gone, a job changed
// in place, a new one, the order the engine lists in and its limit of 100.
TEST(OwnerOverview, ReplacesTheOwnersJobsAndSourcesAndKeepsTheEnginesOrderAndLimit) {
  using records::AnalysisJobState;
  // Sets only the fields the merge looks at: id, owner, state and creation time.
  const auto job = [](std::string id, std::string owner, AnalysisJobState state,
                      std::uint64_t created) {
    records::AIJob made;
    made.id = std::move(id);
    made.owner_id = std::move(owner);
    made.state = state;
    made.created_at_ms = created;
    return made;
  };
  const auto source = [](std::string id, records::SourceClass kind) {
    return records::JobExecutionSource{std::move(id), kind};
  };
  using records::SourceClass;
  // Already in the engine's order: the two queued jobs by age, then the two settled ones. The
  // source "b-unlisted" has no job here, as for a job beyond the listed ones.
  records::AIOverview shown;
  shown.jobs = {job("a1", "A", AnalysisJobState::Queued, 50),
                job("b1", "B", AnalysisJobState::Queued, 40),
                job("a2", "A", AnalysisJobState::Succeeded, 60),
                job("b2", "B", AnalysisJobState::Failed, 30)};
  shown.job_sources = {source("a1", SourceClass::audio), source("b1", SourceClass::video),
                       source("a2", SourceClass::audio), source("b2", SourceClass::video),
                       source("b-unlisted", SourceClass::video)};
  // In the fresh answer a1 has gone from queued to succeeded, a2 is missing and a3 is new.
  records::AIOverview fresh;
  fresh.jobs = {job("a1", "A", AnalysisJobState::Succeeded, 50),
                job("a3", "A", AnalysisJobState::Queued, 70)};
  fresh.job_sources = {source("a3", SourceClass::audio), source("a1", SourceClass::audio)};
  fresh.resources = {records::AIResource{records::AIKind::summary, 1, 0, 2}};

  // Both overviews are passed as copies, so `fresh` is still whole for the second merge below.
  const auto merged = with_owner_overview(shown, fresh, "A");
  std::vector<std::string> ids;
  for (const auto& listed : merged.jobs) ids.push_back(listed.id);
  // The active jobs come first, a3 (70) before b1 (40), then the settled a1 (50) before b2 (30).
  // The old a1 and a2 are gone, while B's jobs are untouched.
  EXPECT_EQ(ids, (std::vector<std::string>{"a3", "b1", "a1", "b2"}));
  std::vector<std::string> sourced;
  for (const auto& listed : merged.job_sources) sourced.push_back(listed.job_id);
  // Sources follow the jobs, not the order they arrived in. The one without a listed job is kept
  // at the end, and a2's goes with its job.
  EXPECT_EQ(sourced, (std::vector<std::string>{"a3", "b1", "a1", "b2", "b-unlisted"}));
  EXPECT_EQ(merged.resources, fresh.resources);

  // The engine lists 100 jobs at most: the oldest settled ones fall off.
  records::AIOverview many;
  // Creation times run from 100 for b0 to 199 for b99, all newer than the two fresh jobs.
  for (int i = 0; i < 100; ++i) {
    many.jobs.push_back(job("b" + std::to_string(i), "B", AnalysisJobState::Failed, 100 + i));
  }
  const auto full = with_owner_overview(many, fresh, "A");
  // The merge has 102 jobs to order: a3 is first because it is active, then b99 down to b0, then
  // a1 (50). Cutting to 100 drops b0 and a1, so b1 (101) is last.
  ASSERT_EQ(full.jobs.size(), 100u);
  EXPECT_EQ(full.jobs.front().id, "a3");
  EXPECT_EQ(full.jobs.back().id, "b1");
}

}  // namespace
}  // namespace pellix::app
