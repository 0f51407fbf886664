// The composer's translation controls over the real engine: a translation offers its options and
// (for a model translator only) the context that travels with it, every edit lands in the draft,
// and a summary offers its provider with effort and speed instead. The conditions of a stored
// translation say which style, wording and region it used and only whether a hint was given.
// Screenshots of the sheet in both languages are saved in PELLIX_TEST_OUTPUT.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QToolButton>

#include "models/testing/engine_models.h"
#include "views/analysis_composer_sheet.h"
#include "views/analysis_output_view.h"
#include "views/issue_view.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::application;
using testing::check_texts;
using testing::spin_until;

// The sheet tests run one path: a draft is presented to the model's composer, a sheet is built
// over it, and widgets are then looked up by object name and read or changed. Edits go from widget
// to model and are read back through draft(), so the sheet's wiring is tested along with its look.
// open() must come first, because the lookups and draft() work on what it leaves behind. The two
// tests at the end need no model: they hand filled structs straight to a view and read its labels.
class ComposerTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    devices_ = std::make_shared<testing::FakeFactory>();
    // Settings go in the temporary folder, so a run neither reads nor changes the user's own.
    model_ = std::make_unique<AppModel>(SettingsStore(dir_.filePath("settings.json")),
                                        testing::engine_startup(dir_, devices_));
    model_->start();
    // Readiness arrives while the event loop runs, so the wait has to spin it. A fatal failure
    // here makes gtest skip the test body, which relies on a ready model.
    ASSERT_TRUE(spin_until([&] { return model_->is_ready(); }));
  }
  void TearDown() override {
    // The sheet was built on a reference to the model, so it goes before the model is terminated.
    // The QPointer is null if the sheet was already destroyed, which rules out a second delete.
    if (sheet_) delete sheet_.data();
    EXPECT_TRUE(testing::terminates(*model_));
  }

  // Presents a fresh draft and replaces any earlier sheet. The returned reference lasts until the
  // next open() or TearDown(), so a loop must take it anew on each round.
  QDialog& open(AIKind kind, const std::string& provider, DisplayLanguage language) {
    AnalysisDraft draft;
    draft.id = "composer-translation";
    draft.owner_id = "owner";
    draft.title = "Weekly meeting";
    draft.kind = kind;
    draft.source = ArtifactContract::audio;
    draft.language = bridge::RecognitionLanguage::english;
    draft.template_id = "meeting";
    // "apple" is given no model name; any other provider gets "glm-5.1".
    draft.inference = {provider, provider == "apple" ? std::nullopt : std::optional("glm-5.1"),
                       std::nullopt, bridge::InferenceSpeed::standard};
    model_->composer().present(draft);
    if (sheet_) delete sheet_.data();
    sheet_ = make_analysis_composer_sheet(*model_, language, nullptr);
    sheet_->show();
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_TRUE(spin_until([&] { return sheet_->isVisible(); }));
    return *sheet_;
  }
  template <class T>
  T* find(const char* name) {
    return testing::find_child<T>(sheet_.data(), name);
  }
  // isVisible() is true only when every ancestor is visible too, so a control inside a hidden
  // group counts as not shown. The name must belong to a widget that exists even while hidden,
  // since the result is read through.
  bool shown(const char* name) { return find<QWidget>(name)->isVisible(); }
  // The sheet as a user sees it, in PELLIX_TEST_OUTPUT (default: the temporary folder).
  void screenshot(QWidget& sheet, const char* step, DisplayLanguage language) {
    // The file name joins step and language: "summary" in Japanese gives composer-summary-ja.png,
    // so the two languages never overwrite each other.
    sheet.grab().save(
        QDir(qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path()))
            .filePath(QStringLiteral("composer-%1-%2.png")
                          .arg(QLatin1String(step), language == DisplayLanguage::english
                                                        ? QStringLiteral("en")
                                                        : QStringLiteral("ja"))));
  }
  // Needs a presented draft. The reference is to the model's own draft, so a test that wants to
  // alter it takes a copy and hands that back through set_draft().
  const AnalysisDraft& draft() { return *model_->composer().draft(); }

  QApplication& application_ = application();
  QTemporaryDir dir_;
  std::shared_ptr<testing::FakeFactory> devices_;
  std::unique_ptr<AppModel> model_;
  QPointer<QDialog> sheet_;
};

