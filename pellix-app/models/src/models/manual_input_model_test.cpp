// The manual model over a real engine: a run of edits saved once after the pause, a stored
// revision that moved on without the draft (refused, never written over, the edits kept), and a
// library of 10,000 inputs whose list is not read again for a change of one.

#include "models/manual_input_model.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "capture/testing/event_loop.h"
#include "models/testing/engine_models.h"
#include "models/testing/held_documents.h"
#include "platform/documents/native_documents.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using testing::answer_of;
using testing::run;

bool manual_wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

class ManualModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    auto created = bridge::EngineClient::create(dir_.filePath("library").toStdString(),
                                                platform::media::make_native_audio_codec(),
                                                bridge::AppEnvironment::dev);
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
    model_.attach(client_.get());
  }
  void TearDown() override {
    model_.attach(nullptr);
    if (client_) client_->shutdown().waitForFinished();
  }
  bool settled() {
    return !model_.has_unsaved_changes() && !model_.editor_saving() &&
           model_.activity() == ManualActivity::idle;
  }
  bridge::ManualSnapshot stored() {
    auto read = answer_of(client_->manual_snapshot(model_.session().destination().id));
    EXPECT_TRUE(read);
    return read ? *read : bridge::ManualSnapshot{};
  }

  QTemporaryDir dir_;
  std::unique_ptr<bridge::EngineClient> client_;
  ManualInputModel model_;
};

TEST_F(ManualModelTest, ARunOfEditsIsSavedOnceAfterThePauseAndAnEmptyDraftIsNeverStored) {
  run(model_.start_new_input());
  run(model_.start_new_input());
  EXPECT_TRUE(answer_of(client_->manual_inputs())->empty());
  EXPECT_TRUE(run(model_.save_draft()));  // nothing to save counts as saved
  EXPECT_TRUE(answer_of(client_->manual_inputs())->empty());

  for (const char* body : {"a", "ab", "abc"}) {
    model_.set_body(body);
    QCoreApplication::processEvents();
    EXPECT_FALSE(model_.session().destination().saved());
  }
  ASSERT_TRUE(manual_wait_for([&] { return settled() && model_.session().destination().saved(); }));
  const bridge::ManualSnapshot saved = stored();
  EXPECT_EQ(saved.input.text.plain_text(), "abc");
  // Created, then written once.
  auto created_revision = saved.input.revision - 1;
  EXPECT_EQ(model_.session().destination().revision, created_revision + 1);
  // The list takes the stored input from the read that follows the save.
  EXPECT_TRUE(manual_wait_for([&] { return model_.items().size() == 1; }));
}

TEST_F(ManualModelTest, ADraftWhoseStoredRevisionMovedOnIsRefusedAndNeverWritesOverTheLibrary) {
  model_.set_title("Mine");
  ASSERT_TRUE(run(model_.save_draft()));
  const bridge::ManualSnapshot before = stored();
  const ManualDestination destination = model_.session().destination();
  // An update the draft never heard of: the stored revision is no longer the draft's.
  bridge::ManualInputUpdate elsewhere;
  elsewhere.revision = before.input.revision;
  elsewhere.title = "Elsewhere";
  elsewhere.blocks = platform::documents::native_text_document("other").blocks;
  ASSERT_TRUE(answer_of(client_->update_manual_input(before.input.id, elsewhere)));
  model_.set_body("typed here");
  // Every save, the quit's included, is refused and says why; what is stored stays as it was
  // written elsewhere, and the draft keeps both its revision and its edits.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(run(model_.prepare_for_termination()));
    ASSERT_TRUE(model_.displayed_issue());
    EXPECT_EQ(model_.displayed_issue()->message, text_ref("Manual", "manual.saveConflict"));
    const bridge::ManualSnapshot after = stored();
    EXPECT_EQ(after.input.title, "Elsewhere");
    EXPECT_EQ(after.input.text.plain_text(), "other");
    EXPECT_EQ(model_.session().destination(), destination);
    EXPECT_EQ(model_.session().body(), "typed here");
    EXPECT_TRUE(model_.has_unsaved_changes());
  }
}

