#pragma once

// The queued summary jobs as the dispatch pass reads them, each with the state of the jobs it
// waits for. The list is read a page at a time and the library's connection is released between
// pages: a retry or a cancel made beside a pass over a long queue waits for one page, never for
// the whole queue.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "records/summary_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::analysis::store {

inline constexpr std::size_t kPendingSummaryPage = 64;

struct PendingSummary {
  records::StoredSummary stored;
  // planning::store::dependency_state of the job, read with its row.
  storage::StoreResult<std::optional<records::AnalysisJobState>> blocked;
};

// Handed each page once it is read, with the connection released; false ends the read there.
// The caller's work on a page is what lets a store call waiting for the connection take it
// between two pages.
using PendingSummaryPage = std::function<bool(std::span<const PendingSummary>)>;

// Summary jobs of live recordings that wait to be (re)started, oldest first (the order of
// pending_summary_jobs); a job whose body cannot be read is left out and reported, one whose id
// `skip` holds is left out unread. Each page is as current as the moment it was read. Once
// `on_page` answers false the jobs read so far are returned.
storage::StoreResult<std::vector<PendingSummary>> pending_summaries(
    storage::Storage& storage, const std::set<std::string, std::less<>>& skip,
    const PendingSummaryPage& on_page = {}, std::size_t page = kPendingSummaryPage);

}  // namespace pellix::analysis::store
