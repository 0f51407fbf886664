#pragma once

// The shared table of AI jobs (`analysis_jobs`) as every analysis and planning store uses it:
// whether an owner is still live, the upsert of one job row, the state of one job whatever its
// work type, and the artifacts jobs produced (`analysis_job_outputs`). Every call runs on a
// connection whose mutex the caller holds; none takes a lock of its own.
//
// A contract is stored as its JSON text (the name in double quotes, as the writer emits it), in
// every write and every comparison.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/sqlite.h"
#include "records/analysis_enums.h"
#include "records/planning_enums.h"
#include "storage/queries.h"

namespace pellix::planning::store {

// One row of `analysis_jobs` as callers hand it in.
struct JobRow {
  std::string id;
  std::string owner_id;
  std::string work_type;  // "transcription", "audio_summary", "visual" or "manual"
  std::string body;
};

}  // namespace pellix::planning::store

namespace pellix::analysis {

// Live: a recording, capture item or manual input carries the id and is not deleted, and no
// soft-deleted recording or capture item carries it. Otherwise NotFound with the id.
storage::StoreResult<void> owner_is_live(database::Connection& conn, std::string_view owner_id);
// The same condition over the SQL expression `owner` (a column or a parameter), for a read that
// checks many owners in one statement.
std::string owner_live_condition(std::string_view owner);

}  // namespace pellix::analysis

namespace pellix::analysis::store {

// A job's state is the one of its row in `analysis_job_states`, never the one its body names: a
// settlement may have written the row alone. Given as JSON, null when the body had none.
inline constexpr std::string_view kJobStateSql =
    "SELECT json_quote(s.state) FROM analysis_jobs j JOIN analysis_job_states s ON "
    "s.sequence=j.sequence WHERE j.id=?1";

// The contract as stored: its JSON text.
std::string contract_text(records::ArtifactContract contract);

// A second output of one job for one contract replaces the artifact id.
storage::StoreResult<void> record_job_output(database::Connection& conn, std::string_view job_id,
                                             std::string_view artifact_id,
                                             records::ArtifactContract contract);
// Checks the owner, then inserts the row or replaces only the body of an existing id (its owner,
// work type and sequence stay).
storage::StoreResult<void> save_job_row(database::Connection& conn,
                                        const planning::store::JobRow& row);
// The same write for a caller that found the owner live in the transaction it holds.
storage::StoreResult<void> save_job_row_of_live_owner(database::Connection& conn,
                                                      const planning::store::JobRow& row);
// The job's state; NotFound with the id for a missing row, Storage for a body without a readable
// state.
storage::StoreResult<records::AnalysisJobState> job_state(database::Connection& conn,
                                                          std::string_view job_id);

// The ids of a recording's latest transcription run and latest summary job (by creation), each
// absent when the recording has none.
struct LatestAudioJobs {
  std::optional<std::string> transcription;
  std::optional<std::string> summary;
};
storage::StoreResult<LatestAudioJobs> latest_audio_jobs(database::Connection& conn,
                                                        std::string_view recording_id);
// The latest run and summary job of every owner that has one, in one pass over the job index.
storage::StoreResult<std::unordered_map<std::string, LatestAudioJobs>> latest_audio_jobs_by_owner(
    database::Connection& conn);
// How many live recordings' latest runs and latest summary jobs are Queued and in no plan: what
// the recordings hold of the shared AI queue. Counting stops at `limit`.
storage::StoreResult<std::uint64_t> queued_audio_jobs(database::Connection& conn,
                                                      std::uint64_t limit);

}  // namespace pellix::analysis::store
