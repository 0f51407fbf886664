/*
 * Decodes the engine's job activity text into a snapshot and gives a job kind its engine name
 * back. decode_job_activity reads the counters and groups inside json::decode and hands each
 * group's job array to entries_from, which builds the tree of entries. A missing required key, a
 * wrong type or an unknown enum name throws on that path and fails the whole reply, so a caller
 * never gets a partial snapshot.
 */
#include "bridge/job_activity.h"

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using json::Json;

// Each table follows its enum's declaration order, because enum_at casts the index of the matching
// name to the enum: "analysis" at index 1 becomes JobActivityGroup::analysis. A change to one side
// alone can shift the meaning of names without any error.
constexpr std::string_view kGroups[] = {"capture", "analysis", "media_processing",
                                        "media_cleanup"};
constexpr std::string_view kJobKinds[] = {
    "audio_capture", "screen_capture", "screen_checkpoint", "transcription", "recognition",
    "translation",   "summary",        "save_image",        "import_document", "save_audio",
    "assemble_video", "recover_audio", "recover_video",     "remove_media",  "remove_history",
    "prune_work"};
constexpr std::string_view kPhases[] = {"waiting", "starting", "running", "settling"};
constexpr std::string_view kWaits[] = {"capacity", "dependencies", "capture",
                                       "provider", "setup",        "source",
                                       "operation", "model",       "queue"};
constexpr std::string_view kSources[] = {"image", "video", "audio", "manual"};
constexpr std::uint64_t kU32 = 0xFFFF'FFFFu;

// Entries nest to any depth: read with an explicit stack, so a hostile reply cannot exhaust the
// thread's stack.
std::vector<JobActivityEntry> entries_from(const Json& list) {
  // One array still to read and the vector its entries go to. Both pointers are borrowed, so the
  // JSON tree must outlive the walk and the vector must not move while its item waits.
  struct Pending {
    const Json* json;
    std::vector<JobActivityEntry>* into;
  };
  std::vector<JobActivityEntry> top;
  std::vector<Pending> stack{{&list, &top}};
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    if (!pending.json->is_array()) throw json::DecodeError("\"children\" must be an array");
    pending.into->reserve(pending.json->size());
    for (const Json& j : *pending.json) {
      JobActivityEntry entry;
      entry.id = json::string_at(j, "id");
      entry.title = json::optional_string_at(j, "title");
      entry.kind = json::enum_at<JobActivityKind>(json::required(j, "kind"), kJobKinds, "JobActivityKind");
      entry.phase =
          json::enum_at<JobActivityPhase>(json::required(j, "phase"), kPhases, "JobActivityPhase");
      if (const Json* wait = json::optional(j, "waiting_reason")) {
        entry.waiting_reason = json::enum_at<JobActivityWait>(*wait, kWaits, "JobActivityWait");
      }
      if (const Json* target = json::optional(j, "target")) {
        entry.target = JobActivityTarget{
            json::string_at(*target, "owner_id"),
            json::enum_at<AnalysisSourceClass>(json::required(*target, "source"), kSources,
                                               "AnalysisSourceClass")};
      }
      // Called only for its check: a missing, null or non-array "children" throws here, so the
      // loop below can use at("children") directly. A job without children must send an empty
      // array.
      json::array_at(j, "children");
      pending.into->push_back(std::move(entry));
    }
    // Children are read once their parents sit at their final addresses.
    for (std::size_t i = 0; i < pending.json->size(); ++i) {
      // Element i of the array made entry i, since each pass above pushes one entry or throws. The
      // last sibling is popped first, yet entries keep their order, as each list fills its own
      // vector.
      stack.push_back(Pending{&(*pending.json)[i].at("children"), &(*pending.into)[i].children});
    }
  }
  return top;
}

}  // namespace

// Indexes the table with no range check, so `kind` must be a declared enumerator: translation has
// the value 5 and gives "translation".
std::string_view raw_value(JobActivityKind kind) { return kJobKinds[static_cast<int>(kind)]; }

EngineResult<JobActivitySnapshot> decode_job_activity(std::string_view text) {
  return json::decode<JobActivitySnapshot>(text, [](const Json& j) {
    JobActivitySnapshot s;
    // Totals are taken as the engine sends them, not summed from the groups.
    s.running = json::u32_at(j, "running");
    s.queued = json::u32_at(j, "queued");
    for (const Json& g : json::array_at(j, "groups")) {
      JobActivityGroupSnapshot group;
      group.group = json::enum_at<JobActivityGroup>(json::required(g, "group"), kGroups,
                                                    "JobActivityGroup");
      group.running = json::u32_at(g, "running");
      group.queued = json::u32_at(g, "queued");
      // The bound keeps the cast lossless: 4294967295 is kept, 4294967296 throws. A missing or
      // null capacity stays unset, which is distinct from 0.
      if (auto capacity = json::optional_u64_at(g, "capacity", kU32)) {
        group.capacity = static_cast<std::uint32_t>(*capacity);
      }
      group.used = json::u32_at(g, "used");
      group.jobs = entries_from(json::array_at(g, "jobs"));
      s.groups.push_back(std::move(group));
    }
    for (const Json& r : json::array_at(j, "source_resources")) s.source_resources.push_back(r);
    s.media_io_used = json::u32_at(j, "media_io_used");
    s.media_io_capacity = json::u32_at(j, "media_io_capacity");
    return s;
  });
}

}  // namespace pellix::bridge
