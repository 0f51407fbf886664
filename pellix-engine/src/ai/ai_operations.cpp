#include "ai/ai_operations.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "ai/ai_queue.h"
#include "ai/visual_planning.h"
#include "ai/visual_worker.h"
#include "base/path_component.h"
#include "capture/capture_service.h"
#include "inference/inference_target.h"
#include "inference/native_providers.h"
#include "inference/provider_registry.h"
#include "jobs/job_functions.h"
#include "records/codec.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/visual_store.h"

namespace pellix::ai {
namespace {

using engine::EngineError;
using records::AIJob;
using records::AnalysisJobState;

// From the inputs to their jobs through the owners' index (CROSS JOIN keeps that order): the
// other way round read every job of the library to find the manual ones.
constexpr std::string_view kManualJobsSql =
    "SELECT j.body->'$.job' FROM manual_inputs i CROSS JOIN analysis_jobs j ON j.owner_id=i.id "
    "AND j.work_type='manual' WHERE i.deleted=0 ORDER BY j.sequence";
constexpr std::string_view kOwnerManualJobsSql =
    "SELECT j.body->'$.job' FROM analysis_jobs j JOIN manual_inputs i ON i.id=j.owner_id WHERE "
    "i.deleted=0 AND j.owner_id=?1 AND j.work_type='manual' ORDER BY j.sequence";
// Each owner of a JSON array of ids: whether a manual input carries it, and its live capture
// item's body.
constexpr std::string_view kOwnerClassesSql =
    "SELECT o.value,EXISTS(SELECT 1 FROM manual_inputs WHERE id=o.value),c.body FROM json_each(?1) "
    "o LEFT JOIN capture_items c ON c.id=o.value AND c.deleted=0";

bool active(AnalysisJobState state) {
  return state == AnalysisJobState::Queued || state == AnalysisJobState::Running ||
         state == AnalysisJobState::WaitingForRecording || state == AnalysisJobState::Cancelling;
}

bool capture_in_progress(engine::EngineState& engine) {
  const bool recording = engine.with_table([](const engine::EngineTable& table) {
    return !table.active_inputs.empty();
  });
  return recording || engine.capture().with_tables([](const capture::CaptureService::Tables& tables) {
    return !tables.live_inputs.empty();
  });
}

// Whether the owner's screen input still feeds the frame store: a stopped input's frames are gone.
bool feeds_live_frames(engine::EngineState& engine, const std::string& owner_id) {
  if (engine.ai().screen_input_closed(owner_id)) return false;
  return engine.capture().with_tables([&](const capture::CaptureService::Tables& tables) {
    return tables.live_inputs.contains(owner_id);
  });
}

std::optional<records::SourceClass> class_of_kind(records::CaptureKind kind) {
  switch (kind) {
    case records::CaptureKind::audio: return records::SourceClass::audio;
    case records::CaptureKind::snapshot: return records::SourceClass::image;
    case records::CaptureKind::screen: return records::SourceClass::video;
  }
  return std::nullopt;
}

// A job the overview lists: read whole (`whole`), or an audio job read from the columns beside
// its body alone ("light"), which holds its id, owner, kind, state and creation time: all its
// place in the list needs. A light job is read whole only once it is among the jobs shown; its
// source class is known from the same columns. Its texts point into the heads it was read from.
struct ListedJob {
  AIJob* whole = nullptr;
  const planning::store::AudioJobHead* head = nullptr;
  std::string_view owner_id;
  AnalysisJobState state{};
  std::uint64_t created_at_ms = 0;
  bool audio = false;
  // A light job's source class; for a job read whole, that of its owner is looked up below.
  std::optional<records::SourceClass> source;
  // The light jobs of one owner lie together: the first of them and how many.
  std::size_t first_sibling = 0;
  std::size_t siblings = 0;

  bool light() const { return whole == nullptr; }
  std::string_view id() const { return whole != nullptr ? std::string_view(whole->id) : head->id; }
};

// What the overview reads its jobs from: the jobs read whole (a deque, so that a job added
// keeps the others where they are) and the heads of the light ones, held while the list is.
struct OverviewRows {
  std::deque<AIJob> whole;
  std::shared_ptr<const std::vector<planning::store::OwnerAudioJobHeads>> heads;
  std::vector<ListedJob> jobs;

