/*
 * Lists the summary jobs waiting to start in two stages. The first reads only their sequences, in
 * one short hold of the connection; the second fetches the bodies page by page, each page under
 * its own hold together with the state of its jobs' dependencies. Between pages the caller's
 * callback runs without the connection and may end the read. As the queue can change between
 * holds, each body's state is checked again once parsed.
 */
#include "storage/pending_summaries.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "storage/analysis_store.h"
#include "storage/damaged_rows.h"
#include "storage/planning_store.h"

namespace pellix::analysis::store {
namespace {

// Read from the state index alone: no body is parsed to find the queue.
constexpr std::string_view kPendingSummarySequencesSql =
    "SELECT sequence FROM analysis_job_states INDEXED BY analysis_job_states_open WHERE "
    "work_type='audio_summary' AND (state IS NULL OR state NOT IN ('Cancelled','Succeeded')) AND "
    "(state IS NULL OR state NOT IN "
    "('Running','CatchingUp','Cancelling','Cancelled','Failed','Succeeded')) ORDER BY sequence";
// One page, by row: ?1 is a JSON array of sequences. A row that changed since the sequences were
// read is dropped by its state once parsed.
constexpr std::string_view kPendingSummaryPageSql =
    "SELECT j.id,j.body FROM json_each(?1) s JOIN analysis_jobs j ON j.sequence=s.value JOIN "
    "recordings r ON r.id=j.owner_id WHERE r.deleted=0 AND j.work_type='audio_summary' ORDER BY "
    "j.sequence";
// Damage is reported under this name, while the page query itself reads analysis_jobs.
constexpr std::string_view kPendingSummaryTable = "summary_jobs";

// Sequences 3 and 7 give "[3,7]", and none give "[]". A size above 1 means a number already
// follows the bracket, so a comma is due.
std::string pending_page_array(std::span<const std::int64_t> sequences) {
  std::string text = "[";
  for (const auto sequence : sequences) {
    if (text.size() > 1) text += ',';
    text += std::to_string(sequence);
  }
  text += ']';
  return text;
}

}  // namespace

storage::StoreResult<std::vector<PendingSummary>> pending_summaries(
    storage::Storage& storage, const std::set<std::string, std::less<>>& skip,
    const PendingSummaryPage& on_page, std::size_t page) {
  // Fixes the list for the whole call: a job queued after this read is not in it.
  auto sequences = storage.with_connection([](database::Connection& conn) {
    return storage::query_columns<std::int64_t>(conn, kPendingSummarySequencesSql, {});
  });
  if (!sequences) return std::unexpected(std::move(sequences.error()));
  std::vector<PendingSummary> listed;
  const std::span<const std::int64_t> all(*sequences);
  // A page of 0 would leave `first` where it is and the loop would not end.
  page = std::max<std::size_t>(page, 1);
  for (std::size_t first = 0; first < all.size(); first += page) {
    // The last page may be short: 130 sequences in pages of 64 start at 0, 64 and 128, the last
    // with 2.
    const std::string array =
        pending_page_array(all.subspan(first, std::min(page, all.size() - first)));
    // Rows can be dropped, so the page's jobs are counted from here and not from `first`.
    const std::size_t page_start = listed.size();
    // The dependencies are read under the same hold as the page, after its statement ended.
    auto read =
        storage.with_connection([&](database::Connection& conn) -> storage::StoreResult<void> {
          auto walked = storage::visit_rows(
              conn, kPendingSummaryPageSql, {array},
              [&](const database::Row& row) -> storage::StoreResult<void> {
                // Comes before the parse, so a skipped job costs no JSON reading and its damage is
                // not reported.
                if (skip.contains(row.bytes(0))) return {};
                auto record = storage::readable_record<records::StoredSummary>(row, 1);
                if (!record) {
                  storage.damaged_rows().report(kPendingSummaryTable, row.bytes(0), record.error());
                } else if (auto refused = storage::row_id_problem(record->job.id, row.bytes(0))) {
                  storage.damaged_rows().report(kPendingSummaryTable, row.bytes(0), *refused);
                } else if (is_pending_summary(record->job.state)) {
                  listed.push_back(PendingSummary{std::move(*record),
                                                  std::optional<records::AnalysisJobState>()});
                }
                return {};
              });
          if (!walked) return walked;
          // A failed dependency read is kept in that job's `blocked` and does not end the listing.
          for (std::size_t i = page_start; i < listed.size(); ++i) {
            listed[i].blocked = planning::store::dependency_state(conn, listed[i].stored.job.id);
          }
          return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    // Points into `listed`, so it holds only until the next page adds jobs, which may move them.
    const std::span<const PendingSummary> read_now(listed.data() + page_start,
                                                   listed.size() - page_start);
    // The callback is asked even when the page kept no job, and a stop keeps the jobs of this
    // page.
    if (on_page && !on_page(read_now)) break;
  }
  return listed;
}

}  // namespace pellix::analysis::store
