/*
 * Runs the source resolver and the context loader against a test library that starts with one
 * saved screen capture, "cap" at epoch 3, and one recording, "rec". Tests change the capture
 * through item_ and add recognized documents with raw SQL, then check the resolved snapshot, the
 * error text or the plan's context. Steps inside a test depend on their order, because later
 * requests read the rows stored by earlier ones.
 */
#include "storage/analysis_sources.h"

#include <gtest/gtest.h>

#include "records/codec.h"
#include "records/text_records.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/store_test_support.h"

namespace pellix::analysis {
namespace {

using records::AnalysisRequest;
using records::ArtifactContract;
using storage::testing::failure_of;

class AnalysisSourcesTest : public storage::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    item_ = storage::testing::capture_item("cap", records::MediaRetentionState::saved);
    item_.kind = records::CaptureKind::screen;
    item_.epoch = 3;
    put_capture_item(item_);
    put_recording_row(storage::testing::recording_snapshot("rec"));
  }
  // Asks for a plain summary; a test of the history checks replaces the outputs with a cumulative
  // summary.
  AnalysisRequest request(ArtifactContract source, std::string owner = "cap") {
    AnalysisRequest r;
    r.owner_id = std::move(owner);
    r.source = source;
    r.outputs = {records::OutputRequest{ArtifactContract::summary, {}}};
    return r;
  }
  // Stores the row directly, so a test can pick any position for it. The text is joined into the
  // statement, so an id must not hold a single quote.
  void document(std::string id, std::uint64_t epoch, std::uint64_t sequence) {
    records::ScreenDocument doc{id, "cap", epoch, sequence, sequence * 1000, {}};
    sql("INSERT INTO screen_documents VALUES('" + id + "','cap','" + records::write_json(doc) + "')");
  }
  // The capture as last stored; an edit reaches the library only through another put_capture_item.
  records::CaptureItem item_;
};

TEST_F(AnalysisSourcesTest, AudioSourcesNameTheRecording) {
  auto audio = resolve_visual_sources(storage(), request(ArtifactContract::audio, "rec"));
  ASSERT_TRUE(audio) << failure_of(audio);
  EXPECT_EQ(audio->id, "audio:rec");
  EXPECT_EQ(audio->artifact, std::nullopt);
  EXPECT_EQ(failure_of(resolve_visual_sources(storage(), request(ArtifactContract::transcript, "rec"))),
            "Invalid state: No completed transcript");
  // An owner that does not exist is reported by its id, unlike the missing transcript above, whose
  // recording does exist.
  EXPECT_EQ(failure_of(resolve_visual_sources(storage(), request(ArtifactContract::audio, "none"))),
            "Not found: none");
}

TEST_F(AnalysisSourcesTest, FramesMustBeOfTheItemsCurrentEpochWithAShortHandle) {
  struct Case {
    std::string item_id;
    std::uint64_t epoch;
    std::size_t handle_bytes;
    bool accepted;
  };
  // The first case sits exactly on kMaxFrameHandleBytes and passes. Each of the others breaks one
  // rule alone: a handle one byte too long, an epoch behind the item's 3, and a frame of another
  // item.
  const Case kCases[] = {{"cap", 3, 256, true},
                         {"cap", 3, 257, false},
                         {"cap", 2, 8, false},
                         {"other", 3, 8, false}};
  for (const auto& c : kCases) {
    auto r = request(ArtifactContract::image);
    r.frame = records::ScreenFrame{c.item_id, c.epoch, 7, 9000, std::string(c.handle_bytes, 'h')};
    auto source = resolve_visual_sources(storage(), r);
    if (c.accepted) {
      ASSERT_TRUE(source) << failure_of(source);
      EXPECT_EQ(source->id, "image:cap:3:7:9000:" + std::string(256, 'h'));
      EXPECT_EQ(source->frame, r.frame);
    } else {
      EXPECT_EQ(failure_of(source), "Invalid input: Retired screen frame");
    }
  }
}

