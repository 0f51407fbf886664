#pragma once

// The library of capture items, the save behaviour and the keep-or-discard question of a capture
// that finished while the save behaviour was "ask". Questions come one at a time, oldest first;
// the root model pauses them while a sheet of its own is up, and at quit every capture still
// undecided is asked about once more. A discard hides its item at once and lets the root model
// retire the item's media around the engine's discard. Lives on the GUI thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
#include "models/capture_item_positions.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "models/workspace_model.h"

namespace pellix::app {

// The answer for one capture at quit.
struct ShutdownChoice {
  enum class Kind : unsigned char { save, discard, cancel };
  Kind kind = Kind::cancel;
  // The answer also becomes the save behaviour.
  bool remember = false;
  static ShutdownChoice save(bool remember) { return {Kind::save, remember}; }
  static ShutdownChoice discard(bool remember) { return {Kind::discard, remember}; }
  static ShutdownChoice cancel() { return {Kind::cancel, false}; }
  bool operator==(const ShutdownChoice&) const = default;
};

// The question's headline for a capture of this kind ("captureRetention.audioTitle", ...).
TextRef retention_title(const bridge::CaptureItem& item);

class CaptureLibraryModel : public ObservedModel {
  Q_OBJECT

 public:
  using ObservedModel::ObservedModel;

  void attach(bridge::EngineClient* client) { client_ = client; }
  bridge::EngineClient* client() const { return client_; }

  const std::vector<bridge::CaptureItem>& items() const { return items_; }
  // Moves on with every change of what a list of the items shows: the items, the pages read,
  // the discards under way. Equal, nothing a list shows has changed.
  std::uint64_t listing_revision() const { return listing_revision_; }
  // The whole list has been read once: until then `items()` is empty and a list shows the pages
  // read of its section.
  bool loaded() const { return loaded_; }
  // The newest items of one section as a list row shows them, read page by page (the first
  // screen's, then one more each time a list nears their end) while the whole list is on its
  // way; dropped once it has come. Empty for the manual section and for one not read yet.
  const std::vector<bridge::CaptureItem>& page_items(WorkspaceSection section) const;
  // The section's first page has come (and the whole list has not).
  bool page_read(WorkspaceSection section) const;
  // Items of the section lie beyond the pages read (and the whole list has not come).
  bool more_pages(WorkspaceSection section) const;
  const bridge::CaptureItem* item(const std::string& id) const;
  bridge::SaveBehavior save_behavior() const { return save_behavior_; }
  const std::optional<bridge::CaptureItem>& decision() const { return decision_; }
  bool keep_capture() const { return keep_capture_; }
  bool remember_choice() const { return remember_choice_; }
  const std::optional<PresentationIssue>& error() const { return error_; }
  bool is_resolving() const { return is_resolving_; }
  const std::set<std::string>& deleting_ids() const { return deleting_ids_; }
  bool is_deleting(const std::string& id) const { return deleting_ids_.contains(id); }
  bool is_saving_behavior() const { return is_saving_behavior_; }
  bool presentation_paused() const { return presentation_paused_; }
  bool closing() const { return closing_; }

  void set_keep_capture(bool keep) { assign(keep_capture_, keep); }
  void set_remember_choice(bool remember) { assign(remember_choice_, remember); }
  void set_presentation_paused(bool paused) { assign(presentation_paused_, paused); }
  // Not observed: while set, no question opens by itself.
  void set_closing(bool closing) { closing_ = closing; }
  void clear_error() { assign(error_, std::optional<PresentationIssue>()); }
  // The question leaves the screen unanswered (the owner at quit).
  void clear_decision() { assign(decision_, std::optional<bridge::CaptureItem>()); }
  // Marks an item as being discarded, or no longer (a discard's own bookkeeping).
  void set_deleting(const std::string& id, bool deleting);
  // Replaces the items with the top-level ones of `items` (what a refresh read), closes a
  // question whose item is decided or gone, and presents the next one.
  void apply_items(std::vector<bridge::CaptureItem> items);

  // The items listed in a section, newest first: top-level, not discarded, not being discarded.
  // They point into `items()`: a section syncs on every change of the models it watches, and a
  // copy of thousands of items each time was most of its cost.
  std::vector<const bridge::CaptureItem*> visible_items(WorkspaceSection section) const;

  // Reads the first page of the section's items (see page_items()) unless it was read or the
  // whole list came first; a failure leaves the list to the whole read.
  QCoro::Task<> read_first_page(WorkspaceSection section, std::size_t limit);
  // Reads the page after those read of the section, if there is one and none is being read; an
  // item already listed (put there by its own event meanwhile) is not listed twice. A failure
  // leaves the pages as they were, for the next call to try again.
  QCoro::Task<> read_next_page(WorkspaceSection section, std::size_t limit);
  // Reads the items and the save behaviour; only the newest of overlapping refreshes applies.
  QCoro::Task<> refresh();
  // Reads one item again and puts it in its place: replaced where it was, a new one first (the
  // newest), a gone one dropped; before the whole list has come, in the pages of its section if
  // they were read. A failed read keeps the item as it was. An item read while a whole read runs
  // is read once more after it, since that read may hold the item as it was before.
  QCoro::Task<> refresh_item(std::string id);
  // Reads the save behaviour alone, as a whole refresh does.
  QCoro::Task<> refresh_save_behavior();
  // Asks the engine to recover unfinished captures; reading them is the caller's. True when the
  // engine settled them all (each settled item is announced by its own event); a failure is
  // shown as the error.
  QCoro::Task<bool> recover();
  // Discards one item; a second discard of the same item while the first runs does nothing.
  QCoro::Task<> discard(bridge::CaptureItem item);
  // Retries the save of an item whose saving failed.
  QCoro::Task<> retry(bridge::CaptureItem item);
  // Sends the discard answer again for an item whose media removal failed.
  QCoro::Task<> retry_removal(bridge::CaptureItem item);
  // Shows the value at once and queues its write; only the newest of a burst is written after
  // the one in flight.
  void update_save_behavior(bridge::SaveBehavior behavior);
  // Returns once no save-behaviour write runs any more.
  QCoro::Task<> wait_for_behavior_writer();

