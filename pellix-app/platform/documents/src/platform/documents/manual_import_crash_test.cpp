// A process importing PDFs into a manual input is killed at random moments; the library it
// leaves opens again, and every attachment is either whole (its pages stored with its checksum)
// or has stored no page at all.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/documents/crash_test_support.h"
#include "platform/documents/document_test_support.h"
#include "storage/manual_store.h"

namespace pellix::platform::documents {
namespace {

// The four rounds share one library, so each child after the first starts on what an earlier kill
// and reopening left behind.
TEST(ManualImportCrash, AKilledImportLeavesEachAttachmentWholeOrWithoutPages) {
  database::ScratchDirectory dir;
  std::string library = (dir.path() / "library").string();
  std::string pdf = (dir.path() / "report.pdf").string();
  std::vector<testing::PdfPage> pages(40);
  for (int p = 0; p < 40; ++p)
    pages[p].lines = {{"Report page " + std::to_string(p + 1), 72, 100, 18}};
  ASSERT_TRUE(testing::write_pdf(pdf, pages));

  // The printed seed repeats the delays of a failed run, though where a kill lands still depends
  // on the machine's speed.
  const auto seed = static_cast<unsigned>(std::random_device{}());
  std::printf("manual import crash seed %u\n", seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 4; ++round) {
    auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random));
    std::string input = testing::run_and_kill(PELLIX_MANUAL_IMPORT_CHILD, library, pdf, delay);
    ASSERT_FALSE(input.empty()) << "the child did not start (round " << round << ")";

    auto engine = engine::testing::open_engine(library);
    ASSERT_TRUE(engine) << engine.error().text() << " (seed " << seed << ")";
    auto& storage = *engine->state()->storage();
    // The list may be empty when the kill came before an attachment was recorded; the round then
    // passes on the reopening alone.
    auto attachments = manual::store::manual_attachments(storage, input);
    ASSERT_TRUE(attachments);
    for (const auto& attachment : *attachments) {
      // This asserts that the lookup worked, not that page 1 exists; a missing page is an empty
      // optional inside a successful result, which the branches below tell apart.
      auto first = manual::store::manual_page(storage, attachment.id, 1);
      ASSERT_TRUE(first);
      if (attachment.pages == 0) {
        EXPECT_FALSE(first->has_value()) << "half an import, seed " << seed;
        EXPECT_TRUE(attachment.checksum.empty());
      } else {
        EXPECT_EQ(attachment.pages, 40u);
        EXPECT_EQ(attachment.checksum.size(), 64u);
        // Page 1 and page 40 stand for the whole: a count of 40 with the last page missing would
        // be a half-stored import.
        EXPECT_TRUE(manual::store::manual_page(storage, attachment.id, 40)->has_value());
      }
    }
    // Closed before the next round, whose child opens the same library.
    engine->shutdown();
  }
}

}  // namespace
}  // namespace pellix::platform::documents
