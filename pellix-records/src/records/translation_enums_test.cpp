#include "records/translation_enums.h"

#include <gtest/gtest.h>

#include "records/enum_test_support.h"

namespace pellix::records {
namespace {

using testing::enum_read_error;
using testing::EnumErrorCase;
using testing::expect_names_round_trip;

TEST(TranslationEnums, EveryNameRoundTrips) {
  expect_names_round_trip(TranslationWording::natural);
  expect_names_round_trip(EnglishVariant::united_kingdom);
  expect_names_round_trip(ManualFileKind::pdf);
}

TEST(TranslationEnums, RefusesOtherSpellings) {
  const EnumErrorCase kCases[] = {
      {enum_read_error<EnglishVariant>, R"("uk")",
       "unknown variant `uk`, expected one of `unspecified`, `united_states`, `united_kingdom` "
       "at line 1 column 4"},
      {enum_read_error<EnglishVariant>, R"("united-states")",
       "unknown variant `united-states`, expected one of `unspecified`, `united_states`, "
       "`united_kingdom` at line 1 column 15"},
      {enum_read_error<EnglishVariant>, R"("UnitedStates")",
       "unknown variant `UnitedStates`, expected one of `unspecified`, `united_states`, "
       "`united_kingdom` at line 1 column 14"},
      {enum_read_error<TranslationWording>, R"("Source")",
       "unknown variant `Source`, expected `source` or `natural` at line 1 column 8"},
      {enum_read_error<ManualFileKind>, R"("png")",
       "unknown variant `png`, expected one of `text`, `markdown`, `image`, `pdf` at line 1 "
       "column 5"},
      {enum_read_error<ManualFileKind>, R"("txt")",
       "unknown variant `txt`, expected one of `text`, `markdown`, `image`, `pdf` at line 1 "
       "column 5"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace pellix::records
