// The manual section in the real window over the real engine: new drafts that reach the library
// only once typed, files dropped on the editor and read by the engine's document reader, a
// damaged PDF refused in the window's language, a submission shown in the results, and a
// deletion that asks first and then removes the input with its files. Screenshots are saved in
// PELLIX_TEST_OUTPUT (default: the temporary folder).

#include "views/manual_section.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "models/app_model.h"
#include "models/inference_choices.h"
#include "models/testing/held_documents.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/native_documents.h"
#include "platform/media/native_codecs.h"
#include "test_main/child_program.h"
#include "views/analysis_text_view.h"
#include "views/capture_sidebar.h"
#include "views/issue_view.h"
#include "views/main_window.h"
#include "views/manual_popovers.h"
#include "views/testing/http_engine_client.h"
#include "views/testing/sidebar_delete.h"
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
using testing::application;
using testing::spin_until;

template <class T>
T manual_answer(QFuture<T> future) {
  future.waitForFinished();
  return future.result();
}

class ManualSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
  }
  void TearDown() override {
    // The window quits as a user quits it: the draft is saved and the engine shut down.
    if (window_) {
      window_->close();
      EXPECT_TRUE(spin_until([&] { return !window_->isVisible(); }));
    }
    window_.reset();
    model_.reset();
  }

  void open(DisplayLanguage language = DisplayLanguage::english,
            const QString& folder = QStringLiteral("library")) {
    AppStartupDependencies startup;
    const fs::path library = dir_.filePath(folder).toStdString();
    startup.directory = [library] { return library; };
    // OpenCode Go is connected, with the models of the local service: the device has no
    // translation or summary model here, and Run stays off on a choice that cannot run.
    bridge::EngineServices services;
    services.http_services = {http_.base() + "/zen/go/v1", http_.base() + "/provider/v1",
                              http_.ca_pem()};
    startup.make_client = [services, codex = codex_](const fs::path& directory)
        -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
      auto client = testing::http_engine_client(directory, services, "sk-manual-0001");
      if (!client || !codex) return client;
      bridge::EngineClient::ProviderSetup agents;
      agents.codex_executable = *codex;
      if (auto set_up = (*client)->set_up_providers(agents); !set_up) {
        return std::unexpected(std::move(set_up.error()));
      }
      return client;
    };
    model_ = std::make_unique<AppModel>(SettingsStore(dir_.filePath(folder + ".json")),
                                        std::move(startup));
    window_ = std::make_unique<MainWindow>(*model_, language);
    window_->show();
    model_->start();
    ASSERT_TRUE(spin_until([&] { return model_->is_ready(); }));
    model_->workspace().set_section(WorkspaceSection::manual);
    ASSERT_TRUE(spin_until([&] { return section()->isVisible(); }));
  }

  ManualSection* section() { return window_->findChild<ManualSection*>("manualSection"); }
  template <class T>
  T* find(const char* name) {
    return testing::find_child<T>(window_.get(), name);
  }
  ManualInputModel& manual() { return model_->manual(); }
  // The open popover's frame, if one is shown.
  QFrame* popover(const char* name) {
    for (auto* frame : section()->findChildren<QFrame*>(name)) {
      if (frame->isVisible()) return frame;
    }
    return nullptr;
  }
  void choose(ManualComposerSettings settings) { manual().set_settings(std::move(settings)); }
  std::size_t stored_inputs() {
    auto listed = manual_answer(model_->client()->manual_inputs());
    return listed ? listed->size() : 0;
  }
  // Files dropped on the editor as a file manager drops them.
  void drop(const QList<QUrl>& urls) {
    auto* mime = new QMimeData();
    mime->setUrls(urls);
    QWidget* target = section();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    delete mime;
  }
  bool idle() { return manual().activity() == ManualActivity::idle; }
  // Everything the attachment rows say, the page texts behind their disclosures too.
  QString attachments_text() {
    QString text;
    auto* rows = find<QWidget>("manualAttachments");
    for (auto* label : rows->findChildren<QLabel*>()) text += label->text() + '\n';
    return text;
  }
  QFrame* attachment_row(const std::string& id) {
    return section()->findChild<QFrame*>(QString::fromStdString("manualAttachment-" + id));
  }
  QMenu* attachment_menu(const std::string& id) {
    auto* button = find<QToolButton>(("manualAttachmentMenu-" + id).c_str());
    return button ? button->menu() : nullptr;
  }
  QAction* menu_item(const std::string& id, const char* key) {
    QMenu* menu = attachment_menu(id);
    return menu ? menu->findChild<QAction*>(key) : nullptr;
  }
  void screenshot(const QString& step) {
    window_->grab().save(QDir(output_).filePath(QStringLiteral("manual-%1.png").arg(step)));
  }
  // A folder of the library named for the input: where its imported files are kept.
  bool has_folder_of(const std::string& id) {
    // Read while the engine may be removing it: a folder gone under the walk ends the walk.
    std::error_code error;
    fs::recursive_directory_iterator entry(dir_.filePath("library").toStdString(), error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      if (entry->is_directory(error) && entry->path().filename() == id) return true;
    }
    return false;
  }

  // How long the service dwells on each word of an answer; a slow one spreads it over many.
  std::atomic<int> pause_ms_{0};
  // The service lists a model the engine does not know besides its own: some of its models are
  // then not available.
  std::atomic<bool> list_unknown_model_{false};
  // The Codex agent the next start hands the engine, if any.
  std::optional<fs::path> codex_;
  inference::testing::HttpsTestServer http_{[this](
                                                const inference::testing::ReceivedRequest& request,
                                                inference::testing::TestConnection& connection) {
    if (list_unknown_model_ && request.target.ends_with("/models")) {
      connection.respond(200, {{"content-type", "application/json"}},
                         R"({"data":[{"id":"glm-5.1"},{"id":"pellix-retired-model"}]})");
      return;
    }
    const int pause = pause_ms_.load();
    inference::testing::answer_model_service(request, connection,
                                             pause == 0 ? std::vector<std::string>{"Good morning"}
                                                        : std::vector<std::string>(120, "Good "),
                                             std::chrono::milliseconds(pause));
  }};
  QTemporaryDir dir_;
  QString output_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(ManualSectionTest, NewInputTwiceMakesNoRecordAndTypingStoresOne) {
  open();
  auto* create = find<QPushButton>("manualNewButton");
  auto* body = find<QPlainTextEdit>("manualBodyEditor");
  const std::uint64_t focus = manual().focus_input_request();
  create->click();
  create->click();
  ASSERT_TRUE(spin_until([&] { return manual().focus_input_request() == focus + 2; }));
  EXPECT_EQ(window_->focusWidget(), body);
  EXPECT_EQ(stored_inputs(), 0u);
  EXPECT_TRUE(manual().items().empty());

  QTest::keyClicks(body, "First notes");
  ASSERT_TRUE(spin_until([&] { return manual().items().size() == 1; }));
  ASSERT_TRUE(
      spin_until([&] { return !manual().has_unsaved_changes() && !manual().editor_saving(); }));
  QTest::keyClicks(body, " and more");
  ASSERT_TRUE(
      spin_until([&] { return !manual().has_unsaved_changes() && !manual().editor_saving(); }));
  EXPECT_EQ(stored_inputs(), 1u);
  auto stored = manual_answer(model_->client()->manual_snapshot(manual().items()[0].id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->input.text.plain_text(), "First notes and more");

  // A new input after the typed one is again an empty draft that the library does not hold.
  create->click();
  ASSERT_TRUE(spin_until([&] { return body->toPlainText().isEmpty() && idle(); }));
  create->click();
  spin_until([&] { return manual().focus_input_request() == focus + 4; });
  EXPECT_EQ(stored_inputs(), 1u);
}

// A long body pasted and typed into is stored as the editor holds it, after the pause and when
// the window goes before the pause is over.
TEST_F(ManualSectionTest, TheStoredDraftIsTheEditorsTextAfterAPauseAndWhenTheWindowGoesFirst) {
  open();
  auto* body = find<QPlainTextEdit>("manualBodyEditor");
  const QString line = QStringLiteral("Minutes of the meeting, 会議の議事録. ").repeated(40) + '\n';
  const QString text = line.repeated(1'000'000 / line.size());
  body->insertPlainText(text);
  QTest::keyClicks(body, "End");
  ASSERT_TRUE(spin_until([&] {
    return manual().items().size() == 1 && !manual().has_unsaved_changes() &&
           !manual().editor_saving();
  }));
  const std::string id = manual().items()[0].id;
  // Compared whole, reported by the stored length and end: a megabyte printed helps no one.
  const auto stored_is = [&](const QString& expected) {
    auto snapshot = manual_answer(model_->client()->manual_snapshot(id));
    const std::string got = snapshot ? snapshot->input.text.plain_text() : std::string();
    if (got == expected.toStdString()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << got.size() << " bytes stored, ending \""
           << got.substr(got.size() - std::min<std::size_t>(got.size(), 20)) << "\"";
  };
  EXPECT_TRUE(stored_is(text + "End"));

  QTest::keyClicks(body, " of the day");
  window_.reset();
  ASSERT_TRUE(QCoro::waitFor(manual().save_draft()));
  EXPECT_TRUE(stored_is(text + "End of the day"));
}

// A body pasted past the text limit is kept whole in the editor, unsaved, and the page says why
// in the window's language; cut back to the limit, it is saved as it stands.
TEST_F(ManualSectionTest, ABodyPastTheTextLimitSaysSoAndIsSavedOnceCutBackToIt) {
  open(DisplayLanguage::japanese);
  auto* body = find<QPlainTextEdit>("manualBodyEditor");
  QTest::keyClicks(body, "Short");
  ASSERT_TRUE(spin_until([&] {
    return manual().items().size() == 1 && !manual().has_unsaved_changes() &&
           !manual().editor_saving();
  }));
  const QString line = QString(1023, QChar('w')) + '\n';
  const QString limit = line.repeated(4096);
  body->selectAll();
  body->insertPlainText(limit + "x");
  ASSERT_TRUE(spin_until([&] { return manual().displayed_issue().has_value(); }));
  EXPECT_EQ(manual().displayed_issue()->message.key, "manual.textLimit");
  EXPECT_FALSE(manual().displayed_issue()->details.has_value());
  const QString headline =
      resolve_text(text_ref("Manual", "manual.textLimit"), DisplayLanguage::japanese);
  bool on_screen = false;
  for (auto* label : find<IssueView>("manualIssue")->findChildren<QLabel*>()) {
    on_screen |= label->isVisible() && label->text() == headline;
  }
  EXPECT_TRUE(on_screen);
  EXPECT_EQ(body->toPlainText().size(), limit.size() + 1);
  EXPECT_TRUE(manual().has_unsaved_changes());

  QTest::keyClick(body, Qt::Key_Backspace);
  ASSERT_TRUE(spin_until([&] {
    return !manual().has_unsaved_changes() && !manual().editor_saving() &&
           !manual().displayed_issue();
  }));
  auto stored = manual_answer(model_->client()->manual_snapshot(manual().items()[0].id));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->input.text.plain_text() == limit.toStdString());
}

// Run waits for text that shows: blanks of any kind the editor holds are no input.
TEST_F(ManualSectionTest, RunWaitsForVisibleTextInTheEditor) {
  open();
  auto* body = find<QPlainTextEdit>("manualBodyEditor");
  auto* run = find<QPushButton>("manualExecuteButton");
  body->setPlainText(QStringLiteral("x"));
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  struct Case {
    const char16_t* text;
    bool runs;
  };
  const Case kCases[] = {
      {u"", false},       {u" \t\r\n\n ", false}, {u"\u00a0 \u2028", false},
      {u"\n\n  x", true}, {u"\u3000", true},      {u"\u00a0日", true},
  };
  for (const Case& c : kCases) {
    body->setPlainText(QString::fromUtf16(c.text));
    QApplication::processEvents();
    EXPECT_EQ(run->isEnabled(), c.runs) << QString::fromUtf16(c.text).toStdString();
    EXPECT_EQ(manual().can_submit(), c.runs) << QString::fromUtf16(c.text).toStdString();
  }
}

// Behind another section the manual section shows nothing; what changed meanwhile (another input
// opened, another operation chosen) is what it shows once it is shown again.
TEST_F(ManualSectionTest, WhatChangedWhileAnotherSectionWasShownShowsWhenItIsShownAgain) {
  open();
  auto* body = find<QPlainTextEdit>("manualBodyEditor");
  QTest::keyClicks(body, "Kept notes");
  ASSERT_TRUE(spin_until([&] {
    return manual().items().size() == 1 && !manual().has_unsaved_changes() &&
           !manual().editor_saving();
  }));
  const std::string kept = manual().items()[0].id;
  find<QPushButton>("manualNewButton")->click();
  ASSERT_TRUE(spin_until([&] { return body->toPlainText().isEmpty() && idle(); }));

  model_->workspace().set_section(WorkspaceSection::recording);
  ASSERT_TRUE(spin_until([&] { return !section()->isVisible(); }));
  ASSERT_EQ(testing::result_within(manual().select(kept), "the selection"), true);
  ManualComposerSettings settings = manual().settings();
  settings.operation = ManualOperation::summary;
  choose(settings);

  model_->workspace().set_section(WorkspaceSection::manual);
  ASSERT_TRUE(spin_until([&] { return section()->isVisible(); }));
  EXPECT_EQ(body->toPlainText(), "Kept notes");
  EXPECT_EQ(find<QPushButton>("manualExecuteButton")->text(),
            resolve_text(text_ref("Manual", "manual.runSummary"), DisplayLanguage::english));
  EXPECT_EQ(find<QComboBox>("manualOperationPicker")->currentIndex(),
            static_cast<int>(ManualOperation::summary));
}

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

TEST_F(ManualSectionTest, ASubmittedTranslationShowsInTheResultsAndTheEditorStartsAfresh) {
  open();
  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText("おはようございます");
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  run->click();
  ASSERT_TRUE(spin_until([&] { return manual().history().id.has_value() && idle(); }));
  EXPECT_TRUE(find<QWidget>("manualHistory")->isVisible());
  EXPECT_EQ(find<QPlainTextEdit>("manualSubmittedText")->toPlainText(), "おはようございます");
  EXPECT_TRUE(find<QPlainTextEdit>("manualBodyEditor")->toPlainText().isEmpty());
  // The translation of the connected service, which the draft's choice started on, under the
  // heading of the input it translates.
  ASSERT_TRUE(spin_until([&] {
    auto* body = window_->findChild<AnalysisTextView*>("manualResultBody");
    return body && body->isVisible() && body->shown_text().contains("Good morning");
  }));
  screenshot("submitted-en");
  // The submit made no input of its own: the library holds the one submitted, and the fresh
  // draft stays out of it until something is typed.
  ASSERT_TRUE(spin_until([&] { return idle() && !manual().session().is_saving(); }));
  EXPECT_EQ(stored_inputs(), 1u);
  EXPECT_EQ(manual().items().size(), 1u);
}

// The input and its results are drawn in the reader's body size, the one the recording's texts
// follow, and follow it when it changes on the general page.
TEST_F(ManualSectionTest, TheInputAndItsResultsFollowTheBodyTextSize) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    const bool english = language == DisplayLanguage::english;
    SCOPED_TRACE(english ? "en" : "ja");
    open(language, english ? QStringLiteral("reading-en") : QStringLiteral("reading-ja"));
    auto* body = find<QPlainTextEdit>("manualBodyEditor");
    EXPECT_EQ(body->font().pointSize(), kDefaultBodyFontSize);
    body->insertPlainText("おはようございます");
    screenshot(english ? "reading-typed-en" : "reading-typed-ja");
    auto* run = find<QPushButton>("manualExecuteButton");
    ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
    run->click();
    AnalysisTextView* result = nullptr;
    ASSERT_TRUE(spin_until([&] {
      result = window_->findChild<AnalysisTextView*>("manualResultBody");
      return result && result->isVisible() && result->shown_text().contains("Good morning");
    }));
    auto* submitted = find<QPlainTextEdit>("manualSubmittedText");
    for (const QWidget* text : {static_cast<QWidget*>(body), static_cast<QWidget*>(submitted),
                                static_cast<QWidget*>(result)}) {
      EXPECT_EQ(text->font().pointSize(), kDefaultBodyFontSize) << text->objectName().toStdString();
    }
    screenshot(english ? "reading-18-en" : "reading-18-ja");
    for (const int size : {kLargestBodyFontSize, kSmallestBodyFontSize}) {
      model_->text_display().set_body_font_size(size);
      for (const QWidget* text : {static_cast<QWidget*>(body), static_cast<QWidget*>(submitted),
                                  static_cast<QWidget*>(result)}) {
        EXPECT_EQ(text->font().pointSize(), size) << text->objectName().toStdString();
      }
      EXPECT_EQ(result->document()->defaultFont().pointSize(), size);
    }
    screenshot(english ? "reading-12-en" : "reading-12-ja");
    model_->text_display().reset_body_font_size();
    window_->close();
    ASSERT_TRUE(spin_until([&] { return !window_->isVisible(); }));
    window_.reset();
    model_.reset();
  }
}

