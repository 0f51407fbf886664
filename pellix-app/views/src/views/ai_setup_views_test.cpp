// The AI setup views driven as a user would, under Xvfb: the job activity popover over a queue
// of ten thousand jobs (the default group, a running summary with its phase, a job that moves
// on, only changed rows touched per snapshot) and over the real engine; the template manager
// saving, listing and deleting through the real engine, with a delete question whose Return
// keeps; and the AI setup panel saying what the engine really has.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "capture/testing/event_loop.h"
#include "models/job_activity_labels.h"
#include "models/testing/engine_in_folder.h"
#include "models/testing/scripted_job_activity.h"
#include "platform/media/native_codecs.h"
#include "platform/speech/native_speech.h"
#include "views/ai_progress_view.h"
#include "views/ai_setup_view.h"
#include "views/analysis_text_view.h"
#include "views/job_activity_view.h"
#include "views/prompt_manager_view.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using bridge::JobActivityEntry;
using bridge::JobActivityGroup;
using bridge::JobActivityKind;
using bridge::JobActivityPhase;

// Leaves every other field at its default; callers add the target, children or waiting reason
// themselves.
JobActivityEntry job(std::string id, JobActivityKind kind, JobActivityPhase phase,
                     std::optional<std::string> title = {}) {
  JobActivityEntry entry;
  entry.id = std::move(id);
  entry.kind = kind;
  entry.phase = phase;
  entry.title = std::move(title);
  return entry;
}

// One running summary of "Weekly sync" with its transcription child, `waiting` transcriptions
// queued behind it, and the media group idle.
bridge::JobActivitySnapshot queue_of(std::size_t waiting, JobActivityPhase summary_phase) {
  bridge::JobActivitySnapshot snapshot;
  bridge::JobActivityGroupSnapshot analysis;
  analysis.group = JobActivityGroup::analysis;
  auto summary = job("summary-1", JobActivityKind::summary, summary_phase, "Weekly sync");
  summary.target = bridge::JobActivityTarget{"rec-1", bridge::AnalysisSourceClass::audio};
  // The child hangs under the summary and is not an entry of the group's own list, so it adds no
  // row: 9999 waiting jobs plus the summary give 10000 rows.
  summary.children.push_back(
      job("summary-1-input", JobActivityKind::transcription, JobActivityPhase::settling));
  analysis.jobs.push_back(std::move(summary));
  for (std::size_t i = 0; i < waiting; ++i) {
    auto queued = job("t-" + std::to_string(i), JobActivityKind::transcription,
                      JobActivityPhase::waiting, "Recording " + std::to_string(i));
    queued.waiting_reason = bridge::JobActivityWait::capacity;
    analysis.jobs.push_back(std::move(queued));
  }
  // The counts are set by hand rather than derived from the list, so a test that edits the jobs
  // afterwards has to adjust any count it relies on.
  analysis.running = 1;
  analysis.queued = static_cast<std::uint32_t>(waiting);
  analysis.capacity = 2;
  analysis.used = 1;
  bridge::JobActivityGroupSnapshot media;
  media.group = JobActivityGroup::media_processing;
  // Analysis is index 0 and media processing index 1; the popover test edits the groups by these
  // positions.
  snapshot.groups = {std::move(analysis), std::move(media)};
  snapshot.running = 1;
  snapshot.queued = static_cast<std::uint32_t>(waiting);
  return snapshot;
}

// A label that was not found yields an empty string, so a comparison with expected text fails with
// a message instead of crashing on a null pointer.
QString shown(QLabel* label) { return label ? label->text() : QString(); }

// Gives each test its own temporary folder and an engine opened in it on demand. Tests that use
// scripted data or plain previews never call open.
class AISetupViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::application();
    // Without the environment variable the screenshots land in the temporary folder and disappear
    // with it.
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
  }
  bridge::EngineClient& open(bridge::EngineServices services = {}) {
    return engine_.open(dir_, std::move(services));
  }
  // The picture is only saved for viewing; no test compares it with a stored image.
  void screenshot(QWidget& widget, const QString& name) {
    widget.grab().save(QDir(output_).filePath(name + QStringLiteral(".png")));
  }

  // Declared before engine_, so that it is destroyed after it: the folder must exist for as long
  // as the engine that was opened in it.
  QTemporaryDir dir_;
  QString output_;
  testing::EngineInFolder engine_;
};

