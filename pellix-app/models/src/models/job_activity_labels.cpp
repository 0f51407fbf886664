/*
 * Maps the engine's job activity values to text references, icon names and one-line summaries, and
 * finds groups and nested jobs in a snapshot. The enum lookups come in two forms: switches with a
 * fallback after them, and tables indexed by the enum's number, which rely on the enum's order.
 * The line for one group and the line for the whole snapshot both take their setup count from
 * needing_setup and end in job_activity_counts, so equal counts read alike. Nothing is kept
 * between calls, and returned pointers lead into the caller's data.
 */
#include "models/job_activity_labels.h"

#include <algorithm>

#include "models/screen_labels.h"
#include "records/codec.h"

namespace pellix::app {
namespace {

TextRef job_activity_text(const char* key) { return screen_text(key); }

QString job_activity_count(std::uint32_t count) { return QString::number(count); }

}  // namespace

TextRef title(bridge::JobActivityGroup group) {
  using G = bridge::JobActivityGroup;
  switch (group) {
    case G::capture:
      return job_activity_text("jobActivity.capture");
    case G::analysis:
      return job_activity_text("jobActivity.analysis");
    case G::media_processing:
      return job_activity_text("jobActivity.mediaProcessing");
    case G::media_cleanup:
      return job_activity_text("jobActivity.mediaCleanup");
  }
  // Reached only by a value outside the cases above. With no default label in the switch, a
  // compiler that checks enum switches can point out a newly added group.
  return job_activity_text("jobActivity.capture");
}

QString icon_name(bridge::JobActivityGroup group) {
  using G = bridge::JobActivityGroup;
  switch (group) {
    case G::capture:
      return QStringLiteral("media-record");
    case G::analysis:
      return QStringLiteral("system-search");
    case G::media_processing:
      return QStringLiteral("drive-harddisk");
    case G::media_cleanup:
      return QStringLiteral("user-trash");
  }
  // An unlisted group gets an empty name here, while title() falls back to the capture text.
  return {};
}

std::string_view raw_value(bridge::JobActivityGroup group) {
  // The position is the group's number, so this list must keep the enum's order: media_processing
  // has to be number 2 to get its own text. The returned view points at a string literal and stays
  // valid after the array is gone.
  constexpr std::string_view kRaw[] = {"capture", "analysis", "media_processing", "media_cleanup"};
  return kRaw[static_cast<int>(group)];
}

TextRef title(bridge::JobActivityKind kind) {
  // Sixteen keys, picked by the kind's number. A kind inserted in the middle of the enum needs its
  // key at the same place here, or the later kinds show each other's texts.
  static constexpr const char* kKeys[] = {
      "jobActivity.audioCapture",  "jobActivity.screenCapture", "jobActivity.screenCheckpoint",
      "jobActivity.transcription", "jobActivity.recognition",   "jobActivity.translation",
      "jobActivity.summary",       "jobActivity.saveImage",     "jobActivity.importDocument",
      "jobActivity.saveAudio",     "jobActivity.assembleVideo", "jobActivity.recoverAudio",
      "jobActivity.recoverVideo",  "jobActivity.removeMedia",   "jobActivity.removeHistory",
      "jobActivity.pruneWork"};
  return job_activity_text(kKeys[static_cast<int>(kind)]);
}

TextRef title(bridge::JobActivityPhase phase) {
  static constexpr const char* kKeys[] = {"jobActivity.waiting", "jobActivity.starting",
                                          "jobActivity.running", "jobActivity.settling"};
  return job_activity_text(kKeys[static_cast<int>(phase)]);
}

TextRef title(bridge::JobActivityWait wait) {
  // A job queued behind others is simply waiting: the same text as the phase.
  static constexpr const char* kKeys[] = {
      "jobActivity.waitCapacity", "jobActivity.waitDependencies",
      "jobActivity.waitCapture",  "jobActivity.waitProvider",
      "jobActivity.waitSetup",    "ai.waiting.source",
      "ai.waiting.operation",     "ai.waiting.model",
      "jobActivity.waiting"};
  return job_activity_text(kKeys[static_cast<int>(wait)]);
}

TextRef title(bridge::AnalysisSourceClass source) {
  using S = bridge::AnalysisSourceClass;
  switch (source) {
    case S::image:
      return job_activity_text("ai.source.image");
    case S::video:
      return job_activity_text("ai.source.video");
    case S::audio:
      return job_activity_text("ai.source.audio");
    case S::manual:
      // The one source whose text is in the "Manual" table, so it can't go through
      // job_activity_text, which looks in the screen texts.
      return text_ref("Manual", "manual.title");
  }
  return job_activity_text("ai.source.audio");
}

TextRef job_title(const bridge::JobActivityEntry& entry) {
  // An empty title counts as none, but one made of blanks is kept.
  if (entry.title && !entry.title->empty()) {
    // Shown as it is: the engine's title is never looked up as a key.
    return TextRef{QString(), QString(), {QString::fromStdString(*entry.title)}};
  }
  if (entry.target && entry.target->source == bridge::AnalysisSourceClass::manual) {
    return text_ref("Manual", "manual.untitled");
  }
  return title(entry.kind);
}

TextRef group_status(const bridge::JobActivityGroupSnapshot* group, bool unavailable) {
  // Only a missing group makes `unavailable` matter. With a group at hand its counts are shown
  // even when `unavailable` is true, unlike in job_activity_footer.
  if (!group) {
    return job_activity_text(unavailable ? "aiStatus.footerUnavailable" : "aiStatus.footerLoading");
  }
  return job_activity_counts(group->running, group->queued, needing_setup(*group));
}

std::uint32_t needing_setup(const bridge::JobActivityGroupSnapshot& group) {
  std::uint32_t count = 0;
  for (const auto& entry : group.jobs) {
    // Both tests are needed: a setup reason on a job that is no longer waiting does not count.
    // Only the group's own entries are looked at, not their children.
    count += entry.phase == bridge::JobActivityPhase::waiting &&
                     entry.waiting_reason == bridge::JobActivityWait::setup
                 ? 1
                 : 0;
  }
  // The engine counts them among the waiting; no count can say more than that.
  return std::min(count, group.queued);
}

// The subtraction is capped because the counts are unsigned: queued 3 with setup 1 leaves 2
// waiting, and queued 1 with setup 2 leaves 0 instead of wrapping round to a huge number.
TextRef job_activity_counts(std::uint32_t running, std::uint32_t queued, std::uint32_t setup) {
  // A job that needs setup (a key, a sign-in, a model) waits for the user, not in line: it is
  // counted on its own, never among the waiting.
  const std::uint32_t waiting = queued - std::min(setup, queued);
  if (setup > 0 && running == 0 && waiting == 0) {
    return text_ref("Screen", "aiStatus.footerSetup", {job_activity_count(setup)});
  }
  // Shows all three counts, zeros included: running 1, queued 1, setup 1 gives "1", "0", "1".
  if (setup > 0) {
    return text_ref(
        "Screen", "aiStatus.footerRunningWaitingSetup",
        {job_activity_count(running), job_activity_count(waiting), job_activity_count(setup)});
  }
  if (waiting > 0) {
    return text_ref("Screen", "aiStatus.footerRunningWaiting",
                    {job_activity_count(running), job_activity_count(waiting)});
  }
  if (running > 0)
    return text_ref("Screen", "aiStatus.footerRunning", {job_activity_count(running)});
  return job_activity_text("aiStatus.footerIdle");
}

TextRef job_activity_footer(const std::optional<bridge::JobActivitySnapshot>& snapshot,
                            bool unavailable) {
  // Tested before the snapshot, so an old snapshot kept after a failed read does not hide that the
  // engine is unavailable.
  if (unavailable) return job_activity_text("aiStatus.footerUnavailable");
  if (!snapshot) return job_activity_text("aiStatus.footerLoading");
  std::uint32_t setup = 0;
  // The snapshot's totals have no setup count of their own, so it is summed from the groups, each
  // capped at its own queued count.
  for (const auto& group : snapshot->groups) setup += needing_setup(group);
  return job_activity_counts(snapshot->running, snapshot->queued, setup);
}

const bridge::JobActivityGroupSnapshot* group_of(const bridge::JobActivitySnapshot& snapshot,
                                                 bridge::JobActivityGroup group) {
  // The result points into `snapshot` and is valid only as long as its groups are left alone.
  for (const auto& g : snapshot.groups) {
    if (g.group == group) return &g;
  }
  return nullptr;
}

bridge::JobActivityGroup default_group(const bridge::JobActivitySnapshot& snapshot) {
  // Two full passes, so waiting work in a late group beats running work in an early one: capture
  // with 1 running and media_cleanup with 1 queued opens media_cleanup. Ties follow the order of
  // kJobActivityGroups, not the snapshot's.
  for (const auto group : kJobActivityGroups) {
    if (const auto* g = group_of(snapshot, group); g && g->queued > 0) return group;
  }
  for (const auto group : kJobActivityGroups) {
    if (const auto* g = group_of(snapshot, group); g && g->running > 0) return group;
  }
  return bridge::JobActivityGroup::capture;
}

std::vector<const bridge::JobActivityEntry*> descendants(
    const std::vector<bridge::JobActivityEntry>& children) {
  // Depth first with an explicit stack: the engine's trees may be deep.
  std::vector<const bridge::JobActivityEntry*> out;
  std::vector<const bridge::JobActivityEntry*> stack;
  // Pushed in reverse so that the first child is popped first. For A with children A1 and A2,
  // followed by B, the stack starts as B, A; popping A adds A2, A1, and the result is A, A1, A2,
  // B. The pointers lead into `children`, which must outlive them.
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const auto* entry = stack.back();
    stack.pop_back();
    out.push_back(entry);
    for (auto it = entry->children.rbegin(); it != entry->children.rend(); ++it) {
      stack.push_back(&*it);
    }
  }
  return out;
}

std::vector<records::SourceExecutionResource> source_resources(
    const bridge::JobActivitySnapshot& snapshot) {
  // The bridge hands these over as the engine's objects until its records carry them typed.
  std::vector<records::SourceExecutionResource> out;
  out.reserve(snapshot.source_resources.size());
  for (const auto& json : snapshot.source_resources) {
    // Each object is written out as text and read back as a typed record. The ones that read keep
    // their order, but positions can shift against the snapshot's list.
    if (auto read = records::read_json<records::SourceExecutionResource>(json.dump())) {
      out.push_back(std::move(*read));
    }
  }
  return out;
}

}  // namespace pellix::app
