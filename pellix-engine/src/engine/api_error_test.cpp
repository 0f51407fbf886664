/*
 * Checks a table of engine errors, with at least one for each kind, against both their display
 * text and their API form. Because the conversion goes by position, a reordered kind shows up here
 * as a mismatch.
 */
#include "engine/api_error.h"

#include <gtest/gtest.h>

namespace pellix::engine {
namespace {

TEST(ApiError, KindForKindWithTheMessageAloneOrTheInnerDisplayText) {
  struct Case {
    EngineError error;
    std::string text;
    ApiError api;
  };
  using K = ApiError::Kind;
  // Storage shows the usual split: "Storage failed: disk" is displayed but only "disk" is handed
  // on. Codec and Analysis hand on the whole text, and Closed has no message at all, which differs
  // from an empty one.
  const Case kCases[] = {
      {EngineError::Closed{}, "Engine is closed", {K::kClosed, std::nullopt}},
      {EngineError::NotFound{"mix"}, "Not found: mix", {K::kNotFound, "mix"}},
      {EngineError::InvalidInput{"bad"}, "Invalid input: bad", {K::kInvalidInput, "bad"}},
      {EngineError::InvalidState{"s"}, "Invalid state: s", {K::kInvalidState, "s"}},
      {EngineError::InputInterrupted{"Audio discontinuity"},
       "Audio input interrupted: Audio discontinuity",
       {K::kInputInterrupted, "Audio discontinuity"}},
      {EngineError::Storage{"disk"}, "Storage failed: disk", {K::kStorage, "disk"}},
      {EngineError::Codec{core::CodecError::cancelled()}, "Audio codec cancelled",
       {K::kCodec, "Audio codec cancelled"}},
      {EngineError::Codec{core::CodecError::failed("x")}, "Audio codec failed: x",
       {K::kCodec, "Audio codec failed: x"}},
      {EngineError::Analysis{core::AnalysisError::failed("y")}, "AI failed: y",
       {K::kAnalysis, "AI failed: y"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(to_api_error(c.error), c.api);
  }
}

}  // namespace
}  // namespace pellix::engine