// Runs one long scenario per language against a scripted source. Each step replaces the source's
// answer, refreshes the model and then reads the same open panel, so the later steps depend on the
// rows the earlier ones left behind.
TEST_F(AISetupViewsTest, ThePopoverListsTenThousandJobsAndTouchesOnlyWhatChanged) {
  struct Case {
    DisplayLanguage language;
    const char* footer;
    const char* kind_line;
  };
  // The footers follow from queue_of(9999): one running summary and 9999 waiting transcriptions.
  const Case kCases[] = {
      {DisplayLanguage::english, "1 running, 9999 waiting", "Summary \u00b7 Running"},
      {DisplayLanguage::japanese, "1 件実行中、9999 件待機中", "要約 \u00b7 実行中"},
  };
  for (const Case& c : kCases) {
    testing::ScriptedJobActivity source;
    JobActivityModel model;
    model.attach(&source);
    source.answer_always(queue_of(9999, JobActivityPhase::running));
    testing::run(model.refresh());
    // Filled by the button's callback through a reference, so it has to be declared before the
    // window that owns the button. It stays empty until a job is opened.
    std::optional<JobActivityEntry> opened;
    QWidget window;
    window.resize(640, 120);
    auto* button = new JobStatusButton(
        model, [&](const JobActivityEntry& entry) { opened = entry; }, c.language, &window);
    window.show();
    EXPECT_EQ(button->text(), QString::fromUtf8(c.footer));
    QTest::mouseClick(button, Qt::LeftButton);
    JobActivityPanel* panel = button->popover();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    // Waiting work chooses the group the popover opens on.
    EXPECT_EQ(panel->selected_group(), JobActivityGroup::analysis);
    EXPECT_EQ(shown(panel->findChild<QLabel*>("jobActivityFooter")), QString::fromUtf8(c.footer));
    // Its sentences are in the panel's own face, not a fixed-width one.
    for (const char* sentence : {"jobActivityFooter", "jobActivityGroupCount"}) {
      EXPECT_EQ(panel->findChild<QLabel*>(sentence)->font().family(), panel->font().family())
          << sentence;
    }
    EXPECT_EQ(panel->rows().rowCount(), 10000);
    // Checks the wording through the label functions themselves; it does not read what the row has
    // painted.
    EXPECT_EQ(resolve_text(title(JobActivityKind::summary), c.language) +
                  QStringLiteral(" \u00b7 ") +
                  resolve_text(title(JobActivityPhase::running), c.language),
              QString::fromUtf8(c.kind_line));
    screenshot(*panel, QStringLiteral("job-activity-popover-") + language_code(c.language));

    // The summary's Open button is a button of its own, named for its job, reached with the
    // keyboard; it hands over the top-level job, not its child. Only the rows on screen have one.
    QListView* list = panel->job_list();
    // The list lays out its rows only once events are processed, and until then the first row's
    // rectangle can have no height, which would make the geometry test below meaningless.
    ASSERT_TRUE(
        testing::spin_until([&] { return list->visualRect(panel->rows().index(0)).height() > 0; }));
    QPushButton* open_button = nullptr;
    // The open buttons share one object name, so the first row's button is found by position:
    // button geometry and visualRect are both in viewport coordinates.
    ASSERT_TRUE(testing::spin_until([&] {
      for (auto* b : list->viewport()->findChildren<QPushButton*>("jobActivityOpen")) {
        if (b->isVisible() && b->geometry().intersects(list->visualRect(panel->rows().index(0)))) {
          open_button = b;
        }
      }
      return open_button != nullptr;
    }));
    // With 10000 rows in the model, a count below 100 shows that buttons are not made for every
    // row.
    EXPECT_LT(list->viewport()->findChildren<QPushButton*>("jobActivityOpen").size(), 100);
    EXPECT_EQ(open_button->text(), resolve_text(screen_text("jobActivity.open"), c.language));
    EXPECT_EQ(open_button->accessibleName(),
              resolve_text(text_ref("Screen", "jobActivity.openItem",
                                    {resolve_text(job_title(panel->rows().entry(0)), c.language)}),
                           c.language));
    EXPECT_TRUE(open_button->focusPolicy() & Qt::TabFocus);
    // Focus and the space key press the button without the mouse. The id expected afterwards is
    // "summary-1", not that of its child "summary-1-input".
    open_button->setFocus();
    QTest::keyClick(open_button, Qt::Key_Space);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id, "summary-1");

    // The summary moves on to settling: one row is touched, not ten thousand.
    source.answer_always(queue_of(9999, JobActivityPhase::settling));
    // The new snapshot is built from scratch, with 9999 equal transcriptions, so a count of one
    // shows that rows are compared by content and not by object identity.
    testing::run(model.refresh());
    EXPECT_EQ(panel->rows().last_touched(), 1u);
    EXPECT_EQ(panel->rows().entry(0).phase, JobActivityPhase::settling);
    // The summary finished and left the queue; the next one runs in its place.
    auto moved_on = queue_of(9999, JobActivityPhase::running);
    // Erasing the summary moves "t-0" to index 0, where the next two lines turn it into a running
    // job; its waiting reason is cleared because it no longer waits.
    moved_on.groups[0].jobs.erase(moved_on.groups[0].jobs.begin());
    moved_on.groups[0].jobs[0].phase = JobActivityPhase::running;
    moved_on.groups[0].jobs[0].waiting_reason.reset();
    // This job belongs to the other group, so it must not show among the analysis rows, which drop
    // from 10000 to 9999.
    moved_on.groups[1].jobs.push_back(
        job("save-1", JobActivityKind::save_audio, JobActivityPhase::running));
    moved_on.groups[1].running = 1;
    source.answer_always(moved_on);
    testing::run(model.refresh());
    EXPECT_EQ(panel->rows().rowCount(), 9999);
    // Two things differ from the previous list: the summary is gone and "t-0" is now running. The
    // other 9998 jobs are unchanged although each has moved up one place.
    EXPECT_EQ(panel->rows().last_touched(), 2u);
    // Selecting media processing shows the job that went there, resources collapsed.
    QTest::mouseClick(panel->findChild<QPushButton*>("jobActivityGroup-media_processing"),
                      Qt::LeftButton);
    EXPECT_EQ(panel->selected_group(), JobActivityGroup::media_processing);
    EXPECT_FALSE(panel->resources_expanded());
    ASSERT_EQ(panel->rows().rowCount(), 1);
    EXPECT_EQ(panel->rows().entry(0).id, "save-1");
    // A failed read keeps the jobs and says the activity is unavailable.
    source.answer_always(testing::job_failure("gone"));
    testing::run(model.refresh());
    EXPECT_EQ(button->text(), resolve_text(screen_text("aiStatus.footerUnavailable"), c.language));
    EXPECT_EQ(panel->rows().rowCount(), 1);
    panel->findChild<QToolButton*>("jobActivityClose")->click();
    // The popover goes away through the event loop rather than inside click(), so the test waits
    // for it; panel must not be used after this point.
    EXPECT_TRUE(testing::spin_until([&] { return button->popover() == nullptr; }));
    EXPECT_GT(testing::check_texts(window, c.language, true), 0);
  }
}

