/*
 * Checks which flow a manual input gets, or that it is refused, for combinations of model support,
 * operation, output and attached documents. One helper builds the models, and a single table runs
 * them through route().
 */
#include "core/manual/manual_route.h"

#include <gtest/gtest.h>

#include "core/models/model_runtime_info.h"

namespace pellix::manual {
namespace {

using records::AIKind;
using records::ArtifactContract;
using records::Support;

// The signatures stay the same whatever support is passed, so a row can switch off a modality
// alone. Aligned translation is listed on purpose: its refusal then comes from route() itself, not
// from a missing signature.
records::ModelRuntimeInfo model(Support text, Support image) {
  auto info = models::declared_runtime_info("m");
  info.capabilities.text_input = text;
  info.capabilities.image_input = image;
  info.signatures = {
      {AIKind::summary, ArtifactContract::text_document, ArtifactContract::summary},
      {AIKind::summary, ArtifactContract::image, ArtifactContract::summary},
      {AIKind::translation, ArtifactContract::text_document, ArtifactContract::plain_translation},
      {AIKind::translation, ArtifactContract::text_document, ArtifactContract::aligned_translation},
  };
  return info;
}

TEST(ManualRoute, ChoosesTheFlowFromTheModelAndTheDocuments) {
  const auto S = Support::supported;
  const auto Q = Support::unknown;
  struct Case {
    records::ModelRuntimeInfo model;
    AIKind operation;
    ArtifactContract output;
    bool visual_documents;
    std::optional<ManualRoute> expected;
  };
  // Unknown support counts as unsupported. For images that only lowers the flow to text, but for
  // text it refuses the input, even when the documents could go as images. A summary operation
  // with a translation output is refused because the two have to belong together.
  const Case kCases[] = {
      {model(S, S), AIKind::summary, ArtifactContract::summary, true,
       ManualRoute{"manual.summary.visual.v1", true}},
      {model(S, S), AIKind::summary, ArtifactContract::summary, false,
       ManualRoute{"manual.summary.text.v1", false}},
      {model(S, Q), AIKind::summary, ArtifactContract::summary, true,
       ManualRoute{"manual.summary.text.v1", false}},
      // No (translation, image, plain_translation) signature: text even with images.
      {model(S, S), AIKind::translation, ArtifactContract::plain_translation, true,
       ManualRoute{"manual.translation.text.v1", false}},
      {model(Q, S), AIKind::summary, ArtifactContract::summary, true, std::nullopt},
      {model(S, S), AIKind::translation, ArtifactContract::aligned_translation, false,
       std::nullopt},
      {model(S, S), AIKind::summary, ArtifactContract::plain_translation, false, std::nullopt},
      {models::declared_runtime_info("gpt-5.5"), AIKind::summary, ArtifactContract::summary, false,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto result = route(c.model, c.operation, c.output, c.visual_documents);
    if (c.expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.expected);
    } else {
      // An empty expectation means refusal, and every refused row gives the same error text.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), "AI unavailable: model_capability_not_supported");
    }
  }
}

}  // namespace
}  // namespace pellix::manual
