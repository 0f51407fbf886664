/*
 * Runs the engine's manual-input calls end to end against a library opened in a scratch directory,
 * with a fake document provider in the reader's place. The fixture creates one input; a test
 * scripts the provider's pages, refusal or failure, calls the engine, and compares the result with
 * what the store functions read back from the same library. The provider has to be installed
 * before an import can succeed. Calls hand back their result directly, but copies and deleted
 * inputs are removed in the background, so checks on a removal poll for about five seconds at
 * most.
 */
#include "manual/manual_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "database/scratch_directory.h"
#include "database/sha256.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "manual/fake_document_provider_test_support.h"
#include "manual/manual_import.h"
#include "manual/manual_state.h"
#include "storage/manual_store.h"
#include "storage/write_barrier_test_support.h"

namespace pellix::manual {
namespace {

using engine::Engine;
using engine::EngineError;
using records::ManualFileKind;
using records::MediaRetentionState;

// Printable text for either outcome, so a message can be streamed without calling error() on a
// result that holds a value, which the language leaves undefined.
std::string failure_of(const auto& result) {
  return result ? std::string("<success>") : result.error().text();
}

class ManualServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use engine_ and input_
  // unchecked.
  void SetUp() override {
    auto opened = engine::testing::open_engine(dir_.path() / "library");
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    auto input = engine_->create_manual_input();
    ASSERT_TRUE(input) << failure_of(input);
    input_ = *input;
  }
  void TearDown() override {
    // TearDown runs even after SetUp failed, when engine_ may still be empty.
    if (engine_) engine_->shutdown();
  }