// A file imported into the stored input behind the draft's back stays attached: the draft's
// saves, refused for the newer revision, never write the list without it.
TEST_F(ManualModelTest, AFileImportedBehindTheDraftsBackIsNeverDroppedByItsSaves) {
  ASSERT_TRUE(answer_of(
      client_->install_manual_document_provider(platform::documents::make_native_manual_document_provider())));
  model_.set_title("Mine");
  ASSERT_TRUE(run(model_.save_draft()));
  const std::string id = model_.session().destination().id;
  const std::filesystem::path note = dir_.filePath("note.txt").toStdString();
  {
    std::ofstream out(note);
    out << "imported words\n";
  }
  auto imported =
      answer_of(client_->import_manual_file(id, "note.txt", bridge::ManualFileKind::text, note));
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(stored().input.attachments, std::vector<std::string>{imported->id});
  EXPECT_TRUE(model_.session().attachment_ids().empty());

  model_.set_body("typed here");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(run(model_.save_draft()));
    ASSERT_TRUE(model_.displayed_issue());
    EXPECT_EQ(model_.displayed_issue()->message, text_ref("Manual", "manual.saveConflict"));
    const bridge::ManualSnapshot after = stored();
    EXPECT_EQ(after.input.attachments, std::vector<std::string>{imported->id});
    EXPECT_EQ(after.input.text.plain_text(), "");
  }
}

