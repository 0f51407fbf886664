// Files imported into manual inputs through the engine with the real document provider: the
// engine copies the file, the provider reads its pages, the engine stores them; bad files are
// refused with their texts and leave no page behind; a page being drawn stops at a cancel or a
// quit, at import as in an analysis.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "manual/manual_analysis.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/manual_analysis_crash_test_support.h"
#include "platform/documents/provider_test_support.h"
#include "storage/manual_store.h"

namespace pellix::platform::documents {
namespace {

using engine::Engine;
using engine::EngineError;
using records::ManualFileKind;

class ManualImportRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = engine::testing::open_engine(dir_.path() / "library");
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    ASSERT_TRUE(engine_->install_manual_document_provider(
        std::make_shared<testing::EngineManualDocuments>()));
    input_ = engine_->create_manual_input()->id;
  }
  void TearDown() override {
    if (engine_) engine_->shutdown();
  }
  std::string file(const std::string& name) { return (dir_.path() / name).string(); }

  database::ScratchDirectory dir_;
  std::optional<Engine> engine_;
  std::string input_;
};

std::string page_text(const records::ManualPage& page) {
  std::string text;
  for (const auto& block : page.document.blocks) text += block.text;
  return text;
}

// A scan: a PDF whose only page is a picture of text, without a text layer.
TEST_F(ManualImportRoadTest, AnImageOnlyPdfIsReadAtImport) {
  const std::string pdf = file("scan.pdf");
  ASSERT_TRUE(testing::write_pdf(
      pdf,
      {{612, 792, {{"Invoice number 4711", 72, 120, 28}, {"請求書の確認", 72, 200, 28}}, true}}));
  auto attachment = engine_->import_manual_file(input_, "scan.pdf", ManualFileKind::pdf, pdf);
  ASSERT_TRUE(attachment) << attachment.error().text();
  EXPECT_EQ(attachment->pages, 1u);
  EXPECT_FALSE(attachment->error) << *attachment->error;
  auto snapshot = engine_->manual_snapshot(input_);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->pages.size(), 1u);
  EXPECT_EQ(page_text(snapshot->pages[0]), "Invoice number 4711\n請求書の確認");
}

TEST_F(ManualImportRoadTest, APdfWithEnglishJapaneseAndPicturePagesIsImported) {
  std::string pdf = file("mixed.pdf");
  ASSERT_TRUE(testing::write_pdf(pdf, {{612, 792, {{"Project kickoff agenda", 72, 100, 24}}},
                                       {612, 792, {{"議事録の確認", 72, 100, 24}}},
                                       {612, 792, {{"Scanned words", 72, 100, 36}}, true}}));
  auto attachment = engine_->import_manual_file(input_, "mixed.pdf", ManualFileKind::pdf, pdf);
  ASSERT_TRUE(attachment) << attachment.error().text();
  EXPECT_EQ(attachment->pages, 3u);
  auto snapshot = engine_->manual_snapshot(input_);
  ASSERT_TRUE(snapshot);
  // The picture-only page has no text layer: the import has it recognized.
  ASSERT_EQ(snapshot->pages.size(), 3u);
  EXPECT_FALSE(attachment->error) << *attachment->error;
  EXPECT_NE(page_text(snapshot->pages[0]).find("Project kickoff agenda"), std::string::npos);
  EXPECT_NE(page_text(snapshot->pages[1]).find("議事録の確認"), std::string::npos);
  EXPECT_EQ(snapshot->pages[1].document.blocks[0].language, records::RecognitionLanguage::Japanese);
  EXPECT_EQ(snapshot->pages[2].number, 3u);
  EXPECT_EQ(page_text(snapshot->pages[2]), "Scanned words");

  // The stored copy is what the page reader reads again, with recognition.
  auto copy = manual::store::manual_path(*engine_->state()->storage(), *attachment);
  NativeManualDocumentProvider reader;
  records::ManualPageRequest request;
  request.request_id = "page-3";
  request.path = copy->string();
  request.kind = ManualFileKind::pdf;
  request.page = 3;
  request.recognize = true;
  std::promise<AnalysisResult<std::optional<records::TextDocument>>> read;
  reader.read_page(request, [&](auto result) { read.set_value(std::move(result)); });
  auto recognized = read.get_future().get();
  ASSERT_TRUE(recognized && *recognized);
  std::string text;
  for (const auto& block : (*recognized)->blocks) text += block.text;
  EXPECT_NE(text.find("Scanned words"), std::string::npos) << text;
}

