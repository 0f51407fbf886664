/*
 * Holds the three enumerations to their registered spellings: names must survive a round trip, and
 * near misses in case, separator or abbreviation must fail with an exact message.
 */
#include "records/translation_enums.h"

#include <gtest/gtest.h>

#include "records/enum_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_names_round_trip;
using testing::read_failure;

TEST(TranslationEnums, EveryNameRoundTrips) {
  // Each call passes the last enumerator that its enum declares.
  expect_names_round_trip(TranslationWording::natural);
  expect_names_round_trip(EnglishVariant::united_kingdom);
  expect_names_round_trip(ManualFileKind::pdf);
}

TEST(TranslationEnums, RefusesOtherSpellings) {
  // The column is that of the closing quote: `"uk"` is four characters long, so it fails at column
  // 4. An enum of two names lists them with `or`; the longer ones list theirs after `one of`.
  expect_failures({
      {read_failure<EnglishVariant>, R"("uk")",
       "unknown variant `uk`, expected one of `unspecified`, `united_states`, `united_kingdom` "
       "at line 1 column 4"},
      {read_failure<EnglishVariant>, R"("united-states")",
       "unknown variant `united-states`, expected one of `unspecified`, `united_states`, "
       "`united_kingdom` at line 1 column 15"},
      {read_failure<EnglishVariant>, R"("UnitedStates")",
       "unknown variant `UnitedStates`, expected one of `unspecified`, `united_states`, "
       "`united_kingdom` at line 1 column 14"},
      {read_failure<TranslationWording>, R"("Source")",
       "unknown variant `Source`, expected `source` or `natural` at line 1 column 8"},
      {read_failure<ManualFileKind>, R"("png")",
       "unknown variant `png`, expected one of `text`, `markdown`, `image`, `pdf` at line 1 "
       "column 5"},
      {read_failure<ManualFileKind>, R"("txt")",
       "unknown variant `txt`, expected one of `text`, `markdown`, `image`, `pdf` at line 1 "
       "column 5"},
  });
}

}  // namespace
}  // namespace pellix::records
