// Files dropped on the manual section's editor and read by the engine's document reader: a
// damaged PDF refused in the window's language, an import killed or quit midway, and the
// attachment rows with their menus. Screenshots are saved in PELLIX_TEST_OUTPUT (default: the
// temporary folder).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "models/app_model.h"
#include "models/testing/held_documents.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/native_documents.h"
#include "platform/media/native_codecs.h"
#include "test_main/child_program.h"
#include "views/issue_view.h"
#include "views/main_window.h"
#include "views/manual_section.h"
#include "views/testing/manual_section_fixture.h"
#include "views/testing/window_application.h"

// The process the restart test kills: on the library given first, a draft whose first PDF the
// native reader refused and whose second PDF is being read when the kill comes. It prints
// "importing <input id>" once the second reading has begun and then waits to be killed.
namespace pellix::child_programs::manual_import_kill_child {

int run(int argc, char** argv) {
  using namespace pellix;
  if (argc != 4) return 2;
  int no_arguments = 1;
  QCoreApplication application(no_arguments, argv);
  auto client = bridge::EngineClient::create(argv[1], platform::media::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev);
  if (!client) return 2;
  const auto answer = [](auto future) {
    future.waitForFinished();
    return future.result();
  };
  auto input = answer((*client)->create_manual_input());
  if (!input) return 2;
  if (!answer((*client)->install_manual_document_provider(
          platform::documents::make_native_manual_document_provider()))) {
    return 2;
  }
  if (answer((*client)->import_manual_file(input->id, "broken.pdf", bridge::ManualFileKind::pdf,
                                           argv[2]))) {
    return 2;  // the damaged file must fail on its own
  }
  auto held = std::make_shared<app::testing::HeldDocuments>();
  if (!answer((*client)->install_manual_document_provider(held))) return 2;
  auto importing =
      (*client)->import_manual_file(input->id, "report.pdf", bridge::ManualFileKind::pdf, argv[3]);
  if (!held->wait_started()) return 2;
  std::printf("importing %s\n", input->id.c_str());
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace pellix::child_programs::manual_import_kill_child
PELLIX_CHILD_PROGRAM(manual_import_kill_child)

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
namespace docs = platform::documents::testing;
using testing::ManualSectionTest;
using testing::application;
using testing::manual_answer;
using testing::spin_until;

TEST_F(ManualSectionTest, DroppedPdfAndPictureAreAttachedWithTheirTextAndRemoteAddressesAreNot) {
  open();
  const std::string pdf = dir_.filePath("agenda.pdf").toStdString();
  ASSERT_TRUE(docs::write_pdf(pdf, {{612, 792, {{"Project kickoff agenda", 72, 100, 24}}}}));
  const std::string png = dir_.filePath("board.png").toStdString();
  ASSERT_TRUE(docs::write_text_png(png, 640, 120, {{"Ship on Friday", 20, 70, 40}}));
  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText("会議のメモ");
  drop({QUrl::fromLocalFile(QString::fromStdString(pdf)),
        QUrl::fromLocalFile(QString::fromStdString(png)), QUrl("https://example.com/remote.pdf")});
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 2 && idle(); },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(spin_until([&] {
    const QString shown = attachments_text();
    return shown.contains("agenda.pdf") && shown.contains("Project kickoff agenda") &&
           shown.contains("board.png") && shown.contains("Ship on Friday");
  })) << attachments_text().toStdString();
  // The picture's text is read as it is imported, and shown as a PDF's is.
  EXPECT_EQ(find<QLabel>("manualAttachmentTotals")->text(), "2 files · 2 pages");
  EXPECT_FALSE(manual().displayed_issue()) << manual().displayed_issue()->message.key.toStdString();
  EXPECT_EQ(find<QPlainTextEdit>("manualBodyEditor")->toPlainText(), "会議のメモ");
  screenshot("attachments-en");
}

// A picture on which nothing legible was found ends read, and its row says it holds no text
// instead of waiting for a reading that has already happened.
TEST_F(ManualSectionTest, APictureWithoutTextSaysSoInsteadOfNotReadYet) {
  open();
  const std::string png = dir_.filePath("noise.png").toStdString();
  ASSERT_TRUE(docs::write_noise_png(png, 640, 480, 7));
  drop({QUrl::fromLocalFile(QString::fromStdString(png))});
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 1 && idle(); },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(spin_until([&] {
    auto* status = section()->findChild<QLabel*>("manualSourceTextStatus");
    return status && status->text() == "No text";
  })) << attachments_text().toStdString();
  EXPECT_FALSE(attachments_text().contains("Text not read yet"))
      << attachments_text().toStdString();
}

