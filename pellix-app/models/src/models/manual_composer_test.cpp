// What the manual composer says about its choices: the models named on its settings button,
// whether a model reads the input's pictures, the attachment totals, which versions of a
// submitted input are offered, and the options kept valid for the translator.

#include "models/manual_composer.h"

#include <gtest/gtest.h>

#include "capture/testing/event_loop.h"

namespace pellix::app {
namespace {

// Unless told otherwise the target takes no images and has no signatures, which is enough for the
// tests that only look at names.
records::InferenceTarget manual_target(std::string provider, std::string id, std::string name,
                                       records::Support images = records::Support::unsupported,
                                       std::vector<records::CapabilitySignature> signatures = {}) {
  records::InferenceTarget target;
  target.provider_id = std::move(provider);
  target.model.id = std::move(id);
  target.model.name = std::move(name);
  target.model.capabilities.image_input = images;
  target.model.signatures = std::move(signatures);
  return target;
}

// A choice made without a model leaves it empty, which is how these tests write a provider's
// default. The remaining fields are the same for every choice.
bridge::InferenceSelection manual_choice(std::string provider,
                                         std::optional<std::string> model = std::nullopt) {
  return {std::move(provider), std::move(model), std::nullopt, bridge::InferenceSpeed::standard};
}

// Each job as "kind state": t/s for translation/summary; q, r, f, c, i, ok for queued, running,
// failed, cancelled, interrupted, succeeded.
std::vector<bridge::ManualJobProgress> manual_jobs(std::vector<std::string> jobs) {
  std::vector<bridge::ManualJobProgress> made;
  for (const std::string& job : jobs) {
    bridge::ManualJobProgress progress;
    // The id is the job's position, taken before the job is added: the first is "0". The expected
    // rows in the table below are therefore positions in the job list.
    progress.job.id = std::to_string(made.size());
    progress.job.kind = job[0] == 't' ? bridge::AIKind::translation : bridge::AIKind::summary;
    using S = bridge::AnalysisJobState;
    // Skips the kind letter and the space, so "s ok" leaves "ok". Any text other than the five
    // named ones becomes succeeded.
    const std::string state = job.substr(2);
    progress.job.state = state == "q"   ? S::queued
                         : state == "r" ? S::running
                         : state == "f" ? S::failed
                         : state == "c" ? S::cancelled
                         : state == "i" ? S::interrupted
                                        : S::succeeded;
    made.push_back(std::move(progress));
  }
  return made;
}

// Checks which jobs keep a row, by comparing the ids of the returned rows, in order, with the
// expected positions.
TEST(ManualComposer, ASettledRetryReplacesTheFailureItRetriedInTheJobRows) {
  struct Case {
    const char* what;
    std::vector<std::string> jobs;
    std::vector<std::string> rows;  // the ids shown
  };
  // In "s f", "s f" the first failure is replaced by the second, which has nothing after it and
  // stays, so only "1" is shown. With "s r" in second place the failure stays too, as a running
  // job has not settled anything. The last case has 11 jobs: the failed translation has no later
  // translation to replace it, so only the limit of ten can drop it.
  const Case kCases[] = {
      {"a failure alone stays", {"s f"}, {"0"}},
      {"a retry that succeeded replaces it", {"s f", "s ok"}, {}},
      {"a retry that failed shows alone", {"s f", "s f"}, {"1"}},
      {"a retry still running leaves it", {"s f", "s r"}, {"0", "1"}},
      {"a cancel and an interruption are replaced too", {"s c", "s i", "s ok"}, {}},
      {"another kind's result replaces nothing", {"s f", "t ok"}, {"0"}},
      {"a queued job is never replaced", {"t q", "t ok"}, {"0"}},
      {"only the last ten are looked at",
       {"t f", "s q", "s q", "s q", "s q", "s q", "s q", "s q", "s q", "s q", "s q"},
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
  };
  for (const Case& c : kCases) {
    // The jobs are kept in a local because the rows are pointers into that vector; rows taken from
    // a temporary would dangle inside the loop.
    const auto jobs = manual_jobs(c.jobs);
    std::vector<std::string> shown;
    for (const auto* row : manual_job_rows(jobs)) shown.push_back(row->job.id);
    EXPECT_EQ(shown, c.rows) << c.what;
  }
}

// A job as first made has zero total pages and must give an empty text in either language, before
// the counts are filled in.
TEST(ManualComposer, AJobCountsPagesOnlyWhereTheInputHasThem) {
  bridge::ManualJobProgress job;
  EXPECT_EQ(manual_job_pages(job, DisplayLanguage::english), QString());
  EXPECT_EQ(manual_job_pages(job, DisplayLanguage::japanese), QString());
  job.completed_pages = 2;
  job.total_pages = 5;
  EXPECT_EQ(manual_job_pages(job, DisplayLanguage::english), "2 / 5 pages");
}

TEST(ManualComposer, TheSettingsButtonNamesTheModelsOfTheOperation) {
  // The first two targets share provider and model id and differ only in name. The lookup takes
  // the first, so "Second GLM" must never be shown.
  const std::vector<records::InferenceTarget> targets = {
      manual_target("opencode-go", "glm-5", "GLM 5"),
      manual_target("opencode-go", "glm-5", "Second GLM"),
      manual_target("codex", "gpt-5", "GPT-5"),
  };
  struct Case {
    const char* what;
    ManualOperation operation;
    bridge::InferenceSelection translation;
    bridge::InferenceSelection summary;
    const char* expected;
  };
  // In the cases for a single operation the other kind's selection is set as well, mostly to
  // something that reads differently, so naming the wrong one would show. "gone" has no target and
  // falls back to its id; opencode-go without a model falls back to the provider's id.
  const Case kCases[] = {
      {"on-device, whatever the targets", ManualOperation::translation, manual_choice("apple"),
       manual_choice("codex", "gpt-5"), "On this device"},
      {"the first target names the model", ManualOperation::summary, manual_choice("apple"),
       manual_choice("opencode-go", "glm-5"), "GLM 5"},
      {"both, differently", ManualOperation::both, manual_choice("apple"),
       manual_choice("codex", "gpt-5"), "On this device / GPT-5"},
      {"both, the same name once", ManualOperation::both, manual_choice("codex", "gpt-5"),
       manual_choice("codex", "gpt-5"), "GPT-5"},
      {"a model no target has: its id", ManualOperation::translation,
       manual_choice("codex", "gone"), manual_choice("apple"), "gone"},
      {"no model: the provider", ManualOperation::translation, manual_choice("opencode-go"),
       manual_choice("apple"), "opencode-go"},
  };
  for (const Case& c : kCases) {
    ManualComposerSettings settings;
    settings.operation = c.operation;
    settings.translation_inference = c.translation;
    settings.summary_inference = c.summary;
    EXPECT_EQ(manual_settings_summary(settings, targets, DisplayLanguage::english), c.expected)
        << c.what;
  }
  // The operation is left at its default here, so these two checks also count on that default
  // naming the translation model alone.
  ManualComposerSettings settings;
  settings.translation_inference = manual_choice("codex", "gpt-5");
  // With no targets there is no name to find, so the id "gpt-5" is shown and not the name "GPT-5"
  // of the cases above.
  EXPECT_EQ(manual_settings_summary(settings, {}, DisplayLanguage::english), "gpt-5");
  settings.translation_inference = manual_choice("apple");
  EXPECT_EQ(manual_settings_summary(settings, {}, DisplayLanguage::japanese),
            QStringLiteral("このデバイス"));
}

// A model reads visually only when image support and an image signature of the asked kind are both
// there; the cases take away one condition at a time.
TEST(ManualComposer, OnlyAModelThatTakesPicturesForThatKindReadsThemVisually) {
  using records::AIKind;
  using records::ArtifactContract;
  using records::Support;
  const records::CapabilitySignature translate_image{AIKind::translation, ArtifactContract::image,
                                                     ArtifactContract::plain_translation};
  const records::CapabilitySignature summarize_image{AIKind::summary, ArtifactContract::image,
                                                     ArtifactContract::summary};
  const records::CapabilitySignature translate_text{
      AIKind::translation, ArtifactContract::text_document, ArtifactContract::plain_translation};
  // "Later twin" repeats the id of "Seeing" without image support, so the first case passes only
  // if the first match is used. The on-device target is listed under the id of the default summary
  // model, which is the id a selection without a model has to be led to.
  const std::vector<records::InferenceTarget> targets = {
      manual_target("codex", "seeing", "Seeing", Support::supported, {translate_image}),
      manual_target("codex", "seeing", "Later twin", Support::unsupported, {}),
      manual_target("codex", "unsure", "Unsure", Support::unknown, {translate_image}),
      manual_target("codex", "summaries", "Summaries", Support::supported, {summarize_image}),
      manual_target("codex", "words", "Words", Support::supported, {translate_text}),
      manual_target("apple", std::string(*bridge::apple_summary_default().model), "On device",
                    Support::supported, {summarize_image}),
  };
  struct Case {
    const char* what;
    bridge::InferenceSelection selection;
    AIKind kind;
    bool visual;
  };
  // "unsure" has the right signature and fails on its unknown support, while "words" has the
  // support and fails on its signature. "summaries" answers no for translation and yes for
  // summary, which shows that the kind is looked at. Codex without a model finds no target,
  // whereas the on-device provider without one gets its summary default and finds the last target.
  const Case kCases[] = {
      {"image input and an image signature of the kind", manual_choice("codex", "seeing"),
       AIKind::translation, true},
      {"an unknown image input", manual_choice("codex", "unsure"), AIKind::translation, false},
      {"image signatures of another kind only", manual_choice("codex", "summaries"),
       AIKind::translation, false},
      {"the same model for its own kind", manual_choice("codex", "summaries"), AIKind::summary,
       true},
      {"a text signature", manual_choice("codex", "words"), AIKind::translation, false},
      {"a model no target has", manual_choice("codex", "gone"), AIKind::translation, false},
      {"another provider without a model", manual_choice("codex"), AIKind::translation, false},
      {"on-device without a model: its default", manual_choice("apple"), AIKind::summary, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(manual_reads_visually(c.selection, c.kind, targets), c.visual) << c.what;
    // The caption is checked in the same loop so that it cannot drift from the answer it is made
    // of.
    EXPECT_EQ(manual_analysis_caption(c.selection, c.kind, targets).key,
              c.visual ? "manual.visualAnalysis" : "manual.textAnalysis")
        << c.what;
  }
}

// Checks the wording in English in full, and in Japanese only the two numbers and the separator,
// so the Japanese words can change freely.
TEST(ManualComposer, AttachmentTotalsCountFilesAndPagesInBothLanguages) {
  testing::core_application();
  // The second file has no pages. It still counts as a file and adds nothing to the pages, which
  // gives 2 files and 3 pages.
  std::vector<bridge::ManualAttachment> attachments(2);
  attachments[0].pages = 3;
  attachments[1].pages = 0;
  EXPECT_EQ(manual_attachment_totals(attachments, DisplayLanguage::english), "2 files · 3 pages");
  const QString japanese = manual_attachment_totals(attachments, DisplayLanguage::japanese);
  EXPECT_TRUE(japanese.contains("2") && japanese.contains("3") && japanese.contains(" · "))
      << japanese.toStdString();
  // Far more pages than 32 bits count still add up.
  std::vector<bridge::ManualAttachment> huge(2);
  // Each file has 4294967295 pages, the most 32 bits hold. Together that is 8589934590; a 32-bit
  // sum would wrap to 4294967294.
  huge[0].pages = huge[1].pages = 0xFFFFFFFFu;
  EXPECT_TRUE(manual_attachment_totals(huge, DisplayLanguage::english).contains("8589934590"));
}

// Follows one snapshot through no revision, the current one, an earlier one and two, then picks
// the input to show by revision id.
TEST(ManualComposer, VersionsAreOfferedOnlyWhenThereIsAnotherToShow) {
  const auto revision = [](std::string id, std::uint64_t number, std::string title) {
    bridge::ManualRevision entry;
    entry.id = std::move(id);
    entry.input.revision = number;
    entry.input.title = std::move(title);
    return entry;
  };
  bridge::ManualSnapshot snapshot;
  snapshot.input.revision = 4;
  snapshot.input.title = "Now";
  EXPECT_FALSE(manual_offers_versions(snapshot));
  // The single revision has another title than the input but the same number, 4. Versions are told
  // apart by number, so there is nothing else to offer.
  snapshot.revisions = {revision("r4", 4, "Sent")};
  EXPECT_FALSE(manual_offers_versions(snapshot));
  // Again a single revision, but number 2 against the input's 4, so it is another version and is
  // offered.
  snapshot.revisions = {revision("r2", 2, "Earlier")};
  EXPECT_TRUE(manual_offers_versions(snapshot));
  snapshot.revisions = {revision("r2", 2, "Earlier"), revision("r4", 4, "Sent")};
  EXPECT_TRUE(manual_offers_versions(snapshot));
  EXPECT_EQ(manual_shown_input(snapshot, "r2").title, "Earlier");
  // Neither an empty id nor an unknown one matches a revision here, and both fall back to the
  // input itself, whose title is "Now" and not the "Sent" of revision 4.
  EXPECT_EQ(manual_shown_input(snapshot, "").title, "Now");
  EXPECT_EQ(manual_shown_input(snapshot, "unknown").title, "Now");
}

// `normalize_translation_options` works on the settings the model holds, so each step sets them
// first, then normalizes, then reads them back.
TEST(ManualComposer, OptionsAreBroughtBackInLineWithTheTranslator) {
  testing::core_application();
  ManualInputModel model;
  bridge::TranslationStyle english_only;
  english_only.id = "english-only";
  english_only.languages = {bridge::RecognitionLanguage::english};
  // Copied from the English-only style, so the two differ only in id and languages, and only the
  // languages can decide which one is kept.
  bridge::TranslationStyle both = english_only;
  both.id = "both";
  both.languages = {bridge::RecognitionLanguage::english, bridge::RecognitionLanguage::japanese};
  const std::vector<bridge::TranslationStyle> styles = {english_only, both};

  ManualComposerSettings settings;
  settings.translation_inference = manual_choice("codex", "gpt-5");
  settings.language = bridge::RecognitionLanguage::japanese;
  // Two of these three options do not fit the Japanese target set above: the English-only style
  // and the British variant. The wording does fit and has to survive.
  settings.translation_options = {"english-only", bridge::TranslationWording::source,
                                  bridge::EnglishVariant::united_kingdom};
  model.set_settings(settings);
  model.normalize_translation_options(styles);
  // A Japanese target takes neither the English-only style nor a region of English.
  EXPECT_EQ(model.settings().translation_options,
            (bridge::TranslationOptions{"standard", bridge::TranslationWording::source,
                                        bridge::EnglishVariant::unspecified}));

  // `settings` is the test's own copy and was not changed by the model, so it still has the
  // wording and variant set above. Only the style is new, and since it lists Japanese it is kept.
  settings.translation_options.style_id = "both";
  model.set_settings(settings);
  model.normalize_translation_options(styles);
  EXPECT_EQ(model.settings().translation_options.style_id, "both");

  // The on-device translator takes none of these options: even the style and the wording that were
  // kept for codex go back to their defaults.
  settings.translation_inference = manual_choice("apple");
  model.set_settings(settings);
  model.normalize_translation_options(styles);
  EXPECT_EQ(model.settings().translation_options, bridge::TranslationOptions{});
}

}  // namespace
}  // namespace pellix::app