// A translation still running when the user quits is interrupted; the next start says so in
// the window's language, in its job row and on its results tab, never with the engine's code.
TEST_F(ManualSectionTest, AJobAQuitInterruptedSaysSoInTheWindowsLanguage) {
  pause_ms_ = 500;
  open();
  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText("おはようございます");
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  run->click();
  ASSERT_TRUE(spin_until([&] {
    const auto& snapshot = manual().history().snapshot;
    return snapshot && !snapshot->jobs.empty() &&
           snapshot->jobs[0].job.state == bridge::AnalysisJobState::running;
  }));
  const std::string input = *manual().history().id;
  window_->close();
  ASSERT_TRUE(spin_until([&] { return !window_->isVisible(); }));
  window_.reset();
  model_.reset();

  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language == DisplayLanguage::english ? "en" : "ja");
    open(language);
    ASSERT_EQ(testing::result_within(manual().select(input), "the selection"), true);
    const QString said = resolve_text(text_ref("Manual", "manual.requestInterrupted"), language);
    auto* rows = find<QWidget>("manualJobRows");
    const auto row_says = [&] {
      for (auto* label : rows->findChildren<QLabel*>()) {
        if (label->text() == said) return true;
      }
      return false;
    };
    EXPECT_TRUE(spin_until(row_says)) << [&] {
      std::string all;
      for (auto* label : rows->findChildren<QLabel*>()) all += label->text().toStdString() + "\n";
      return all;
    }();
    EXPECT_TRUE(find<QPlainTextEdit>("manualResultText")->toPlainText().contains(said))
        << find<QPlainTextEdit>("manualResultText")->toPlainText().toStdString();
    screenshot(language == DisplayLanguage::english ? "interrupted-en" : "interrupted-ja");
    window_->close();
    ASSERT_TRUE(spin_until([&] { return !window_->isVisible(); }));
    window_.reset();
    model_.reset();
  }
}