// A text file at the size limit, in one line: its disclosure shows the beginning of the text
// behind an ellipsis, and opens at once rather than laying out megabytes in a label.
TEST_F(ManualSectionTest, AFileAtTheTextLimitShowsTheBeginningOfItsText) {
  open();
  const std::string note = dir_.filePath("long.txt").toStdString();
  {
    std::string words = "Opening words ";
    while (words.size() < 4'194'304) words += "word ";
    words.resize(4'194'304);
    docs::write_bytes(note, words);
  }
  drop({QUrl::fromLocalFile(QString::fromStdString(note))});
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 1 && idle(); },
                         std::chrono::seconds(60)));
  auto* pages = find<QWidget>("manualOriginalPages");
  ASSERT_TRUE(pages);
  qsizetype shown = 0;
  for (auto* label : pages->findChildren<QLabel*>()) shown += label->text().size();
  ASSERT_LT(shown, 100'000);
  EXPECT_TRUE(attachments_text().contains("Page 1\nOpening words word word"))
      << attachments_text().left(200).toStdString();
  EXPECT_TRUE(attachments_text().contains(QChar(0x2026)));
  find<QToolButton>("manualOriginalToggle")->click();
  EXPECT_TRUE(spin_until([&] { return pages->isVisible(); }));
}

TEST_F(ManualSectionTest, ADamagedOrLockedPdfIsRefusedInTheWindowsLanguageAndKeepsTheDraft) {
  open(DisplayLanguage::japanese);
  const std::string whole = docs::plain_pdf_bytes({.pages = 2});
  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
  };
  const Case kCases[] = {
      {"broken.pdf", whole.substr(0, whole.size() / 2), "manual.invalidFile"},
      {"locked.pdf", docs::plain_pdf_bytes({.encrypted = true}), "manual.lockedPdf"},
  };
  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText("残る本文");
  for (const Case& c : kCases) {
    const std::string path = dir_.filePath(c.name).toStdString();
    docs::write_bytes(path, c.bytes);
    drop({QUrl::fromLocalFile(QString::fromStdString(path))});
    ASSERT_TRUE(spin_until([&] { return manual().displayed_issue().has_value() && idle(); },
                           std::chrono::seconds(30)))
        << c.name;
    const PresentationIssue issue = *manual().displayed_issue();
    EXPECT_EQ(issue.message.key, c.key) << c.name;
    EXPECT_EQ(issue.details, QString::fromUtf8(c.name));
    auto* shown = find<IssueView>("manualIssue");
    EXPECT_TRUE(shown->isVisible());
    const QString headline = resolve_text(issue.message, DisplayLanguage::japanese);
    EXPECT_NE(headline, issue.message.key);
    bool on_screen = false;
    for (auto* label : shown->findChildren<QLabel*>()) on_screen |= label->text() == headline;
    EXPECT_TRUE(on_screen) << c.name;
    EXPECT_EQ(find<QPlainTextEdit>("manualBodyEditor")->toPlainText(), "残る本文");
  }
  screenshot("damaged-ja");
  // The library keeps each refused file with its own problem, never as failed AI work.
  ASSERT_TRUE(manual().session().destination().saved());
  auto stored =
      manual_answer(model_->client()->manual_snapshot(manual().session().destination().id));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->attachments.size(), std::size(kCases));
  for (const auto& attachment : stored->attachments) {
    ASSERT_TRUE(attachment.error) << attachment.name;
    EXPECT_FALSE(attachment.error->starts_with("AI failed")) << *attachment.error;
  }
}

// A text well under the text limit but of so many lines (each a block of its own) that its
// reading outgrows what the engine takes back: its row says the file is too large in the
// window's language, not the binding's English.
TEST_F(ManualSectionTest, ATextOfTooManyLinesToReadSaysSoInTheWindowsLanguage) {
  open(DisplayLanguage::japanese);
  const std::string path = dir_.filePath("tally.txt").toStdString();
  std::string lines;
  for (int i = 0; i < 70'000; ++i) lines += "a\n";
  docs::write_bytes(path, lines);
  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText("残る本文");
  drop({QUrl::fromLocalFile(QString::fromStdString(path))});
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 1 && idle(); },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(manual().draft_attachments().front().error);
  QLabel* error = nullptr;
  ASSERT_TRUE(spin_until(
      [&] { return (error = section()->findChild<QLabel*>("manualAttachmentError")) != nullptr; }));
  EXPECT_EQ(error->text(),
            resolve_text(text_ref("Manual", "manual.fileLimit"), DisplayLanguage::japanese))
      << error->text().toStdString();
  EXPECT_EQ(find<QPlainTextEdit>("manualBodyEditor")->toPlainText(), "残る本文");
}

