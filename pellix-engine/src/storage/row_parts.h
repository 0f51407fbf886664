#pragma once

// The rows of a long listing, stepped on a thread of their own and read on the caller's: the
// stepping thread copies each row's bytes into parts, and the caller reads each part into records
// while the next ones are stepped, on the same connection (whose lock the caller holds
// meanwhile). The caller's thread keeps every allocation its records make, as if it had stepped
// the rows itself; the parts' buffers go back to the stepping thread once read, so that the copies
// take the same few blocks over and over instead of new memory, whose first touch is a page
// fault each.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::storage {

// One copied row: its id's bytes, then its text's (or, for a column that holds no text, the
// reason it was refused), back to back in the part's bytes.
struct CopiedRow {
  std::size_t id_size = 0;
  std::size_t text_size = 0;
  bool is_text = true;
};

struct CopiedRowPart {
  std::string bytes;
  std::vector<CopiedRow> rows;

  // Each row as (id, text or refusal, is_text), in the order they were added.
  template <class Visit>
  void each(Visit&& visit) const {
    std::size_t at = 0;
    for (const CopiedRow& row : rows) {
      const std::string_view id(bytes.data() + at, row.id_size);
      const std::string_view text(bytes.data() + at + row.id_size, row.text_size);
      at += row.id_size + row.text_size;
      visit(id, text, row.is_text);
    }
  }
};

// The stepping thread's end of the hand-over.
class CopiedRows {
 public:
  void add(std::string_view id, std::string_view text, bool is_text);
  // No row follows: the caller reads the last parts while the walk may go on with other work.
  // The walk's end does the same.
  void end_of_rows();

 private:
  friend void read_copied_rows_beside(const std::function<void(CopiedRows&)>& walk,
                                      const std::function<void(const CopiedRowPart&)>& read);
  explicit CopiedRows(const std::function<void(const CopiedRowPart&)>& read) : read_(read) {}
  void hand_over();
  // The next part in order, or none once the walk has ended and every part was taken.
  bool take(CopiedRowPart& part);
  void give_back(CopiedRowPart part);

  const std::function<void(const CopiedRowPart&)>& read_;
  CopiedRowPart filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<CopiedRowPart> ready_;   // guarded by mutex_
  std::vector<CopiedRowPart> spare_;  // guarded by mutex_
  bool ended_ = false;                // guarded by mutex_
  // No thread could be started: the walk runs on the caller's thread, each part read as it fills.
  bool inline_ = false;
};

// Runs `walk` on a thread of its own, handing it the CopiedRows its rows are added to, and
// `read` on the calling thread for each part, in the order the rows were added, while the walk
// goes on. Every row added has been read, and the walk has ended, when it returns.
void read_copied_rows_beside(const std::function<void(CopiedRows&)>& walk,
                             const std::function<void(const CopiedRowPart&)>& read);

}  // namespace pellix::storage
