/*
 * Presents the current workspace section as an item model: captures in a two-level tree of groups,
 * manual inputs as a flat list. Signals of the library, the manual inputs and the workspace lead
 * to sync, which first tries to update rows where they stand and otherwise builds fresh rows for
 * each group and announces the difference to the views. library_seen_ notes, in the library's
 * order, where each item of the section went, so the cheap pass can compare without searching. It
 * must always match rows_ and unlisted_, and is therefore emptied before a full pass and set again
 * only at its end. Lengths of running captures take a separate path through sync_running, which
 * touches a single role.
 */
#include "models/capture_sidebar_model.h"

#include <QCoro/QCoroTask>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <utility>

#include "app/localization.h"
#include "models/capture_library_model.h"
#include "models/manual_input_model.h"
#include "models/recording_model.h"
#include "models/screen_capture_model.h"
#include "models/workspace_model.h"

namespace pellix::app {
namespace {

// Header rows carry this id; a capture's row carries its group's number plus one, and a manual
// input's row (a top-level row, there are no groups in the manual section) the id after those.
constexpr quintptr kSidebarHeaderId = 0;
// Groups are numbered from 0 and their rows use the ids 1 to kSidebarGroups, so this is the first
// id that cannot be taken for a group.
constexpr quintptr kSidebarManualId = kSidebarGroups + 1;

// A value outside the enumerators also ends as screen, since the function has to return some kind.
SidebarEntryKind sidebar_kind_of(bridge::CaptureKind kind) {
  switch (kind) {
    case bridge::CaptureKind::audio:
      return SidebarEntryKind::audio;
    case bridge::CaptureKind::snapshot:
      return SidebarEntryKind::snapshot;
    case bridge::CaptureKind::screen:
      break;
  }
  return SidebarEntryKind::screen;
}

// Newest first; equal times by id, so the order does not depend on the sources'.
bool sidebar_newer(const SidebarEntry& a, const SidebarEntry& b) {
  // Equal entries compare false both ways, as std::sort requires of its comparison.
  if (a.created_at_ms != b.created_at_ms) return a.created_at_ms > b.created_at_ms;
  return a.id < b.id;
}

}  // namespace

// One line per missing file, and an empty string when none is missing; the tooltip relies on that
// to leave the title alone.
QString sidebar_missing_said(const SidebarEntry& entry, DisplayLanguage language) {
  QStringList said;
  for (const std::string& file : entry.missing_files) {
    said << resolve_text(
        text_ref("Media", "recordingPlayer.fileMissing", {QString::fromStdString(file)}), language);
  }
  return said.join(QLatin1Char('\n'));
}

// The values are given by position and must follow the member order of SidebarEntry. A field added
// here also needs its comparison in sync_in_place, or a change to it alone would not reach the
// row.
SidebarEntry sidebar_entry(const bridge::CaptureItem& item) {
  return SidebarEntry{item.id,           sidebar_kind_of(item.kind), item.title, item.created_at_ms,
                      item.retention,    item.media_retention,       item.state, item.duration_ns,
                      item.missing_files};
}

// The starts are taken from calendar days in local time, not by subtracting 24 hours, because a
// day on which the clocks change lasts 23 or 25 hours.
SidebarDays sidebar_days(const QDateTime& now) {
  const QDate today = now.toLocalTime().date();
  const auto start = [](QDate day) { return day.startOfDay().toMSecsSinceEpoch(); };
  return SidebarDays{start(today.addDays(-1)), start(today), start(today.addDays(1))};
}

// The order of the tests decides: a running capture is active whatever its retention, and one
// awaiting a decision is unsaved whatever its date. Of the rest, only saved captures are listed,
// by date.
std::optional<SidebarGroup> sidebar_group(const SidebarEntry& entry, const SidebarDays& days) {
  if (entry.running()) return SidebarGroup::active;
  if (entry.awaits_decision()) return SidebarGroup::unsaved;
  if (entry.retention != bridge::RetentionState::saved) return std::nullopt;
  // Beyond the signed range is far in the future: earlier, as any date after today.
  if (entry.created_at_ms > static_cast<std::uint64_t>(INT64_MAX)) return SidebarGroup::earlier;
  const auto at = static_cast<std::int64_t>(entry.created_at_ms);
  // Each day includes its start and excludes its end. With today from 1000 to 2000, a time of 1000
  // is today, 999 falls to yesterday, and 2000 goes to earlier.
  if (at >= days.today_start_ms && at < days.tomorrow_start_ms) return SidebarGroup::today;
  if (at >= days.yesterday_start_ms && at < days.today_start_ms) return SidebarGroup::yesterday;
  return SidebarGroup::earlier;
}

TextRef sidebar_group_title(SidebarGroup group) {
  switch (group) {
    case SidebarGroup::active:
      return text_ref("Workspace", "workspace.active");
    case SidebarGroup::unsaved:
      return text_ref("Screen", "captureRetention.unsaved");
    case SidebarGroup::today:
      return text_ref("Workspace", "workspace.today");
    case SidebarGroup::yesterday:
      return text_ref("Workspace", "workspace.yesterday");
    case SidebarGroup::earlier:
      break;
  }
  return text_ref("Workspace", "workspace.earlier");
}

// The entries depend on the capture's state, and review and retry may appear together. Removing
// stays in the menu while a capture runs, but with its flag false.
std::vector<SidebarMenuEntry> sidebar_menu(const SidebarEntry& entry) {
  std::vector<SidebarMenuEntry> menu;
  if (entry.kind == SidebarEntryKind::manual) {
    menu.push_back({SidebarAction::remove, text_ref("Manual", "manual.delete"), true});
    return menu;
  }
  if (entry.awaits_decision()) {
    menu.push_back({SidebarAction::review, text_ref("Screen", "captureRetention.review"), true});
  }
  if (entry.failed()) {
    menu.push_back({SidebarAction::retry, text_ref("Screen", "screenView.retry"), true});
  }
  menu.push_back(
      {SidebarAction::remove, text_ref("Screen", "captureRetention.delete"), !entry.running()});
  return menu;
}

// The clock and the section are set before the closing sync, which needs both to group the first
// rows.
CaptureSidebarModel::CaptureSidebarModel(CaptureLibraryModel& library, ManualInputModel& manual,
                                         WorkspaceModel& workspace, DisplayLanguage language,
                                         QObject* parent)
    : QAbstractItemModel(parent),
      library_(library),
      manual_(manual),
      workspace_(workspace),
      language_(language),
      now_([] { return QDateTime::currentDateTime(); }),
      section_(workspace.section()) {
  connect(&library_, &CaptureLibraryModel::changed, this, &CaptureSidebarModel::sync);
  connect(&manual_, &ManualInputModel::changed, this, &CaptureSidebarModel::sync_manual);
  connect(&workspace_, &WorkspaceModel::changed, this, &CaptureSidebarModel::follow_section);
  sync();
}

// sync returns early while the listing and the day are unchanged, so a new clock regroups the rows
// only if it puts now on another day.
void CaptureSidebarModel::set_clock(std::function<QDateTime()> now) {
  now_ = std::move(now);
  sync();
}

// Both models are kept by address and asked again whenever a length is shown, so they must live as
// long as this one is in use.
void CaptureSidebarModel::follow_running(const RecordingModel& recording,
                                         const ScreenCaptureModel& screen) {
  recording_ = &recording;
  screen_ = &screen;
  connect(&recording, &ObservedModel::changed, this, &CaptureSidebarModel::sync_running);
  connect(&screen, &ObservedModel::changed, this, &CaptureSidebarModel::sync_running);
  sync_running();
}

// Empty when neither followed model is running this capture; data then falls back to the length in
// the entry.
std::optional<double> CaptureSidebarModel::running_length(const std::string& id) const {
  if (recording_ && recording_->recording_id() == id) return recording_->elapsed();
  if (screen_ && screen_->active_screen_id() == id) return screen_->elapsed();
  return std::nullopt;
}

void CaptureSidebarModel::sync_running() {
  std::map<std::string, QString> shown;
  // A model not followed yet gives a null pointer and an idle one an empty optional; both are
  // skipped.
  for (const auto* running : {recording_ ? &recording_->recording_id() : nullptr,
                              screen_ ? &screen_->active_screen_id() : nullptr}) {
    // The length cannot be empty here, as the id was read just now from one of the two models that
    // running_length asks.
    if (running && *running) shown[**running] = format_elapsed(*running_length(**running));
  }
  // A capture that stopped falls back to the engine's length, which its row is asked for again.
  std::vector<std::string> moved;
  // The formatted texts are compared, not the raw lengths, so a tick that leaves the visible text
  // as it was does not repaint the row.
  for (const auto& [id, text] : shown) {
    const auto before = running_shown_.find(id);
    if (before == running_shown_.end() || before->second != text) moved.push_back(id);
  }
  for (const auto& [id, text] : running_shown_) {
    if (!shown.contains(id)) moved.push_back(id);
  }
  // Stored before the signals go out, so a call made from one of them compares with the new texts
  // and does not announce the same change again.
  running_shown_ = std::move(shown);
  for (const std::string& id : moved) {
    // The capture may be in another section or not listed yet; there is then no row to announce.
    const QModelIndex row = index_of(id);
    if (row.isValid()) emit dataChanged(row, row, {DurationRole});
  }
}

void CaptureSidebarModel::follow_section() {
  // The workspace signals other changes too, such as a selection, and those must not reset the
  // list.
  if (workspace_.section() == section_) return;
  // Another section's items share no row with this one's: the list starts afresh.
  beginResetModel();
  // Switched inside the reset, because index and rowCount choose between list and tree by
  // section_.
  section_ = workspace_.section();
  for (auto& rows : rows_) rows.clear();
  manual_rows_.clear();
  library_seen_.clear();
  unlisted_.clear();
  deleting_seen_.clear();
  // The library's revision may be the same as before the switch; without this, sync could return
  // early and leave the new section empty.
  revision_seen_.reset();
  endResetModel();
  // Runs after the reset has ended, so the new rows are announced as ordinary insertions.
  sync();
}

// Manual inputs matter only while their section is shown; follow_section reads them afresh when it
// is entered.
void CaptureSidebarModel::sync_manual() {
  if (section_ == WorkspaceSection::manual && !manual_unchanged()) sync();
}

// Snapshots and screen recordings share the screen section. The manual section takes nothing from
// the library.
bool CaptureSidebarModel::in_section(const bridge::CaptureItem& item) const {
  switch (section_) {
    case WorkspaceSection::recording:
      return item.kind == bridge::CaptureKind::audio;
    case WorkspaceSection::screen:
      return item.kind != bridge::CaptureKind::audio;
    case WorkspaceSection::manual:
      break;
  }
  return false;
}

std::optional<SidebarGroup> CaptureSidebarModel::listed_group(const SidebarEntry& entry,
                                                              const SidebarDays& days) const {
  // A capture being discarded, or discarded, is gone for the user already.
  if (library_.is_deleting(entry.id) || entry.retention == bridge::RetentionState::discarded) {
    return std::nullopt;
  }
  return sidebar_group(entry, days);
}

// The latest change is compared with created_at_ms because read_manual stores it in that field.
// Order counts as well: two inputs that swapped places are a change.
bool CaptureSidebarModel::manual_unchanged() const {
  const auto& items = manual_.items();
  if (items.size() != manual_rows_.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id != manual_rows_[i].id || items[i].title != manual_rows_[i].title ||
        items[i].updated_at_ms != manual_rows_[i].created_at_ms) {
      return false;
    }
  }
  return true;
}

