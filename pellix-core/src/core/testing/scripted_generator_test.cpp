/*
 * Checks that scripted answers come back in order, that each request is kept, and that a call past
 * the end of the script fails until a fallback is set.
 */
#include "core/testing/scripted_generator.h"

#include <gtest/gtest.h>

namespace pellix::core::testing {
namespace {

struct Prompt {
  std::string input;
};

TEST(ScriptedGenerator, AnswersInScriptOrderAndRecordsRequests) {
  ScriptedGenerator<Prompt> generator;
  // The script mixes two plain kinds, a computed answer and a context limit, so the four calls
  // below use it up and remaining() drops to 0.
  generator.then_answer("one")
      .then_context_limit()
      .then([](const Prompt& p) -> ScriptedGenerator<Prompt>::Answer { return p.input + "!"; })
      .then_fail(AnalysisError::rate_limited());

  EXPECT_EQ(generator.generate({"a"}).value(), "one");
  EXPECT_EQ(generator.generate({"b"}).error(), AnalysisError::context_limit());
  EXPECT_EQ(generator.generate({"c"}).value(), "c!");
  EXPECT_EQ(generator.generate({"d"}).error(), AnalysisError::rate_limited());
  EXPECT_EQ(generator.remaining(), 0u);
  ASSERT_EQ(generator.calls(), 4u);
  EXPECT_EQ(generator.requests()[2].input, "c");
}

TEST(ScriptedGenerator, FailsCallsBeyondTheScriptUnlessAFallbackIsSet) {
  ScriptedGenerator<Prompt> generator;
  EXPECT_EQ(generator.generate({"x"}).error(),
            AnalysisError::failed(ScriptedGenerator<Prompt>::kUnscriptedCall));
  // The fallback takes effect for the next call. The failed call before it was recorded too, so
  // calls() ends at 2.
  generator.otherwise([](const Prompt&) -> ScriptedGenerator<Prompt>::Answer { return "ok"; });
  EXPECT_EQ(generator.generate({"y"}).value(), "ok");
  EXPECT_EQ(generator.calls(), 2u);
}

}  // namespace
}  // namespace pellix::core::testing
