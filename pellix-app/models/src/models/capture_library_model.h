#pragma once

// The library of capture items, the save behaviour and the keep-or-discard question of a capture
// that finished while the save behaviour was "ask". Questions come one at a time, oldest first;
// the root model pauses them while a sheet of its own is up, and at quit every capture still
// undecided is asked about once more. A discard hides its item at once and lets the root model
// retire the item's media around the engine's discard. Lives on the GUI thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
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
  // The whole list has been read once: until then `items()` is empty and a list shows the first
  // page, if one was read.
  bool loaded() const { return loaded_; }
  // The newest items of one section as a list row shows them, read for the first screen while the
  // whole list is still on its way; dropped once it has come.
  const std::vector<bridge::CaptureItem>& first_page() const { return first_page_; }
  std::optional<WorkspaceSection> first_page_section() const { return first_page_section_; }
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

  // Reads the first page of the section's items (see first_page()) unless the whole list came
  // first; a failure leaves the list to the whole read.
  QCoro::Task<> read_first_page(WorkspaceSection section, std::size_t limit);
  // Reads the items and the save behaviour; only the newest of overlapping refreshes applies.
  QCoro::Task<> refresh();
  // Reads one item again and puts it in its place: replaced where it was, a new one first (the
  // newest), a gone one dropped. A failed read keeps the item as it was.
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
  // called when the discard ends (whatever its outcome); awaited after the library changed.
  std::function<QCoro::Task<>(bridge::CaptureItem)> before_discard;
  std::function<QCoro::Task<>(std::string)> after_discard;
  std::function<void(bridge::CaptureItem)> finished_discard;
  std::function<QCoro::Task<>()> did_change;
  // Asks the user about one capture at quit; installed by the window. Without it nobody can be
  // asked, and the capture stays undecided until the next run asks.
  std::function<QCoro::Task<ShutdownChoice>(bridge::CaptureItem)> shutdown_choice;

 private:
  void set_error(PresentationIssue issue);
  // The engine changed an item: a question about it closes, and everything is read again.
  QCoro::Task<> changed_in_engine(std::string id);
  void finish_discard(const bridge::CaptureItem& item);
  void finish_decision(const bridge::CaptureItem& item);
  static QCoro::Task<> write_pending_behavior(QPointer<CaptureLibraryModel> self);
  // Takes a read save behaviour unless a local change came meanwhile; false (and the error
  // shown) when the read failed.
  bool apply_read_behavior(const bridge::EngineResult<bridge::SaveBehavior>& read,
                           std::uint64_t behavior_revision);

  bridge::EngineClient* client_ = nullptr;
  std::vector<bridge::CaptureItem> items_;
  bool loaded_ = false;
  std::vector<bridge::CaptureItem> first_page_;
  std::optional<WorkspaceSection> first_page_section_;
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