// Fields not set here keep the defaults of SidebarEntry, so the rows differ only in id, title and
// time.
std::vector<SidebarEntry> CaptureSidebarModel::read_manual() const {
  std::vector<SidebarEntry> rows;
  rows.reserve(manual_.items().size());
  for (const ManualInput& input : manual_.items()) {
    SidebarEntry entry;
    entry.id = input.id;
    entry.kind = SidebarEntryKind::manual;
    entry.title = input.title;
    entry.created_at_ms = input.updated_at_ms;
    rows.push_back(std::move(entry));
  }
  return rows;
}

const std::vector<bridge::CaptureItem>& CaptureSidebarModel::library_items() const {
  // Until the whole list has come, the pages read of this section stand for it.
  if (library_.loaded()) return library_.items();
  return library_.page_items(section_);
}

bool CaptureSidebarModel::more_to_list() const {
  return !library_.loaded() && library_.more_pages(section_);
}

// The callback is empty because the new rows come in through the library's changed signal and
// sync, not through the result of this call.
void CaptureSidebarModel::list_more() {
  if (!more_to_list()) return;
  QCoro::connect(library_.read_next_page(section_, kSidebarPageItems), this, [] {});
}

// The group number kSidebarGroups, one past the last group, marks a place in unlisted_.
SidebarEntry& CaptureSidebarModel::seen_entry(SeenAt seen) {
  return seen.group < kSidebarGroups ? rows_[seen.group][seen.at] : unlisted_[seen.at];
}