// An app killed while it reads a PDF, after it refused a damaged one: at the next start the row
// of the file cut off says once that its import did not finish, and neither file asks whether
// its original is to be kept: one holds what a cut-off copy left, the other a file that could
// not be read.
TEST_F(ManualSectionTest, AfterAKillMidImportEachFileSaysItsProblemOnceAndAsksNothing) {
  const std::string broken = dir_.filePath("broken.pdf").toStdString();
  const std::string whole = docs::plain_pdf_bytes({.pages = 2});
  docs::write_bytes(broken, whole.substr(0, whole.size() / 2));
  const std::string report = dir_.filePath("report.pdf").toStdString();
  docs::write_bytes(report, whole);
  // The test binary runs the child program registered under the name it is started by.
  const fs::path child = dir_.filePath("manual_import_kill_child").toStdString();
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), child);
  const std::string line = testing::first_line_then_kill(
      child.string(), {dir_.filePath("library").toStdString(), broken, report});
  ASSERT_TRUE(line.starts_with("importing ")) << line;
  const std::string input = line.substr(10);

  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language == DisplayLanguage::english ? "en" : "ja");
    open(language);
    ASSERT_EQ(testing::result_within(manual().select(input), "the selection"), true);
    ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 2; }));
    const QString unfinished =
        resolve_text(text_ref("Manual", "manual.incompleteImport"), language);
    for (const auto& attachment : manual().draft_attachments()) {
      SCOPED_TRACE(attachment.name);
      ASSERT_TRUE(attachment.error);
      EXPECT_NE(attachment.media_retention, bridge::MediaRetentionState::awaiting_decision);
      QFrame* row = attachment_row(attachment.id);
      ASSERT_NE(row, nullptr);
      int said = 0;
      for (auto* label : row->findChildren<QLabel*>()) said += label->text() == unfinished;
      EXPECT_EQ(said, 1);
    }
    EXPECT_FALSE(find<QWidget>("manualRetention")->isVisible());
    screenshot(language == DisplayLanguage::english ? "killed-import-en" : "killed-import-ja");
    window_->close();
    ASSERT_TRUE(spin_until([&] { return !window_->isVisible(); }));
    window_.reset();
    model_.reset();
  }
}