// Covers the two states without jobs: before the first refresh there is no snapshot and the button
// says it is loading, afterwards an empty snapshot makes it say that nothing runs. With no work to
// choose a group by, the popover opens on capture.
TEST_F(AISetupViewsTest, ThePopoverOverTheEngineSaysItsQueueIsIdle) {
  JobActivityModel model;
  model.attach(&open());
  QWidget window;
  auto* button = new JobStatusButton(model, {}, DisplayLanguage::english, &window);
  window.show();
  EXPECT_EQ(button->text(), "Loading job activity…");
  testing::run(model.refresh());
  ASSERT_TRUE(model.snapshot());
  EXPECT_EQ(button->text(), "No jobs running");
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(button->popover());
  EXPECT_EQ(button->popover()->selected_group(), JobActivityGroup::capture);
  EXPECT_TRUE(button->popover()->findChild<QLabel*>("jobActivityEmpty")->isVisible());
}

// Follows one template through the real engine: save, a delete question answered with the default,
// then the same question answered with delete. The id found after saving is used to name the
// template's widgets in every later step.
TEST_F(AISetupViewsTest, ATemplateIsSavedListedAndDeletedOnlyWhenTheQuestionIsAnsweredDelete) {
  AnalysisModel model;
  testing::run(model.connect(&open()));
  PromptManagerView view(model, DisplayLanguage::english, false);
  view.show();
  auto* save = view.findChild<QPushButton*>("promptManagerSave");
  // The button is off while the editor is empty and is checked again once both the name and the
  // body are filled.
  EXPECT_FALSE(save->isEnabled());
  QTest::keyClicks(view.findChild<QLineEdit*>("promptManagerName"), "Stand-up");
  view.findChild<QPlainTextEdit*>("promptManagerBody")->setPlainText("List who does what.");
  ASSERT_TRUE(save->isEnabled());
  QTest::mouseClick(save, Qt::LeftButton);
  std::string id;
  // Saving is asynchronous, so this waits for the template to reach the model and also for its row
  // to exist in the view. The engine starts in a fresh folder, so the one template that is not
  // built in is the one just saved.
  ASSERT_TRUE(testing::spin_until([&] {
    for (const auto& t : model.templates()) {
      if (!t.is_builtin) id = t.id;
    }
    return !id.empty() &&
           view.findChild<QPushButton*>(QString::fromStdString("promptTemplateDelete-" + id));
  }));
  // A successful save leaves the editor empty for the next template.
  EXPECT_TRUE(view.findChild<QLineEdit*>("promptManagerName")->text().isEmpty());
  EXPECT_EQ(shown(view.findChild<QLabel*>(QString::fromStdString("promptTemplateName-" + id))),
            "Stand-up");
  // Looks the delete button up anew on each call, so no pointer is kept from an earlier state of
  // the list. It uses EXPECT because ASSERT can only be used in functions that return void;
  // callers assert on the returned pointer instead.
  const auto ask = [&] {
    QTest::mouseClick(
        view.findChild<QPushButton*>(QString::fromStdString("promptTemplateDelete-" + id)),
        Qt::LeftButton);
    EXPECT_TRUE(testing::spin_until(
        [&] { return view.delete_question() && view.delete_question()->isVisible(); }));
    return view.delete_question();
  };
  // Return takes the default answer, which keeps the template.
  QMessageBox* question = ask();
  ASSERT_TRUE(question);
  QTest::keyClick(question, Qt::Key_Return);
  ASSERT_TRUE(testing::spin_until([&] { return view.delete_question() == nullptr; }));
  // A deletion started by mistake would finish asynchronously. The pause gives it time to reach
  // the model, so that finding the template afterwards means something.
  testing::spin(std::chrono::milliseconds(200));
  ASSERT_TRUE(std::any_of(model.templates().begin(), model.templates().end(),
                          [&](const auto& t) { return t.id == id; }));
  question = ask();
  ASSERT_TRUE(question);
  // Deleting takes a click on this specific button, and the template leaves the model only once
  // the engine has answered, hence the wait.
  QTest::mouseClick(question->findChild<QPushButton*>("confirmPromptDelete"), Qt::LeftButton);
  EXPECT_TRUE(testing::spin_until([&] {
    return std::none_of(model.templates().begin(), model.templates().end(),
                        [&](const auto& t) { return t.id == id; });
  }));
  EXPECT_FALSE(model.error());
  EXPECT_GT(testing::check_texts(view, DisplayLanguage::english, true), 0);
}

