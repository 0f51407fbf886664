/*
 * Checks the shared job helpers on both sides of each decision, with the error texts compared in
 * full, prefix included. Path checks run against real entries in a scratch directory.
 */
#include "jobs/job_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "database/scratch_directory.h"

namespace pellix::jobs {
namespace {

// "rec:assemble-mix" lacks the closing colon and "recassemble:mix" the opening one, while the bare
// marker is enough by itself.
TEST(JobFunctions, AssembleKeysAreFoundAnywhereButNeedBothColons) {
  struct Case {
    std::string_view key;
    bool assemble;
  };
  const Case kCases[] = {
      {"rec:assemble:mix", true},   {":assemble:", true},     {"x:assemble:", true},
      {"rec:assemble-mix", false},  {"recassemble:mix", false}, {"run:microphone", false},
      {"", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(is_assemble_key(c.key), c.assemble) << c.key;
}

// Plain integers can stand for frames and PCM because the templates only pass the value through.
TEST(JobFunctions, MissingValuesBecomeTheirErrorsWithTheirPrefixes) {
  EXPECT_EQ(require_frame(std::optional<int>()).error().text(), "Invalid input: Missing frame");
  EXPECT_EQ(*require_frame(std::optional<int>(7)), 7);
  EXPECT_EQ(require_recovery_pcm(false, 3).error().text(),
            "Storage failed: 復旧用PCMがありません");
  EXPECT_EQ(*require_recovery_pcm(true, 3), 3);
  EXPECT_EQ(require_text_recognizer(std::shared_ptr<int>()).error().text(),
            "AI unavailable: Text recognition is unavailable");
  EXPECT_TRUE(require_text_recognizer(std::make_shared<int>(1)).has_value());
  EXPECT_EQ(require_source_text(std::nullopt).error().text(),
            "Invalid state: Original screen text was discarded");
  EXPECT_EQ(*require_source_text("text"), "text");
  EXPECT_EQ(image_translation_instruction(std::nullopt),
            "Translate the text in the attached image.");
  EXPECT_EQ(image_translation_instruction("Keep names."), "Keep names.");
}

TEST(JobFunctions, PathExistsOnlyForAGivenPathWithMetadata) {
  database::ScratchDirectory dir;
  const auto file = dir.path() / "a.m4a";
  // The temporary stream closes at the end of this statement, so the file exists before the checks
  // below.
  std::ofstream(file) << "x";
  EXPECT_TRUE(path_exists(file));
  EXPECT_TRUE(path_exists(dir.path()));
  EXPECT_FALSE(path_exists(dir.path() / "missing"));
  EXPECT_FALSE(path_exists(std::nullopt));
}

TEST(JobFunctions, InvalidBlocksAreFoundByRectangleConfidenceOrLength) {
  // Each letter is one byte, so the count given is exactly the size that is checked.
  const auto block = [](double width, double confidence, std::size_t bytes) {
    records::TextBlock b;
    b.rect = {0, 0, width, 10};
    b.confidence = confidence;
    b.text.assign(bytes, 'a');
    return b;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(has_invalid_block({}));
  // The longest text allowed; one byte more fails on the next line.
  EXPECT_FALSE(has_invalid_block(std::vector{block(5, 0.9, 32000)}));
  EXPECT_TRUE(has_invalid_block(std::vector{block(5, 0.9, 32001)}));
  EXPECT_TRUE(has_invalid_block(std::vector{block(5, nan, 1)}));
  // Infinity must fail as well, so a test for NaN alone would not do.
  EXPECT_TRUE(has_invalid_block(std::vector{block(5, inf, 1)}));
  EXPECT_TRUE(has_invalid_block(std::vector{block(0, 0.5, 1)}));
  // The first block is valid, so the scan has to go on to the second to find the negative width.
  EXPECT_TRUE(has_invalid_block(std::vector{block(5, 0.5, 1), block(-1, 0.5, 1)}));
}

}  // namespace
}  // namespace pellix::jobs