// A translation the user cancels says so in the window's language once its provider has let go.
TEST_F(ManualSectionTest, ACancelledJobSaysSoInTheWindowsLanguage) {
  pause_ms_ = 500;
  open(DisplayLanguage::japanese);
  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText("おはようございます");
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  run->click();
  QPushButton* cancel = nullptr;
  ASSERT_TRUE(spin_until([&] {
    for (auto* button : find<QWidget>("manualJobRows")->findChildren<QPushButton*>()) {
      if (button->objectName() == "analysisCancelOutput" && button->isVisible() &&
          button->isEnabled()) {
        cancel = button;
      }
    }
    return cancel != nullptr;
  }));
  cancel->click();
  ASSERT_TRUE(spin_until([&] {
    const auto& snapshot = manual().history().snapshot;
    return snapshot && !snapshot->jobs.empty() &&
           snapshot->jobs[0].job.state == bridge::AnalysisJobState::cancelled &&
           snapshot->jobs[0].job.error;
  }));
  const QString said =
      resolve_text(text_ref("Analysis", "analysisJobState.cancelled"), DisplayLanguage::japanese);
  auto* rows = find<QWidget>("manualJobRows");
  QString shown;
  EXPECT_TRUE(spin_until([&] {
    shown.clear();
    for (auto* label : rows->findChildren<QLabel*>()) shown += label->text() + '\n';
    shown += find<QPlainTextEdit>("manualResultText")->toPlainText();
    return shown.contains(said);
  }));
  EXPECT_FALSE(shown.contains(QStringLiteral("AI "))) << shown.toStdString();
  screenshot("cancelled-ja");
}