// Opens the engine with a transcriber as the only service supplied and compares the panel before
// and after a readiness refresh. The labels are read from the same view both times, so the change
// also proves that the panel follows the model's signal.
TEST_F(AISetupViewsTest, TheSetupPanelSaysWhatTheEngineHas) {
  bridge::EngineServices services;
  services.transcriber = platform::speech::make_native_transcriber();
  AnalysisModel model;
  testing::run(model.connect(&open(std::move(services))));
  AISetupView view(model, DisplayLanguage::english);
  view.show();
  // Connecting alone does not fill in the speech model states; until the refresh the row shows its
  // placeholder.
  EXPECT_EQ(shown(view.findChild<QLabel*>("aiSetupLanguage-english")), "Checking…");
  testing::run(model.refresh_readiness());
  EXPECT_EQ(shown(view.findChild<QLabel*>("aiSetupLanguage-english")), "Ready");
  EXPECT_EQ(shown(view.findChild<QLabel*>("aiSetupLanguage-japanese")),
            "Not available on this device");
  EXPECT_EQ(shown(view.findChild<QLabel*>("aiSetupKind-transcription")), "Ready");
  EXPECT_EQ(shown(view.findChild<QLabel*>("aiSetupKind-translation")), "Not supported");
  // isVisible is also false when a parent is hidden, so this check counts only because the view
  // has been shown.
  EXPECT_FALSE(view.findChild<QPushButton*>("aiSetupPrepare-japanese")->isVisible());
  EXPECT_GT(testing::check_texts(view, DisplayLanguage::english, true), 0);
}

