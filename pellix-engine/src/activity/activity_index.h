#pragma once

// What the job-activity view needs from the library, read in one pass under the connection
// mutex: every live owner of analysis work (capture items, manual inputs, and recordings without
// a capture item) with its title and class, and every analysis job in an active state whose
// owner is live, with its header and what kind of activity it is.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/ai_records.h"
#include "records/analysis_enums.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::activity {

// A job of neither activity work type whose header names no kind.
inline constexpr std::string_view kMissingOperationText = "Missing activity operation";

struct ActivityOwner {
  std::string title;
  std::optional<std::string> parent_id;  // a capture item's parent capture
  // Capture items and manual inputs can be opened from the view; a bare recording cannot.
  bool targetable = false;
  records::SourceClass source{};
  bool operator==(const ActivityOwner&) const = default;
};

struct ActivityJob {
  std::string id;
  std::string owner_id;  // a key of ActivityIndex::owners
  records::AnalysisHeader header;
  records::JobActivityKind kind{};
  bool operator==(const ActivityJob&) const = default;
};

struct ActivityIndex {
  std::map<std::string, ActivityOwner> owners;  // by id, byte-wise
  std::vector<ActivityJob> jobs;                // in the order of analysis_jobs.sequence
  bool operator==(const ActivityIndex&) const = default;
};

// Reads only; one failure (a damaged title, kind or header) fails the whole listing.
storage::StoreResult<ActivityIndex> list_activity(storage::Storage& storage);

// What the job-activity view names at each change of the jobs: the same jobs as list_activity,
// and of its owners only the jobs' owners and those in `shown` (the owners of the registry's
// jobs), each found by its id. Its cost follows the open work, not the size of the library, and
// only the owners it reads can fail it.
storage::StoreResult<ActivityIndex> list_shown_activity(storage::Storage& storage,
                                                        const std::set<std::string>& shown);

}  // namespace pellix::activity
