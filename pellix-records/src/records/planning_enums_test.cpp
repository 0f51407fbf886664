/*
 * Pins the JSON names of the planning enumerations: each listed type's names must survive a round
 * trip, two model catalogues keep their exact ids and sizes, and a foreign name fails with a fixed
 * text. Names are checked directly through to_name and from_name, and as JSON through
 * read_failure, which gives the full failure text or "<ok>".
 */
#include "records/planning_enums.h"

#include <gtest/gtest.h>

#include "records/enum_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_names_round_trip;
using testing::read_failure;

TEST(PlanningEnums, EveryNameRoundTrips) {
  expect_names_round_trip(ArtifactContract::cumulative_summary);
  expect_names_round_trip(RuntimeBindingId::registered_text);
  expect_names_round_trip(ModelIdentity::system_managed);
  expect_names_round_trip(CataloguePolicy::declared);
  expect_names_round_trip(Support::unknown);
  expect_names_round_trip(InferenceSpeed::fast);
  expect_names_round_trip(Protocol::responses);
  expect_names_round_trip(UsageStatus::rejected);
  expect_names_round_trip(UsageAvailability::stale);
  expect_names_round_trip(GoModel::OmenAlpha);
  expect_names_round_trip(CommandCodeModel::XaiGrok4_6);
}

TEST(PlanningEnums, CatalogueIdsKeepTheirExactForm) {
  // An id cannot be derived from its enumerator: the underscore in Glm5_3 stands for a dot, the
  // first one in ClaudeHaiku4_5_20251001 for a hyphen.
  EXPECT_EQ(to_name(GoModel::Glm5_3), "glm-5.3");
  EXPECT_EQ(to_name(GoModel::DeepseekV4_1Flash), "deepseek-v4.1-flash");
  EXPECT_EQ(to_name(CommandCodeModel::MoonshotaiKimiK3), "moonshotai/Kimi-K3");
  EXPECT_EQ(to_name(CommandCodeModel::MeituanLongCat2_0Free), "meituan/LongCat-2.0:free");
  EXPECT_EQ(to_name(CommandCodeModel::ClaudeHaiku4_5_20251001), "claude-haiku-4-5-20251001");
  // Adding or removing a catalogue entry has to change these counts too.
  EXPECT_EQ(EnumTraits<GoModel>::names.size(), 37u);
  EXPECT_EQ(EnumTraits<CommandCodeModel>::names.size(), 69u);
  // Lookup is case-sensitive: only the capital K differs from the id accepted above.
  EXPECT_FALSE(from_name<CommandCodeModel>("moonshotai/kimi-k3").has_value());
  EXPECT_FALSE(from_name<GoModel>("claude-sonnet-5").has_value());
}

TEST(PlanningEnums, EachTypeAcceptsOnlyItsOwnNames) {
  // The column is that of the closing quote, so "Fast" with its quotes ends at 6. Two candidates
  // are joined by "or", three or more follow "one of".
  expect_failures({
      {read_failure<InferenceSpeed>, R"("Fast")",
       "unknown variant `Fast`, expected `standard` or `fast` at line 1 column 6"},
      {read_failure<Support>, R"("available")",
       "unknown variant `available`, expected one of `supported`, `unsupported`, `unknown` at "
       "line 1 column 11"},
      {read_failure<Protocol>, R"("completions")",
       "unknown variant `completions`, expected one of `chat`, `messages`, `responses` at line 1 "
       "column 13"},
      {read_failure<ArtifactContract>, R"("text")",
       "unknown variant `text`, expected one of `image`, `text_document`, `input_bundle`, "
       "`audio`, `ocr_document`, `transcript`, `ocr_history`, `plain_translation`, "
       "`aligned_translation`, `summary`, `cumulative_summary` at line 1 column 6"},
      {read_failure<ModelIdentity>, R"("Named")",
       "unknown variant `Named`, expected `named` or `system_managed` at line 1 column 7"},
      {read_failure<Support>, R"("unsupported")", "<ok>"},
      {read_failure<UsageAvailability>, R"("unsupported")", "<ok>"},
      {read_failure<InferenceSpeed>, R"("fast")", "<ok>"},
  });
}

}  // namespace
}  // namespace pellix::records