  Engine& engine() { return *engine_; }
  std::string source(const std::string& name, const std::string& bytes) {
    auto path = (dir_.path() / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is handed out. Binary mode keeps them as given, which the checksum and size
    // checks rely on.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Fields other than these two keep their defaults, so a case changes just the one it is about.
  records::ManualInputUpdate update(std::uint64_t revision) {
    records::ManualInputUpdate u;
    u.revision = revision;
    u.title = "Title";
    return u;
  }
  // The engine gets the same object the fixture keeps, so a later set_pages or set_failure changes
  // what the installed provider answers.
  void install() { ASSERT_TRUE(engine().install_manual_document_provider(documents_)); }
  storage::Storage& library() { return *engine().state()->storage(); }
  // The attachment once a removal job running in the background has settled it.
  records::ManualAttachment settled_attachment(const std::string& id, MediaRetentionState wanted) {
    records::ManualAttachment attachment;
    // 500 tries, 10 ms apart. On a timeout the last row read is returned, so the caller's
    // comparison fails with the state it found instead of hanging.
    for (int i = 0; i < 500; ++i) {
      auto stored = store::manual_attachment(library(), id);
      if (stored) attachment = *stored;
      if (stored && stored->media_retention == wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return attachment;
  }

  // Declared first and so destroyed last: the engine is gone before the directory holding its
  // library is.
  database::ScratchDirectory dir_;
  std::optional<Engine> engine_;
  records::ManualInput input_;
  std::shared_ptr<testing::FakeDocumentProvider> documents_ =
      std::make_shared<testing::FakeDocumentProvider>();
};

TEST_F(ManualServiceTest, UpdatesAreCheckedInOrderAndAStaleRevisionIsAConflict) {
  EXPECT_EQ(input_.revision, 1u);
  auto stored = engine().update_manual_input(input_.id, update(1));
  ASSERT_TRUE(stored) << failure_of(stored);
  EXPECT_EQ(stored->revision, 2u);
  // The update above raised the revision from 1 to 2, so a second update still naming 1 is stale
  // and conflicts.
  EXPECT_EQ(engine().update_manual_input(input_.id, update(1)).error(),
            EngineError(EngineError::InvalidState{"manual_draft_conflict"}));

  // A second input with an attachment of its own, for the last case below: that id exists in the
  // library but belongs elsewhere.
  auto other = *engine().create_manual_input();
  install();
  documents_->set_pages({"page"});
  auto foreign = engine().import_manual_file(other.id, "other.txt", ManualFileKind::text,
                                             source("other.txt", "page"));
  ASSERT_TRUE(foreign) << failure_of(foreign);

  const EngineError bad_text = EngineError::InvalidInput{"invalid_manual_text"};
  const EngineError too_large = EngineError::InvalidInput{"manual_input_too_large"};
  const EngineError bad_attachment = EngineError::InvalidInput{"invalid_manual_attachment"};
  struct Case {
    std::string name;
    std::function<void(records::ManualInputUpdate&)> change;
    std::optional<EngineError> error;
  };
  auto block = [](std::string id, std::string text) {
    return records::TextBlock{std::move(id), std::move(text), {}, 1.0, std::nullopt, std::nullopt};
  };
  // Limits are inclusive: 4,194,304 bytes pass, while 501 title characters and 33 attachments are
  // one too many. The 33 ids are also unknown and repeated, yet the size error is expected, so the
  // count has to be checked before an id is looked up.
  const std::vector<Case> kCases = {
      {"text at the limit", [&](auto& u) { u.blocks = {block("a", std::string(4'194'304, 'x'))}; },
       std::nullopt},
      {"text over the limit",
       [&](auto& u) {
         // 4,194,303 + 2 = 4,194,305 bytes: neither block is over the limit alone, so this holds
         // only if the blocks are summed.
         u.blocks = {block("a", std::string(4'194'303, 'x')), block("b", "yz")};
       },
       bad_text},
      {"empty block id", [&](auto& u) { u.blocks = {block("", "")}; }, bad_text},
      {"repeated block id",
       [&](auto& u) {
         // The texts differ, so it is the id alone that makes the two blocks clash.
         u.blocks = {block("a", "1"), block("a", "2")};
       },
       bad_text},
      {"long hint", [](auto& u) { u.draft_context.hint = std::string(2001, 'h'); },
       EngineError::InvalidInput{"translation_context_too_large"}},
      {"long title", [](auto& u) { u.title = std::string(501, 't'); }, too_large},
      {"33 attachments", [](auto& u) { u.attachments.assign(33, "x"); }, too_large},
      {"unknown attachment", [](auto& u) { u.attachments = {"missing"}; },
       EngineError::NotFound{"missing"}},
      {"attachment of another input", [&](auto& u) { u.attachments = {foreign->id}; },
       bad_attachment},
  };
  for (const Case& c : kCases) {
    // The revision is read afresh for each case, because an accepted update raises it (the first
    // case takes it from 2 to 3). With a stale one the later cases would end as conflicts and
    // never reach the check they are about.
    auto current = *engine().manual_snapshot(input_.id);
    auto u = update(current.input.revision);
    c.change(u);
    auto result = engine().update_manual_input(input_.id, u);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << failure_of(result);
    }
  }
}

TEST_F(ManualServiceTest, TheSnapshotCarriesTheExecutionsOfTheInputsPlans) {
  auto& manual = engine().state()->manual_state();
  std::vector<std::string> asked;
  records::AnalysisExecutionSnapshot execution;
  execution.reference.owner_id = input_.id;
  execution.reference.plan_id = "plan";
  execution.kind = records::AIKind::summary;
  // The hook is a plain member of the engine's state, swapped here between calls. It captures this
  // function's locals by reference, so it must not stay installed beyond them.
  manual.executions = [&](engine::EngineState&, std::string_view owner)
      -> std::expected<std::vector<records::AnalysisExecutionSnapshot>, EngineError> {
    asked.emplace_back(owner);
    return std::vector<records::AnalysisExecutionSnapshot>{execution};
  };
  auto snapshot = engine().manual_snapshot(input_.id);
  ASSERT_TRUE(snapshot) << failure_of(snapshot);
  ASSERT_EQ(snapshot->executions.size(), 1u);
  EXPECT_EQ(snapshot->executions[0], execution);
  // Compares the whole list, so the hook has to be asked exactly once, and with this input's id.
  EXPECT_EQ(asked, std::vector<std::string>{input_.id});
  // A failure to build them fails the snapshot.
  auto broken = engine().create_manual_input();
  ASSERT_TRUE(broken);
  manual.executions = [](engine::EngineState&, std::string_view)
      -> std::expected<std::vector<records::AnalysisExecutionSnapshot>, EngineError> {
    return std::unexpected(EngineError::Storage{"disk gone"});
  };
  auto failed = engine().manual_snapshot(broken->id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk gone");
  // Back to no hook, the state in which a snapshot lists no executions.
  manual.executions = nullptr;
}

TEST_F(ManualServiceTest, ImportsAFileIntoStoredPagesWithItsChecksum) {
  // No provider is installed yet, so the import ends as unavailable AI work. It leaves no
  // attachment on the input: the list checked further down holds only the second import's id.
  EXPECT_EQ(engine()
                .import_manual_file(input_.id, "a.pdf", ManualFileKind::pdf, source("a.pdf", "x"))
                .error(),
            EngineError(EngineError::Analysis{
                core::AnalysisError::unavailable("manual_document_provider_unavailable")}));
  install();
  // The empty middle page is what separates the page count from the pages stored.
  documents_->set_pages({"first", "", "third"});
  const std::string bytes = "%PDF-1.4 pretend";
  auto attachment = engine().import_manual_file(input_.id, "doc.pdf", ManualFileKind::pdf,
                                                source("doc.pdf", bytes));
  ASSERT_TRUE(attachment) << failure_of(attachment);
  EXPECT_EQ(attachment->pages, 3u);
  EXPECT_EQ(attachment->bytes, bytes.size());
  EXPECT_EQ(attachment->checksum, database::sha256_hex(bytes));
  EXPECT_EQ(attachment->media_retention, MediaRetentionState::temporary);
  EXPECT_FALSE(attachment->error);

  auto snapshot = engine().manual_snapshot(input_.id);
  ASSERT_TRUE(snapshot);
  // Three pages are counted but only the two with text are stored. Numbers follow the file, not
  // the position in the list, so the second stored page is number 3.
  ASSERT_EQ(snapshot->pages.size(), 2u);
  EXPECT_EQ(snapshot->pages[0].document.id, attachment->id + ":1");
  EXPECT_EQ(snapshot->pages[1].number, 3u);
  EXPECT_EQ(snapshot->input.attachments, std::vector<std::string>{attachment->id});
  // The provider read the library's own copy and was told to forget the request.
  auto copy = store::manual_path(library(), *attachment);
  EXPECT_EQ(documents_->inspected_paths().back(), copy->string());
  const auto cancels = documents_->cancelled_ids();
  EXPECT_NE(std::find(cancels.begin(), cancels.end(), attachment->id), cancels.end());
  std::ifstream in(*copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  // The copy is the user's alone, as every file of the library.
  using std::filesystem::perms;
  const auto mode = [](const std::filesystem::path& path) {
    // Masked to the nine read, write and execute bits, so a set-group-id bit inherited from a
    // parent folder cannot upset the comparison.
    return std::filesystem::status(path).permissions() & perms::all;
  };
  EXPECT_EQ(mode(*copy), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode(copy->parent_path()), perms::owner_all);
}

// A scanned page has no text to inspect: the import has it recognized, so the editor shows its
// text at once. One the reader cannot recognize stays unread, and the attachment says why.
TEST_F(ManualServiceTest, PagesWithoutATextLayerAreRecognizedAtImport) {
  install();
  // Pages 2 and 3 come without text and need recognizing; the answer below succeeds for 2 and
  // fails for 3.
  documents_->set_pages({"first", "", "", "fourth"});
  const core::AnalysisError unreadable = core::AnalysisError::failed("No recognizer here");
  documents_->set_page_answer(
      [&](const records::ManualPageRequest& request) -> testing::FakeDocumentProvider::PageAnswer {
        if (request.page == 3) return std::unexpected(unreadable);
        return records::TextDocument{
            "", {records::TextBlock{"line-0", "scanned", {}, 1.0, std::nullopt, std::nullopt}}};
      });
  auto attachment = engine().import_manual_file(input_.id, "scan.pdf", ManualFileKind::pdf,
                                                source("scan.pdf", "%PDF-1.4 pretend"));
  ASSERT_TRUE(attachment) << failure_of(attachment);
  EXPECT_EQ(attachment->pages, 4u);
  // One unreadable page does not fail the import: the result holds an attachment, all four pages
  // are counted, and the page's error is kept as text.
  EXPECT_EQ(attachment->error, EngineError(EngineError::Analysis{unreadable}).text());

  const auto requests = documents_->page_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto copy = store::manual_path(library(), *attachment)->string();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Only the pages without text are asked for, in page order: request 0 is page 2, request 1 is
    // page 3.
    EXPECT_EQ(requests[i].page, i + 2);
    EXPECT_EQ(requests[i].path, copy);
    EXPECT_EQ(requests[i].kind, ManualFileKind::pdf);
    EXPECT_TRUE(requests[i].recognize);
    EXPECT_FALSE(requests[i].output_path);
  }
  // Each read is released once it has ended.
  const auto cancels = documents_->cancelled_ids();
  for (const auto& request : requests) {
    EXPECT_NE(std::find(cancels.begin(), cancels.end(), request.request_id), cancels.end());
  }

  auto snapshot = engine().manual_snapshot(input_.id);
  ASSERT_TRUE(snapshot);
  std::vector<std::pair<std::uint32_t, std::string>> pages;
  for (const auto& page : snapshot->pages) {
    // at() throws on a page stored without blocks, where operator[] would be undefined.
    pages.emplace_back(page.number, page.document.blocks.at(0).text);
  }
  EXPECT_EQ(pages, (std::vector<std::pair<std::uint32_t, std::string>>{
                       {1, "first"}, {2, "scanned"}, {4, "fourth"}}));

  // A text file has no pictures to recognize.
  documents_->set_pages({""});
  auto text = engine().import_manual_file(input_.id, "empty.txt", ManualFileKind::text,
                                          source("empty.txt", ""));
  ASSERT_TRUE(text) << failure_of(text);
  // Still the two requests of the PDF above: the empty text file added none, and its unread page
  // is no error either.
  EXPECT_EQ(documents_->page_requests().size(), 2u);
  EXPECT_FALSE(text->error);
}

TEST_F(ManualServiceTest, ATextFileLosesItsCopyOnceItsPagesAreStored) {
  install();
  documents_->set_pages({"# Notes"});
  auto attachment = engine().import_manual_file(input_.id, "notes.md", ManualFileKind::markdown,
                                                source("notes.md", "# Notes"));
  ASSERT_TRUE(attachment) << failure_of(attachment);
  // The import returns with the copy only marked for discarding; the file itself goes in a
  // background job, hence the wait that follows.
  EXPECT_EQ(attachment->media_retention, MediaRetentionState::discard_pending);
  auto removed = settled_attachment(attachment->id, MediaRetentionState::discarded);
  EXPECT_EQ(removed.media_retention, MediaRetentionState::discarded);
  EXPECT_FALSE(std::filesystem::exists(*store::manual_path(library(), *attachment)));
  // Only the copy goes; the page text stays readable. The arrow passes through the read's own
  // result to the optional page inside it.
  EXPECT_TRUE(store::manual_page(library(), attachment->id, 1)->has_value());
}

TEST_F(ManualServiceTest, RefusesBadImportsWithTheirTexts) {
  install();
  std::string oversized = (dir_.path() / "big.pdf").string();
  {
    int fd = ::open(oversized.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 134,217,728 bytes are 128 MiB; this is one byte more.
    ASSERT_EQ(::ftruncate(fd, 134'217'729), 0);  // sparse: nothing is written
    ::close(fd);
  }
  const EngineError bad_import = EngineError::InvalidInput{"invalid_manual_import"};
  const EngineError too_large = EngineError::InvalidInput{"manual_file_too_large"};
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> pages;
    EngineError error;
    bool attachment_kept;  // refused after the attachment was made: it carries the error
  };
  // Bad names and relative paths are refused before an attachment exists; the other cases fail
  // later and leave one behind. A folder is refused with the same code as an oversized file. Both
  // ends of the page count are tried, 0 and 501. In the last case the second page alone fills the
  // text limit, so the four bytes of "fine" take the total to 4,194,308.
  const std::vector<Case> kCases = {
      {"", source("n.pdf", "x"), {"a"}, bad_import, false},
      {std::string(501, 'n'), source("n.pdf", "x"), {"a"}, bad_import, false},
      {"relative.pdf", "relative.pdf", {"a"}, bad_import, false},
      {"big.pdf", oversized, {"a"}, too_large, true},
      {"folder.pdf", dir_.path().string(), {"a"}, too_large, true},
      {"none.pdf",
       source("none.pdf", "x"),
       {},
       EngineError::InvalidInput{"invalid_manual_page_count"},
       true},
      {"many.pdf", source("many.pdf", "x"), std::vector<std::string>(501, "p"),
       EngineError::InvalidInput{"invalid_manual_page_count"}, true},
      // Too much text on the last page: the first page is not stored either.
      {"wordy.pdf",
       source("wordy.pdf", "x"),
       {"fine", std::string(4'194'304, 'w')},
       EngineError::InvalidInput{"invalid_manual_text"},
       true},
  };
  // Counts the attachments that should exist so far: 0 through the first three cases, then one
  // more per case up to 5. A refusal that wrongly kept or dropped its attachment shows at once.
  std::size_t attachments = 0;
  for (const Case& c : kCases) {
    documents_->set_pages(c.pages);
    auto result = engine().import_manual_file(input_.id, c.name, ManualFileKind::pdf, c.path);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    auto stored = *store::manual_attachments(library(), input_.id);
    if (c.attachment_kept) ++attachments;
    ASSERT_EQ(stored.size(), attachments) << c.name;
    if (c.attachment_kept) {
      // Relies on the store listing attachments in the order they were made, newest last.
      EXPECT_EQ(stored.back().error, c.error.text()) << c.name;
      EXPECT_EQ(stored.back().pages, 0u);
    }
  }
  EXPECT_TRUE(engine().manual_snapshot(input_.id)->pages.empty());
}

// A copy the library's folder will not take (a read-only folder or disk) says so in the library's
// own text, as a full disk does, never the system's words; the user's file is left as it was.
TEST_F(ManualServiceTest, ACopyTheLibraryMayNotWriteIsRefusedInTheLibrarysOwnText) {
  install();
  documents_->set_pages({"a"});
  // The first import creates the input's folder, which has to exist before it can be made
  // immutable.
  ASSERT_TRUE(engine().import_manual_file(input_.id, "first.pdf", ManualFileKind::pdf,
                                          source("first.pdf", "x")));
  auto folder = store::manual_directory(library(), input_.id);
  ASSERT_TRUE(folder);
  const std::string picked = source("second.pdf", "y");
  pellix::testing::WriteBarrier barrier;
  // Not every file system or user can set this, and without it the second import would simply
  // succeed.
  if (!barrier.make_immutable(*folder)) GTEST_SKIP() << "no immutable folders here";
  auto refused = engine().import_manual_file(input_.id, "second.pdf", ManualFileKind::pdf, picked);
  EXPECT_EQ(failure_of(refused), "Storage failed: " + std::string(engine::kLibraryReadOnlyText));
  // Lifted before the end, since nothing inside an immutable folder can be deleted and the scratch
  // directory has to be cleared.
  barrier.lift();
  std::ifstream in(picked, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "y");
}

// A file the reader refuses is the file's fault, kept on its attachment and told to the caller
// as such; a call that failed (an answer that did not read, the reader gone) stays failed AI work.
TEST_F(ManualServiceTest, AFileTheReaderRefusesIsTheFilesFaultAndAFailedCallIsFailedAiWork) {
  install();
  const std::string locked = "The PDF is locked with a password.";
  const core::AnalysisError unread = core::AnalysisError::failed("Native response too large");
  const core::AnalysisError gone = core::AnalysisError::unavailable("no reader");
  struct Case {
    std::string name;
    std::function<void(testing::FakeDocumentProvider&)> answer;
    EngineError error;
  };
  // A refusal reaches the caller as InvalidInput with the reader's own sentence. Failed and
  // unavailable calls both stay Analysis errors that carry the provider's error unchanged.
  const std::vector<Case> kCases = {
      {"locked.pdf", [&](auto& reader) { reader.set_refusal(locked); },
       EngineError::InvalidInput{locked}},
      {"unread.pdf", [&](auto& reader) { reader.set_failure(unread); },
       EngineError::Analysis{unread}},
      {"gone.pdf", [&](auto& reader) { reader.set_failure(gone); }, EngineError::Analysis{gone}},
  };
  for (const Case& c : kCases) {
    // The cases share one provider, so each answer has to take the place of the one before.
    c.answer(*documents_);
    auto result =
        engine().import_manual_file(input_.id, c.name, ManualFileKind::pdf, source(c.name, "x"));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    auto stored = *store::manual_attachments(library(), input_.id);
    ASSERT_FALSE(stored.empty());
    // Attachments of earlier cases stay in the list, so the name confirms that the last row is
    // this case's.
    EXPECT_EQ(stored.back().name, c.name);
    EXPECT_EQ(stored.back().error, c.error.text()) << c.name;
    EXPECT_EQ(stored.back().pages, 0u);
  }
  EXPECT_TRUE(engine().manual_snapshot(input_.id)->pages.empty());
}

TEST_F(ManualServiceTest, DeletingAnInputCancelsItsImportAndWaitsForIt) {
  install();
  documents_->set_pages({"page"});
  // Keeps the provider from answering, so the import is still running when the delete arrives.
  documents_->hold();
  // The import call blocks until it ends, so it needs a thread of its own while this one deletes
  // the input.
  auto importing = std::async(std::launch::async, [&] {
    return engine().import_manual_file(input_.id, "slow.pdf", ManualFileKind::pdf,
                                       source("slow.pdf", "x"));
  });
  // Without this wait the delete could come before the import has begun, and there would be
  // nothing to cancel.
  documents_->wait_started();
  // The provider may not be replaced while manual work runs, which makes this call a probe for a
  // running import.
  EXPECT_EQ(engine().install_manual_document_provider(documents_).error(),
            EngineError(EngineError::InvalidState{"Manual work is active"}));
  ASSERT_TRUE(engine().delete_manual_input(input_.id));
  // Deleting returned only after the import job had ended: no manual work is left.
  EXPECT_TRUE(engine().install_manual_document_provider(documents_));
  // get() waits for the thread. The importing caller learns of the delete as a cancelled analysis,
  // not as a missing input.
  EXPECT_EQ(importing.get().error(),
            EngineError(EngineError::Analysis{core::AnalysisError::cancelled()}));
  // The removal then purges the input with its folder.
  auto directory = *store::manual_directory(library(), input_.id);
  for (int i = 0; i < 500 && std::filesystem::exists(directory); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(ManualServiceTest, DeletingAgainChangesNothingAndAnIdNeverCreatedIsNotFound) {
  install();
  documents_->set_pages({"page"});
  ASSERT_TRUE(engine().import_manual_file(input_.id, "a.pdf", ManualFileKind::pdf,
                                          source("a.pdf", "x")));
  // Outlives the deletes, so the checks at the end can tell that only the one input went.
  auto other = *engine().create_manual_input();
  ASSERT_TRUE(engine().delete_manual_input(input_.id));
  // Deleted, then purged by the removal job: each time a second delete succeeds and changes
  // nothing.
  ASSERT_TRUE(engine().delete_manual_input(input_.id));
  // The list of deleted ids empties once the background purge has finished, which brings the test
  // to its second stage.
  for (int i = 0; i < 500 && !store::deleted_input_ids(library())->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(store::deleted_input_ids(library())->empty());
  // The purge is over by now, yet the id must still be told apart from one the library never held,
  // so this succeeds where the loop below expects NotFound.
  ASSERT_TRUE(engine().delete_manual_input(input_.id));
  EXPECT_EQ(engine().manual_snapshot(input_.id).error(),
            EngineError(EngineError::NotFound{input_.id}));
  ASSERT_EQ(engine().manual_inputs()->size(), 1u);
  EXPECT_EQ(engine().manual_inputs()->front().id, other.id);

  // The length of 7 is given because the third id starts with a NUL byte; built from the literal
  // alone it would be an empty string and repeat the second.
  const std::string kUnknown[] = {"00000000-0000-4000-8000-000000000000", "",
                                  std::string("\0\xff../..", 7), "'; DROP TABLE manual_inputs;--"};
  for (const auto& id : kUnknown) {
    // The error must return the id byte for byte, NUL and quotes included.
    EXPECT_EQ(engine().delete_manual_input(id).error(), EngineError(EngineError::NotFound{id}));
  }
  EXPECT_EQ(engine().manual_inputs()->size(), 1u);
}

TEST_F(ManualServiceTest, RetentionDecisionsFollowTheCopysState) {
  install();
  documents_->set_pages({"page"});
  auto a = *engine().import_manual_file(input_.id, "a.png", ManualFileKind::image,
                                        source("a.png", "png"));
  auto other = *engine().create_manual_input();
  // The attachment exists, but it is named together with an input that does not own it.
  EXPECT_EQ(engine().resolve_manual_retention(other.id, a.id, true, false).error(),
            EngineError(EngineError::InvalidInput{"invalid_manual_attachment"}));
  // The first flag keeps the copy; with the second also set, the choice becomes the library's save
  // behavior, as the check after next reads back.
  ASSERT_TRUE(engine().resolve_manual_retention(input_.id, a.id, true, true));
  EXPECT_EQ(store::manual_attachment(library(), a.id)->media_retention, MediaRetentionState::saved);
  EXPECT_EQ(*engine().save_behavior(), records::SaveBehavior::save);
  // A saved copy can still be given up later. This only starts the removal, so the test waits for
  // it to settle before asking again.
  ASSERT_TRUE(engine().resolve_manual_retention(input_.id, a.id, false, false));
  auto gone = settled_attachment(a.id, MediaRetentionState::discarded);
  EXPECT_EQ(gone.media_retention, MediaRetentionState::discarded);
  // Once the copy is discarded there is nothing left to keep, so a wish to save it is refused as a
  // matter of state, not of bad input.
  EXPECT_EQ(engine().resolve_manual_retention(input_.id, a.id, true, false).error(),
            EngineError(EngineError::InvalidState{"source_input_unavailable"}));
}

}  // namespace
}  // namespace pellix::manual