TEST_F(ManualModelTest, AChangeOfOneInputAmongTenThousandDoesNotReadTheListAgain) {
  constexpr int kInputs = 10000;
  std::vector<QFuture<bridge::EngineResult<bridge::ManualInput>>> creating;
  creating.reserve(kInputs);
  for (int i = 0; i < kInputs; ++i) creating.push_back(client_->create_manual_input());
  for (auto& future : creating) ASSERT_TRUE(answer_of(future));
  run(model_.refresh());
  ASSERT_EQ(model_.items().size(), static_cast<std::size_t>(kInputs));
  const auto reads = client_->library_reads();
  model_.set_body("one change");
  ASSERT_TRUE(manual_wait_for([&] { return settled() && model_.items().size() == kInputs + 1u; }));
  model_.set_body("one change, then another");
  ASSERT_TRUE(manual_wait_for([&] { return settled(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(client_->library_reads().listings, reads.listings);
  EXPECT_EQ(model_.items().front().id, model_.session().destination().id);
}

// The submit command belongs to the draft it was made for: once another draft takes its place
// the command stays off and does nothing, even when the new draft could be submitted.
TEST_F(ManualModelTest, ASubmitCommandMadeForAReplacedDraftStaysOffAndDoesNothing) {
  const auto request = AppCommandRequest::submit_manual_input();
  bool active = true;
  AppCommandScope empty = model_.submit_command_scope({}, [&] { return active; });
  EXPECT_FALSE(AppCommandDispatcher({empty}).is_available(request));  // nothing to submit
  model_.set_body("First draft");
  ASSERT_TRUE(manual_wait_for([&] { return settled() && model_.session().destination().saved(); }));
  AppCommandScope first = model_.submit_command_scope({}, [&] { return active; });
  EXPECT_TRUE(AppCommandDispatcher({first}).is_available(request));
  active = false;
  EXPECT_FALSE(AppCommandDispatcher({first}).is_available(request));
  active = true;

  run(model_.start_new_input());
  model_.set_body("Second draft");
  ASSERT_TRUE(model_.can_submit());
  EXPECT_FALSE(AppCommandDispatcher({first}).is_available(request));
  EXPECT_FALSE(run(AppCommandDispatcher({first}).perform(request)));
  EXPECT_FALSE(model_.history().id);
  AppCommandScope second = model_.submit_command_scope({}, [&] { return active; });
  EXPECT_TRUE(run(AppCommandDispatcher({second}).perform(request)));
  ASSERT_TRUE(manual_wait_for([&] { return model_.history().id.has_value() && settled(); }));
  EXPECT_EQ(model_.history().snapshot->input.text.plain_text(), "Second draft");
}

// The results pane shows the submitted input from a read made before the submission: the read
// after it brings the new revision's jobs, and the model hears no engine event here to wait for.
TEST_F(ManualModelTest, ASubmissionShowsItsNewJobsWithoutWaitingForAnotherEngineEvent) {
  model_.set_body("Words to translate");
  ASSERT_TRUE(manual_wait_for([&] { return settled() && model_.session().destination().saved(); }));
  const std::string id = model_.session().destination().id;
  ASSERT_TRUE(model_.can_submit());
  run(model_.submit());
  ASSERT_EQ(model_.history().id, id);
  ASSERT_FALSE(answer_of(client_->manual_snapshot(id))->executions.empty());
  EXPECT_TRUE(manual_wait_for(
      [&] {
        return model_.history().snapshot && !model_.history().snapshot->executions.empty();
      },
      std::chrono::seconds(5)));
}

// Cancel, or a quit, while a file is being read: the import ends, its end tells the model of
// several changes at once, and the model comes back idle with the draft saved and no failure to
// show: the user's own cancel is no file that could not be imported.
TEST_F(ManualModelTest, AnImportEndedByCancelOrQuitLeavesTheModelIdleWithTheDraftSaved) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "cancel");
    auto documents = std::make_shared<testing::HeldDocuments>();
    ASSERT_TRUE(answer_of(client_->install_manual_document_provider(documents)));
    run(model_.start_new_input());
    model_.set_title(quit ? "Quit while importing" : "Cancelled import");
    const std::filesystem::path note = dir_.filePath("held.txt").toStdString();
    std::ofstream(note) << "held words\n";
    auto importing = model_.import_files({note});
    ASSERT_TRUE(manual_wait_for([&] { return documents->started(); }));
    ASSERT_EQ(model_.activity(), ManualActivity::importing);
    if (quit) {
      EXPECT_TRUE(run(model_.prepare_for_termination()));
    } else {
      run(model_.cancel_imports());
    }
    ASSERT_TRUE(manual_wait_for([&] { return importing.isReady(); }));
    // What the queued changes of the import's end still deliver.
    QCoreApplication::processEvents();
    EXPECT_EQ(model_.activity(), ManualActivity::idle);
    EXPECT_FALSE(model_.displayed_issue().has_value());
    EXPECT_EQ(stored().input.title, quit ? "Quit while importing" : "Cancelled import");
    if (quit) model_.cancel_termination();
  }
}

// An attachment's stored failure reads on its row as the file's problem in the window's language,
// not as a failure of AI work; a text the window has no message for stands as it is.
TEST(ManualAttachmentErrors, NameTheFilesProblemOnly) {
  // As the engine stores the document reader's failures: its refusal of a file, and (in
  // libraries of earlier versions) the same as failed AI work.
  const std::string refused = "Invalid input: The PDF is locked with a password.";
  const std::string locked = "AI failed: The PDF is locked with a password.";
  const std::string damaged = "AI failed: The file cannot be read as a document or image.";
  struct Case {
    std::string stored;
    DisplayLanguage language;
    QString shown;
  };
  const auto manual_text = [](const char* key, DisplayLanguage language) {
    return resolve_text(text_ref("Manual", key), language);
  };
  const Case kCases[] = {
      {refused, DisplayLanguage::english,
       manual_text("manual.lockedPdf", DisplayLanguage::english)},
      {refused, DisplayLanguage::japanese,
       manual_text("manual.lockedPdf", DisplayLanguage::japanese)},
      {locked, DisplayLanguage::english, manual_text("manual.lockedPdf", DisplayLanguage::english)},
      {locked, DisplayLanguage::japanese,
       manual_text("manual.lockedPdf", DisplayLanguage::japanese)},
      {damaged, DisplayLanguage::japanese,
       manual_text("manual.invalidFile", DisplayLanguage::japanese)},
      {"AI cancelled", DisplayLanguage::japanese,
       manual_text("manual.stateCancelled", DisplayLanguage::japanese)},
      {"Invalid input: manual_file_too_large", DisplayLanguage::english,
       manual_text("manual.fileLimit", DisplayLanguage::english)},
      {"AI failed: No such file or directory", DisplayLanguage::english,
       "No such file or directory"},
      {"Storage failed: No space left on device", DisplayLanguage::english,
       "Storage failed: No space left on device"},
      // The engine's one text for a full disk, never shown in its own words: as a row stores it
      // and as an import's failure carries it.
      {"Storage failed: ライブラリのディスクに空きがありません", DisplayLanguage::english,
       resolve_text(text_ref("Audio", "engineMessage.diskFull"), DisplayLanguage::english)},
      {"ライブラリのディスクに空きがありません", DisplayLanguage::japanese,
       resolve_text(text_ref("Audio", "engineMessage.diskFull"), DisplayLanguage::japanese)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    const QString shown = manual_attachment_error_text(c.stored, c.language);
    EXPECT_EQ(shown, c.shown);
    EXPECT_FALSE(shown.contains("AI failed")) << shown.toStdString();
    EXPECT_FALSE(shown.startsWith("manual.")) << shown.toStdString();
  }
}

}  // namespace
}  // namespace pellix::app