// A picture on which recognition found nothing ends as one page read without text, and stays
// so after the library is opened again: it is never again taken for a page not read yet.
TEST_F(ManualImportRoadTest, APictureWithoutTextIsStoredAsAReadPageWithoutTextAcrossReopening) {
  const std::string noise = file("noise.png");
  ASSERT_TRUE(testing::write_noise_png(noise, 640, 480, 7));
  auto attachment = engine_->import_manual_file(input_, "noise.png", ManualFileKind::image, noise);
  ASSERT_TRUE(attachment) << attachment.error().text();
  EXPECT_EQ(attachment->pages, 1u);
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "imported");
    if (reopened) {
      engine_->shutdown();
      engine_.reset();
      auto opened = engine::testing::open_engine(dir_.path() / "library");
      ASSERT_TRUE(opened) << opened.error().text();
      engine_.emplace(std::move(*opened));
    }
    auto snapshot = engine_->manual_snapshot(input_);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    ASSERT_EQ(snapshot->pages.size(), 1u);
    EXPECT_EQ(snapshot->pages[0].attachment_id, attachment->id);
    EXPECT_EQ(snapshot->pages[0].number, 1u);
    EXPECT_TRUE(snapshot->pages[0].document.blocks.empty());
  }
}

// The real reader, which says when the engine first asks it to draw a page and when that page's
// answer came, the drawing over. With `unread`, it reads no page again: as a reader without
// language data, it leaves a page without text for the analysis to read.
class WatchedDocuments final : public engine::ForeignManualDocumentProvider {
 public:
  explicit WatchedDocuments(bool unread = false) : unread_(unread) {}
  void inspect(records::ManualInspectRequest request,
               engine::AnalysisCompletion<engine::ManualInspection> done) override {
    reader_.inspect(std::move(request), std::move(done));
  }
  void read_page(records::ManualPageRequest request,
                 engine::AnalysisCompletion<std::optional<records::TextDocument>> done) override {
    if (unread_) {
      done(std::optional<records::TextDocument>());
      return;
    }
    reader_.read_page(std::move(request), [this, done = std::move(done)](auto result) mutable {
      std::call_once(answered_, [this] { drawn_.set_value(); });
      done(std::move(result));
    });
    std::call_once(asked_, [this] { asked_for_.set_value(); });
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    reader_.cancel(std::move(request_id), std::move(done));
  }
  std::future<void> drawing() { return asked_for_.get_future(); }
  std::future<void> drawn() { return drawn_.get_future(); }

 private:
  bool unread_;
  std::once_flag asked_;
  std::once_flag answered_;
  std::promise<void> asked_for_;
  std::promise<void> drawn_;
  // Last, so that it goes first: its end waits for the drawing, whose answer sets `drawn_`.
  testing::EngineManualDocuments reader_;
};

// A page of large shapes takes Poppler over a minute to draw on an idle machine; a loaded one only
// makes it longer.
constexpr int kHeavyTriangles = 100'000;
// Far less than the page takes, and more than the engine gives a reader to answer a cancel.
constexpr auto kPromptly = std::chrono::seconds(20);

// Waits until the reader was asked for a page (generously: an import reads the page's text first,
// which a loaded machine slows down) and has had time to open the file and begin to draw, as a
// user's cancel comes; a cancel before the drawing stops it all the same.
void wait_for_drawing(std::future<void> asked) {
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// A PDF of drawings without a text layer has its pages drawn at import to be recognized. A
// cancel of the input's imports, or a quit, stops the drawing: the import ends cancelled, not
// failed for a reader that never answered, and the quit leaves no page being drawn.
TEST_F(ManualImportRoadTest, ACancelOrAQuitStopsAPageBeingDrawnForRecognition) {
  const std::string pdf = file("plan.pdf");
  testing::write_bytes(pdf, testing::heavy_pdf_bytes(kHeavyTriangles));
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "cancel");
    auto documents = std::make_shared<WatchedDocuments>();
    ASSERT_TRUE(engine_->install_manual_document_provider(documents));
    auto drawing = documents->drawing();
    auto drawn = documents->drawn();
    auto importing = std::async(std::launch::async, [this, pdf] {
      return engine_->import_manual_file(input_, "plan.pdf", ManualFileKind::pdf, pdf);
    });
    ASSERT_NO_FATAL_FAILURE(wait_for_drawing(std::move(drawing)));
    if (quit) {
      engine_->shutdown();
    } else {
      engine_->cancel_manual_imports(input_);
    }
    ASSERT_EQ(importing.wait_for(kPromptly), std::future_status::ready);
    auto imported = importing.get();
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(),
              EngineError(EngineError::Analysis{core::AnalysisError::cancelled()}))
        << imported.error().text();
    EXPECT_EQ(drawn.wait_for(kPromptly), std::future_status::ready);
  }
}