  // Opens the question for the oldest undecided item not yet asked about, unless one is open,
  // an answer is being sent, the library closes or the questions are paused.
  void present_next_decision();
  // Opens the question for this item (the review action), with keep selected.
  void present_decision(const bridge::CaptureItem& item);
  // Sends the selected answer for the open question.
  QCoro::Task<> confirm_decision();
  // Postpones the open question for the rest of the run and presents the next one.
  void later();
  // Asks about every capture still awaiting its decision and sends the answers; false when the
  // user cancels or an answer or the read fails (the quit is then called off).
  QCoro::Task<bool> resolve_for_shutdown();

  // Installed by the root model: awaited before the engine discards an item, after it has, and
  // called when the discard ends (whatever its outcome); awaited after one item changed in the
  // engine (a discard, an answer, a retry), with its id.
  std::function<QCoro::Task<>(bridge::CaptureItem)> before_discard;
  std::function<QCoro::Task<>(std::string)> after_discard;
  std::function<void(bridge::CaptureItem)> finished_discard;
  std::function<QCoro::Task<>(std::string)> did_change;
  // Asks the user about one capture at quit; installed by the window. Without it nobody can be
  // asked, and the capture stays undecided until the next run asks.
  std::function<QCoro::Task<ShutdownChoice>(bridge::CaptureItem)> shutdown_choice;

 private:
  // The pages read of one section before the whole list came.
  struct SectionPages {
    std::vector<bridge::CaptureItem> items;
    std::optional<std::string> next;
    bool read = false;
    bool reading = false;
  };
  SectionPages* pages_of(WorkspaceSection section);
  const SectionPages* pages_of(WorkspaceSection section) const;
  QCoro::Task<> read_page(WorkspaceSection section, std::size_t limit, bool first);
  // Puts one read item (none: gone) into the section pages read.
  void place_in_pages(const std::string& id, std::optional<bridge::CaptureItem> read);
  // The items changed in place: a question about one decided or gone closes and the next opens.
  void items_changed();
  // Reads again the items whose events came while a whole read ran.
  void reread_stale_items();
  void set_error(PresentationIssue issue);
  // The engine changed an item: a question about it closes, and everything is read again.
  QCoro::Task<> changed_in_engine(std::string id);
  void finish_discard(const bridge::CaptureItem& item);
  void finish_decision(const bridge::CaptureItem& item);
  static QCoro::Task<> write_pending_behavior(QPointer<CaptureLibraryModel> self);
  // Takes a read save behaviour unless a local change came meanwhile; false (and the error
  // shown) when the read failed.
  // The revision a save behaviour read asked now is checked against; none while a write runs.
  std::optional<std::uint64_t> behavior_read_mark() const;
  bool apply_read_behavior(const bridge::EngineResult<bridge::SaveBehavior>& read,
                           std::optional<std::uint64_t> behavior_revision);

  // The position of `id` in `items_`, or its size when no item has that id.
  std::size_t position_of(const std::string& id) const;

  bridge::EngineClient* client_ = nullptr;
  std::vector<bridge::CaptureItem> items_;
  // Each item's position in `items_` by its id (the engine's ids are unique, and an item read
  // alone is added only when not listed): built at the first lookup after a whole list came,
  // then kept in step with each change of one item. The window looks the selected item up at
  // every change of any model, and a walk of thousands of ids each time was most of a change's
  // cost in a large library.
  mutable CaptureItemPositions positions_;
  std::uint64_t listing_revision_ = 0;
  mutable bool positions_stale_ = true;
  bool loaded_ = false;
  // Recording, then screen.
  std::array<SectionPages, 2> pages_;
  int whole_reads_ = 0;
  std::set<std::string> stale_ids_;
  bridge::SaveBehavior save_behavior_ = bridge::SaveBehavior::ask;
  std::optional<bridge::CaptureItem> decision_;
  bool keep_capture_ = true;
  bool remember_choice_ = false;
  // Notifies on every assignment, equal or not.
  std::optional<PresentationIssue> error_;
  bool is_resolving_ = false;
  std::set<std::string> deleting_ids_;
  bool is_saving_behavior_ = false;
  bool presentation_paused_ = false;
  std::optional<bridge::SaveBehavior> pending_behavior_;
  std::uint64_t behavior_revision_ = 0;
  // Ids asked about once this run; the automatic choice skips them.
  std::set<std::string> deferred_decisions_;
  std::uint64_t revision_ = 0;
  bool closing_ = false;
};

}  // namespace pellix::app