// The input is deleted from its row in the window's sidebar, the one list of the inputs.
TEST_F(ManualSectionTest, DeletingAsksWithKeepAsTheDefaultThenRemovesTheInputAndItsFiles) {
  open();
  const std::string pdf = dir_.filePath("minutes.pdf").toStdString();
  docs::write_bytes(pdf, docs::plain_pdf_bytes({.text = "Minutes page"}));
  QTest::keyClicks(find<QPlainTextEdit>("manualBodyEditor"), "To delete");
  drop({QUrl::fromLocalFile(QString::fromStdString(pdf))});
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 1 && idle(); },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(spin_until([&] { return manual().items().size() == 1; }));
  const std::string id = manual().items()[0].id;
  ASSERT_TRUE(has_folder_of(id));
  EXPECT_FALSE(window_->findChild<QListView*>("manualInputList"));
  const auto choose_delete = [&] { testing::choose_sidebar_delete(*window_, id); };
  auto alert = [&] { return testing::sidebar_delete_question(*window_); };
  choose_delete();
  ASSERT_TRUE(spin_until([&] { return alert() != nullptr; }));
  QTest::keyClick(alert(), Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return alert() == nullptr; }));
  testing::spin(std::chrono::milliseconds(200));
  EXPECT_EQ(stored_inputs(), 1u);

  choose_delete();
  ASSERT_TRUE(spin_until([&] { return alert() != nullptr; }));
  alert()->findChild<QPushButton*>("captureSidebarDeleteConfirm")->click();
  ASSERT_TRUE(spin_until([&] { return manual().items().empty() && idle(); }));
  EXPECT_EQ(stored_inputs(), 0u);
  // The files go in a removal job of their own, which a busy machine may start a little later.
  EXPECT_TRUE(spin_until([&] { return !has_folder_of(id); }));
  EXPECT_TRUE(find<QPlainTextEdit>("manualBodyEditor")->toPlainText().isEmpty());
}