// Returns false before anything is written: all comparisons come first and the entries are
// replaced only in the last loop, so the full pass that follows finds the rows untouched. It
// returns true also when nothing differs.
bool CaptureSidebarModel::sync_in_place() {
  // An engine event mostly changes one capture where it stands: the same items in the same
  // order, the same day, the same discards. Anything else takes the whole pass.
  if (library_.deleting_ids() != deleting_seen_) return false;
  const SidebarDays days = sidebar_days(now_());
  if (days.today_start_ms != days_.today_start_ms) return false;
  std::vector<std::size_t> changed;
  std::size_t seen_at = 0;
  for (const bridge::CaptureItem& item : library_items()) {
    if (!in_section(item)) continue;
    // The library now has more items in this section than were seen; fewer are caught after the
    // loop.
    if (seen_at == library_seen_.size()) return false;
    const SidebarEntry& seen = seen_entry(library_seen_[seen_at]);
    if (item.id != seen.id) return false;
    if (item.title != seen.title || item.created_at_ms != seen.created_at_ms ||
        item.retention != seen.retention || item.media_retention != seen.media_retention ||
        item.state != seen.state || item.duration_ns != seen.duration_ns ||
        sidebar_kind_of(item.kind) != seen.kind || item.missing_files != seen.missing_files) {
      changed.push_back(seen_at);
    }
    ++seen_at;
  }
  if (seen_at != library_seen_.size()) return false;
  std::vector<SidebarEntry> fresh_entries;
  fresh_entries.reserve(changed.size());
  // A second walk copies only the items that changed. With changed = {2, 5}, the third and sixth
  // items of the section are turned into entries, and the two lists stay in step by position.
  if (!changed.empty()) {
    std::size_t at = 0;
    std::size_t next = 0;
    for (const bridge::CaptureItem& item : library_items()) {
      if (!in_section(item)) continue;
      if (next < changed.size() && changed[next] == at) {
        fresh_entries.push_back(sidebar_entry(item));
        ++next;
      }
      ++at;
    }
  }
  // Each changed capture stays in its group at its place, or the whole pass runs.
  for (std::size_t n = 0; n < changed.size(); ++n) {
    const SidebarEntry& fresh = fresh_entries[n];
    const SidebarEntry& seen = seen_entry(library_seen_[changed[n]]);
    // The old and the new entry are grouped by the same days. Rows are sorted by time and id
    // alone, so with the same group and time a row keeps its place. An unlisted capture may change
    // its time freely, as its order is not shown.
    const auto before = listed_group(seen, days);
    if (before != listed_group(fresh, days) ||
        (before && fresh.created_at_ms != seen.created_at_ms)) {
      return false;
    }
  }
  // Each stays where it was seen: its row, or its place among the unlisted.
  for (std::size_t n = 0; n < changed.size(); ++n) {
    const SeenAt seen = library_seen_[changed[n]];
    seen_entry(seen) = std::move(fresh_entries[n]);
    // An unlisted capture has no row, so its entry is updated without a signal.
    if (seen.group < kSidebarGroups) {
      const QModelIndex index =
          createIndex(static_cast<int>(seen.at), 0, static_cast<quintptr>(seen.group + 1));
      emit dataChanged(index, index);
    }
  }
  return true;
}

