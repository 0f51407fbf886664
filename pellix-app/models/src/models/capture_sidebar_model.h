#pragma once

// The sidebar's rows: the items of the section the workspace shows. In the recording section its
// recordings, in the screen section its screenshots and videos, each grouped into what runs,
// what waits for the keep-or-discard decision and what was kept, by calendar day (groups are the
// top-level rows, newest first inside each); in the manual section the manual inputs as one flat
// list in the engine's order. A change of the section lists the new section's items afresh; a
// change of the library or of the manual inputs announces only the rows that changed, so an
// engine event that touches one capture of thousands repaints one row. Lives on the GUI thread.

#include <QAbstractItemModel>
#include <QDateTime>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/capture_records.h"
#include "models/workspace_model.h"

namespace pellix::app {

class CaptureLibraryModel;
class ManualInputModel;
class RecordingModel;
class ScreenCaptureModel;

// The items one page of a section brings before the whole library has come: the first screen's
// and each one after it as the list nears its end.
inline constexpr std::size_t kSidebarPageItems = 100;

enum class SidebarEntryKind : unsigned char { audio, snapshot, screen, manual };
// In the order the sidebar shows them.
enum class SidebarGroup : unsigned char { active, unsaved, today, yesterday, earlier };
inline constexpr std::size_t kSidebarGroups = 5;

// What a row reads of a capture or a manual input. A manual input counts as kept and ready, dated
// by its latest change.
struct SidebarEntry {
  std::string id;
  SidebarEntryKind kind = SidebarEntryKind::screen;
  std::string title;
  std::uint64_t created_at_ms = 0;
  bridge::RetentionState retention = bridge::RetentionState::saved;
  bridge::MediaRetentionState media_retention = bridge::MediaRetentionState::saved;
  bridge::ScreenState state = bridge::ScreenState::ready;
  std::uint64_t duration_ns = 0;
  // Where the engine looked for the files of a kept recording that are gone from the library.
  std::vector<std::string> missing_files;
  bool operator==(const SidebarEntry&) const = default;

