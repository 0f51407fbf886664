#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_index.h"
#include "jobs/job_registry.h"
#include "records/activity_records.h"

namespace pellix::activity {

// What the overview needs of the scheduler, asked per job id: the admission label of a waiting
// AI request ("source_busy", "operation_busy", "model_busy") or none.
using AdmissionLabel = std::function<std::optional<std::string_view>(std::string_view id)>;

// The job-activity overview from the activity list, the registry's rows and the scheduler's
// answers. Pure: every source is read beforehand by the caller.
records::JobActivitySnapshot build_job_activity(
    const ActivityIndex& index, std::vector<jobs::JobSnapshot> rows,
    const AdmissionLabel& admission, std::vector<records::SourceExecutionResource> resources);

}  // namespace pellix::activity