TEST_F(ComposerTranslationTest, ATranslationShowsItsOptionsAndOnlyAModelTranslatorTakesContext) {
  struct Case {
    const char* name;
    DisplayLanguage language;
    const char* native_note;
  };
  const Case kCases[] = {
      {"english", DisplayLanguage::english, "translationControls.apple"},
      {"japanese", DisplayLanguage::japanese, "translationControls.apple"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QDialog& sheet = open(AIKind::translation, "apple", c.language);
    // The device's translator: its options say it takes no style, and no context is asked for.
    EXPECT_TRUE(shown("analysisComposerTranslationInference"));
    EXPECT_FALSE(shown("analysisComposerSummaryInference"));
    EXPECT_TRUE(shown("analysisComposerTranslationOptions"));
    EXPECT_TRUE(shown("translationNativeNote"));
    EXPECT_FALSE(shown("analysisComposerTranslationContext"));
    EXPECT_FALSE(shown("analysisComposerTemplate"));
    // The lower bound keeps a nearly empty sheet from passing the text check.
    EXPECT_GT(check_texts(sheet, c.language, true), 5);

    // A model translator: the style and wording controls and the context editor show, and what
    // the user types and picks goes into the draft.
    AnalysisDraft changed = draft();
    changed.inference = {"opencode-go", "glm-5.1", std::nullopt, bridge::InferenceSpeed::standard};
    // The provider changes under the open sheet, which must rearrange itself in place. The checks
    // that follow do not spin the event loop, so the switch has to take effect before set_draft()
    // returns.
    model_->composer().set_draft(changed);
    EXPECT_FALSE(shown("translationNativeNote"));
    ASSERT_TRUE(shown("analysisComposerTranslationContext"));
    // setPlainText() emits textChanged at once, just as typing does, so the draft can be read
    // straight afterwards.
    find<QPlainTextEdit>("translationHint")->setPlainText("Two engineers talk about a release");
    find<QPlainTextEdit>("translationAdditionalInstruction")->setPlainText("Keep product names");
    EXPECT_EQ(draft().translation_context.hint, "Two engineers talk about a release");
    EXPECT_EQ(draft().translation_context.additional_instruction, "Keep product names");
    auto* wording = find<QComboBox>("translationWording");
    // Looked up by the stored enum value instead of the label, so the same line works in both
    // languages. findData() gives -1 when no entry matches.
    const int source = wording->findData(static_cast<int>(bridge::TranslationWording::source));
    ASSERT_GE(source, 0);
    wording->setCurrentIndex(source);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex(), so the
    // test sends it by hand to stand for the pick.
    emit wording->activated(source);
    EXPECT_EQ(draft().translation_options.wording, bridge::TranslationWording::source);
    // The English target offers its region.
    EXPECT_TRUE(shown("translationRegion"));
    EXPECT_GT(check_texts(sheet, c.language, true), 5);
    // The sheet grows for the rows that appeared: the last field is shown whole, not cut off by
    // the sheet's edge or by a parent squeezed under its minimum.
    const auto whole = [&sheet](QWidget* widget) {
      for (; widget && widget != &sheet; widget = widget->parentWidget()) {
        if (!widget->parentWidget()->rect().contains(widget->geometry())) return false;
      }
      return true;
    };
    // Layouts settle through posted events, so the new size may only hold after the loop has run.
    // The screenshot comes after this wait and shows the grown sheet.
    EXPECT_TRUE(
        spin_until([&] { return whole(find<QWidget>("translationAdditionalInstruction")); }));
    screenshot(sheet, "translation", c.language);

    model_->composer().dismiss();
  }
}

TEST_F(ComposerTranslationTest, ASummaryOffersItsProviderAndNoTranslationControls) {
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    QDialog& sheet = open(AIKind::summary, "apple", language);
    EXPECT_TRUE(shown("analysisComposerSummaryInference"));
    EXPECT_FALSE(shown("analysisComposerTranslationInference"));
    EXPECT_FALSE(shown("analysisComposerTranslationOptions"));
    EXPECT_FALSE(shown("analysisComposerTranslationContext"));
    EXPECT_TRUE(shown("analysisComposerTemplate"));
    // The summary's picker shows the on-device provider the draft holds.
    auto* provider = find<QWidget>("analysisComposerSummaryInference")
                         ->findChild<QComboBox*>("inferenceProvider");
    ASSERT_TRUE(provider);
    // A combo box with nothing selected has index -1 and empty text, so these two checks show that
    // the draft's provider was found in the list.
    EXPECT_GE(provider->currentIndex(), 0);
    EXPECT_FALSE(provider->currentText().isEmpty());
    // The picker's fields start at the form's edge, whatever the labels' widths in the language.
    const auto left = [&sheet](const QWidget* field) { return field->mapTo(&sheet, QPoint()).x(); };
    const int edge = left(find<QWidget>("analysisComposerTemplate"));
    EXPECT_EQ(left(provider), edge);
    for (const char* shown_field : {"analysisComposerLanguage", "analysisComposerScope"}) {
      // A hidden field may never have been laid out, so its position is compared only when it
      // shows.
      if (shown(shown_field)) {
        EXPECT_EQ(left(find<QWidget>(shown_field)), edge) << shown_field;
      }
    }
    EXPECT_GT(check_texts(sheet, language, true), 5);
    screenshot(sheet, "summary", language);
    model_->composer().dismiss();
  }
}

