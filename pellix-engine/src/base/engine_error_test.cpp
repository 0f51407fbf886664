/*
 * Checks the display text and bare message of the kinds that carry a plain string and of Closed,
 * then the conversions into Storage, then the passage of a kind through std::expected.
 */
#include "base/engine_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>

namespace pellix::engine {
namespace {

TEST(EngineError, ShowsEachKindWithItsPrefix) {
  struct Case {
    EngineError error;
    std::string_view text;
    std::string_view message;
  };
  // The expected texts are spelled out instead of built from the prefix constants, so changing a
  // prefix fails here.
  const Case kCases[] = {
      {EngineError::Closed{}, "Engine is closed", ""},
      {EngineError::NotFound{"mix"}, "Not found: mix", "mix"},
      {EngineError::InvalidInput{"Absolute data directory required"},
       "Invalid input: Absolute data directory required", "Absolute data directory required"},
      {EngineError::InvalidState{"この保存先は別のPellixが使用しています"},
       "Invalid state: この保存先は別のPellixが使用しています",
       "この保存先は別のPellixが使用しています"},
      {EngineError::InputInterrupted{"Audio discontinuity"},
       "Audio input interrupted: Audio discontinuity", "Audio discontinuity"},
      {EngineError::Storage{"Query returned no rows"}, "Storage failed: Query returned no rows",
       "Query returned no rows"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(EngineError, FailuresOfTheLayersBelowBecomeStorageWithTheirOwnText) {
  // The code 5 is not carried over: equality holds on the kind and message alone.
  EXPECT_EQ(storage_failure(database::DbError{5, "database is locked"}),
            EngineError(EngineError::Storage{"database is locked"}));
  EXPECT_EQ(storage_failure_from_errno(ENOENT).text(), "Storage failed: No such file or directory");
  // The general conversion keeps EACCES as an ordinary Storage failure; the read-only text belongs
  // to library_failure_from_errno.
  const EngineError from_errno = storage_failure_from_errno(EACCES);
  EXPECT_TRUE(from_errno.is<EngineError::Storage>());
  EXPECT_FALSE(from_errno.is<EngineError::InvalidInput>());
}

TEST(EngineError, TravelsInExpectedFromAnyKind) {
  auto fails = []() -> std::expected<int, EngineError> {
    // The unexpected holds an InvalidState, not an EngineError; the implicit converting
    // constructor makes this return compile.
    return std::unexpected(EngineError::InvalidState{"x"});
  };
  auto result = fails();
  ASSERT_FALSE(result);
  // Must stop the test on null, since the next line dereferences the pointer.
  ASSERT_NE(result.error().get_if<EngineError::InvalidState>(), nullptr);
  EXPECT_EQ(result.error().get_if<EngineError::InvalidState>()->message, "x");
}

}  // namespace
}  // namespace pellix::engine