TEST_F(AnalysisSourcesTest, SavedMediaWithoutAStoredSourceGetsAFreshSnapshotAfterTheDocument) {
  // The item as set up gives an image request nothing to read; the same request succeeds once the
  // path and the document are stored below.
  EXPECT_EQ(failure_of(resolve_visual_sources(storage(), request(ArtifactContract::image))),
            "AI failed: source_input_unavailable");
  item_.image_path = "/lib/captures/cap/image.png";
  item_.document_id = "d1";
  put_capture_item(item_);
  document("d1", 3, 4);
  auto first = resolve_visual_sources(storage(), request(ArtifactContract::image));
  ASSERT_TRUE(first) << failure_of(first);
  // The document holds sequence 4, so the snapshot is placed at 4 + 1 = 5, after it.
  EXPECT_EQ(first->sequence, 5u);
  ASSERT_TRUE(first->frame);
  EXPECT_EQ(first->frame->handle, "saved-media");
  auto second = resolve_visual_sources(storage(), request(ArtifactContract::image));
  // Nothing stored changed between the two calls, yet the ids differ, so a caller cannot expect to
  // find the same saved-media source again by resolving it twice.
  EXPECT_NE(first->id, second->id);
}

TEST_F(AnalysisSourcesTest, RecognizedSourcesNeedADocumentAndKeepItsPosition) {
  EXPECT_EQ(failure_of(resolve_visual_sources(storage(), request(ArtifactContract::ocr_document))),
            "Invalid state: No recognized text");
  item_.document_id = "d1";
  put_capture_item(item_);
  document("d1", 3, 4);
  auto source = resolve_visual_sources(storage(), request(ArtifactContract::ocr_document));
  ASSERT_TRUE(source) << failure_of(source);
  EXPECT_EQ(source->id, "ocr:d1");
  // The source is the document itself, so it stays at 4 instead of moving on to 5 as the saved
  // image does.
  EXPECT_EQ(source->sequence, 4u);
  ASSERT_TRUE(source->artifact);
  EXPECT_EQ(source->artifact->id, "d1");

  auto cumulative = request(ArtifactContract::ocr_history);
  cumulative.outputs = {records::OutputRequest{ArtifactContract::cumulative_summary, {}}};
  item_.history_complete = false;
  put_capture_item(item_);
  EXPECT_EQ(failure_of(resolve_visual_sources(storage(), cumulative)),
            "Invalid state: Capture again to regenerate discarded source history");
  // The history is still marked incomplete here, so this also fixes the order of the checks: the
  // discarded source is reported before the incomplete history.
  item_.source_available = false;
  put_capture_item(item_);
  EXPECT_EQ(failure_of(resolve_visual_sources(storage(), cumulative)),
            "Invalid state: Original screen media and text were discarded");
}

TEST_F(AnalysisSourcesTest, ContextHoldsEarlierDocumentsOncePerPosition) {
  // Epochs compare first, so this document at (2, 9) comes before the source at (3, 5) although
  // its sequence is higher.
  document("a", 2, 9);
  document("b", 3, 1);
  document("b2", 3, 1);  // the same position, stored later: it wins
  document("c", 3, 5);   // at the source's position: left out
  document("d", 3, 6);
  records::ExecutionPlan plan;
  plan.owner_id = "cap";
  plan.source.epoch = 3;
  plan.source.sequence = 5;
  records::PlannedJob job;
  job.output = ArtifactContract::cumulative_summary;
  plan.jobs = {job};
  ASSERT_TRUE(load_screen_documents(storage(), plan));
  std::vector<std::string> ids;
  for (const auto& ref : plan.context) ids.push_back(ref.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b2"}));
  // The context names a document by the same "ocr:" id that resolving it as a source gives.
  EXPECT_EQ(plan.context[0].source_id, "ocr:a");
}

}  // namespace
}  // namespace pellix::analysis
