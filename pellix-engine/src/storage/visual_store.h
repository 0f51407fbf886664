#pragma once

// AI work over screen captures as the library keeps it: visual jobs (VisualWork bodies in the
// `visual_jobs` view over `analysis_jobs`), the text recognized in frames (`screen_documents`)
// and the translations and summaries made of it (`screen_results`).
//
// A document or result is stored only together with its job's move from "Running" to
// "Succeeded", in one transaction: a late output of a cancelled or retried job, or one for an
// item whose media is going, is dropped (false) and leaves no trace.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/capture_store.h"
#include "records/ai_records.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"

namespace pellix::capture::store {

inline constexpr std::size_t kRecentVisualJobsLimit = 100;
inline constexpr std::size_t kRecentResultsPerCategory = 4;

// Inserts or rewrites the job for a live item (else NotFound with the item id); touches the item
// in the work signal only when the stored body really changed.
StoreResult<void> save_visual_job(Storage& storage, std::string_view job_id,
                                  std::string_view item_id, const records::VisualWork& work);
// Saves many jobs as save_visual_job does, in one transaction: a job whose item is not live is
// skipped; any other failure saves none of them.
StoreResult<void> save_visual_jobs(Storage& storage, const std::vector<records::VisualWork>& works);
// Rewrites an existing job without asking whether its item is still live: how the work of an
// item that went away is settled. A row that is gone stays gone.
StoreResult<void> rewrite_visual_job(Storage& storage, const records::VisualWork& work);
// A missing row is a Storage error ("Query returned no rows").
StoreResult<records::VisualWork> visual_job(Storage& storage, std::string_view job_id);
// The AI jobs of visual work for the overview: active ones newest first, then settled ones
// newest first, at most 100 in all (of `owner_id` alone when given). A job whose body cannot be
// read is left out (and reported when it is valid JSON).
StoreResult<std::vector<records::AIJob>> recent_visual_jobs(
    Storage& storage, std::optional<std::string_view> owner_id = std::nullopt);
StoreResult<records::ScreenDocument> screen_document(Storage& storage, std::string_view document_id);
// The item's documents, or every item's, in insertion order.
StoreResult<std::vector<records::ScreenDocument>> screen_documents(
    Storage& storage, std::optional<std::string_view> item_id);

// Jobs queued, running, cancelling, awaiting setup or waiting for a provider, oldest first. A
// job whose body cannot be read is left out and reported (Storage::damaged_rows).
StoreResult<std::vector<records::VisualWork>> active_visual_jobs(
    Storage& storage, std::optional<std::string_view> item_id);
// Jobs of no plan that have neither succeeded nor been cancelled, oldest first; a job whose body
// cannot be read is left out and reported, as above.
StoreResult<std::vector<records::VisualWork>> unplanned_visual_jobs(Storage& storage);
// Queued manual jobs, except those that belong to a plan that is not live; the count stops at
// `limit`.
StoreResult<std::uint64_t> queued_manual_visual_jobs(
    Storage& storage, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Stores the document of a running job and completes the job; the document becomes the item's
// current one unless the current one is of the same epoch and a later frame.
// `work`: the running job's own copy of its work, written in place of the stored one.
StoreResult<bool> store_screen_document(Storage& storage, std::string_view job_id,
                                        const records::ScreenDocument& document,
                                        const std::optional<records::VisualWork>& work = std::nullopt);
// Stores the result of a running job and completes the job.
StoreResult<bool> store_screen_result(Storage& storage, const records::ScreenResult& result,
                                      const std::optional<records::VisualWork>& work = std::nullopt);
// The four newest translations, current summaries and cumulative summaries of the item, oldest
// first by creation time.
StoreResult<std::vector<records::ScreenResult>> recent_screen_results(Storage& storage,
                                                                      std::string_view item_id);

}  // namespace pellix::capture::store