// The sidebar's list of inputs and its "new" button rest while an import, a submission or a
// deletion runs, and work again once it has ended: every state the manual model passes through
// is checked as it is announced.
TEST_F(ManualSectionTest, TheSidebarRestsWhileAnImportASubmissionOrADeletionRuns) {
  open();
  auto* list = find<QTreeView>("manualLibrary");
  auto* create = find<QPushButton>("manualNewButton");
  ASSERT_TRUE(list && create);
  std::set<ManualActivity> seen;
  int wrong = 0;
  // Connected after the sidebar, so it sees each state as the sidebar has shown it.
  const QMetaObject::Connection watch =
      QObject::connect(&manual(), &ManualInputModel::changed, list, [&] {
        const bool busy = manual().activity() != ManualActivity::idle || manual().closing();
        seen.insert(manual().activity());
        if (busy && (list->isEnabled() || create->isEnabled())) ++wrong;
        if (!busy && !list->isEnabled()) ++wrong;
      });
  const std::string pdf = dir_.filePath("notes.pdf").toStdString();
  docs::write_bytes(pdf, docs::plain_pdf_bytes({.text = "Notes page"}));
  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText("おはようございます");
  drop({QUrl::fromLocalFile(QString::fromStdString(pdf))});
  ASSERT_TRUE(spin_until([&] { return manual().draft_attachments().size() == 1 && idle(); },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(list->isEnabled());
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  run->click();
  ASSERT_TRUE(spin_until([&] { return manual().history().id.has_value() && idle(); }));
  ASSERT_TRUE(spin_until([&] { return manual().items().size() == 1; }));
  EXPECT_TRUE(list->isEnabled());
  EXPECT_TRUE(testing::sidebar_lists(*window_, manual().items()[0].id));
  testing::choose_sidebar_delete(*window_, manual().items()[0].id);
  ASSERT_TRUE(spin_until([&] { return testing::sidebar_delete_question(*window_) != nullptr; }));
  testing::sidebar_delete_question(*window_)
      ->findChild<QPushButton*>("captureSidebarDeleteConfirm")
      ->click();
  ASSERT_TRUE(spin_until([&] { return manual().items().empty() && idle(); }));
  EXPECT_EQ(seen, (std::set<ManualActivity>{ManualActivity::idle, ManualActivity::importing,
                                            ManualActivity::submitting, ManualActivity::deleting}));
  QObject::disconnect(watch);
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(list->isEnabled());
  EXPECT_EQ(testing::sidebar_entries(*window_), 0u);
}

TEST_F(ManualSectionTest, EveryTextOfTheSectionComesFromTheTablesInBothLanguages) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    const QString name = language == DisplayLanguage::english ? "editor-en" : "editor-ja";
    open(language, name);
    QTest::keyClicks(find<QPlainTextEdit>("manualBodyEditor"), "Text");
    ASSERT_TRUE(spin_until([&] { return !manual().has_unsaved_changes(); }));
    EXPECT_GT(testing::check_texts(*section(), language, true), 10);
    screenshot(name);
    TearDown();
  }
}

TEST_F(ManualSectionTest, ThePopoversEditTheComposerAndTheDraftOneAtATime) {
  open();
  ManualComposerSettings settings = manual().settings();
  settings.translation_inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                                    bridge::InferenceSpeed::standard};
  choose(settings);
  auto* body = find<QPlainTextEdit>("manualBodyEditor");
  QTest::keyClicks(body, "Notes");
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  auto* style = find<QToolButton>("manualStyleButton");
  ASSERT_TRUE(style->isVisible());

  // The style: a choice goes straight into the composer, and the run waits while it is open.
  style->click();
  ASSERT_TRUE(spin_until([&] { return popover("manualStylePopoverFrame") != nullptr; }));
  EXPECT_FALSE(run->isEnabled());
  auto* picker =
      popover("manualStylePopoverFrame")->findChild<QComboBox*>("translationStylePicker");
  ASSERT_TRUE(picker);
  int other = -1;
  for (int i = 0; i < picker->count(); ++i) {
    if (picker->itemData(i).toString() != "standard") other = i;
  }
  ASSERT_GE(other, 0) << "no built-in style besides the standard one";
  const std::string chosen = picker->itemData(other).toString().toStdString();
  picker->setCurrentIndex(other);
  emit picker->activated(other);
  EXPECT_EQ(manual().settings().translation_options.style_id, chosen);

  // Opening another closes the first; its context is the draft's, saved with it.
  find<QToolButton>("manualContextButton")->click();
  ASSERT_TRUE(spin_until([&] { return popover("manualContextPopoverFrame") != nullptr; }));
  EXPECT_FALSE(popover("manualStylePopoverFrame"));
  auto* hint = popover("manualContextPopoverFrame")->findChild<QPlainTextEdit*>();
  ASSERT_TRUE(hint);
  QTest::keyClicks(hint, "Board meeting");
  EXPECT_EQ(manual().session().translation_context().hint, "Board meeting");
  ASSERT_TRUE(
      spin_until([&] { return !manual().has_unsaved_changes() && !manual().editor_saving(); }));
  auto stored =
      manual_answer(model_->client()->manual_snapshot(manual().session().destination().id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->draft_context.hint, "Board meeting");
  popover("manualContextPopoverFrame")->close();
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }));
  EXPECT_EQ(find<QToolButton>("manualContextButton")->text(),
            resolve_text(text_ref("Manual", "manual.contextAdded"), DisplayLanguage::english));

  // A model no target lists: Run is off and says why beside it, and the settings name the
  // model by its id and read the input as text.
  settings = manual().settings();
  settings.translation_inference = {"codex", std::string("pellix-test-model"), std::nullopt,
                                    bridge::InferenceSpeed::standard};
  choose(settings);
  ASSERT_TRUE(spin_until([&] { return find<QLabel>("manualRunBlocked")->isVisible(); }));
  EXPECT_FALSE(run->isEnabled());

  // The settings show the sections of the operation; a change of operation closes them.
  struct Case {
    ManualOperation operation;
    bool translation;
    bool divider;
    bool summary;
  };
  const Case kCases[] = {{ManualOperation::translation, true, false, false},
                         {ManualOperation::summary, false, false, true},
                         {ManualOperation::both, true, true, true}};
  for (const Case& c : kCases) {
    settings = manual().settings();
    settings.operation = c.operation;
    choose(settings);
    find<QToolButton>("manualSettingsButton")->click();
    ASSERT_TRUE(spin_until([&] { return popover("manualSettingsPopoverFrame") != nullptr; }));
    QFrame* frame = popover("manualSettingsPopoverFrame");
    EXPECT_EQ(frame->findChild<QWidget*>("manualTranslationSettings")->isVisible(), c.translation);
    EXPECT_EQ(frame->findChild<QWidget*>("manualSummarySettings")->isVisible(), c.summary);
    if (c.translation) {
      // No target lists this model: the input is read as text.
      EXPECT_EQ(frame->findChild<QLabel*>("manualTranslationCapability")->text(),
                resolve_text(text_ref("Manual", "manual.textAnalysis"), DisplayLanguage::english));
    }
    settings.operation =
        c.operation == ManualOperation::both ? ManualOperation::translation : ManualOperation::both;
    choose(settings);
    ASSERT_TRUE(spin_until([&] { return popover("manualSettingsPopoverFrame") == nullptr; }));
  }
  EXPECT_EQ(find<QToolButton>("manualSettingsButton")->toolTip(),
            resolve_text(text_ref("Manual", "manual.analysisSettings"), DisplayLanguage::english) +
                ": pellix-test-model");

  // The on-device translator has no style and no context: their popovers close.
  style->click();
  ASSERT_TRUE(spin_until([&] { return popover("manualStylePopoverFrame") != nullptr; }));
  settings = manual().settings();
  settings.translation_inference = bridge::apple_translation_default();
  choose(settings);
  ASSERT_TRUE(spin_until([&] { return popover("manualStylePopoverFrame") == nullptr; }));
  EXPECT_FALSE(style->isVisible());
  EXPECT_FALSE(find<QToolButton>("manualContextButton")->isVisible());
  EXPECT_TRUE(find<QLabel>("manualInputLabel")->isVisible());
  EXPECT_EQ(manual().settings().translation_options, bridge::TranslationOptions{});

  find<QToolButton>("manualImportHelpButton")->click();
  ASSERT_TRUE(spin_until([&] { return popover("manualImportHelpPopoverFrame") != nullptr; }));
  EXPECT_EQ(
      popover("manualImportHelpPopoverFrame")->findChild<QLabel*>("manualImportLimits")->text(),
      resolve_text(text_ref("Manual", "manual.limits"), DisplayLanguage::english));
  screenshot("import-help-en");
  popover("manualImportHelpPopoverFrame")->close();
}

