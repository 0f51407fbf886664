// The manual section's submissions over the real engine: results shown, jobs interrupted,
// cancelled and run on Codex, and a deletion that asks first and then removes the input with its
// files. Screenshots are saved in PELLIX_TEST_OUTPUT (default: the temporary folder).

#include <gtest/gtest.h>

#include <QComboBox>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "models/app_model.h"
#include "models/inference_choices.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/native_documents.h"
#include "views/analysis_text_view.h"
#include "views/main_window.h"
#include "views/manual_popovers.h"
#include "views/manual_section.h"
#include "views/testing/manual_section_fixture.h"
#include "views/testing/sidebar_delete.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
namespace docs = platform::documents::testing;
using testing::ManualSectionTest;
using testing::manual_answer;
using testing::spin_until;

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