void CaptureSidebarModel::sync() {
  if (section_ == WorkspaceSection::manual) {
    // The engine's order, as it stands: no groups and no sorting of its own.
    apply_rows(manual_rows_, read_manual(), {});
    return;
  }
  // Most changes of the library are of its question, its save behaviour or its errors: with
  // nothing a row shows changed on the same day, the thousands of items are not walked again.
  if (revision_seen_ == library_.listing_revision() &&
      sidebar_days(now_()).today_start_ms == days_.today_start_ms) {
    return;
  }
  // Noted before the rows change, so a sync called from one of their signals returns early unless
  // the listing or the day has moved on again.
  revision_seen_ = library_.listing_revision();
  if (sync_in_place()) return;
  // Until the rows below are in place, nothing is seen: a pass run from within their
  // announcements starts afresh.
  library_seen_.clear();
  unlisted_.clear();
  deleting_seen_ = library_.deleting_ids();
  // Set before the grouping below, and the value against which later passes notice that midnight
  // has passed.
  days_ = sidebar_days(now_());
  // Each item of the section is read once, straight into its group's rows (or the unlisted),
  // and where it went is noted in the library's order.
  std::array<std::vector<SidebarEntry>, kSidebarGroups> fresh;
  std::vector<SidebarEntry> unlisted;
  std::vector<SeenAt> seen;
  const std::vector<bridge::CaptureItem>& items = library_items();
  seen.reserve(items.size());
  for (const bridge::CaptureItem& item : items) {
    if (!in_section(item)) continue;
    SidebarEntry entry = sidebar_entry(item);
    const auto group = listed_group(entry, days_);
    std::vector<SidebarEntry>& into = group ? fresh[static_cast<std::size_t>(*group)] : unlisted;
    // The place is the list's size before the entry is added, which is the entry's own position
    // after it.
    seen.push_back({group ? static_cast<std::uint32_t>(*group) : std::uint32_t{kSidebarGroups},
                    static_cast<std::uint32_t>(into.size())});
    into.push_back(std::move(entry));
  }
  for (std::size_t g = 0; g < kSidebarGroups; ++g) {
    std::vector<SidebarEntry>& rows = fresh[g];
    if (!std::is_sorted(rows.begin(), rows.end(), sidebar_newer)) {
      // Sorted through their places, so that each seen item follows its row to where it goes.
      std::vector<std::uint32_t> order(rows.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
      std::sort(order.begin(), order.end(), [&rows](std::uint32_t a, std::uint32_t b) {
        return sidebar_newer(rows[a], rows[b]);
      });
      std::vector<std::uint32_t> moved_to(rows.size());
      std::vector<SidebarEntry> sorted;
      sorted.reserve(rows.size());
      for (std::uint32_t from : order) {
        moved_to[from] = static_cast<std::uint32_t>(sorted.size());
        sorted.push_back(std::move(rows[from]));
      }
      rows = std::move(sorted);
      // Each group is sorted at most once in a pass, so place.at still holds the position from
      // before the sort.
      for (SeenAt& place : seen) {
        if (place.group == g) place.at = moved_to[place.at];
      }
    }
    // The group's rows become these, each where it stands here.
    apply_group(g, std::move(rows));
  }
  // Kept only now that every group is in place: apply_group leaves the rows in exactly the order
  // of fresh, so the noted places are valid positions in rows_.
  library_seen_ = std::move(seen);
  unlisted_ = std::move(unlisted);
}

// A group without rows has no header either, so filling or emptying a group changes the top level,
// while other changes stay below its header.
void CaptureSidebarModel::apply_group(std::size_t group, std::vector<SidebarEntry> fresh) {
  std::vector<SidebarEntry>& rows = rows_[group];
  if (rows.empty() && fresh.empty()) return;
  if (rows.empty() || fresh.empty()) {
    // The group appears or goes as one top-level row, its rows with it.
    const int top = top_row(group);
    if (rows.empty()) {
      beginInsertRows({}, top, top);
      // The rows change between the begin and end calls, since the header exists for group_at as
      // soon as the group is not empty. The views ask for its children through rowCount, so these
      // need no insertion of their own.
      rows = std::move(fresh);
      endInsertRows();
    } else {
      beginRemoveRows({}, top, top);
      rows.clear();
      endRemoveRows();
    }
    return;
  }
  apply_rows(rows, std::move(fresh), header_index(group));
}

// Turns rows into fresh while the views keep selection and scroll position on rows that stay. With
// a, b, c, d becoming a, x, d, one row matches at the head and one at the tail; rows 1 to 2 are
// removed and one is inserted at row 1.
void CaptureSidebarModel::apply_rows(std::vector<SidebarEntry>& rows,
                                     std::vector<SidebarEntry> fresh, const QModelIndex& parent) {
  // The rows before the first and after the last that differ in id stay; only those whose
  // content changed are announced. What lies between is replaced.
  const std::size_t common = std::min(rows.size(), fresh.size());
  std::size_t head = 0;
  while (head < common && rows[head].id == fresh[head].id) ++head;
  std::size_t tail = 0;
  // The limit keeps the tail from counting rows already in the head. For two identical rows lists
  // of length 2, head is 2 and tail stays 0; without the limit, removed would be 2 - 2 - 2 and
  // wrap round.
  while (tail < common - head &&
         rows[rows.size() - 1 - tail].id == fresh[fresh.size() - 1 - tail].id) {
    ++tail;
  }
  // Runs before any removal, so the old row numbers are still valid for the index. It moves
  // entries out of the head and tail of fresh only; the insertion below takes the part between
  // them.
  const auto announce = [&](std::size_t old_row, std::size_t new_row) {
    if (rows[old_row] == fresh[new_row]) return;
    rows[old_row] = std::move(fresh[new_row]);
    const QModelIndex changed = index(static_cast<int>(old_row), 0, parent);
    emit dataChanged(changed, changed);
  };
  for (std::size_t i = 0; i < head; ++i) announce(i, i);
  for (std::size_t i = 0; i < tail; ++i) {
    announce(rows.size() - 1 - i, fresh.size() - 1 - i);
  }
  const std::size_t removed = rows.size() - head - tail;
  const std::size_t inserted = fresh.size() - head - tail;
  // Removal comes first, so that the insertion can start at head as well. The last row in both
  // begin calls is inclusive, and an empty range must not be announced, hence the tests.
  if (removed > 0) {
    beginRemoveRows(parent, static_cast<int>(head), static_cast<int>(head + removed - 1));
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(head),
               rows.begin() + static_cast<std::ptrdiff_t>(head + removed));
    endRemoveRows();
  }
  if (inserted > 0) {
    beginInsertRows(parent, static_cast<int>(head), static_cast<int>(head + inserted - 1));
    rows.insert(
        rows.begin() + static_cast<std::ptrdiff_t>(head),
        std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(head)),
        std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(head + inserted)));
    endInsertRows();
  }
}