// Each file of the draft has its row: its kind, its name, its pages and a menu that moves it
// within the draft's order (never past either end) or removes it.
TEST_F(ManualSectionTest, TheAttachmentMenuMovesAndRemovesAFileAndEachRowShowsItsKind) {
  open();
  const std::string notes = dir_.filePath("a-notes.txt").toStdString();
  const std::string readme = dir_.filePath("b-readme.md").toStdString();
  const std::string agenda = dir_.filePath("c-agenda.pdf").toStdString();
  docs::write_bytes(notes, "Plain notes");
  docs::write_bytes(readme, "# Heading");
  ASSERT_TRUE(docs::write_pdf(agenda, {{612, 792, {{"Agenda", 72, 100, 24}}}}));
  QTest::keyClicks(find<QPlainTextEdit>("manualBodyEditor"), "Files");
  for (const auto& file : {notes, readme, agenda}) {
    drop({QUrl::fromLocalFile(QString::fromStdString(file))});
    ASSERT_TRUE(spin_until([&] { return idle(); }, std::chrono::seconds(30)));
  }
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 3 && idle(); },
                         std::chrono::seconds(30)));
  const auto order = [&] { return manual().session().attachment_ids(); };
  const std::vector<std::string> first = order();
  ASSERT_EQ(first.size(), 3u);
  const std::string a = first[0], b = first[1], c = first[2];
  ASSERT_TRUE(spin_until([&] { return attachment_row(a) && attachment_row(c); }));

  struct Case {
    std::string id;
    const char* symbol;
    const char* name;
    bool up;
    bool down;
  };
  const Case kCases[] = {{a, "text-x-generic", "a-notes.txt", false, true},
                         {b, "text-x-generic", "b-readme.md", true, true},
                         {c, "application-pdf", "c-agenda.pdf", true, false}};
  for (const Case& k : kCases) {
    QFrame* row = attachment_row(k.id);
    ASSERT_TRUE(row) << k.name;
    EXPECT_EQ(row->findChild<QLabel*>("manualAttachmentKind")->property("symbol").toString(),
              k.symbol);
    EXPECT_EQ(row->findChild<QLabel*>("manualAttachmentName")->toolTip(), k.name);
    auto* button = find<QToolButton>(("manualAttachmentMenu-" + k.id).c_str());
    EXPECT_EQ(button->accessibleName(), QString(k.name) + ": Attachment actions");
    EXPECT_EQ(menu_item(k.id, "manual.moveUp")->isEnabled(), k.up) << k.name;
    EXPECT_EQ(menu_item(k.id, "manual.moveDown")->isEnabled(), k.down) << k.name;
    EXPECT_TRUE(menu_item(k.id, "manual.removeAttachment")->isEnabled()) << k.name;
  }
  EXPECT_EQ(attachment_row(c)->findChild<QLabel*>("manualAttachmentPages")->text(), "1 page");

  menu_item(a, "manual.moveDown")->trigger();
  ASSERT_TRUE(spin_until([&] { return order() == std::vector{b, a, c}; }));
  ASSERT_TRUE(spin_until([&] { return menu_item(a, "manual.moveUp")->isEnabled(); }));
  EXPECT_FALSE(menu_item(b, "manual.moveUp")->isEnabled());
  menu_item(a, "manual.moveUp")->trigger();
  ASSERT_TRUE(spin_until([&] { return order() == std::vector{a, b, c}; }));
  screenshot("attachment-rows-en");

  menu_item(c, "manual.removeAttachment")->trigger();
  ASSERT_TRUE(spin_until([&] { return order() == std::vector{a, b} && !attachment_row(c); }));
  ASSERT_TRUE(spin_until([&] { return !menu_item(b, "manual.moveDown")->isEnabled(); }));
  // The removal is saved with the draft.
  ASSERT_TRUE(
      spin_until([&] { return !manual().has_unsaved_changes() && !manual().editor_saving(); }));
  auto stored =
      manual_answer(model_->client()->manual_snapshot(manual().session().destination().id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->input.attachments, (std::vector{a, b}));
}

// Chosen in its open menu with the keyboard or the mouse, a move or a removal rebuilds the rows
// only once the menu has finished with the key or click: a menu deleted inside its own key
// handling went on reading its freed self and corrupted the heap.
TEST_F(ManualSectionTest, AFileRemovedFromItsOpenMenuLeavesTheMenuToFinishFirst) {
  open();
  const std::string notes = dir_.filePath("notes.txt").toStdString();
  docs::write_bytes(notes, "Plain notes");
  QTest::keyClicks(find<QPlainTextEdit>("manualBodyEditor"), "Files");
  drop({QUrl::fromLocalFile(QString::fromStdString(notes))});
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 1 && idle(); },
                         std::chrono::seconds(30)));
  const std::string id = manual().session().attachment_ids().front();
  ASSERT_TRUE(spin_until([&] { return attachment_row(id) != nullptr; }));
  QMenu* menu = attachment_menu(id);
  ASSERT_TRUE(menu);
  bool handling_key = false;
  bool deleted_while_handling = false;
  QObject::connect(menu, &QObject::destroyed, [&] { deleted_while_handling = handling_key; });
  auto* button = find<QToolButton>(("manualAttachmentMenu-" + id).c_str());
  menu->popup(button->mapToGlobal(button->rect().bottomLeft()));
  ASSERT_TRUE(spin_until([&] { return menu->isVisible(); }));
  menu->setActiveAction(menu_item(id, "manual.removeAttachment"));
  handling_key = true;
  QTest::keyClick(menu, Qt::Key_Return);
  handling_key = false;
  EXPECT_FALSE(deleted_while_handling);
  EXPECT_TRUE(spin_until(
      [&] { return manual().session().attachment_ids().empty() && !attachment_row(id); }));
}

