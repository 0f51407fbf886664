/*
 * Builds the job-activity view by merging two sources: the registry's snapshot of jobs in this
 * process and the stored analysis jobs of an ActivityIndex. Registry jobs are placed first, with
 * children nested under parents, and stored jobs that no registry row refers to are added after
 * them. Every entry has a text id, and a map from that id to its position is what keeps an entry
 * from being placed twice. The placed entries are then sorted into groups and counted, while slot
 * use is counted from the registry rows themselves.
 */
#include "activity/job_activity.h"

#include <algorithm>
#include <map>
#include <set>

namespace pellix::activity {
namespace {

using records::JobActivityEntry;
using records::JobActivityPhase;
using records::JobActivityWait;

// The registry's enumerations and the records' share their order.
records::JobActivityKind kind_of(jobs::JobKind kind) {
  return static_cast<records::JobActivityKind>(kind);
}
JobActivityPhase phase_of(jobs::JobPhase phase) { return static_cast<JobActivityPhase>(phase); }

// A missing label and an unknown one both become the plain queue reason, so a new label needs an
// entry here to be told apart.
JobActivityWait wait_from_label(const std::optional<std::string>& label) {
  static const std::map<std::string_view, JobActivityWait> kLabels = {
      {"execution_capacity", JobActivityWait::capacity},
      {"dependencies", JobActivityWait::dependencies},
      {"capture_priority", JobActivityWait::capture},
      {"source_busy", JobActivityWait::source},
      {"operation_busy", JobActivityWait::operation},
      {"model_busy", JobActivityWait::model},
  };
  if (!label) return JobActivityWait::queue;
  auto found = kLabels.find(*label);
  return found == kLabels.end() ? JobActivityWait::queue : found->second;
}

// Orders phases by how far along they are, for merging two jobs under one entry. Starting and
// running rank equal, so neither replaces the other.
int phase_rank(JobActivityPhase phase) {
  switch (phase) {
    case JobActivityPhase::waiting: return 0;
    case JobActivityPhase::settling: return 1;
    case JobActivityPhase::starting: return 3;
    case JobActivityPhase::running: return 3;
  }
  return 0;
}

struct Row {
  jobs::JobSnapshot snapshot;
  std::optional<std::string> label;  // the waiting label after the scheduler's answer
};

// An unknown owner or an empty title leaves the entry's fields unset. An owner that is not
// targetable gives its title but no target.
void fill_owner(const ActivityIndex& index, const std::string& owner, JobActivityEntry& entry) {
  auto found = index.owners.find(owner);
  if (found == index.owners.end()) return;
  if (!found->second.title.empty()) entry.title = found->second.title;
  if (found->second.targetable) {
    entry.target = records::JobActivityTarget{found->first, found->second.source};
  }
}

// Calls itself for each row whose parent is this job, so descendants of any depth end up nested.
JobActivityEntry entry_of(const ActivityIndex& index, const std::vector<Row>& rows,
                          const Row& row) {
  const auto& job = row.snapshot;
  JobActivityEntry entry;
  // The two prefixes keep stored ids and registry numbers apart: external id "7" gives
  // "analysis:7", while a job numbered 7 without one gives "execution:7".
  entry.id = job.external_id ? "analysis:" + *job.external_id
                             : "execution:" + std::to_string(job.id);
  fill_owner(index, job.owner, entry);
  entry.kind = kind_of(job.kind);
  entry.phase = phase_of(job.phase);
  if (job.phase == jobs::JobPhase::kWaiting) {
    // Unfinished dependencies outrank the label; it counts only once the job is ready and still
    // waiting.
    entry.waiting_reason = job.ready ? wait_from_label(row.label) : JobActivityWait::dependencies;
  }
  for (const auto& other : rows) {
    if (other.snapshot.parent == job.id) entry.children.push_back(entry_of(index, rows, other));
  }
  return entry;
}

std::optional<records::JobActivityKind> stored_kind(const ActivityJob& job) {
  return job.kind;
}

}  // namespace

records::JobActivitySnapshot build_job_activity(
    const ActivityIndex& index, std::vector<jobs::JobSnapshot> snapshot,
    const AdmissionLabel& admission, std::vector<records::SourceExecutionResource> resources) {
  std::vector<Row> rows;
  rows.reserve(snapshot.size());
  for (auto& job : snapshot) {
    Row row{std::move(job), std::nullopt};
    if (row.snapshot.waiting_on) row.label = std::string(*row.snapshot.waiting_on);
    // The scheduler is asked just about waiting jobs that carry a stored analysis job. Its answer
    // replaces the registry's own label, which stays if there is no answer.
    if (row.snapshot.phase == jobs::JobPhase::kWaiting && row.snapshot.external_id && admission) {
      if (auto label = admission(*row.snapshot.external_id)) row.label = std::string(*label);
    }
    rows.push_back(std::move(row));
  }

  // Top-level entries keyed by id; a second job with the same id becomes a child of the first.
  struct Placed {
    JobActivityEntry entry;
    records::JobActivityGroup group;
  };
  std::vector<Placed> placed;
  // Holds positions rather than pointers, because `placed` may move its elements as it grows.
  std::map<std::string, std::size_t> by_id;
  std::set<std::string> external_ids;
  for (const auto& row : rows) {
    // Done before children are skipped, so a stored job carried by a child is not listed again at
    // top level.
    if (row.snapshot.external_id) external_ids.insert(*row.snapshot.external_id);
    if (row.snapshot.parent) continue;
    auto entry = entry_of(index, rows, row);
    auto group = static_cast<records::JobActivityGroup>(row.snapshot.group);
    auto existing = by_id.find(entry.id);
    if (existing == by_id.end()) {
      by_id.emplace(entry.id, placed.size());
      placed.push_back({std::move(entry), group});
      continue;
    }
    auto& first = placed[existing->second].entry;
    // The second job gives up the shared id. With external id "a" on jobs 4 and 9, job 4 stays
    // "analysis:a" and job 9 becomes its child "execution:9".
    entry.id = "execution:" + std::to_string(row.snapshot.id);
    // The parent entry shows the more advanced phase of the two. A higher rank than another phase
    // is never waiting, so the old waiting reason has to go.
    if (phase_rank(entry.phase) > phase_rank(first.phase)) {
      first.phase = entry.phase;
      first.waiting_reason.reset();
    }
    first.children.push_back(std::move(entry));
  }

  // Open analysis work that no registered job carries yet.
  for (const auto& job : index.jobs) {
    if (external_ids.contains(job.id)) continue;
    JobActivityEntry entry;
    entry.id = "analysis:" + job.id;
    fill_owner(index, job.owner_id, entry);
    entry.kind = *stored_kind(job);
    const auto state = job.header.state;
    using State = records::AnalysisJobState;
    if (state == State::Cancelling) {
      entry.phase = JobActivityPhase::settling;
    } else {
      entry.phase = JobActivityPhase::waiting;
      if (state == State::WaitingForRecording || state == State::CatchingUp) {
        entry.waiting_reason = JobActivityWait::capture;
      } else if (state == State::WaitingForProvider) {
        entry.waiting_reason = JobActivityWait::provider;
      } else if (state == State::AwaitingSetup) {
        entry.waiting_reason = JobActivityWait::setup;
      } else {
        // Every other state lands here, Running included: without a registry job the work counts
        // as waiting, for the reason the scheduler gives or else the queue.
        std::optional<std::string> label;
        if (admission) {
          if (auto answer = admission(job.id)) label = std::string(*answer);
        }
        entry.waiting_reason = wait_from_label(label);
      }
    }
    auto existing = by_id.find(entry.id);
    // Registry ids were skipped above, so a match can only be an earlier stored job with the same
    // id; the later one takes its place.
    if (existing != by_id.end()) {
      placed[existing->second] = {std::move(entry), records::JobActivityGroup::analysis};
    } else {
      by_id.emplace(entry.id, placed.size());
      placed.push_back({std::move(entry), records::JobActivityGroup::analysis});
    }
  }

  records::JobActivitySnapshot overview;
  for (auto group : jobs::kExecutionGroups) {
    records::JobActivityGroupSnapshot out;
    out.group = static_cast<records::JobActivityGroup>(group);
    if (group == jobs::ExecutionGroup::kMediaProcessing ||
        group == jobs::ExecutionGroup::kMediaCleanup) {
      out.capacity = 2;
    }
    // Walks the rows and not the placed entries, so children holding a slot are counted although
    // they are nested.
    for (const auto& row : rows) {
      // Only a job holding a media reservation of its own uses one: an analysis or capture job,
      // or a child working under its parent's reservation, takes none of the group's slots.
      if (row.snapshot.group == group && row.snapshot.admitted && !row.snapshot.media_io_borrowed &&
          jobs::media_io_weight(row.snapshot.kind) == 1) {
        ++out.used;
      }
    }
    for (auto& item : placed) {
      if (item.group != out.group) continue;
      // Settling and starting entries count as running here. Children are not counted, as `placed`
      // holds top-level entries.
      ++(item.entry.phase == JobActivityPhase::waiting ? out.queued : out.running);
      out.jobs.push_back(item.entry);
    }
    // The ids compare as text, so "execution:10" comes before "execution:2"; the aim is a stable
    // order, not a numeric one.
    std::sort(out.jobs.begin(), out.jobs.end(),
              [](const JobActivityEntry& a, const JobActivityEntry& b) { return a.id < b.id; });
    overview.running += out.running;
    overview.queued += out.queued;
    overview.groups.push_back(std::move(out));
  }
  overview.source_resources = std::move(resources);
  for (const auto& row : rows) {
    if (row.snapshot.admitted && jobs::media_io_weight(row.snapshot.kind) == 1) {
      ++overview.media_io_used;
    }
  }
  overview.media_io_capacity = jobs::kMediaIoCapacity;
  return overview;
}

}  // namespace pellix::activity