// The settings popover in summary mode: choosing a provider some of whose models are missing
// brings its note, and the popover grows with it, the template picker below whole and in view,
// in both languages at the default and the smallest window.
TEST_F(ManualSectionTest, TheSettingsPopoverGrowsWithAProvidersNoteInsteadOfCuttingItsLastRow) {
  list_unknown_model_ = true;
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    for (const bool smallest : {false, true}) {
      const QString step = QStringLiteral("popover-%1-%2")
                               .arg(language == DisplayLanguage::english ? "en" : "ja")
                               .arg(smallest ? "smallest" : "default");
      SCOPED_TRACE(step.toStdString());
      open(language, step);
      if (smallest) window_->resize(900, 650);
      ManualComposerSettings settings = manual().settings();
      settings.operation = ManualOperation::summary;
      settings.summary_inference = bridge::apple_summary_default();
      choose(settings);
      find<QToolButton>("manualSettingsButton")->click();
      ASSERT_TRUE(spin_until([&] { return popover("manualSettingsPopoverFrame") != nullptr; }));
      QFrame* frame = popover("manualSettingsPopoverFrame");
      settings = manual().settings();
      settings.summary_inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                                    bridge::InferenceSpeed::standard};
      choose(settings);
      const QString note =
          resolve_text(text_ref("Inference", "provider.modelsUnavailable"), language);
      ASSERT_TRUE(spin_until([&] {
        for (auto* label : frame->findChildren<QLabel*>()) {
          if (label->isVisible() && label->text() == note) return true;
        }
        return false;
      }));
      auto* scroll = frame->findChild<QScrollArea*>("manualSettingsScroll");
      auto* templates = frame->findChild<QComboBox*>("manualTemplatePicker");
      ASSERT_TRUE(scroll && templates);
      // Whole within the scrolled view, with nothing to scroll: the popover grew to hold it.
      const auto whole = [&] {
        const QRect shown(templates->mapTo(scroll->viewport(), QPoint(0, 0)), templates->size());
        return templates->isVisible() && scroll->viewport()->rect().contains(shown) &&
               !scroll->verticalScrollBar()->isVisible();
      };
      EXPECT_TRUE(spin_until(whole));
      // The popup is a window of its own: the screen shows it over the section.
      QGuiApplication::primaryScreen()->grabWindow(0).save(
          QDir(output_).filePath(QStringLiteral("manual-%1.png").arg(step)));
      frame->close();
      window_->close();
      ASSERT_TRUE(spin_until([&] { return !window_->isVisible(); }));
      window_.reset();
      model_.reset();
    }
  }
}

