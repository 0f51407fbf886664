#include "runtime/uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace pellix::runtime {
namespace {

TEST(RandomUuid, IsVersionFourAndDistinctOneAtATimeOrDrawnInBatches) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // One at a time, then from batches of one, of three (a batch ends inside the run) and larger
  // than the run.
  for (const std::size_t batch : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
    SCOPED_TRACE(batch);
    RandomUuids uuids(batch);
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      const auto id = batch == 0 ? random_uuid() : uuids.next();
      ASSERT_TRUE(id);
      EXPECT_TRUE(std::regex_match(*id, form)) << *id;
      seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 100u);
  }
}

}  // namespace
}  // namespace pellix::runtime
