#pragma once

// Rows a listing had to leave out. A row written by hand, by an older build or by a disk that
// lost a sector can hold bytes no reader accepts; such a row must cost the user that one row,
// never the rest of the library. Every listing over a whole table therefore reads each row on
// its own: a row whose stored text cannot be read is left out and reported here, and only a
// failure of the database itself fails the listing.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::storage {

// One row left out: its table, its id (bytes that are not UTF-8 shown as U+FFFD) and why.
struct DamagedRow {
  std::string table;
  std::string id;
  std::string reason;
  bool operator==(const DamagedRow&) const = default;
};

// The rows left out since the library was opened, once per table and id, with the latest
// reason. Any thread may report and read; the lock is a leaf, taken under any other.
class DamagedRows {
 public:
  void report(std::string_view table, std::string_view id, std::string_view reason);
  // In table, then id order.
  std::vector<DamagedRow> list() const;
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> rows_;  // guarded by mutex_
};

inline constexpr std::string_view kRowIdMismatchText = "Record id does not match its row";

// Why a record cannot stand for its row: its id is not the row's, or is no library id (one that
// can name a folder). None when it can.
std::optional<std::string> row_id_problem(std::string_view record_id, std::string_view row_id);

// The text with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
std::string printable_text(std::string_view bytes);

}  // namespace pellix::storage
