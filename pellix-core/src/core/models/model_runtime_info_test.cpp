/*
 * Pins the runtime descriptions made from the built-in model table and for ids it lacks, then the
 * functions that query or rewrite them. Tests take a description from declared_runtime_info, or
 * from runtime_info with a row looked up by provider, and compare its fields. The modality and
 * signature tests then edit such values in place and compare the result. Expected values come
 * straight from table rows, so changing a row's name, capabilities or signatures means changing
 * the matching expectation here.
 */
#include "core/models/model_runtime_info.h"

#include <gtest/gtest.h>

#include "records/codec.h"

namespace pellix::models {
namespace {

using records::AIKind;
using records::ArtifactContract;
using records::Support;

// The long-context suffix only helps to find the row: the id keeps "[1m]" while the name is the
// row's plain "Claude Sonnet 4.6".
TEST(ModelRuntimeInfo, BuiltFromARowKeepsTheGivenId) {
  const auto info = declared_runtime_info("claude-sonnet-4-6[1m]");
  // Comparing the whole string fixes key order, enum spellings, explicit nulls and signature order
  // too, so a reordered or renamed field fails even when its value is right.
  EXPECT_EQ(records::write_json(info),
            R"({"id":"claude-sonnet-4-6[1m]","group":"claude","name":"Claude Sonnet 4.6",)"
            R"("identity":"named","binding":"registered_text","capabilities":{)"
            R"("text_input":"supported","image_input":"supported","audio_input":"unsupported",)"
            R"("video_input":"unsupported","structured_generation":"supported",)"
            R"("streaming_text":"supported","reasoning_control":"supported"},"signatures":[)"
            R"({"operation":"translation","input":"image","output":"plain_translation"},)"
            R"({"operation":"summary","input":"image","output":"summary"},)"
            R"({"operation":"translation","input":"ocr_document","output":"aligned_translation"},)"
            R"({"operation":"translation","input":"ocr_document","output":"plain_translation"},)"
            R"({"operation":"summary","input":"ocr_document","output":"summary"},)"
            R"({"operation":"summary","input":"transcript","output":"summary"},)"
            R"({"operation":"summary","input":"ocr_history","output":"cumulative_summary"}],)"
            R"("state":"available","reason":null,"languages":["Japanese","English"],)"
            R"("runtime_version":null,"catalog_version":7,"catalogue":"declared",)"
            R"("supported_speeds":["standard"]})");
}

// An id found in none of the tables still yields a usable description: the id doubles as the name,
// and text input is the one capability assumed.
TEST(ModelRuntimeInfo, UnknownModelIsATextModel) {
  const auto info = declared_runtime_info("mystery-1");
  EXPECT_EQ(info.group, "unclassified");
  EXPECT_EQ(info.name, "mystery-1");
  EXPECT_EQ(info.binding, records::RuntimeBindingId::registered_text);
  EXPECT_EQ(info.identity, records::ModelIdentity::named);
  // The braces fill the capabilities by position, starting with text, image, audio and video
  // input. Image stays unknown rather than unsupported, and supports() accepts neither.
  EXPECT_EQ(info.capabilities,
            (records::ModelCapabilities{Support::supported, Support::unknown, Support::unknown,
                                        Support::unknown, Support::unknown, Support::unknown,
                                        Support::unknown}));
  // The size is asserted before indexing, so a short list ends the test instead of reading past
  // its end.
  ASSERT_EQ(info.signatures.size(), 4u);
  EXPECT_EQ(info.signatures[0],
            (records::CapabilitySignature{AIKind::translation, ArtifactContract::ocr_document,
                                          ArtifactContract::plain_translation}));
}

TEST(ModelRuntimeInfo, RowsApplyTheirGroupDefaults) {
  struct Case {
    std::string_view provider;
    std::string_view model;
    records::ModelCapabilities expected;
  };
  const auto S = Support::supported;
  const auto U = Support::unsupported;
  const auto Q = Support::unknown;
  // Rows of one provider can differ: gpt-6-astra takes images, while gpt-5.3-codex-spark has image
  // input unsupported. Unknown and unsupported are distinct values in this comparison, so swapping
  // Q for U fails.
  const Case kCases[] = {
      {"claude-code", "claude-haiku-4-5-20251001", {S, S, U, U, S, S, U}},
      {"apple", "apple.foundation.system-default", {S, Q, Q, Q, Q, S, Q}},
      {"apple", "apple.vision.text-recognition", {Q, S, Q, Q, Q, Q, Q}},
      {"apple", "apple.speech.transcription", {Q, Q, S, Q, Q, Q, Q}},
      {"apple", "apple.translation.system-default", {S, Q, Q, Q, Q, Q, Q}},
      {"codex", "gpt-6-astra", {S, S, U, U, S, S, S}},
      {"codex", "gpt-5.3-codex-spark", {S, U, U, U, Q, Q, S}},
  };
  for (const auto& c : kCases) {
    // The row is looked up under the named provider and handed over explicitly, which tests
    // runtime_info without the on-device, Codex, Claude Code search order of
    // declared_runtime_info.
    const auto info = runtime_info(c.model, model_spec_for_provider(c.provider, c.model));
    EXPECT_EQ(info.capabilities, c.expected) << c.model;
  }
  EXPECT_EQ(declared_runtime_info("apple.vision.text-recognition").identity,
            records::ModelIdentity::system_managed);
  // "gpt-5.6" is an alias: the display name comes from the row it leads to, while the id stays as
  // asked.
  EXPECT_EQ(declared_runtime_info("gpt-5.6").name, "GPT-5.6 Sol");
  EXPECT_EQ(declared_runtime_info("gpt-5.6").id, "gpt-5.6");
}

TEST(ModelRuntimeInfo, SupportNeedsTheModalityAndTheSignature) {
  const auto vision = declared_runtime_info("apple.vision.text-recognition");
  EXPECT_TRUE(supports(vision, AIKind::recognition, ArtifactContract::image,
                       ArtifactContract::ocr_document));
  // Vision's text input is unknown: no text work, even if it were declared.
  EXPECT_FALSE(supports(vision, AIKind::translation, ArtifactContract::ocr_document,
                        ArtifactContract::plain_translation));
  const auto spark = declared_runtime_info("gpt-5.3-codex-spark");
  // Spark's image input is unsupported, so the modality check alone refuses this, whatever
  // signatures the row declares.
  EXPECT_FALSE(supports(spark, AIKind::translation, ArtifactContract::image,
                        ArtifactContract::plain_translation));
  // A transcript counts as text input, which spark supports.
  EXPECT_TRUE(
      supports(spark, AIKind::summary, ArtifactContract::transcript, ArtifactContract::summary));
  // Operation and input match the declared summary above, but the output differs. The whole triple
  // has to match.
  EXPECT_FALSE(supports(spark, AIKind::summary, ArtifactContract::transcript,
                        ArtifactContract::cumulative_summary));
  const auto speech = declared_runtime_info("apple.speech.transcription");
  EXPECT_TRUE(supports(speech, AIKind::transcription, ArtifactContract::audio,
                       ArtifactContract::transcript));
}

// Both functions see the same start value and the same lists, so the two expected columns show
// where they part: a listed modality is raised to supported by one and left at its level by the
// other.
TEST(ModelRuntimeInfo, ModalityListsSetInputCapabilities) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    Names names;
    records::ModelCapabilities advertised;
    records::ModelCapabilities restricted;
  };
  const auto S = Support::supported;
  const auto U = Support::unsupported;
  const auto Q = Support::unknown;
  // Starting point: text unknown, image supported, audio unknown, video supported.
  const records::ModelCapabilities start{Q, S, Q, S, Q, Q, Q};
  // In the first row, listed text goes from unknown to supported when advertised but stays unknown
  // when restricted, and unlisted video drops to unsupported in both. The name "other" changes
  // nothing. An empty list is not the same as no list: it turns text unsupported, while nullopt
  // leaves text unknown.
  const Case kCases[] = {
      {Names{{"text", "image"}}, {S, S, U, U, Q, Q, Q}, {Q, S, U, U, Q, Q, Q}},
      {Names{{"audio", "video", "other"}}, {U, U, S, S, Q, Q, Q}, {U, U, Q, S, Q, Q, Q}},
      {Names{std::vector<std::string>{}}, {U, U, U, U, Q, Q, Q}, {U, U, U, U, Q, Q, Q}},
      {std::nullopt, {Q, U, U, U, Q, Q, Q}, {Q, U, U, U, Q, Q, Q}},
  };
  for (const auto& c : kCases) {
    // Each function edits its argument, so each gets a fresh copy of the start value.
    auto advertised = start;
    apply_advertised_modalities(advertised, c.names);
    EXPECT_EQ(advertised, c.advertised);
    auto restricted = start;
    restrict_modalities(restricted, c.names);
    EXPECT_EQ(restricted, c.restricted);
  }
}

TEST(ModelRuntimeInfo, DocumentSignaturesExtendToTextDocuments) {
  auto info = declared_runtime_info("mystery");
  // Replacing the signatures gives a known starting count of two, independent of the defaults for
  // unknown models.
  info.signatures = {
      {AIKind::summary, ArtifactContract::ocr_document, ArtifactContract::summary},
      {AIKind::translation, ArtifactContract::ocr_document, ArtifactContract::aligned_translation},
  };
  add_document_signatures(info);
  // The second call must add nothing, because the text document signature is already there.
  add_document_signatures(info);
  // Two signatures plus one: the summary gains a text document twin, while aligned translation
  // gains none.
  ASSERT_EQ(info.signatures.size(), 3u);
  EXPECT_EQ(info.signatures[2],
            (records::CapabilitySignature{AIKind::summary, ArtifactContract::text_document,
                                          ArtifactContract::summary}));
}

}  // namespace
}  // namespace pellix::models
