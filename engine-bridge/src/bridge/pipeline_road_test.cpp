// A manual input with a PDF and a picture attached, analysed through the engine client alone:
// the records it reads back are the engine's documents decoded whole, and every pipeline
// operation answers with them or with the engine's refusal.

#include <gtest/gtest.h>

#include <string>

#include <QFuture>

#include "bridge/engine_client.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/native_documents.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge::pipeline_road {
namespace {

namespace docs = platform::documents::testing;

// Blocks the calling thread until the future finishes, so each engine call in a test is complete
// before the next one starts. There is no time limit: a call that never finishes hangs the test.
template <class T>
T answer_of(QFuture<T> future) {
  future.waitForFinished();
  return future.result();
}

// Names the provider alone; model and effort stay unset.
InferenceSelection on_device() {
  return {"apple", std::nullopt, std::nullopt, InferenceSpeed::standard};
}

// Asks for exactly one output, which is why the tests below may expect one entry in a plan and
// read outputs[0]. The owner is not checked here, so the refusal test can pass an id that no input
// has.
AnalysisRequest translation_of(const std::string& owner) {
  AnalysisRequest request;
  request.owner_id = owner;
  request.source = ArtifactContract::input_bundle;
  request.outputs = {{ArtifactContract::plain_translation, on_device()}};
  request.language = RecognitionLanguage::english;
  request.template_id = "general";
  return request;
}

// Each test gets a new fixture, hence its own library directory and its own client. Members are
// destroyed in reverse order, so client_ goes before dir_ and the directory outlives the client
// that works in it.
class PipelineRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = EngineClient::create(
        dir_.path / "library", platform::media::make_native_audio_codec(), AppEnvironment::dev);
    // A failed assertion here returns from SetUp with client_ still null, and the test body is
    // then skipped.
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
    // Installed before the test body runs, so the provider is in place for every import.
    ASSERT_TRUE(answer_of(client_->install_manual_document_provider(
        platform::documents::make_native_manual_document_provider())));
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and a test may have reset the client itself; in both
    // cases there is nothing to shut down.
    if (client_) client_->shutdown().waitForFinished();
  }

  // A manual input with a line of text, a two-page PDF and a picture of a line of text.
  std::string input_with_files() {
    // The ASSERT macros need a function returning void, so this helper pairs each EXPECT with an
    // early return. An empty id tells the caller that a step failed.
    auto input = answer_of(client_->create_manual_input());
    EXPECT_TRUE(input) << input.error().message();
    if (!input) return {};
    const std::string pdf = dir_.file("minutes.pdf");
    // The two pages asked for here are the page count the test later reads from the attachment's
    // record.
    docs::write_bytes(pdf, docs::plain_pdf_bytes({.pages = 2, .text = "Minutes page"}));
    const std::string png = dir_.file("board photo.png");
    EXPECT_TRUE(docs::write_text_png(png, 640, 120, {{"Ship on Friday", 20, 70, 40}}));
    auto read =
        answer_of(client_->import_manual_file(input->id, "minutes.pdf", ManualFileKind::pdf, pdf));
    EXPECT_TRUE(read) << read.error().message();
    auto seen = answer_of(
        client_->import_manual_file(input->id, "board photo.png", ManualFileKind::image, png));
    EXPECT_TRUE(seen) << seen.error().message();
    // Both ids are used below, so both imports must have succeeded.
    if (!read || !seen) return {};
    // The imports attached the files: the update starts from the input as it is stored now.
    auto current = answer_of(client_->manual_snapshot(input->id));
    EXPECT_TRUE(current) << current.error().message();
    if (!current) return {};
    ManualInputUpdate update;
    // The update names the revision it was made from. If the stored input is at 3, the update
    // carries 3 and the stored result must be 4; sending the same update again still carries 3 and
    // is refused.
    update.revision = current->input.revision;
    update.title = "Kickoff";
    update.blocks = {TextBlock{"b1", "Hello there", {}, 1.0, std::nullopt, std::nullopt}};
    // The PDF comes first and the picture second; the test reads the snapshot's attachments by
    // these positions.
    update.attachments = {read->id, seen->id};
    auto stored = answer_of(client_->update_manual_input(input->id, update));
    EXPECT_TRUE(stored) << stored.error().message();
    if (!stored) return {};
    EXPECT_EQ(stored->revision, current->input.revision + 1);
    EXPECT_EQ(stored->attachments, update.attachments);
    // The same update again comes from a revision no longer stored.
    auto stale = answer_of(client_->update_manual_input(input->id, update));
    EXPECT_FALSE(stale);
    // An accepted update carries no error to read, so the helper must stop before the message
    // check.
    if (stale) return {};
    // Looks for the code inside the message, so other text around it is allowed.
    EXPECT_NE(stale.error().message().find("manual_draft_conflict"), std::string::npos)
        << stale.error().message();
    return input->id;
  }

  docs::TempDir dir_;
  std::unique_ptr<EngineClient> client_;
};

