// The library's index of item positions against a plain search of the list, through the changes
// the library makes to it: whole lists, items taken out anywhere, items added in front.

#include "models/capture_item_positions.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace pellix::app {
namespace {

using Items = CaptureItemPositions::Items;

bridge::CaptureItem positions_item(std::string id) {
  bridge::CaptureItem item;
  item.id = std::move(id);
  return item;
}

void expect_positions(const CaptureItemPositions& positions, const Items& items,
                      const std::vector<std::string>& absent) {
  // Where a plain walk of the list finds each id first.
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < items.size(); ++i) first.try_emplace(items[i].id, i);
  for (const auto& [id, at] : first) ASSERT_EQ(positions.find(id, items), at) << id;
  for (const std::string& id : absent) ASSERT_EQ(positions.find(id, items), items.size()) << id;
}

TEST(CaptureItemPositions, EveryIdIsFoundWhereItStandsThroughRemovalsAndAdditions) {
  // Short ids (kept inside the string) and long ones like the engine's, enough of them that
  // probes run into each other and wrap around the table's end.
  Items items;
  for (int i = 0; i < 1200; ++i) {
    items.push_back(positions_item(i % 3 == 0 ? std::to_string(i)
                                              : "0000-capture-item-" + std::to_string(i * 7919)));
  }
  CaptureItemPositions positions;
  EXPECT_EQ(positions.find(items[0].id, items), items.size()) << "nothing is found before a build";
  positions.rebuild(items);
  std::vector<std::string> absent = {"", "missing", "0000-capture-item-1"};
  expect_positions(positions, items, absent);
  std::mt19937 random(20261220);
  int added = 0;
  for (int step = 0; step < 600; ++step) {
    if (random() % 3 == 0) {
      items.insert(items.begin(), positions_item("added-" + std::to_string(added++)));
      positions.insert_front(items);
    } else {
      const std::size_t at = random() % items.size();
      absent.push_back(items[at].id);
      positions.erase(at, items);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (step % 25 == 0) expect_positions(positions, items, absent);
  }
  expect_positions(positions, items, absent);
  // Emptied one by one, then filled again from nothing: the table grows as it goes.
  while (!items.empty()) {
    positions.erase(items.size() - 1, items);
    items.pop_back();
  }
  for (int i = 0; i < 100; ++i) {
    items.insert(items.begin(), positions_item("again-" + std::to_string(i)));
    positions.insert_front(items);
  }
  expect_positions(positions, items, absent);
}

TEST(CaptureItemPositions, AnIdListedTwiceIsFoundAtItsFirstPlace) {
  Items items = {positions_item("a"), positions_item("b"), positions_item("a")};
  CaptureItemPositions positions;
  positions.rebuild(items);
  EXPECT_EQ(positions.find("a", items), 0u);
  EXPECT_EQ(positions.find("b", items), 1u);
  positions.clear();
  EXPECT_EQ(positions.find("a", items), items.size());
}

}  // namespace
}  // namespace pellix::app
