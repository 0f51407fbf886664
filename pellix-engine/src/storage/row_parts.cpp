#include "storage/row_parts.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/core_placement.h"

namespace pellix::storage {

namespace {

// Large enough that a hand-over is rare against the rows' reading, small enough to stay below
// the allocator's threshold for mapping memory of its own (each part would then be an mmap and
// a munmap, beside the other threads' page faults).
constexpr std::size_t kCopiedPartBytes = 64 * 1024;

void clear_copied_part(CopiedRowPart& part) {
  part.bytes.clear();
  part.rows.clear();
}

}  // namespace

void CopiedRows::add(std::string_view id, std::string_view text, bool is_text) {
  filling_.bytes.append(id);
  filling_.bytes.append(text);
  filling_.rows.push_back(CopiedRow{id.size(), text.size(), is_text});
  if (filling_.bytes.size() >= kCopiedPartBytes) hand_over();
}

void CopiedRows::hand_over() {
  if (inline_) {
    read_(filling_);
    clear_copied_part(filling_);
    return;
  }
  CopiedRowPart next;
  {
    const std::lock_guard lock(mutex_);
    ready_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_one();
  if (next.bytes.capacity() == 0) next.bytes.reserve(kCopiedPartBytes + kCopiedPartBytes / 4);
  filling_ = std::move(next);
}

void CopiedRows::end_of_rows() {
  {
    const std::lock_guard lock(mutex_);
    if (!filling_.rows.empty()) {
      ready_.push_back(std::move(filling_));
      filling_ = CopiedRowPart();
    }
    ended_ = true;
  }
  changed_.notify_one();
}

bool CopiedRows::take(CopiedRowPart& part) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ended_ || !ready_.empty(); });
  if (ready_.empty()) return false;
  part = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

void CopiedRows::give_back(CopiedRowPart part) {
  clear_copied_part(part);
  const std::lock_guard lock(mutex_);
  spare_.push_back(std::move(part));
}

void read_copied_rows_beside(const std::function<void(CopiedRows&)>& walk,
                             const std::function<void(const CopiedRowPart&)>& read) {
  CopiedRows rows(read);
  rows.filling_.bytes.reserve(kCopiedPartBytes + kCopiedPartBytes / 4);
  // What the walk threw on its own thread (a copy that found no memory), thrown again here once
  // the rows it added before are read, as it would have been had the caller stepped them.
  std::exception_ptr walk_failed;
  {
    // Joined however this block ends: the walk never waits for the reading, so it always ends.
    std::jthread stepping;
    try {
      stepping = std::jthread([&rows, &walk, &walk_failed] {
        // Both threads step or read the whole listing.
        runtime::leave_the_makers_core();
        try {
          walk(rows);
        } catch (...) {
          walk_failed = std::current_exception();
        }
        rows.end_of_rows();
      });
    } catch (const std::system_error&) {
      rows.inline_ = true;
      walk(rows);
      rows.end_of_rows();
    }
    CopiedRowPart part;
    while (rows.take(part)) {
      read(part);
      rows.give_back(std::move(part));
      part = CopiedRowPart();
    }
  }
  if (walk_failed) std::rethrow_exception(walk_failed);
}

}  // namespace pellix::storage