  void add_whole(AIJob job, bool audio) {
    auto& kept = whole.emplace_back(std::move(job));
    ListedJob listed;
    listed.whole = &kept;
    listed.owner_id = kept.owner_id;
    listed.state = kept.state;
    listed.created_at_ms = kept.created_at_ms;
    listed.audio = audio;
    jobs.push_back(listed);
  }
};

// The source class of the owner of light heads.
std::optional<records::SourceClass> class_of_heads(std::string_view owner,
                                                   const planning::store::AudioJobHeads& heads) {
  if (heads.manual) return records::SourceClass::manual;
  if (storage::checked_path_component(owner)) return class_of_kind(heads.capture_kind);
  return std::nullopt;
}

// The latest transcription run and summary job of every recording (of `owner` alone when given),
// in the recording table's order, the light ones with their source class. A recording whose
// columns cannot tell is read from its bodies as before; one whose analysis cannot be read is
// left out. Returns the indexes into rows.heads of the recordings read light, in owner order.
std::vector<std::size_t> add_audio_jobs(engine::EngineState& engine,
                                        std::optional<std::string_view> owner, OverviewRows& rows) {
  const bool any = engine.with_table([&](const engine::EngineTable& table) {
    return owner ? table.snapshots.contains(std::string(*owner)) : !table.snapshots.empty();
  });
  if (!any) return {};
  auto& storage = *engine.storage();
  // Set-based: a read per recording cost a second at 10,000, and the bodies' JSON most of the rest.
  // The whole list is kept between reads: running its statement again was most of what remained.
  if (owner) {
    auto heads = planning::store::latest_audio_job_heads_in_order(storage, owner);
    if (!heads) return {};
    rows.heads =
        std::make_shared<const std::vector<planning::store::OwnerAudioJobHeads>>(std::move(*heads));
  } else {
    auto heads = planning::store::kept_audio_job_heads_in_order(storage);
    if (!heads) return {};
    rows.heads = std::move(*heads);
  }
  if (rows.heads->empty()) return {};
  const auto& read = *rows.heads;
  // The heads of the recordings in the table, walked beside it in the same id order: no copy of
  // the table's ids and no lookup per recording where most have jobs. Past a gap of more than a
  // few recordings the walk looks its next id up instead, so that the heads of a few recordings
  // do not walk a long table. The walk only reads, so it shares the table with the other long
  // reads of the start rather than holding them off.
  std::vector<std::size_t> listed;
  listed.reserve(read.size());
  engine.read_table([&](const engine::EngineTable& table) {
    const auto& snapshots = table.snapshots;
    auto recording = snapshots.lower_bound(read.front().owner_id);
    for (std::size_t index = 0; index < read.size(); ++index) {
      const std::string& id = read[index].owner_id;
      constexpr int kStepsBeforeLookup = 8;
      for (int step = 0; recording != snapshots.end() && recording->first < id; ++step) {
        if (step == kStepsBeforeLookup) {
          recording = snapshots.lower_bound(id);
          break;
        }
        ++recording;
      }
      if (recording == snapshots.end()) break;
      if (recording->first == id) listed.push_back(index);
    }
  });
  std::vector<std::string> unclear;
  for (const std::size_t index : listed) {
    if (!read[index].heads) unclear.push_back(read[index].owner_id);
  }
  auto bodies = planning::store::latest_audio_ai_jobs_of(storage, unclear);
  if (!bodies) return {};
  std::vector<std::size_t> light;
  light.reserve(listed.size());
  std::size_t jobs = rows.jobs.size();
  for (const std::size_t index : listed)
    jobs += read[index].heads ? read[index].heads->jobs.size() : 2;
  rows.jobs.reserve(jobs);
  for (const std::size_t index : listed) {
    const auto& [id, head] = read[index];
    if (head) {
      light.push_back(index);
      const auto source = class_of_heads(id, *head);
      const std::size_t first = rows.jobs.size();
      for (const auto& job : head->jobs) {
        ListedJob entry;
        entry.head = &job;
        entry.owner_id = id;
        entry.state = job.state;
        entry.created_at_ms = job.created_at_ms;
        entry.audio = true;
        entry.source = source;
        entry.first_sibling = first;
        entry.siblings = head->jobs.size();
        rows.jobs.push_back(entry);
      }
      continue;
    }
    const auto latest = bodies->find(id);
    if (latest == bodies->end() || !latest->second) continue;
    for (auto& job : *latest->second) rows.add_whole(std::move(job), true);
  }
  return light;
}

// The source class of the owner of each job read whole, read in one statement for the owners the
// light heads do not tell: a manual input's is manual, a live capture item's follows its kind,
// and an owner that is neither (or whose item cannot be read) has none.
void add_classes(engine::EngineState& engine, OverviewRows& rows,
                 const std::vector<std::size_t>& light) {
  using OwnerClasses = std::map<std::string, std::optional<records::SourceClass>, std::less<>>;
  OwnerClasses classes;
  std::vector<std::string> owners;
  for (const auto& listed : rows.jobs) {
    if (listed.light() || classes.contains(listed.owner_id)) continue;
    // An owner read light has the class its heads tell, also for its jobs of other kinds.
    // Indexes into the heads, which are there where light is not empty.
    const auto entry = [&](std::size_t index) -> const auto& { return (*rows.heads)[index]; };
    const auto heads = std::lower_bound(
        light.begin(), light.end(), listed.owner_id,
        [&](std::size_t index, std::string_view owner) { return entry(index).owner_id < owner; });
    auto& found = classes[std::string(listed.owner_id)];
    if (heads != light.end() && entry(*heads).owner_id == listed.owner_id) {
      found = class_of_heads(listed.owner_id, *entry(*heads).heads);
    } else {
      owners.emplace_back(listed.owner_id);
    }
  }
  if (!owners.empty()) {
    const std::string named = records::write_json(owners);
    (void)engine.storage()->with_connection([&](database::Connection& conn) {
      return storage::visit_rows(
          conn, kOwnerClassesSql, {std::string_view(named)},
          [&](const database::Row& row) -> storage::StoreResult<void> {
            auto columns =
                storage::read_columns<std::string, bool, std::optional<std::string>>(row);
            if (!columns) return {};
            auto& [owner, manual, body] = *columns;
            auto& found = classes[owner];
            if (manual) {
              found = records::SourceClass::manual;
            } else if (body && storage::checked_path_component(owner)) {
              auto item = storage::read_record<records::CaptureItem>(*body);
              if (item) found = class_of_kind(item->kind);
            }
            return {};
          });
    });
  }
  for (auto& listed : rows.jobs) {
    if (!listed.light()) listed.source = classes.find(listed.owner_id)->second;
  }
}

// The first kOverviewJobLimit jobs of `order` whose owners are not left out, each read whole. An
// owner whose bodies cannot be read after all is left out as a read of its bodies would have left
// it, and the jobs after it move up.
std::vector<std::size_t> shown_jobs(engine::EngineState& engine, OverviewRows& rows,
                                    const std::vector<std::size_t>& order,
                                    std::set<std::string, std::less<>>& left_out) {
  auto& jobs = rows.jobs;
  while (true) {
    std::vector<std::size_t> shown;
    // One light job of each owner to read: its siblings are found from it.
    std::vector<std::size_t> light_owners;
    std::set<std::string_view> named;
    for (const std::size_t index : order) {
      if (shown.size() == kOverviewJobLimit) break;
      const auto& listed = jobs[index];
      if (left_out.contains(listed.owner_id)) continue;
      shown.push_back(index);
      if (listed.light() && named.insert(listed.owner_id).second) light_owners.push_back(index);
    }
    if (light_owners.empty()) return shown;
    std::vector<std::string> owners;
    owners.reserve(light_owners.size());
    for (const std::size_t index : light_owners) owners.emplace_back(jobs[index].owner_id);
    auto bodies = planning::store::latest_audio_ai_jobs_of(*engine.storage(), owners);
    for (std::size_t at = 0; at < light_owners.size(); ++at) {
      const std::string& owner = owners[at];
      const auto read = bodies ? bodies->find(owner) : decltype(bodies->end()){};
      if (!bodies || read == bodies->end() || !read->second) {
        left_out.insert(owner);
        continue;
      }
      const auto& sibling = jobs[light_owners[at]];
      const std::size_t first = sibling.first_sibling;
      const std::size_t count = sibling.siblings;
      for (std::size_t index = first; index < first + count; ++index) {
        auto& listed = jobs[index];
        const auto whole =
            std::find_if(read->second->begin(), read->second->end(),
                         [&](const AIJob& job) { return job.kind == listed.head->kind; });
        // The columns and the body they were written from agree; a job gone since is left out.
        if (whole == read->second->end()) {
          left_out.insert(owner);
          break;
        }
        listed.whole = &rows.whole.emplace_back(std::move(*whole));
      }
    }
  }
}

// The overview of every owner's jobs, or of `owner`'s alone: the same steps over fewer rows.
std::expected<records::AIOverview, EngineError> overview_of(engine::EngineState& engine,
                                                            std::optional<std::string_view> owner) {
  auto& storage = *engine.storage();
  auto visual = capture::store::recent_visual_jobs(storage, owner);
  if (!visual) return std::unexpected(std::move(visual.error()));
  OverviewRows rows;
  for (auto& job : *visual) rows.add_whole(std::move(job), false);
  auto manual = storage.with_connection([&](database::Connection& conn) {
    return owner ? storage::query_records<AIJob>(conn, kOwnerManualJobsSql, {*owner})
                 : storage::query_records<AIJob>(conn, kManualJobsSql, {});
  });
  if (!manual) return std::unexpected(std::move(manual.error()));
  for (auto& job : *manual) rows.add_whole(std::move(job), false);
  const std::vector<std::size_t> light = add_audio_jobs(engine, owner, rows);
  auto& jobs = rows.jobs;

  // Active jobs first, newest first among each. What the shown jobs' states become below keeps
  // them active or not, so the order holds.
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool a_active = active(jobs[a].state);
    const bool b_active = active(jobs[b].state);
    if (a_active != b_active) return a_active;
    return jobs[a].created_at_ms > jobs[b].created_at_ms;
  });
  std::set<std::string, std::less<>> left_out;
  const std::vector<std::size_t> shown = shown_jobs(engine, rows, order, left_out);