// Follows one input through the whole order: no plan, a preview, a submitted plan, the same plan
// read back three ways, refused actions, then a cancellation. The order matters, since the checks
// for a missing plan hold only before the submit, and the later steps need the ids that it
// returned.
TEST_F(PipelineRoad, AManualInputWithAPdfAndAPictureIsPlannedAndReadBackAsRecords) {
  const std::string owner = input_with_files();
  ASSERT_FALSE(owner.empty());
  auto snapshot = answer_of(client_->manual_snapshot(owner));
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  ASSERT_EQ(snapshot->attachments.size(), 2U);
  EXPECT_EQ(snapshot->attachments[0].kind, ManualFileKind::pdf);
  EXPECT_EQ(snapshot->attachments[0].pages, 2U);
  EXPECT_EQ(snapshot->attachments[1].kind, ManualFileKind::image);
  EXPECT_EQ(snapshot->input.text.plain_text(), "Hello there");

  auto none = answer_of(client_->latest_analysis_plan(owner));
  ASSERT_TRUE(none) << none.error().message();
  // Two layers are checked: the result says that the call worked, and the value inside it says
  // that no plan exists. An owner without a plan is thus an answer, not a failure.
  EXPECT_FALSE(*none);
  auto preview = answer_of(client_->preview_analysis(translation_of(owner)));
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->owner_id, owner);
  ASSERT_EQ(preview->outputs.size(), 1U);
  EXPECT_EQ(preview->outputs[0].contract, ArtifactContract::plain_translation);
  // A preview stores nothing.
  EXPECT_FALSE(*answer_of(client_->latest_analysis_plan(owner)));

  // The same request as the preview's, but this time the plan is stored and has jobs.
  auto plan = answer_of(client_->submit_analysis(translation_of(owner)));
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->outputs.size(), 1U);
  ASSERT_FALSE(plan->jobs.empty());
  EXPECT_EQ(plan->jobs[0].owner_id, owner);
  EXPECT_EQ(plan->jobs[0].kind, AIKind::translation);
  auto latest = answer_of(client_->latest_analysis_plan(owner));
  // Both layers must hold before the double dereference below.
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, plan->id);
  auto plans = answer_of(client_->analysis_plans(owner));
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 1U);
  EXPECT_EQ(plans->front().id, plan->id);
  auto again = answer_of(client_->analysis_plan_snapshot(plan->id));
  ASSERT_TRUE(again) << again.error().message();
  // The same job id shows that reading a plan again returns the stored output and not a new job.
  EXPECT_EQ(again->outputs[0].job_id, plan->outputs[0].job_id);

  // An unknown artifact is answered with an empty value, not with an error.
  auto conditions = answer_of(client_->analysis_conditions(owner, "no-such-artifact"));
  ASSERT_TRUE(conditions) << conditions.error().message();
  EXPECT_FALSE(*conditions);
  auto progress = answer_of(client_->ai_progress(owner));
  ASSERT_TRUE(progress) << progress.error().message();
  auto latency = answer_of(client_->ai_latency());
  ASSERT_TRUE(latency) << latency.error().message();

  // The plan was made with a translation only, so a summary is an output it does not have.
  auto unknown = answer_of(client_->cancel_plan_output(plan->id, ArtifactContract::summary));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown plan output");
  // Every id here is the plan's own; only the last value, "old", is made up, and the engine
  // answers that the action is stale.
  auto stale = answer_of(client_->execute_analysis_action(
      {{owner, plan->id, ArtifactContract::plain_translation, plan->outputs[0].job_id, "old"},
       AnalysisAction::cancel}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), EngineFailureKind::invalid_state);
  EXPECT_EQ(stale.error().message(), "analysis_action_stale");
  // The refused action left the output in place, so it can still be cancelled by its contract.
  ASSERT_TRUE(
      answer_of(client_->cancel_plan_output(plan->id, ArtifactContract::plain_translation)));

  auto catalogue = answer_of(client_->model_catalog());
  ASSERT_TRUE(catalogue) << catalogue.error().message();
  EXPECT_FALSE(catalogue->empty());
}

// Each request names something the engine does not hold, and the failure kind must survive the way
// back to the client. The closed case comes last because no call can succeed after it.
TEST_F(PipelineRoad, RequestsTheEngineRefusesArriveAsItsFailures) {
  auto missing = answer_of(client_->submit_analysis(translation_of("no-such-input")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineFailureKind::not_found);
  auto no_plan = answer_of(client_->retry_plan_output("no-plan", ArtifactContract::summary));
  ASSERT_FALSE(no_plan);
  EXPECT_EQ(no_plan.error().kind(), EngineFailureKind::not_found);
  auto no_job = answer_of(client_->retry_ai_job("no-such-job"));
  ASSERT_FALSE(no_job);
  EXPECT_EQ(no_job.error().kind(), EngineFailureKind::not_found);
  // Only the refusal is checked here, not its kind.
  auto frame = answer_of(client_->submit_screen_frame({"no-such-capture", 1, 1, 0, "h"}));
  ASSERT_FALSE(frame);
  // Waiting matters: the next call must meet a client that has already closed.
  client_->shutdown().waitForFinished();
  auto closed = answer_of(client_->ai_progress("anyone"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), EngineFailureKind::closed);
  // Leaves client_ null, so TearDown does not shut the client down a second time.
  client_.reset();
}

}  // namespace
}  // namespace pellix::bridge::pipeline_road