// Counts the groups with rows before the given one, as empty groups have no header. With only
// groups 0 and 2 filled, group 2 stands at row 1. Passing kSidebarGroups gives the number of all
// headers, which rowCount uses.
int CaptureSidebarModel::top_row(std::size_t group) const {
  int row = 0;
  for (std::size_t g = 0; g < group; ++g) row += rows_[g].empty() ? 0 : 1;
  return row;
}

// The inverse of top_row: with groups 0 and 2 filled, row 1 gives group 2, and row 2 gives
// nothing.
std::optional<std::size_t> CaptureSidebarModel::group_at(int top) const {
  int row = -1;
  for (std::size_t g = 0; g < kSidebarGroups; ++g) {
    if (!rows_[g].empty() && ++row == top) return g;
  }
  return std::nullopt;
}

// The group must have rows; for an empty one this would be the row of the next header shown.
QModelIndex CaptureSidebarModel::header_index(std::size_t group) const {
  return createIndex(top_row(group), 0, kSidebarHeaderId);
}

// Captures kept in unlisted_ have no row and are not counted.
std::size_t CaptureSidebarModel::entry_count() const {
  std::size_t count = manual_rows_.size();
  for (const auto& rows : rows_) count += rows.size();
  return count;
}

std::vector<SidebarGroup> CaptureSidebarModel::groups() const {
  std::vector<SidebarGroup> shown;
  for (std::size_t g = 0; g < kSidebarGroups; ++g) {
    if (!rows_[g].empty()) shown.push_back(static_cast<SidebarGroup>(g));
  }
  return shown;
}

