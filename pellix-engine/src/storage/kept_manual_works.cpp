#include "storage/kept_manual_works.h"

#include <utility>

namespace pellix::manual::store {

StoreResult<std::vector<KeptManualWorks::Work>> KeptManualWorks::open_jobs(Storage& storage) {
  std::vector<Work> works;
  std::unordered_map<std::int64_t, Kept> read;
  read.reserve(kept_.size());
  auto walked = visit_open_jobs(storage, [&](const database::Row& row) -> StoreResult<void> {
    auto sequence = storage::stored(row.get<std::int64_t>(0));
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    // A kept body was well-formed when it was read, so a text equal to it needs no check of its
    // own.
    if (auto found = kept_.find(*sequence); found != kept_.end()) {
      if (const auto text = row.unchecked_text(1); text && *text == found->second.body) {
        works.push_back(found->second.work);
        read.insert(kept_.extract(found));
        return {};
      }
    }
    auto text = storage::stored(row.get<std::string_view>(1));
    if (!text) return std::unexpected(std::move(text.error()));
    auto work = storage::read_record<records::ManualWork>(*text);
    if (!work) return std::unexpected(std::move(work.error()));
    auto shared = std::make_shared<const records::ManualWork>(std::move(*work));
    works.push_back(shared);
    read.insert_or_assign(*sequence, Kept{std::string(*text), std::move(shared)});
    return {};
  });
  // What a failed read met is not kept: the next read starts afresh.
  kept_ = walked ? std::move(read) : std::unordered_map<std::int64_t, Kept>();
  if (!walked) return std::unexpected(std::move(walked.error()));
  return works;
}

}  // namespace pellix::manual::store
