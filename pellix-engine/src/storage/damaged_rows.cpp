/*
 * Keeps a mutex-guarded map of rows that could not be read, keyed by table and printable id, and
 * hands it out as a copied list. Two free functions serve it and its callers: one compares a
 * record's id with its row, the other makes any bytes valid UTF-8.
 */
#include "storage/damaged_rows.h"

#include "base/path_component.h"
#include "records/utf8.h"

namespace pellix::storage {

void DamagedRows::report(std::string_view table, std::string_view id, std::string_view reason) {
  std::lock_guard lock(mutex_);
  // Assigning through operator[] overwrites the earlier reason, so a row reported by every listing
  // still counts once.
  rows_[{std::string(table), printable_text(id)}] = std::string(reason);
}

std::vector<DamagedRow> DamagedRows::list() const {
  std::lock_guard lock(mutex_);
  std::vector<DamagedRow> rows;
  rows.reserve(rows_.size());
  for (const auto& [key, reason] : rows_) rows.push_back({key.first, key.second, reason});
  return rows;
}

std::size_t DamagedRows::count() const {
  std::lock_guard lock(mutex_);
  return rows_.size();
}

std::optional<std::string> row_id_problem(std::string_view record_id, std::string_view row_id) {
  if (record_id != row_id) return std::string(kRowIdMismatchText);
  if (auto checked = checked_path_component(record_id); !checked) {
    return std::string(checked.error().message());
  }
  return std::nullopt;
}

std::string printable_text(std::string_view bytes) {
  if (records::is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = records::utf8_sequence_length(bytes, i);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      // Steps over one byte only, so "a\xFFb" becomes a, U+FFFD, b.
      ++i;
    } else {
      text.append(bytes, i, length);
      i += length;
    }
  }
  return text;
}

}  // namespace pellix::storage