// The conditions carry two flags for the hint and the additional instruction, not their text, so
// the view can only say that something was given.
TEST(AnalysisConditionsTranslationTest, AStoredTranslationSaysItsChoicesButNeverItsHint) {
  application();
  struct Case {
    const char* name;
    DisplayLanguage language;
    bridge::EnglishVariant variant;
    bool hint;
    bool additional;
    QStringList expected;
    QStringList absent;
  };
  const Case kCases[] = {
      {"english, region and both given",
       DisplayLanguage::english,
       bridge::EnglishVariant::united_kingdom,
       true,
       true,
       {"Close to the source", "Provided", "7"},
       {"secret hint"}},
      {"japanese, nothing given",
       DisplayLanguage::japanese,
       bridge::EnglishVariant::unspecified,
       false,
       false,
       {"原文に忠実", "7"},
       {"指定あり", "secret hint"}},
      {"japanese, a hint given",
       DisplayLanguage::japanese,
       bridge::EnglishVariant::united_states,
       true,
       false,
       {"指定あり"},
       {"secret hint"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bridge::AnalysisConditions conditions;
    conditions.artifact_id = "artifact";
    conditions.kind = bridge::AIKind::translation;
    bridge::TranslationConditions translation;
    translation.options.style_id = "my-style";
    translation.options.wording = bridge::TranslationWording::source;
    translation.options.english_variant = c.variant;
    translation.style_name = "My house style";
    translation.style_version = 7;
    translation.has_hint = c.hint;
    translation.has_additional_instruction = c.additional;
    conditions.translation = translation;
    AnalysisConditionsView view(c.language);
    view.show_conditions(conditions);
    // The details are opened first and the view shown next; labels count as visible only after
    // both, and the loop below skips the rest.
    view.findChild<QToolButton*>("analysisConditionsToggle")->click();
    view.show();
    QStringList texts;
    for (auto* label : view.findChildren<QLabel*>()) {
      if (label->isVisible()) texts << label->text();
    }
    // The style's name must appear, although the conditions also hold its id, "my-style".
    EXPECT_TRUE(texts.contains("My house style")) << texts.join('|').toStdString();
    for (const QString& text : c.expected) {
      // A list's contains() compares whole strings, so "7" needs a label that is exactly "7", not
      // one that merely includes the digit.
      EXPECT_TRUE(texts.contains(text))
          << text.toStdString() << " in " << texts.join('|').toStdString();
    }
    // Joined into one string, the labels are searched for a part, so an unwanted text is found
    // even inside a longer label.
    for (const QString& text : c.absent) EXPECT_FALSE(texts.join('|').contains(text));
    // One row per given part of the context, and a region row only for a chosen region.
    const int rows = 3 + (c.variant != bridge::EnglishVariant::unspecified) + c.hint + c.additional;
    // The flags add as 0 or 1: the first case gives 3 + 1 + 1 + 1 = 6 rows and needs at least 7
    // texts, the second has 3 rows and needs 4, the third has 5 and needs 6.
    EXPECT_GE(check_texts(view, c.language, true), 1 + rows);
  }
}

// The cases cover a code inside a longer message, a code with a number after it, a code without
// the "provider_" prefix that gets a general sentence, and plain words that pass through
// unchanged.
TEST(AnalysisFailureIssueTest, AProviderFailureReadsInTheReadersWordsAndNeverAsItsCode) {
  application();
  struct Case {
    const char* name;
    DisplayLanguage language;
    const char* error;
    const char* expected;
  };
  const Case kCases[] = {
      {"a refused key, english", DisplayLanguage::english,
       "HTTP 401: provider_authentication_required", "Sign-in needed"},
      {"a refused key, japanese", DisplayLanguage::japanese,
       "HTTP 401: provider_authentication_required", "サインインが必要です"},
      {"a rate limit", DisplayLanguage::english, "provider_rate_limited (429)",
       "Waiting for the provider"},
      {"another provider code", DisplayLanguage::english, "codex_start_timeout",
       "The provider did not answer as expected. Try again."},
      {"the engine's own words", DisplayLanguage::english, "the model stopped",
       "the model stopped"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared before the view, so it is destroyed after it.
    AnalysisActionModel actions;
    AnalysisOutputView view(c.language);
    bridge::AnalysisExecutionSnapshot execution;
    execution.reference.job_id = "job";
    execution.state = bridge::AnalysisJobState::failed;
    execution.error = c.error;
    view.show_execution(execution, actions, true);
    // Searched inside the failure's own IssueView, so the details of another issue in the view
    // cannot be picked up by mistake.
    auto* details =
        view.findChild<IssueView*>("analysisOutputFailure")->findChild<QLabel*>("issueDetails");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->text(), QString::fromUtf8(c.expected));
    // Applies to the first three cases; the other two errors hold no such code.
    if (QString::fromUtf8(c.error).contains("provider_")) {
      EXPECT_FALSE(details->text().contains("provider_"));
    }
  }
}

}  // namespace
}  // namespace pellix::app