// Files dragged over the editor outline its card in the accent colour until they leave.
TEST_F(ManualSectionTest, ADragOverTheEditorOutlinesTheCardUntilItLeaves) {
  open();
  auto* card = find<QFrame>("manualInputCard");
  auto* mime = new QMimeData();
  mime->setUrls({QUrl::fromLocalFile(dir_.filePath("any.pdf"))});
  const QPoint at = section()->rect().center();
  const QString accent = section()->palette().color(QPalette::Highlight).name(QColor::HexArgb);
  QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(section(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(card->property("dropTarget").toBool());
  EXPECT_TRUE(card->styleSheet().contains(accent)) << card->styleSheet().toStdString();
  QDragLeaveEvent leave;
  QApplication::sendEvent(section(), &leave);
  EXPECT_FALSE(card->property("dropTarget").toBool());
  EXPECT_FALSE(card->styleSheet().contains(accent));
  delete mime;
}

// An attachment's name is shown whole in a row wide enough for it, and shortened in its middle,
// never past the row, where the window is narrow.
TEST_F(ManualSectionTest, AnAttachmentsNameIsWholeInAWideRowAndShortenedInANarrowOne) {
  open();
  const QString name = QStringLiteral("minutes-of-the-quarterly-planning-meeting-2026.txt");
  const std::string file = dir_.filePath(name).toStdString();
  docs::write_bytes(file, "Plain notes");
  QTest::keyClicks(find<QPlainTextEdit>("manualBodyEditor"), "Files");
  drop({QUrl::fromLocalFile(QString::fromStdString(file))});
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 1 && idle(); },
                         std::chrono::seconds(30)));
  const std::string id = manual().draft_attachments()[0].id;
  ASSERT_TRUE(spin_until([&] { return attachment_row(id) != nullptr; }));
  auto* splitter = window_->findChild<QSplitter*>("workspaceSplitter");
  ASSERT_TRUE(splitter);
  struct Case {
    const char* what;
    bool wide;
  };
  for (const Case& k : {Case{"wide", true}, Case{"narrow", false}}) {
    SCOPED_TRACE(k.what);
    if (k.wide) {
      window_->resize(1400, 800);
      ASSERT_TRUE(spin_until([&] { return window_->width() == 1400; }));
      splitter->setSizes({0, splitter->width()});
    } else {
      window_->resize(window_->minimumWidth(), 800);
      ASSERT_TRUE(spin_until([&] { return window_->width() == window_->minimumWidth(); }));
      splitter->setSizes({splitter->width(), 0});
    }
    QFrame* row = nullptr;
    QLabel* title = nullptr;
    QLabel* pages = nullptr;
    // The rows may be built again as the draft's record is read; the one shown counts.
    ASSERT_TRUE(spin_until([&] {
      row = attachment_row(id);
      title = row ? row->findChild<QLabel*>("manualAttachmentName") : nullptr;
      pages = row ? row->findChild<QLabel*>("manualAttachmentPages") : nullptr;
      return title && pages && title->isVisible();
    }));
    const int needed = title->fontMetrics().horizontalAdvance(name);
    const QString shown = title->property("shownText").toString();
    const QRect placed(title->mapTo(row, QPoint()), title->size());
    screenshot(QStringLiteral("attachment-name-") + k.what);
    EXPECT_TRUE(row->rect().contains(placed));
    EXPECT_LE(placed.right(), pages->mapTo(row, QPoint()).x());
    if (k.wide) {
      ASSERT_GT(row->width(), needed + 200) << "the row is not wide";
      EXPECT_EQ(shown, name) << title->width() << " px of " << row->width();
    } else {
      ASSERT_LT(row->width(), needed) << "the row is not narrow";
      EXPECT_NE(shown, name);
      EXPECT_TRUE(shown.startsWith(QStringLiteral("minutes")) && shown.endsWith(".txt") &&
                  shown.contains(QChar(0x2026)))
          << shown.toStdString();
    }
  }
}

// A quit while a file is still being imported says at once, in the window's language, that
// Pellix is finishing: the manual page lets go of the import before anything else stops, and the
// page Poppler is drawing takes a moment to stop.
TEST_F(ManualSectionTest, AQuitDuringAnImportSaysAtOnceThatItIsFinishing) {
  open(DisplayLanguage::japanese);
  const std::string pdf = dir_.filePath("plan.pdf").toStdString();
  docs::write_bytes(pdf, docs::heavy_pdf_bytes(1500));
  drop({QUrl::fromLocalFile(QString::fromStdString(pdf))});
  ASSERT_TRUE(spin_until([&] { return manual().activity() == ManualActivity::importing; }));
  window_->close();
  auto* quitting = find<QWidget>("quitProgress");
  ASSERT_TRUE(quitting);
  EXPECT_TRUE(quitting->isVisible());
  EXPECT_EQ(manual().activity(), ManualActivity::importing);
  screenshot("quit-during-import");
  ASSERT_TRUE(spin_until([&] { return !window_->isVisible(); }, std::chrono::seconds(60)));
}
}  // namespace
}  // namespace pellix::app