  records::AIOverview overview;
  add_classes(engine, rows, light);
  overview.job_sources.reserve(jobs.size());
  for (const std::size_t index : order) {
    const auto& listed = jobs[index];
    if (!listed.source || (!left_out.empty() && left_out.contains(listed.owner_id))) continue;
    overview.job_sources.push_back({std::string(listed.id()), *listed.source});
  }

  const bool capturing = capture_in_progress(engine);
  auto& scheduler = *engine.scheduler();
  for (const std::size_t index : shown) {
    auto& job = *jobs[index].whole;
    if (capturing && jobs[index].audio) {
      if (job.kind == records::AIKind::transcription && job.state == AnalysisJobState::Queued) {
        job.waiting_reason = std::string(kCapturePriority);
      } else if (job.kind == records::AIKind::summary &&
                 (job.state == AnalysisJobState::Queued ||
                  job.state == AnalysisJobState::WaitingForRecording) &&
                 !engine.providers().policy(job.inference).runs_during_recording) {
        job.waiting_reason = std::string(kCapturePriority);
      }
    }
    if (job.state == AnalysisJobState::Running && !scheduler.is_running(job.id)) {
      job.state = AnalysisJobState::Queued;
    }
    if (job.state == AnalysisJobState::Queued) {
      if (auto code = scheduling::admission_code(scheduler.state_of(job.id))) {
        job.waiting_reason = std::string(*code);
      }
    }
    overview.jobs.push_back(std::move(job));
  }

