#pragma once

// Where each capture item stands in the library's list, found by its id.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/capture_records.h"

namespace pellix::app {

// An open-addressing table of positions in a list of items, keyed by the items' ids but holding
// no id of its own: a slot keeps a position and its id's hash, and a lookup compares the id it
// lands on in the list itself. Made over the tens of thousands of items of a large library at
// each start, it copies no id and allocates once, where a map of the ids made a copy and a node
// of each. The list is passed to every call, as it stands at that moment; the first of equal
// ids is the one found.
class CaptureItemPositions {
 public:
  using Items = std::vector<bridge::CaptureItem>;

  void rebuild(const Items& items);
  void clear();
  // The position of `id` in `items`, or its size when no item listed has that id.
  [[nodiscard]] std::size_t find(std::string_view id, const Items& items) const;
  // The item at `at` is about to be taken out of `items` (still in it): the items after it move
  // up by one.
  void erase(std::size_t at, const Items& items);
  // An item was put in front of `items` (already in it): every other moves down by one.
  void insert_front(const Items& items);

 private:
  struct Slot {
    std::uint32_t position_after = 0;  // 0: empty; otherwise the position plus one
    std::uint32_t hash = 0;
  };
  [[nodiscard]] std::size_t home(std::uint32_t hash) const { return hash & mask_; }
  void place(std::uint32_t hash, std::size_t position, const Items& items);

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

}  // namespace pellix::app
