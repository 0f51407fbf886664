/*
 * Runs a table of ids through the check and expects the joining function to refuse the same ones
 * with an error.
 */
#include "base/path_component.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix::storage {
namespace {

TEST(PathComponent, AcceptsOnlyIdsThatNameOneEntryInTheirFolder) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // The explicit length 3 keeps the NUL inside the id, since the bare literal would give just "a";
  // "rec\xc3" ends in a UTF-8 lead byte without its continuation.
  const Case kCases[] = {
      {"3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f", true},
      {"manual-2024.note", true},
      {"録音", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/etc", false},
      {"a..b", false},
      {std::string("a\0b", 3), false},
      {"\xff\xfe", false},
      {"rec\xc3", false},
  };
  for (const Case& c : kCases) {
    auto checked = checked_path_component(c.id);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "Invalid input: Invalid library item id");
      EXPECT_FALSE(child_path("/data/recordings", c.id));
    }
  }
  EXPECT_EQ(child_path("/data/recordings", "abc").value(), "/data/recordings/abc");
}

}  // namespace
}  // namespace pellix::storage