  overview.source_resources = scheduler.snapshot();
  for (auto kind : {records::AIKind::transcription, records::AIKind::recognition,
                    records::AIKind::translation, records::AIKind::summary}) {
    records::AIResource resource{kind, 0, 0, 0};
    for (const auto& source : overview.source_resources) {
      if (source.kind != kind) continue;
      resource.capacity += source.capacity;
      resource.running += source.running;
      resource.queued += source.queued;
    }
    overview.resources.push_back(resource);
  }
  auto targets = inference::inference_targets({engine.providers(), engine.natives()});
  if (!targets) return std::unexpected(std::move(targets.error()));
  for (auto& target : *targets) overview.models.push_back(std::move(target.model));
  overview.capabilities = engine.natives().capabilities();
  overview.providers = engine.providers().snapshots();
  return overview;
}

}  // namespace

std::expected<records::AIOverview, EngineError> ai_overview(engine::EngineState& engine) {
  return overview_of(engine, std::nullopt);
}

std::expected<records::AIOverview, EngineError> ai_overview_of(engine::EngineState& engine,
                                                               std::string_view owner_id) {
  return overview_of(engine, owner_id);
}

std::expected<void, EngineError> set_ai_capabilities(engine::EngineState& engine,
                                                     std::vector<records::AICapability> capabilities) {
  if (auto set = engine.natives().set_capabilities(std::move(capabilities)); !set) return set;
  engine.events().publish(events::EventKind::kAnalysis);
  return {};
}