  bool running() const {
    return state == bridge::ScreenState::capturing || state == bridge::ScreenState::finalizing;
  }
  bool awaits_decision() const {
    return media_retention == bridge::MediaRetentionState::awaiting_decision;
  }
  bool failed() const {
    return state == bridge::ScreenState::needs_recovery || state == bridge::ScreenState::failed;
  }
};

SidebarEntry sidebar_entry(const bridge::CaptureItem& item);
// What a row's tooltip and its description to a screen reader say of its files gone from the
// library, naming each where it was looked for; empty while none is.
QString sidebar_missing_said(const SidebarEntry& entry, DisplayLanguage language);

// The local calendar's today and yesterday, as half-open ranges of milliseconds since 1970.
struct SidebarDays {
  std::int64_t yesterday_start_ms = 0;
  std::int64_t today_start_ms = 0;
  std::int64_t tomorrow_start_ms = 0;
};
SidebarDays sidebar_days(const QDateTime& now);

// The group an entry is listed under; none for an entry that stopped running and was neither
// kept nor left for a decision (temporary, discarded). A date after today (a clock set back)
// falls into earlier.
std::optional<SidebarGroup> sidebar_group(const SidebarEntry& entry, const SidebarDays& days);
TextRef sidebar_group_title(SidebarGroup group);

enum class SidebarAction : unsigned char { review, retry, remove };
struct SidebarMenuEntry {
  SidebarAction action;
  TextRef label;
  bool enabled = true;
  bool operator==(const SidebarMenuEntry&) const = default;
};
// The context menu of a row, in order: review for a capture awaiting its decision, retry for one
// that failed, then delete, which a running capture does not offer enabled.
std::vector<SidebarMenuEntry> sidebar_menu(const SidebarEntry& entry);

class CaptureSidebarModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    KindRole,
    // The caption's first text: the review text, else the time (with the date before today).
    CaptionRole,
    // The duration of a recording or a video; empty for a screenshot or a manual input. For a
    // recording whose files are gone from the library, the names of those files instead: its
    // length would promise something to play.
    DurationRole,
    // The capture failed or needs recovery.
    ProblemRole,
    HeaderRole,
    GroupRole,
  };

  CaptureSidebarModel(CaptureLibraryModel& library, ManualInputModel& manual,
                      WorkspaceModel& workspace, DisplayLanguage language,
                      QObject* parent = nullptr);

  // The moment "today" is taken from (the system clock unless a test sets another).
  void set_clock(std::function<QDateTime()> now);
  // The row of the running recording or screen video counts its length as the model running it
  // does (the time the window's activity bar shows): the engine's length of a capture stays 0
  // until it stops.
  void follow_running(const RecordingModel& recording, const ScreenCaptureModel& screen);

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  const SidebarEntry* entry(const QModelIndex& index) const;
  QModelIndex index_of(const std::string& id) const;
  // The section whose items are listed.
  WorkspaceSection section() const { return section_; }
  // The groups shown, in order; none in the manual section.
  std::vector<SidebarGroup> groups() const;
  // The entries listed, over all groups.
  std::size_t entry_count() const;
  const std::vector<SidebarEntry>& rows(SidebarGroup group) const {
    return rows_[static_cast<std::size_t>(group)];
  }

  // The entry the workspace shows: the selected recording or screen capture of its section, or
  // the manual input open in the manual section.
  std::optional<std::string> selected_id() const;
  // Shows the entry in its section and selects it there.
  void select(const SidebarEntry& entry);

  // Reads the section's items again and announces what changed.
  void sync();

  // Before the whole library has come, the section is listed page by page: whether items lie
  // beyond those listed, and asking for the next page of them (a list nearing its end does).
  bool more_to_list() const;
  void list_more();

 signals:
  // A manual input chosen here finished opening (or failed to): `selected_id` may differ.
  void selection_settled();

 private:
  void sync_manual();
  bool manual_unchanged() const;
  // Lists the section the workspace shows now, when it is another one.
  void follow_section();
  std::vector<SidebarEntry> read_manual() const;
  // The library's items, or its first page while they have not come.
  const std::vector<bridge::CaptureItem>& library_items() const;
  // The library's items of the section, in its order.
  bool in_section(const bridge::CaptureItem& item) const;
  // The diff of one list of rows under `parent`: rows that stay keep their place.
  void apply_rows(std::vector<SidebarEntry>& rows, std::vector<SidebarEntry> fresh,
                  const QModelIndex& parent);
  // Announces the captures that changed where they stand; false when one moves, comes or goes.
  bool sync_in_place();
  std::optional<SidebarGroup> listed_group(const SidebarEntry& entry,
                                           const SidebarDays& days) const;
  int top_row(std::size_t group) const;
  // The group shown as top-level row `top`.
  std::optional<std::size_t> group_at(int top) const;
  QModelIndex header_index(std::size_t group) const;
  void apply_group(std::size_t group, std::vector<SidebarEntry> fresh);
  // How long the capture `id` has run, when it is the recording or screen video running now.
  std::optional<double> running_length(const std::string& id) const;
  // Announces the duration of each running row whose shown time moved.
  void sync_running();

  CaptureLibraryModel& library_;
  ManualInputModel& manual_;
  WorkspaceModel& workspace_;
  DisplayLanguage language_;
  std::function<QDateTime()> now_;
  WorkspaceSection section_;
  std::array<std::vector<SidebarEntry>, kSidebarGroups> rows_;
  // The manual section's rows, as last read: the manual model also changes while one is typed,
  // which leaves the list as it was. Empty in the other sections.
  std::vector<SidebarEntry> manual_rows_;
  // Where each of the library's items of the section, as last read in its order, stands: at a
  // place in a group's rows, or (listed in no group) in `unlisted_`. A listed item's row is the
  // only copy of what was read of it: the thousands of a large library are copied once.
  struct SeenAt {
    std::uint32_t group = 0;  // kSidebarGroups: unlisted
    std::uint32_t at = 0;
  };
  SidebarEntry& seen_entry(SeenAt seen);
  std::vector<SeenAt> library_seen_;
  std::vector<SidebarEntry> unlisted_;
  // With what was being discarded and the day.
  std::set<std::string> deleting_seen_;
  SidebarDays days_;
  // The library's listing revision the rows were last made from; none before the first pass
  // over this section.
  std::optional<std::uint64_t> revision_seen_;
  // The manual input chosen here while the manual model opens it.
  std::optional<std::string> pending_manual_;
  const RecordingModel* recording_ = nullptr;
  const ScreenCaptureModel* screen_ = nullptr;
  // The duration last announced of each running capture: its model changes ten times a second,
  // its row only when the shown time does.
  std::map<std::string, QString> running_shown_;
};

}  // namespace pellix::app
