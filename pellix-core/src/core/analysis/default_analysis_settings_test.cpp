/*
 * Pins the default analysis settings through their JSON form, so a changed value, key name or key
 * order fails the test.
 */
#include "core/analysis/default_analysis_settings.h"

#include <gtest/gtest.h>

#include "records/codec.h"

namespace pellix::analysis {
namespace {

TEST(DefaultAnalysisSettings, SummarizeOnDeviceOnlyWhenAsked) {
  // An inference without an effort is expected as an explicit null, not as a missing key.
  EXPECT_EQ(records::write_json(default_analysis_settings()),
            R"({"include_source_text":true,"transcription_timing":"Manual",)"
            R"("summary_timing":"Manual","language":"Japanese","summary_template_id":"general",)"
            R"("summary_inference":{"provider":"apple","model":"apple.foundation.system-default",)"
            R"("effort":null,"speed":"standard"}})");
}

}  // namespace
}  // namespace pellix::analysis