std::expected<AIJob, EngineError> retry_visual_job(engine::EngineState& engine,
                                                   std::string_view job_id) {
  auto& ai = engine.ai();
  auto& storage = *engine.storage();
  std::lock_guard lock(*ai.admission());
  auto work = capture::store::visual_job(storage, job_id);
  if (!work) return std::unexpected(std::move(work.error()));
  const bool unplanned = !work->plan_id;
  if (unplanned && is_retryable(work->job.state)) {
    // Planning stores a plan and queues its other jobs: a full queue refuses before any of it.
    if (auto admitted = check_admission(engine, kVisualQueueFullText); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  if (unplanned) {
    auto planned = plan_visual_job(engine, std::move(*work));
    if (!planned) return std::unexpected(std::move(planned.error()));
    work = std::move(*planned);
  }
  auto item = capture::store::item(storage, work->job.owner_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!item->source_available || capture::store::media_is_going(item->media_retention)) {
    return std::unexpected(EngineError::InvalidState{std::string(jobs::kSourceTextDiscardedText)});
  }
  if (!is_retryable(work->job.state)) return work->job;
  if (work->source && work->source->frame && item->image_path) {
    // The saved image is read now: the live frame the job was made for may be long gone.
    work->source->frame->handle = std::string(kSavedMediaHandle);
    if (work->request.frame) work->request.frame->handle = std::string(kSavedMediaHandle);
  }
  if (live_frame(*work) != nullptr && !feeds_live_frames(engine, item->id)) {
    // The frame store let go of the input's frames when it stopped feeding them, and nothing was
    // saved to read instead: queued again, the job could only fail later with a vaguer reason.
    return std::unexpected(EngineError::InvalidState{std::string(kCaptureAgainText)});
  }
  if (!unplanned) {
    if (auto admitted = check_admission(engine, kVisualQueueFullText); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  if (auto kept = retain_frame(ai, *work); !kept) return std::unexpected(std::move(kept.error()));
  work->job.state = AnalysisJobState::Queued;
  work->job.error.reset();
  work->job.retry_at_ms.reset();
  work->job.live = false;
  work->manual = true;
  engine.progress()->start_job(work->job.owner_id, work->job.id);
  if (auto reloaded = capture::store::item(storage, work->job.owner_id); !reloaded) {
    ai.release_frame(work->job.id);
    return std::unexpected(std::move(reloaded.error()));
  }
  if (auto saved = capture::store::save_visual_job(storage, work->job.id, work->job.owner_id, *work);
      !saved) {
    ai.release_frame(work->job.id);
    return std::unexpected(std::move(saved.error()));
  }
  ai.with_queue([&](std::deque<records::VisualWork>& queue) {
    std::erase_if(queue, [&](const records::VisualWork& queued) { return queued.job.id == job_id; });
    queue.push_back(*work);
  });
  engine.events().publish(events::EventKind::kAnalysis, work->job.owner_id);
  return work->job;
}

std::expected<void, EngineError> request_cancel_visual(engine::EngineState& engine,
                                                       std::string_view job_id) {
  std::lock_guard lock(*engine.ai().admission());
  return cancel_visual_locked(engine, job_id);
}

std::expected<void, EngineError> cancel_visual_locked(engine::EngineState& engine,
                                                      std::string_view job_id) {
  auto& ai = engine.ai();
  auto work = capture::store::visual_job(*engine.storage(), job_id);
  if (!work) return std::unexpected(std::move(work.error()));
  if (is_terminal(work->job.state)) return {};
  const std::string id(job_id);
  engine.progress()->cancel(id);
  withdraw(engine, id);
  ai.with_queue([&](std::deque<records::VisualWork>& queue) {
    std::erase_if(queue, [&](const records::VisualWork& queued) { return queued.job.id == job_id; });
  });
  if (auto control = ai.running(job_id)) {
    control->request_cancel();
    work->job.state = AnalysisJobState::Cancelling;
  } else {
    work->job.state = AnalysisJobState::Cancelled;
    ai.release_frame(job_id);
  }
  engine.progress()->invalidate();
  if (auto saved = capture::store::save_visual_job(*engine.storage(), id, work->job.owner_id, *work);
      !saved) {
    return saved;
  }
  engine.events().publish(events::EventKind::kAnalysis, work->job.owner_id);
  return {};
}

void close_current_screen_input(engine::EngineState& engine, std::string_view owner_id) {
  auto& ai = engine.ai();
  std::lock_guard lock(*ai.admission());
  const bool live = engine.capture().with_tables([&](const capture::CaptureService::Tables& tables) {
    return tables.live_inputs.contains(std::string(owner_id));
  });
  if (live) ai.close_screen_input(std::string(owner_id));
}

std::expected<void, EngineError> install_model_image_provider(
    engine::EngineState& engine, std::shared_ptr<engine::ForeignModelImageProvider> provider) {
  auto& ai = engine.ai();
  std::shared_ptr<engine::ForeignModelImageProvider> previous;
  {
    std::lock_guard lock(*ai.admission());
    if (ai.any_running() || ai.any_retained()) {
      return std::unexpected(EngineError::InvalidState{std::string(kImageProviderBusyText)});
    }
    previous = ai.set_image_provider(std::move(provider));
  }
  // The previous provider is released here, outside every lock: releasing calls the UI layer.
  return {};
}

}  // namespace pellix::ai