// Feeds the progress view hand-made previews, one per kind of work, and tells the two kinds of
// text widget apart: transcripts belong in plain labels, translations and summaries in analysis
// text views.
TEST_F(AISetupViewsTest, TheProgressCardsGrowInPlaceAndShowTheTextAsItIs) {
  std::vector<std::string> displayed;
  AIProgressView view(DisplayLanguage::english,
                      [&](const bridge::AIJobPreview& p) { displayed.push_back(p.attempt_id); });
  bridge::AIJobPreview translation;
  translation.attempt_id = "a1";
  translation.kind = bridge::AIKind::translation;
  // The second block has no text yet, which is the case that shows "Translating…" in its place.
  translation.blocks = {{"b1", "Hello"}, {"b2", std::nullopt}};
  bridge::AIJobPreview transcript;
  transcript.attempt_id = "a2";
  transcript.kind = bridge::AIKind::transcription;
  // Looks like both a text key and Markdown on purpose: it must appear unchanged, neither looked
  // up as a key nor rendered as bold.
  transcript.text = "aiStatus.close **not bold**";
  bridge::AIJobPreview summary;
  summary.attempt_id = "a3";
  summary.kind = bridge::AIKind::summary;
  summary.text = "# Minutes\n\n**Decided**: ship";
  view.set_previews({translation, transcript, summary});
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // Plain labels hold the transcript and the fixed texts; analysis text views the rest.
  const auto labels = [&] {
    QStringList out;
    for (auto* label : view.findChildren<QLabel*>()) {
      // findChildren also returns hidden widgets, so only the visible ones are collected;
      // otherwise a hidden placeholder would count as shown.
      if (label->isVisible()) out << label->text();
    }
    return out;
  };
  const auto analysis_texts = [&] {
    QStringList out;
    for (auto* text : view.findChildren<AnalysisTextView*>()) {
      if (text->isVisible()) out << text->toPlainText();
    }
    return out;
  };
  EXPECT_TRUE(labels().contains("Translating…"));
  EXPECT_TRUE(labels().contains("aiStatus.close **not bold**"));
  // One for each of the three cards.
  EXPECT_EQ(labels().count("Generating…"), 3);
  EXPECT_TRUE(analysis_texts().contains("Hello"));
  // The summary is rendered: its marks are gone, its words stay.
  EXPECT_TRUE(analysis_texts().contains("Minutes\nDecided: ship"))
      << analysis_texts().join('|').toStdString();
  // Makes sure the summary is not shown a second time in a plain label.
  EXPECT_FALSE(labels().join(' ').contains("Minutes"));
  // The callback runs once per preview, in the order they were passed.
  EXPECT_EQ(displayed, (std::vector<std::string>{"a1", "a2", "a3"}));
  // The block's text arrives: the same card shows it, and nothing is announced again.
  translation.blocks[1].text = "World";
  view.set_previews({translation, transcript, summary});
  EXPECT_TRUE(analysis_texts().contains("World"));
  EXPECT_FALSE(labels().contains("Translating…"));
  EXPECT_EQ(displayed.size(), 3u);
  EXPECT_GT(testing::check_texts(view, DisplayLanguage::english, true), 0);
}

}  // namespace
}  // namespace pellix::app