// Returns an invalid index for a place that does not exist, so callers may probe beyond the end.
// Only headers have children, and the child's id holds the group, not the header's row, because
// that row shifts when another group appears or goes.
QModelIndex CaptureSidebarModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  if (section_ == WorkspaceSection::manual) {
    if (parent.isValid() || row >= static_cast<int>(manual_rows_.size())) return {};
    return createIndex(row, 0, kSidebarManualId);
  }
  if (!parent.isValid()) {
    if (!group_at(row)) return {};
    return createIndex(row, 0, kSidebarHeaderId);
  }
  if (parent.internalId() != kSidebarHeaderId) return {};
  const auto group = group_at(parent.row());
  if (!group || row >= static_cast<int>(rows_[*group].size())) return {};
  return createIndex(row, 0, static_cast<quintptr>(*group + 1));
}

QModelIndex CaptureSidebarModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || child.internalId() == kSidebarHeaderId ||
      child.internalId() == kSidebarManualId) {
    return {};
  }
  // The header's row is worked out at the time of the call from the group in the id, so it is
  // right even after groups above it have come or gone.
  return header_index(static_cast<std::size_t>(child.internalId() - 1));
}

int CaptureSidebarModel::rowCount(const QModelIndex& parent) const {
  if (section_ == WorkspaceSection::manual) {
    return parent.isValid() ? 0 : static_cast<int>(manual_rows_.size());
  }
  // With no parent the count is that of the headers; a capture row has no children.
  if (!parent.isValid()) return top_row(kSidebarGroups);
  if (parent.internalId() != kSidebarHeaderId) return 0;
  const auto group = group_at(parent.row());
  return group ? static_cast<int>(rows_[*group].size()) : 0;
}

