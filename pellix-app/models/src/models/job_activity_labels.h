#pragma once

// The names the job activity popover gives to what the engine reports: groups, job kinds,
// phases and wait reasons, a job's title with its fallbacks, a group's status line and the
// one-line footer. Pure functions of their inputs; every text is in the "Screen" table unless
// said otherwise.

#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/string_tables.h"
#include "bridge/job_activity.h"
#include "records/activity_records.h"

namespace pellix::app {

inline constexpr bridge::JobActivityGroup kJobActivityGroups[] = {
    bridge::JobActivityGroup::capture, bridge::JobActivityGroup::analysis,
    bridge::JobActivityGroup::media_processing, bridge::JobActivityGroup::media_cleanup};

TextRef title(bridge::JobActivityGroup group);
// The freedesktop icon name that stands for the group.
QString icon_name(bridge::JobActivityGroup group);
TextRef title(bridge::JobActivityKind kind);
TextRef title(bridge::JobActivityPhase phase);
TextRef title(bridge::JobActivityWait wait);
TextRef title(bridge::AnalysisSourceClass source);
// The raw text the engine uses for the group ("media_processing").
std::string_view raw_value(bridge::JobActivityGroup group);

// The entry's own title when it has one (unchanged, even blank), else "manual.untitled" for a
// manual input's job, else the title of its kind.
TextRef job_title(const bridge::JobActivityEntry& entry);
// One group's count line when it has no work, or its state when no snapshot is there.
TextRef group_status(const bridge::JobActivityGroupSnapshot* group, bool unavailable);
// The jobs of the group that wait for the user's setup (a key, a sign-in, a model), which the
// engine counts among the waiting.
std::uint32_t needing_setup(const bridge::JobActivityGroupSnapshot& group);
// The counts in one line: running, waiting in line, and needing setup apart from the waiting
// (`queued` as the engine counts it, setup included).
TextRef job_activity_counts(std::uint32_t running, std::uint32_t queued, std::uint32_t setup);
// The summary of the whole activity in one line: unavailable, loading, idle or the counts.
TextRef job_activity_footer(const std::optional<bridge::JobActivitySnapshot>& snapshot,
                            bool unavailable);
// The first entry of the snapshot for `group`; none when it does not list the group.
const bridge::JobActivityGroupSnapshot* group_of(const bridge::JobActivitySnapshot& snapshot,
                                                 bridge::JobActivityGroup group);
// The group the popover opens on: the first with waiting work, else the first running, else
// capture.
bridge::JobActivityGroup default_group(const bridge::JobActivitySnapshot& snapshot);
// Every descendant of `children`, each parent directly above its own subtree.
std::vector<const bridge::JobActivityEntry*> descendants(
    const std::vector<bridge::JobActivityEntry>& children);
// The per-source execution slots the snapshot carries; entries that do not read are left out.
std::vector<records::SourceExecutionResource> source_resources(
    const bridge::JobActivitySnapshot& snapshot);

}  // namespace pellix::app
