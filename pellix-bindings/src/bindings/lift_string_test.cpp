#include <gtest/gtest.h>

#include <string>

#include "bindings/engine_call.h"

namespace pellix::bindings {
namespace {

// A reply's text is taken as it is when it is well-formed and repaired when it is not, with the
// same result as the repair of the whole text.
TEST(LiftString, TakesWellFormedTextAsItIsAndRepairsTheRest) {
  struct Case {
    const char* name;
    std::string sent;
    std::string lifted;
  };
  const std::string kReplacement = "\xEF\xBF\xBD";
  const Case kCases[] = {
      {"ascii", "plain", "plain"},
      {"multibyte", "\xE4\xBC\x9A\xE8\xAD\xB0 \xF0\x9F\x8E\x99",
       "\xE4\xBC\x9A\xE8\xAD\xB0 \xF0\x9F\x8E\x99"},
      {"embedded nul", std::string("x\0y", 3), std::string("x\0y", 3)},
      {"empty", "", ""},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + kReplacement + "b"},
      {"cut off at the end", "x\xE3\x81", "x" + kReplacement},
      {"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"overlong", "\xC0\xAF!", kReplacement + kReplacement + "!"},
      {"well-formed after a repair", "\xFF\xE4\xBC\x9A", kReplacement + "\xE4\xBC\x9A"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(lift_string(lower_string(c.sent)), c.lifted) << c.name;
  }
}

}  // namespace
}  // namespace pellix::bindings