// An input submitted twice offers both versions and the input as it stands; a job that waits
// can be cancelled from its row.
TEST_F(ManualSectionTest, ASubmittedInputShowsTheChosenVersionAndItsJobsCanBeCancelled) {
  open();
  bridge::EngineClient& client = *model_->client();
  auto created = manual_answer(client.create_manual_input());
  ASSERT_TRUE(created) << created.error().message();
  std::uint64_t revision = created->revision;
  const auto write_and_submit = [&](const char* text) {
    bridge::ManualInputUpdate update;
    update.revision = revision;
    update.title = "Minutes";
    update.blocks = platform::documents::native_text_document(text).blocks;
    auto updated = manual_answer(client.update_manual_input(created->id, update));
    ASSERT_TRUE(updated) << updated.error().message();
    revision = updated->revision;
    bridge::AnalysisRequest request;
    request.owner_id = created->id;
    request.source = bridge::ArtifactContract::input_bundle;
    request.outputs.push_back(
        {bridge::ArtifactContract::plain_translation, bridge::apple_translation_default()});
    request.template_id = "general";
    auto planned = manual_answer(client.submit_analysis(request));
    ASSERT_TRUE(planned) << planned.error().message();
  };
  write_and_submit("first words");
  write_and_submit("second words");
  ASSERT_TRUE(spin_until([&] { return manual().items().size() == 1; }));
  ASSERT_EQ(testing::result_within(manual().select(created->id), "the selection"), true);
  auto* versions = find<QComboBox>("manualSourceVersion");
  auto* text = find<QPlainTextEdit>("manualSubmittedText");
  ASSERT_TRUE(spin_until([&] { return versions->isVisible() && versions->count() == 3; }));
  EXPECT_EQ(versions->itemText(0),
            resolve_text(text_ref("Manual", "manual.currentInput"), DisplayLanguage::english));
  // The latest version is shown first.
  EXPECT_EQ(text->toPlainText(), "second words");
  for (const auto& [index, expected] :
       {std::pair{1, "first words"}, std::pair{0, "second words"}}) {
    versions->setCurrentIndex(index);
    emit versions->activated(index);
    ASSERT_TRUE(spin_until([&] { return text->toPlainText() == expected; })) << expected;
  }

  // Each job that has not succeeded has its row, with Retry or Cancel as its state allows; the
  // action reaches the engine, which answers without a failure and moves the job on.
  QPushButton* action = nullptr;
  ASSERT_TRUE(spin_until(
      [&] {
        for (auto* button : find<QWidget>("manualJobRows")->findChildren<QPushButton*>()) {
          const QString name = button->objectName();
          if ((name == "analysisCancelOutput" || name == "analysisRetryOutput") &&
              button->isVisible() && button->isEnabled()) {
            action = button;
          }
        }
        return action != nullptr;
      },
      std::chrono::seconds(30)));
  screenshot("history-en");
  const bridge::ManualSnapshot before = *manual().history().snapshot;
  action->click();
  EXPECT_FALSE(manual().actions().pending().empty());
  ASSERT_TRUE(spin_until([&] { return manual().actions().pending().empty(); }));
  for (const auto& execution : before.executions) {
    EXPECT_FALSE(manual().actions().issue(execution.reference)) << execution.reference.job_id;
  }
  ASSERT_TRUE(spin_until(
      [&] {
        const auto& now = manual().history().snapshot;
        return now && (now->jobs != before.jobs || now->executions != before.executions);
      },
      std::chrono::seconds(30)));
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

// The composer row of the card fits the width the window gives the page: the operation picker,
// the settings and the run button on one line in a wide window, the picker on a line of its own
// above the other two when the window is at its narrowest with the sidebar at its widest, and
// one line again when the window widens. A longer run title stacks a row that just fitted, with
// no change of width. Neither arrangement reaches past the card. (The hidden
// recording and screen sections must not hold the page to their own, wider minimum.)
TEST_F(ManualSectionTest, TheComposerStacksInANarrowWindowAndKeepsOneRowInAWideOne) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SCOPED_TRACE(language == DisplayLanguage::english ? "english" : "japanese");
    const QString code = language == DisplayLanguage::english ? "en" : "ja";
    open(language, QStringLiteral("library-") + code);
    auto* card = find<QFrame>("manualInputCard");
    auto* operation = find<QComboBox>("manualOperationPicker");
    auto* settings = find<QToolButton>("manualSettingsButton");
    auto* run = find<QPushButton>("manualExecuteButton");
    auto* splitter = window_->findChild<QSplitter*>("workspaceSplitter");
    const auto top = [&](QWidget* widget) { return widget->mapTo(card, QPoint()).y(); };
    const auto stacked = [&] {
      return top(operation) + operation->height() <= top(run) &&
             top(operation) + operation->height() <= top(settings);
    };
    const auto one_row = [&] {
      const int middle = top(run) + run->height() / 2;
      return !stacked() && std::abs(top(operation) + operation->height() / 2 - middle) <= 1 &&
             settings->mapTo(card, QPoint()).x() + settings->width() <=
                 operation->mapTo(card, QPoint()).x() &&
             operation->mapTo(card, QPoint()).x() + operation->width() <=
                 run->mapTo(card, QPoint()).x();
    };
    const auto inside_card = [&] {
      for (QWidget* widget : {static_cast<QWidget*>(operation), static_cast<QWidget*>(settings),
                              static_cast<QWidget*>(run)}) {
        const QRect area(widget->mapTo(card, QPoint()), widget->size());
        if (!card->rect().contains(area)) return false;
      }
      return true;
    };
    EXPECT_TRUE(one_row());
    EXPECT_TRUE(inside_card());

    // The narrowest window, its sidebar dragged as wide as it goes.
    window_->resize(window_->minimumWidth(), window_->height());
    ASSERT_TRUE(spin_until([&] { return window_->width() == window_->minimumWidth(); }));
    splitter->setSizes({splitter->width(), 0});
    ASSERT_TRUE(spin_until(stacked)) << "sidebar " << splitter->sizes().value(0) << " page "
                                     << splitter->sizes().value(1) << " card " << card->width();
    EXPECT_TRUE(inside_card());
    screenshot(QStringLiteral("narrow-") + code);

    // Just wide enough for the row with the short run title, the longer one stacks it at the
    // same width, and the short one puts it back on one line. (The Japanese titles are both
    // shorter than a button's least width.)
    if (language == DisplayLanguage::english) {
      const auto operate = [&](ManualOperation chosen) {
        ManualComposerSettings settings_now = manual().settings();
        settings_now.operation = chosen;
        choose(settings_now);
      };
      operate(ManualOperation::translation);
      int sidebar = splitter->width();
      do {
        sidebar -= 8;
        splitter->setSizes({sidebar, splitter->width() - sidebar});
        testing::spin(std::chrono::milliseconds(20));
      } while (stacked() && sidebar > 200);
      ASSERT_TRUE(one_row());
      operate(ManualOperation::both);
      EXPECT_TRUE(spin_until(stacked));
      EXPECT_TRUE(inside_card());
      operate(ManualOperation::translation);
      EXPECT_TRUE(spin_until(one_row));
    }

    splitter->setSizes({0, splitter->width()});
    window_->resize(1180, window_->height());
    ASSERT_TRUE(spin_until(one_row));
    EXPECT_TRUE(inside_card());
    screenshot(QStringLiteral("wide-") + code);
    TearDown();
  }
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

