/*
 * Checks rectangle validity case by case and compares the default screen settings with their exact
 * JSON text.
 */
#include "core/capture/screen_rules.h"

#include <gtest/gtest.h>

#include <limits>

#include "records/codec.h"

namespace pellix::capture {
namespace {

TEST(ScreenRules, RectangleValidity) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    records::ScreenRect rect;
    bool valid;
  };
  // Each rectangle reads x, y, width, height. The accepted rows show that a negative origin and a
  // size below 1 are fine; each refused row breaks just one rule, so a dropped check shows up as
  // its own failure.
  const Case kCases[] = {
      {{0, 0, 10, 10}, true},      {{-100, 0, 1, 1}, true},    {{0, -5, 0.5, 0.5}, true},
      {{0, 0, 0, 10}, false},      {{0, 0, 10, -1}, false},    {{0, kNaN, 10, 10}, false},
      {{0, 0, kInf, 10}, false},   {{kInf, 0, 10, 10}, false}, {{0, 0, 10, kNaN}, false},
      {{-kInf, 0, 10, 10}, false},
  };
  for (const auto& c : kCases) {
    // The rectangle is printed on failure because the rows have no names.
    EXPECT_EQ(valid(c.rect), c.valid)
        << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
  }
}

TEST(ScreenRules, DefaultSettingsAreWrittenAsStored) {
  // The match is on text, so key order and the null effort count too.
  EXPECT_EQ(records::write_json(default_screen_settings()),
            R"({"translation_options":{"style_id":"standard","wording":"natural",)"
            R"("english_variant":"unspecified"},"include_source_text":true,)"
            R"("target_language":"Japanese","translate":true,"summarize":true,)"
            R"("summary_scope":"current","template_id":"general",)"
            R"("translation_inference":{"provider":"apple",)"
            R"("model":"apple.translation.system-default","effort":null,"speed":"standard"},)"
            R"("summary_inference":{"provider":"apple","model":"apple.foundation.system-default",)"
            R"("effort":null,"speed":"standard"}})");
}

}  // namespace
}  // namespace pellix::capture
