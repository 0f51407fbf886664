#include "models/capture_item_positions.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace pellix::app {
namespace {

std::uint32_t capture_id_hash(std::string_view id) {
  const std::size_t full = std::hash<std::string_view>{}(id);
  return static_cast<std::uint32_t>(full ^ (full >> 32));
}

}  // namespace

void CaptureItemPositions::clear() {
  slots_.clear();
  mask_ = 0;
  used_ = 0;
}

void CaptureItemPositions::rebuild(const Items& items) {
  // At most half full: the probes stay short, and an item added alone rarely makes it anew.
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, items.size() * 2 + 2));
  slots_.assign(size, Slot{});
  mask_ = size - 1;
  used_ = 0;
  for (std::size_t i = 0; i < items.size(); ++i) place(capture_id_hash(items[i].id), i, items);
}

void CaptureItemPositions::place(std::uint32_t hash, std::size_t position, const Items& items) {
  for (std::size_t at = home(hash);; at = (at + 1) & mask_) {
    Slot& slot = slots_[at];
    if (slot.position_after == 0) {
      slot = Slot{static_cast<std::uint32_t>(position + 1), hash};
      ++used_;
      return;
    }
    // An id listed twice is found where it stands first.
    if (slot.hash == hash && items[slot.position_after - 1].id == items[position].id) return;
  }
}

std::size_t CaptureItemPositions::find(std::string_view id, const Items& items) const {
  if (slots_.empty()) return items.size();
  const std::uint32_t hash = capture_id_hash(id);
  for (std::size_t at = home(hash);; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.position_after == 0) return items.size();
    if (slot.hash == hash && slot.position_after <= items.size() &&
        items[slot.position_after - 1].id == id) {
      return slot.position_after - 1;
    }
  }
}

void CaptureItemPositions::erase(std::size_t at, const Items& items) {
  if (slots_.empty() || at >= items.size()) return;
  const std::uint32_t hash = capture_id_hash(items[at].id);
  std::size_t hole = home(hash);
  while (slots_[hole].position_after != at + 1) {
    // Not listed here (an id listed twice, found at its first place): nothing to take out.
    if (slots_[hole].position_after == 0) break;
    hole = (hole + 1) & mask_;
  }
  if (slots_[hole].position_after == at + 1) {
    slots_[hole] = Slot{};
    --used_;
    // Every slot after the hole up to the next empty one whose probe passed through the hole
    // moves into it, so that no lookup stops at the hole before reaching its id.
    for (std::size_t next = (hole + 1) & mask_; slots_[next].position_after != 0;
         next = (next + 1) & mask_) {
      const std::size_t wanted = home(slots_[next].hash);
      const bool stays = ((next - wanted) & mask_) < ((next - hole) & mask_);
      if (stays) continue;
      slots_[hole] = slots_[next];
      slots_[next] = Slot{};
      hole = next;
    }
  }
  for (Slot& slot : slots_) slot.position_after -= slot.position_after > at + 1 ? 1 : 0;
}

void CaptureItemPositions::insert_front(const Items& items) {
  if (items.empty()) return;
  if (slots_.empty() || (used_ + 1) * 2 > slots_.size()) {
    rebuild(items);
    return;
  }
  for (Slot& slot : slots_) slot.position_after += slot.position_after != 0 ? 1 : 0;
  place(capture_id_hash(items.front().id), 0, items);
}

}  // namespace pellix::app
