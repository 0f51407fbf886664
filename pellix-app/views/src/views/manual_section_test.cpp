// The manual section's editor and composer in the real window over the real engine: new drafts
// that reach the library only once typed, the stored draft and its text limit, the popovers, the
// composer's layout in narrow and wide windows and the keyboard's submit. Screenshots are saved
// in PELLIX_TEST_OUTPUT (default: the temporary folder).

#include "views/manual_section.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <string>

#include "models/app_model.h"
#include "models/inference_choices.h"
#include "views/analysis_text_view.h"
#include "views/issue_view.h"
#include "views/main_window.h"
#include "views/manual_popovers.h"
#include "views/testing/manual_section_fixture.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::ManualSectionTest;
using testing::manual_answer;
using testing::spin_until;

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