int CaptureSidebarModel::columnCount(const QModelIndex&) const { return 1; }

// Null for headers and for rows that are no longer there. The pointer leads into the model's own
// rows and must not be kept beyond their next change.
const SidebarEntry* CaptureSidebarModel::entry(const QModelIndex& index) const {
  if (!index.isValid() || index.internalId() == kSidebarHeaderId) return nullptr;
  if (index.internalId() == kSidebarManualId) {
    if (index.row() >= static_cast<int>(manual_rows_.size())) return nullptr;
    return &manual_rows_[static_cast<std::size_t>(index.row())];
  }
  const auto group = static_cast<std::size_t>(index.internalId() - 1);
  if (group >= kSidebarGroups || index.row() >= static_cast<int>(rows_[group].size())) {
    return nullptr;
  }
  return &rows_[group][static_cast<std::size_t>(index.row())];
}

Qt::ItemFlags CaptureSidebarModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // A header names its group; only captures are chosen.
  if (index.internalId() == kSidebarHeaderId) return Qt::ItemIsEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant CaptureSidebarModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  // Headers are answered first, since entry gives null for them and the code below needs an entry.
  if (index.internalId() == kSidebarHeaderId) {
    const auto shown = group_at(index.row());
    if (!shown) return {};
    const auto group = static_cast<SidebarGroup>(*shown);
    switch (role) {
      case Qt::DisplayRole:
        return resolve_text(sidebar_group_title(group), language_);
      case HeaderRole:
        return true;
      case GroupRole:
        return static_cast<int>(group);
      default:
        return {};
    }
  }
  const SidebarEntry* shown = entry(index);
  if (!shown) return {};
  switch (role) {
    case Qt::DisplayRole:
      if (shown->kind == SidebarEntryKind::manual && shown->title.empty()) {
        return resolve_text(text_ref("Manual", "manual.untitled"), language_);
      }
      return QString::fromStdString(shown->title);
    case Qt::ToolTipRole: {
      const QString said = sidebar_missing_said(*shown, language_);
      const QString title = QString::fromStdString(shown->title);
      return said.isEmpty() ? title : title + QLatin1Char('\n') + said;
    }
    case Qt::AccessibleDescriptionRole:
      return sidebar_missing_said(*shown, language_);
    case IdRole:
      return QString::fromStdString(shown->id);
    case KindRole:
      return static_cast<int>(shown->kind);
    case HeaderRole:
      return false;
    case GroupRole:
      // Manual rows belong to no group, and their id minus one would be a number past the last
      // group.
      if (index.internalId() == kSidebarManualId) return {};
      return static_cast<int>(index.internalId() - 1);
    case ProblemRole:
      return shown->failed();
    case CaptionRole: {
      // Comes before the date, so that a capture still waiting for a decision asks for it instead
      // of showing when it was made.
      if (shown->awaits_decision()) {
        return resolve_text(text_ref("Screen", "captureRetention.review"), language_);
      }
      const QDateTime at =
          QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(shown->created_at_ms));
      const QLocale locale = display_locale(language_);
      // A manual input is dated by the day of its latest change.
      if (index.internalId() == kSidebarManualId) {
        return locale.toString(at.date(), QLocale::ShortFormat);
      }
      // Under "earlier" the time alone would not say which day.
      if (static_cast<SidebarGroup>(index.internalId() - 1) == SidebarGroup::earlier) {
        return locale.toString(at.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
               locale.toString(at.time(), QLocale::ShortFormat);
      }
      return locale.toString(at.time(), QLocale::ShortFormat);
    }
    // The tests run from what rules out playing to the plain length: discarded media first, then
    // missing files, then the running clock, and last the length from the engine. Snapshots and
    // manual inputs have no length and give an empty text.
    case DurationRole:
      if (shown->kind != SidebarEntryKind::audio && shown->kind != SidebarEntryKind::screen) {
        return QString();
      }
      // Its length would promise something to play.
      if (shown->media_retention == bridge::MediaRetentionState::discarded) {
        return resolve_text(text_ref("Screen", "captureRetention.discarded"), language_);
      }
      if (!shown->missing_files.empty()) {
        QStringList names;
        for (const std::string& file : shown->missing_files) {
          // Only the file names fit in a row; the tooltip gives the paths as the entry holds them.
          names << QFileInfo(QString::fromStdString(file)).fileName();
        }
        return resolve_text(text_ref("Media", "recordingPlayer.fileMissingMarker",
                                     {names.join(QStringLiteral(", "))}),
                            language_);
      }
      if (shown->running()) {
        // A capture can be marked as running while neither followed model has it; the length in
        // its entry is then shown.
        if (const auto length = running_length(shown->id)) return format_elapsed(*length);
      }
      // The entry holds nanoseconds and format_elapsed takes seconds: 90,000,000,000 becomes 90.
      return format_elapsed(static_cast<double>(shown->duration_ns) / 1'000'000'000.0);
    default:
      return {};
  }
}

