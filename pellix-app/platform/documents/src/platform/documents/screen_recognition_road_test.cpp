// A screenshot recognized by the engine's screen-analysis worker with the real recognizer: the
// picture is stored through the engine, its recognition is queued and run as AI work, Tesseract
// reads the stored image, and the stored document holds the words drawn on it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/ai_test_support.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/provider_test_support.h"
#include "storage/capture_store.h"

namespace pellix::platform::documents {
namespace {

using records::AnalysisJobState;

class ScreenRecognitionRoadTest : public ai::testing::AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    ASSERT_TRUE(engine_->install_visual_providers(std::make_shared<testing::EngineTextRecognizer>(),
                                                  translator_, nullptr));
  }
};

TEST_F(ScreenRecognitionRoadTest, AScreenshotIsReadByTesseractThroughTheWorker) {
  auto item = engine_->start_screen(capture::testing::screen_start(true));
  ASSERT_TRUE(item) << item.error().text();
  auto stored = engine_->store_screen_image(
      item->id, testing::text_png_bytes(1280, 480,
                                        {{"Quarterly budget meeting", 60, 120, 48},
                                         {"日本語のテキストです", 60, 300, 48}}));
  ASSERT_TRUE(stored) << stored.error().text();

  // A recognition of the saved image, queued as a retry does it.
  store(recognition(item->id, "tesseract-1"));
  auto queued = engine_->retry_visual_job("tesseract-1");
  ASSERT_TRUE(queued) << queued.error().text();
  ASSERT_TRUE(reaches("tesseract-1", AnalysisJobState::Succeeded, std::chrono::seconds(60)))
      << job("tesseract-1")->job.error.value_or("");

  auto documents = capture::store::screen_documents(library(), item->id);
  ASSERT_TRUE(documents) << documents.error().text();
  ASSERT_EQ(documents->size(), 1u);
  std::string texts;
  for (const auto& block : documents->front().blocks) texts += block.text + "|";
  EXPECT_NE(texts.find("Quarterly budget meeting"), std::string::npos) << texts;
  EXPECT_NE(texts.find("日本語のテキストです"), std::string::npos) << texts;
}

}  // namespace
}  // namespace pellix::platform::documents