// An analysis reads a page left without text from its picture; its cancel stops the drawing, and
// the job ends cancelled.
TEST_F(ManualImportRoadTest, ACancelledAnalysisStopsThePageItIsDrawing) {
  engine_->shutdown();
  engine_.reset();
  auto opened = testing::open_with(dir_.path() / "library", testing::pausing_provider());
  ASSERT_TRUE(opened) << opened.error().text();
  engine_.emplace(std::move(*opened));
  const std::string pdf = file("plan.pdf");
  testing::write_bytes(pdf, testing::heavy_pdf_bytes(kHeavyTriangles));
  ASSERT_TRUE(engine_->install_manual_document_provider(std::make_shared<WatchedDocuments>(true)));
  auto attachment = engine_->import_manual_file(input_, "plan.pdf", ManualFileKind::pdf, pdf);
  ASSERT_TRUE(attachment) << attachment.error().text();
  auto& state = *engine_->state();
  auto input = manual::store::manual_input(*state.storage(), input_);
  ASSERT_TRUE(input);
  records::ManualInputUpdate update;
  update.revision = input->revision;
  update.title = "Plan";
  update.attachments = {attachment->id};
  ASSERT_TRUE(engine_->update_manual_input(input_, update));

  auto documents = std::make_shared<WatchedDocuments>();
  ASSERT_TRUE(engine_->install_manual_document_provider(documents));
  auto drawing = documents->drawing();
  auto drawn = documents->drawn();
  records::AnalysisRequest request = testing::both_outputs(input_);
  request.outputs.resize(1);
  auto plan = manual::admit_analysis(state, request);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->jobs.size(), 1u);
  const std::string job = plan->jobs[0].id;
  ASSERT_NO_FATAL_FAILURE(wait_for_drawing(std::move(drawing)));
  ASSERT_TRUE(engine_->request_cancel_ai_job(job));
  EXPECT_EQ(drawn.wait_for(kPromptly), std::future_status::ready);
  const auto deadline = std::chrono::steady_clock::now() + kPromptly;
  records::AnalysisJobState ended = records::AnalysisJobState::Running;
  while (std::chrono::steady_clock::now() < deadline) {
    auto work = manual::store::manual_work(*state.storage(), job);
    ASSERT_TRUE(work) << work.error().text();
    ended = work->job.state;
    if (ended == records::AnalysisJobState::Cancelled ||
        ended == records::AnalysisJobState::Failed ||
        ended == records::AnalysisJobState::Succeeded) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended, records::AnalysisJobState::Cancelled);
}

TEST_F(ManualImportRoadTest, BadFilesAreRefusedWithTheirTextsAndStoreNoPage) {
  std::string outside = file("outside.pdf");
  testing::write_bytes(outside, testing::plain_pdf_bytes({}));
  std::string whole = testing::plain_pdf_bytes({.pages = 2});
  struct Case {
    std::string name;
    std::string bytes;
    ManualFileKind kind;
    std::string text;  // the error's text
  };
  // The reader's refusal is the file's, not failed AI work.
  auto provider_text = [](std::string_view key) {
    return EngineError(EngineError::InvalidInput{english_manual_text(key)}).text();
  };
  const std::vector<Case> kCases = {
      {"truncated.pdf", whole.substr(0, whole.size() / 2), ManualFileKind::pdf,
       provider_text(kInvalidFileKey)},
      {"locked.pdf", testing::plain_pdf_bytes({.encrypted = true}), ManualFileKind::pdf,
       provider_text(kLockedPdfKey)},
      {"long.pdf", testing::plain_pdf_bytes({.pages = 501}), ManualFileKind::pdf,
       provider_text(kPageLimitKey)},
      {"empty.pdf", "", ManualFileKind::pdf, provider_text(kInvalidFileKey)},
      {"lying.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "lies",
       ManualFileKind::image, provider_text(kInvalidFileKey)},
      {"bad.txt", "\xC3\x28", ManualFileKind::text, provider_text(kTextEncodingKey)},
  };
  for (const Case& c : kCases) {
    std::string path = file(c.name);
    testing::write_bytes(path, c.bytes);
    auto result = engine_->import_manual_file(input_, c.name, c.kind, path);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
  }
  auto folder =
      engine_->import_manual_file(input_, "folder.pdf", ManualFileKind::pdf, dir_.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EngineError(EngineError::InvalidInput{"manual_file_too_large"}));
  // A link planted where the library keeps its copy is not followed by the reader.
  std::filesystem::path planted = file("planted");
  std::filesystem::create_symlink(outside, planted);
  NativeManualDocumentProvider reader;
  std::promise<AnalysisResult<records::ManualInspectResult>> inspected;
  reader.inspect({"planted", planted.string(), ManualFileKind::pdf},
                 [&](auto result) { inspected.set_value(std::move(result)); });
  auto through_link = inspected.get_future().get();
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), AnalysisFailure::failed(english_manual_text(kInvalidFileKey)));

  auto snapshot = engine_->manual_snapshot(input_);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->pages.empty());
  // The input keeps every refused file, each saved with its file's message.
  EXPECT_EQ(snapshot->attachments.size(), kCases.size() + 1);
  for (const auto& attachment : snapshot->attachments) {
    ASSERT_TRUE(attachment.error) << attachment.name;
    EXPECT_FALSE(attachment.error->starts_with("AI failed")) << *attachment.error;
  }
}

}  // namespace
}  // namespace pellix::platform::documents