// Searches all rows in turn and returns an invalid index when the id has none, which includes
// captures held in unlisted_.
QModelIndex CaptureSidebarModel::index_of(const std::string& id) const {
  for (std::size_t i = 0; i < manual_rows_.size(); ++i) {
    if (manual_rows_[i].id == id) return createIndex(static_cast<int>(i), 0, kSidebarManualId);
  }
  for (std::size_t g = 0; g < kSidebarGroups; ++g) {
    const auto& rows = rows_[g];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == id) {
        return createIndex(static_cast<int>(i), 0, static_cast<quintptr>(g + 1));
      }
    }
  }
  return {};
}

// Asks the workspace and not section_, which follows only once the workspace's signal has been
// handled.
std::optional<std::string> CaptureSidebarModel::selected_id() const {
  switch (workspace_.section()) {
    case WorkspaceSection::recording:
      return workspace_.selected_recording_id();
    case WorkspaceSection::screen:
      return workspace_.selected_screen_id();
    case WorkspaceSection::manual:
      break;
  }
  return manual_.current_input_id();
}

// For a capture, the selection is set before the section, so whoever reacts to the section change
// already finds the chosen capture.
void CaptureSidebarModel::select(const SidebarEntry& entry) {
  switch (entry.kind) {
    case SidebarEntryKind::audio:
      workspace_.set_selected_recording_id(entry.id);
      workspace_.set_section(WorkspaceSection::recording);
      return;
    case SidebarEntryKind::snapshot:
    case SidebarEntryKind::screen:
      workspace_.set_selected_screen_id(entry.id);
      workspace_.set_section(WorkspaceSection::screen);
      return;
    case SidebarEntryKind::manual:
      break;
  }
  // The input is open already, so there is nothing to wait for and only the section changes.
  if (manual_.current_input_id() == entry.id) {
    workspace_.set_section(WorkspaceSection::manual);
    return;
  }
  // The manual model opens the input only once it has read it: until then the sidebar keeps the
  // row chosen rather than jumping back to the input still open.
  pending_manual_ = entry.id;
  workspace_.set_section(WorkspaceSection::manual);
  // The id is captured by value to tell choices apart. If A and then B is chosen, A's read ends
  // with pending_manual_ at B and is ignored; B's clears it and announces that the selection has
  // settled, whatever the result it reports.
  QCoro::connect(manual_.select(entry.id), this, [this, id = entry.id](bool) {
    if (pending_manual_ != id) return;
    pending_manual_.reset();
    emit selection_settled();
  });
}

}  // namespace pellix::app

#include "moc_capture_sidebar_model.cpp"