// Ctrl+Return submits through the window's menu command only while the body editor has the
// keyboard, shows all of the draft and composes nothing, and no popover is open.
TEST_F(ManualSectionTest, CtrlReturnSubmitsOnlyFromTheFocusedEditorWithNothingOpen) {
  open();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  auto* body = find<QPlainTextEdit>("manualBodyEditor");
  auto* title = find<QLineEdit>("manualTitleField");
  body->setFocus();
  auto* submit = find<QAction>("submitInputCommand");
  QTest::keyClicks(body, "Good morning");
  ASSERT_TRUE(spin_until([&] { return submit->isEnabled(); }));

  title->setFocus();
  ASSERT_TRUE(spin_until([&] { return !submit->isEnabled(); }));
  QTest::keyClick(title, Qt::Key_Return, Qt::ControlModifier);
  testing::spin(std::chrono::milliseconds(200));
  EXPECT_FALSE(manual().history().id.has_value());

  body->setFocus();
  ASSERT_TRUE(spin_until([&] { return submit->isEnabled(); }));
  // An input method composing text keeps the command off until it commits.
  QInputMethodEvent composing(QStringLiteral("にほ"), {});
  QApplication::sendEvent(body, &composing);
  EXPECT_FALSE(submit->isEnabled());
  QInputMethodEvent committed;
  committed.setCommitString(QStringLiteral("日本"));
  QApplication::sendEvent(body, &committed);
  ASSERT_TRUE(spin_until([&] { return submit->isEnabled(); }));

  find<QToolButton>("manualSettingsButton")->click();
  ASSERT_TRUE(spin_until([&] { return popover("manualSettingsPopoverFrame") != nullptr; }));
  EXPECT_FALSE(submit->isEnabled());
  popover("manualSettingsPopoverFrame")->close();
  body->setFocus();
  ASSERT_TRUE(spin_until([&] { return submit->isEnabled(); }));

  QTest::keyClick(body, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(spin_until([&] { return manual().history().id.has_value() && idle(); }));
  EXPECT_EQ(find<QPlainTextEdit>("manualSubmittedText")->toPlainText(), "Good morning日本");
  EXPECT_TRUE(body->toPlainText().isEmpty());
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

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

// A fake Codex app-server: the account, one model (efforts low and high, no default of its own)
// and its usage; each turn it is given leaves its request in `turns` and is answered at once.
std::string codex_agent_script(const std::string& turns) {
  return "#!/bin/sh\n" + std::string(R"SH(reply() { printf '{"id":%s,"result":%s}\n' "$1" "$2"; }
while IFS= read -r line; do
  id=; method=
  case "$line" in '{"id":'[0-9]*,*) id=${line#'{"id":'}; id=${id%%,*} ;; esac
  case "$id" in *[!0-9]*) id= ;; esac
  case "$line" in *'"method":"'*'"'*) method=${line##*'"method":"'}; method=${method%%'"'*} ;; esac
  case "$method" in
    initialize) reply "$id" '{}' ;;
    account/read) reply "$id" '{"account":{"type":"chatgpt","email":"me@example.com"}}' ;;
    model/list) reply "$id" '{"data":[{"model":"gpt-5.5","displayName":"GPT-5.5","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],"isDefault":true,"inputModalities":["text","image"]}],"nextCursor":null}' ;;
    account/rateLimits/read) reply "$id" '{"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300}}}' ;;
    thread/start) reply "$id" '{"thread":{"id":"th-1","cliVersion":"0.153.4"}}' ;;
    turn/start) printf '%s\n' "$line" >> ')SH") +
         turns + R"SH('; reply "$id" '{"turn":{"id":"tu-1"}}' ;;
    account/logout) reply "$id" '{}' ;;
  esac
done
)SH";
}

// With the Codex agent connected, a translation and summary chosen on its model in the settings
// popover runs: Run is on once the popover closes, and the work reaches the agent as turns, at
// an effort the model lists (not the engine's default, which it does not).
TEST_F(ManualSectionTest, TranslationAndSummaryChosenOnCodexRun) {
  const std::string turns = dir_.filePath("turns.jsonl").toStdString();
  const fs::path agent = dir_.filePath("codex").toStdString();
  {
    std::ofstream out(agent);
    out << codex_agent_script(turns);
  }
  fs::permissions(agent, fs::perms::owner_all);
  codex_ = agent;
  open();
  // Connected, and its model listed for both kinds of work: a choice made before the list came
  // would find nothing to choose.
  ASSERT_TRUE(spin_until(
      [&] {
        const auto& analysis = model_->analysis();
        return default_target("codex", analysis.providers(), analysis.targets(),
                              records::AIKind::translation) &&
               default_target("codex", analysis.providers(), analysis.targets(),
                              records::AIKind::summary);
      },
      std::chrono::seconds(20)));
  ManualComposerSettings settings = manual().settings();
  settings.operation = ManualOperation::both;
  choose(settings);
  find<QPlainTextEdit>("manualBodyEditor")->insertPlainText("Good morning everyone");
  find<QToolButton>("manualSettingsButton")->click();
  ASSERT_TRUE(spin_until([&] { return popover("manualSettingsPopoverFrame") != nullptr; }));
  QFrame* frame = popover("manualSettingsPopoverFrame");
  for (const char* side : {"manualTranslationInference", "manualSummaryInference"}) {
    auto* provider = frame->findChild<QWidget*>(side)->findChild<QComboBox*>("inferenceProvider");
    const int codex = provider->findData(QStringLiteral("codex"));
    ASSERT_GE(codex, 0) << side;
    provider->setCurrentIndex(codex);
    emit provider->activated(codex);
  }
  EXPECT_EQ(manual().settings().translation_inference.model, "gpt-5.5");
  EXPECT_EQ(manual().settings().summary_inference.model, "gpt-5.5");
  frame->close();
  auto* run = find<QPushButton>("manualExecuteButton");
  ASSERT_TRUE(spin_until([&] { return run->isEnabled(); }))
      << find<QLabel>("manualRunBlocked")->text().toStdString();
  EXPECT_FALSE(find<QLabel>("manualRunBlocked")->isVisible());
  run->click();
  // What the jobs say where no turn came: a job held by the engine names its reason.
  const auto jobs_said = [&] {
    std::string said;
    if (!manual().history().snapshot) return said;
    for (const auto& job : manual().history().snapshot->jobs) {
      said += job.job.inference.effort.value_or("") + ": " + job.job.error.value_or("") + "; ";
    }
    return said;
  };
  ASSERT_TRUE(spin_until([&] {
    std::ifstream in(turns);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n') >= 1;
  })) << "no turn reached the agent: "
      << jobs_said();
  screenshot("codex-en");
}

}  // namespace
}  // namespace pellix::app
