#include "models/capture_library_model.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "models/taken_result.h"

namespace pellix::app {
namespace {

TextRef retention_failure() { return text_ref("Screen", "captureRetention.failure"); }

constexpr auto kResolvingPoll = std::chrono::milliseconds(10);

// Oldest first; equal times by id, so the order does not depend on the engine's.
bool older(const bridge::CaptureItem& a, const bridge::CaptureItem& b) {
  if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
  return a.id < b.id;
}

bool awaits_decision(const bridge::CaptureItem& item) {
  return item.media_retention == bridge::MediaRetentionState::awaiting_decision;
}

}  // namespace

TextRef retention_title(const bridge::CaptureItem& item) {
  switch (item.kind) {
    case bridge::CaptureKind::audio:
      return text_ref("Screen", "captureRetention.audioTitle");
    case bridge::CaptureKind::snapshot:
      return text_ref("Screen", "captureRetention.imageTitle");
    case bridge::CaptureKind::screen:
      break;
  }
  return text_ref("Screen", "captureRetention.videoTitle");
}

std::size_t CaptureLibraryModel::position_of(const std::string& id) const {
  if (positions_stale_) {
    positions_.rebuild(items_);
    positions_stale_ = false;
  }
  return positions_.find(id, items_);
}

const bridge::CaptureItem* CaptureLibraryModel::item(const std::string& id) const {
  const std::size_t at = position_of(id);
  return at < items_.size() ? &items_[at] : nullptr;
}

void CaptureLibraryModel::set_error(PresentationIssue issue) {
  error_ = std::move(issue);
  emit changed();
}

void CaptureLibraryModel::set_deleting(const std::string& id, bool deleting) {
  const bool changed_now = deleting ? deleting_ids_.insert(id).second : deleting_ids_.erase(id) > 0;
  if (!changed_now) return;
  ++listing_revision_;
  emit changed();
}

void CaptureLibraryModel::apply_items(std::vector<bridge::CaptureItem> items) {
  std::erase_if(items, [](const auto& item) { return item.parent_id.has_value(); });
  bool had_pages = false;
  if (!loaded_) {
    // Announced with the items below: a list never sees the pages gone before the whole list.
    loaded_ = true;
    for (SectionPages& pages : pages_) {
      had_pages = had_pages || !pages.items.empty();
      pages = SectionPages();
    }
  }
  ++listing_revision_;
  assign(items_, std::move(items));
  positions_stale_ = true;
  // A library emptied since its pages were read: no change of the items announces them gone.
  if (had_pages && items_.empty()) emit changed();
  if (decision_) {
    const bridge::CaptureItem* open = item(decision_->id);
    if (!open || !awaits_decision(*open)) clear_decision();
  }
  present_next_decision();
}

void CaptureLibraryModel::items_changed() {
  emit changed();
  if (decision_) {
    const bridge::CaptureItem* open = item(decision_->id);
    if (!open || !awaits_decision(*open)) clear_decision();
  }
  present_next_decision();
}

CaptureLibraryModel::SectionPages* CaptureLibraryModel::pages_of(WorkspaceSection section) {
  switch (section) {
    case WorkspaceSection::recording:
      return &pages_[0];
    case WorkspaceSection::screen:
      return &pages_[1];
    case WorkspaceSection::manual:
      break;
  }
  return nullptr;
}

const CaptureLibraryModel::SectionPages* CaptureLibraryModel::pages_of(
    WorkspaceSection section) const {
  return const_cast<CaptureLibraryModel*>(this)->pages_of(section);
}

const std::vector<bridge::CaptureItem>& CaptureLibraryModel::page_items(
    WorkspaceSection section) const {
  static const std::vector<bridge::CaptureItem> kNone;
  const SectionPages* pages = pages_of(section);
  return pages ? pages->items : kNone;
}

bool CaptureLibraryModel::page_read(WorkspaceSection section) const {
  const SectionPages* pages = pages_of(section);
  return pages && pages->read;
}

bool CaptureLibraryModel::more_pages(WorkspaceSection section) const {
  const SectionPages* pages = pages_of(section);
  return pages && pages->read && pages->next.has_value();
}

std::vector<const bridge::CaptureItem*> CaptureLibraryModel::visible_items(
    WorkspaceSection section) const {
  std::vector<const bridge::CaptureItem*> listed;
  if (section == WorkspaceSection::manual) return listed;
  for (const auto& item : items_) {
    const bool audio = item.kind == bridge::CaptureKind::audio;
    if (audio != (section == WorkspaceSection::recording)) continue;
    if (item.parent_id || item.retention == bridge::RetentionState::discarded) continue;
    if (is_deleting(item.id)) continue;
    listed.push_back(&item);
  }
  std::sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) {
    if (a->created_at_ms != b->created_at_ms) return a->created_at_ms > b->created_at_ms;
    return a->id < b->id;
  });
  return listed;
}

QCoro::Task<> CaptureLibraryModel::refresh() {
  if (!client_) co_return;
  const std::uint64_t revision = ++revision_;
  const std::optional<std::uint64_t> behavior_revision = behavior_read_mark();
  const QPointer<CaptureLibraryModel> self(this);
  bridge::EngineClient* client = client_;
  ++whole_reads_;
  auto reading = taken_result(client->capture_items());
  // Asked for at once, so that it follows the list on the client's thread: asked for once the
  // list had arrived, it waited behind every read asked for meanwhile (at start-up the manual
  // inputs and the AI side), and the list with it.
  auto reading_behavior = client->save_behavior();
  auto items = co_await reading;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self) co_return;
  --whole_reads_;
  if (!items) {
    if (revision == revision_) set_error(PresentationIssue::from(items.error(), failed_headline()));
    co_return;
  }
  if (client_ != client) co_return;
  auto behavior = co_await reading_behavior;
  if (!self || revision != revision_) co_return;
  if (!apply_read_behavior(behavior, behavior_revision)) co_return;
  apply_items(std::move(*items));
  reread_stale_items();
}

void CaptureLibraryModel::reread_stale_items() {
  if (whole_reads_ > 0) return;
  for (std::string id : std::exchange(stale_ids_, {})) {
    QCoro::connect(refresh_item(std::move(id)), this, [] {});
  }
}

QCoro::Task<> CaptureLibraryModel::refresh_save_behavior() {
  if (!client_) co_return;
  const std::optional<std::uint64_t> behavior_revision = behavior_read_mark();
  const QPointer<CaptureLibraryModel> self(this);
  bridge::EngineClient* client = client_;
  auto reading = client->save_behavior();
  auto behavior = co_await reading;
  if (!self || client_ != client) co_return;
  apply_read_behavior(behavior, behavior_revision);
}

std::optional<std::uint64_t> CaptureLibraryModel::behavior_read_mark() const {
  // A read asked while a write is under way may be answered before that write lands, with the
  // value the user has just replaced: it must not be shown even once the write has ended.
  if (is_saving_behavior_) return std::nullopt;
  return behavior_revision_;
}

bool CaptureLibraryModel::apply_read_behavior(
    const bridge::EngineResult<bridge::SaveBehavior>& read,
    std::optional<std::uint64_t> behavior_revision) {
  if (!read) {
    set_error(PresentationIssue::from(read.error(), failed_headline()));
    return false;
  }
  // A local change made while the read ran wins over what was read.
  if (!is_saving_behavior_ && behavior_revision == behavior_revision_) {
    assign(save_behavior_, *read);
  }
  return true;
}

QCoro::Task<> CaptureLibraryModel::read_first_page(WorkspaceSection section, std::size_t limit) {
  return read_page(section, limit, true);
}

QCoro::Task<> CaptureLibraryModel::read_next_page(WorkspaceSection section, std::size_t limit) {
  return read_page(section, limit, false);
}

QCoro::Task<> CaptureLibraryModel::read_page(WorkspaceSection section, std::size_t limit,
                                             bool first) {
  SectionPages* pages = pages_of(section);
  if (!client_ || loaded_ || !pages || pages->reading) co_return;
  if (first ? pages->read : !pages->read || !pages->next) co_return;
  std::vector<bridge::CaptureKind> kinds;
  if (section == WorkspaceSection::recording) {
    kinds = {bridge::CaptureKind::audio};
  } else {
    kinds = {bridge::CaptureKind::snapshot, bridge::CaptureKind::screen};
  }
  const QPointer<CaptureLibraryModel> self(this);
  pages->reading = true;
  auto reading = client_->capture_item_page(std::move(kinds), limit,
                                            first ? std::nullopt : pages->next);
  auto page = co_await reading;
  if (!self || loaded_) co_return;
  pages->reading = false;
  if (!page) co_return;
  // An item listed by its own event while the page was read stays where it is: the page holds
  // it as it was when read, or older.
  std::set<std::string> listed;
  for (const auto& item : pages->items) listed.insert(item.id);
  for (bridge::CaptureItem& item : page->items) {
    if (!listed.contains(item.id)) pages->items.push_back(std::move(item));
  }
  pages->next = std::move(page->next);
  pages->read = true;
  ++listing_revision_;
  emit changed();
}

void CaptureLibraryModel::place_in_pages(const std::string& id,
                                         std::optional<bridge::CaptureItem> read) {
  bool placed = false;
  for (std::size_t s = 0; s < pages_.size(); ++s) {
    SectionPages& pages = pages_[s];
    if (!pages.read) continue;
    const bool audio_pages = s == 0;
    const bool listed_here = read && !read->parent_id &&
                             read->retention != bridge::RetentionState::discarded &&
                             (read->kind == bridge::CaptureKind::audio) == audio_pages;
    const auto found = std::find_if(pages.items.begin(), pages.items.end(),
                                    [&](const auto& item) { return item.id == id; });
    if (!listed_here) {
      if (found == pages.items.end()) continue;
      pages.items.erase(found);
    } else if (found != pages.items.end()) {
      *found = *read;
    } else {
      // Mostly a capture just begun: the newest.
      pages.items.insert(pages.items.begin(), *read);
    }
    placed = true;
  }
  if (!placed) return;
  ++listing_revision_;
  emit changed();
}

QCoro::Task<> CaptureLibraryModel::refresh_item(std::string id) {
  if (!client_) co_return;
  if (whole_reads_ > 0) stale_ids_.insert(id);
  const std::uint64_t revision = revision_;
  const QPointer<CaptureLibraryModel> self(this);
  bridge::EngineClient* client = client_;
  auto reading = client->capture_item(id);
  auto read = co_await reading;
  if (!self || client_ != client) co_return;
  const bool gone = !read && read.error().kind() == bridge::EngineFailureKind::not_found;
  if (!read && !gone) co_return;
  if (!loaded_) {
    place_in_pages(id, gone ? std::nullopt : std::optional(std::move(*read)));
    co_return;
  }
  // A whole read begun meanwhile holds this item as it is now, or newer.
  if (revision != revision_) co_return;
  const std::size_t at = position_of(id);
  const auto found = items_.begin() + static_cast<std::ptrdiff_t>(at);
  // Changed where it stands: the rest of the thousands of items is neither copied nor compared,
  // and the positions after it move by one.
  if (gone || read->parent_id) {
    if (found == items_.end()) co_return;
    positions_.erase(at, items_);
    items_.erase(found);
  } else if (found != items_.end()) {
    if (*found == *read) co_return;
    *found = std::move(*read);
  } else {
    items_.insert(items_.begin(), std::move(*read));
    positions_.insert_front(items_);
  }
  ++listing_revision_;
  items_changed();
}

QCoro::Task<bool> CaptureLibraryModel::recover() {
  if (!client_) co_return false;
  const QPointer<CaptureLibraryModel> self(this);
  auto recovering = client_->recover_captures();
  auto recovered = co_await recovering;
  if (!self) co_return false;
  if (!recovered) set_error(PresentationIssue::from(recovered.error(), retention_failure()));
  co_return recovered.has_value();
}

QCoro::Task<> CaptureLibraryModel::discard(bridge::CaptureItem item) {
  if (!client_ || is_deleting(item.id)) co_return;
  const QPointer<CaptureLibraryModel> self(this);
  // From here the item is in no section and is never asked about.
  set_deleting(item.id, true);
  if (before_discard) {
    auto retiring = before_discard(item);
    co_await retiring;
    if (!self) co_return;
  }
  // The engine went away while the media was retired (a failed start tearing down): nothing
  // was discarded, and the item is listed again.
  if (!client_) {
    finish_discard(item);
    co_return;
  }
  auto discarding = client_->discard_capture(item.id);
  auto discarded = co_await discarding;
  if (!self) co_return;
  if (discarded) {
    if (after_discard) {
      auto forgetting = after_discard(item.id);
      co_await forgetting;
      if (!self) co_return;
    }
    auto settling = changed_in_engine(item.id);
    co_await settling;
    if (!self) co_return;
  } else {
    set_error(PresentationIssue::from(discarded.error(), retention_failure()));
  }
  finish_discard(item);
}

QCoro::Task<> CaptureLibraryModel::changed_in_engine(std::string id) {
  if (decision_ && decision_->id == id) clear_decision();
  const QPointer<CaptureLibraryModel> self(this);
  // The item alone, and the save behaviour a remembered answer may have changed.
  auto refreshing = refresh_item(id);
  co_await refreshing;
  if (!self) co_return;
  auto reading_behavior = refresh_save_behavior();
  co_await reading_behavior;
  if (!self || !did_change) co_return;
  auto changing = did_change(std::move(id));
  co_await changing;
}

void CaptureLibraryModel::finish_discard(const bridge::CaptureItem& item) {
  set_deleting(item.id, false);
  if (finished_discard) finished_discard(item);
}

QCoro::Task<> CaptureLibraryModel::retry(bridge::CaptureItem item) {
  if (!client_) co_return;
  const QPointer<CaptureLibraryModel> self(this);
  std::optional<bridge::EngineFailure> failure;
  if (item.kind == bridge::CaptureKind::audio) {
    auto retrying = client_->retry_save(item.id);
    auto retried = co_await retrying;
    if (!retried) failure = retried.error();
  } else {
    auto retrying = client_->retry_screen_save(item.id);
    auto retried = co_await retrying;
    if (!retried) failure = retried.error();
  }
  if (!self) co_return;
  if (failure) {
    set_error(PresentationIssue::from(*failure, retention_failure()));
    co_return;
  }
  auto refreshing = refresh_item(item.id);
  co_await refreshing;
  if (!self || !did_change) co_return;
  auto changing = did_change(item.id);
  co_await changing;
}

QCoro::Task<> CaptureLibraryModel::retry_removal(bridge::CaptureItem item) {
  if (client_) {
    const QPointer<CaptureLibraryModel> self(this);
    auto resolving = client_->resolve_media_retention(item.id, false, false);
    auto resolved = co_await resolving;
    if (!self) co_return;
    if (!resolved) {
      set_error(PresentationIssue::from(resolved.error(), retention_failure()));
      co_return;
    }
  }
  auto refreshing = refresh_item(item.id);
  co_await refreshing;
}

void CaptureLibraryModel::update_save_behavior(bridge::SaveBehavior behavior) {
  assign(save_behavior_, behavior);
  ++behavior_revision_;
  pending_behavior_ = behavior;
  if (is_saving_behavior_) return;  // the running writer takes the newest value
  assign(is_saving_behavior_, true);
  write_pending_behavior(QPointer<CaptureLibraryModel>(this));
}

QCoro::Task<> CaptureLibraryModel::write_pending_behavior(QPointer<CaptureLibraryModel> self) {
  while (self && self->pending_behavior_) {
    const bridge::SaveBehavior behavior = *std::exchange(self->pending_behavior_, std::nullopt);
    bridge::EngineResult<void> written =
        std::unexpected(bridge::EngineFailure::failed("Engine is unavailable"));
    if (bridge::EngineClient* client = self->client_) {
      auto writing = client->set_save_behavior(behavior);
      written = co_await writing;
      if (!self) co_return;
    }
    if (written) continue;
    self->set_error(PresentationIssue::from(written.error(), retention_failure()));
    // Shows again what the engine holds, unless the user changed the value meanwhile.
    const std::uint64_t noted = self->behavior_revision_;
    if (self->pending_behavior_ || !self->client_) continue;
    auto reading = self->client_->save_behavior();
    auto stored = co_await reading;
    if (!self) co_return;
    if (stored && !self->pending_behavior_ && self->behavior_revision_ == noted) {
      self->assign(self->save_behavior_, *stored);
    }
  }
  if (self) self->assign(self->is_saving_behavior_, false);
}

QCoro::Task<> CaptureLibraryModel::wait_for_behavior_writer() {
  const QPointer<CaptureLibraryModel> self(this);
  while (self && is_saving_behavior_) {
    auto sleeping = QCoro::sleepFor(kResolvingPoll);
    co_await sleeping;
  }
}

void CaptureLibraryModel::present_next_decision() {
  if (decision_ || closing_ || is_resolving_ || presentation_paused_) return;
  const bridge::CaptureItem* next = nullptr;
  for (const auto& item : items_) {
    if (!awaits_decision(item) || deferred_decisions_.contains(item.id) || is_deleting(item.id)) {
      continue;
    }
    if (!next || older(item, *next)) next = &item;
  }
  if (next) present_decision(*next);
}

void CaptureLibraryModel::present_decision(const bridge::CaptureItem& item) {
  if (is_resolving_ || is_deleting(item.id) || presentation_paused_) return;
  // Every question opens on keep with the remember switch off: an answer given without looking
  // (Return, a click through) must never delete media.
  assign(keep_capture_, true);
  assign(remember_choice_, false);
  assign(decision_, std::optional(item));
  deferred_decisions_.insert(item.id);
}

void CaptureLibraryModel::later() {
  if (is_resolving_) return;
  clear_decision();
  present_next_decision();
}

QCoro::Task<> CaptureLibraryModel::confirm_decision() {
  if (!client_ || !decision_ || is_resolving_) co_return;
  // The selection is read once: changing it while the answer is sent changes nothing.
  const bridge::CaptureItem item = *decision_;
  const bool keep = keep_capture_;
  const bool remember = remember_choice_;
  const QPointer<CaptureLibraryModel> self(this);
  assign(is_resolving_, true);
  if (!keep && before_discard) {
    auto retiring = before_discard(item);
    co_await retiring;
    if (!self) co_return;
  }
  bridge::EngineResult<void> resolved =
      std::unexpected(bridge::EngineFailure::failed("Engine is unavailable"));
  if (client_) {
    auto resolving = client_->resolve_media_retention(item.id, keep, remember);
    resolved = co_await resolving;
    if (!self) co_return;
  }
  if (resolved) {
    // The refresh brings back the save behaviour a remembered answer changed; its own next
    // question waits until this answer has finished.
    auto settling = changed_in_engine(item.id);
    co_await settling;
    if (!self) co_return;
  } else {
    set_error(PresentationIssue::from(resolved.error(), retention_failure()));
  }
  finish_decision(item);
}

void CaptureLibraryModel::finish_decision(const bridge::CaptureItem& item) {
  set_deleting(item.id, false);
  if (finished_discard) finished_discard(item);
  assign(is_resolving_, false);
  present_next_decision();
}

QCoro::Task<bool> CaptureLibraryModel::resolve_for_shutdown() {
  if (!client_) co_return true;
  const QPointer<CaptureLibraryModel> self(this);
  // An answer from the sheet still being sent ends first; the wait always yields to the event
  // loop, which is where that answer finishes.
  while (is_resolving_) {
    auto sleeping = QCoro::sleepFor(kResolvingPoll);
    co_await sleeping;
    if (!self) co_return false;
  }
  if (!client_) co_return true;
  // Only the undecided captures are read: a quit over a large library costs what it costs over
  // an empty one.
  auto reading = client_->undecided_capture_items();
  auto items = co_await reading;
  if (!self) co_return false;
  if (!items) {
    set_error(PresentationIssue::from(items.error(), retention_failure()));
    co_return false;
  }
  std::vector<bridge::CaptureItem> pending;
  for (auto& item : *items) {
    if (awaits_decision(item) && !item.parent_id) pending.push_back(std::move(item));
  }
  std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  for (const bridge::CaptureItem& item : pending) {
    // Nobody to ask: the capture keeps waiting, and the next run asks about it.
    if (!shutdown_choice) continue;
    auto asking = shutdown_choice(item);
    const ShutdownChoice choice = co_await asking;
    if (!self) co_return false;
    if (choice.kind == ShutdownChoice::Kind::cancel) co_return false;
    const bool save = choice.kind == ShutdownChoice::Kind::save;
    if (!save && before_discard) {
      auto retiring = before_discard(item);
      co_await retiring;
      if (!self) co_return false;
    }
    bridge::EngineResult<void> resolved =
        std::unexpected(bridge::EngineFailure::failed("Engine is unavailable"));
    if (client_) {
      auto resolving = client_->resolve_media_retention(item.id, save, choice.remember);
      resolved = co_await resolving;
      if (!self) co_return false;
    }
    if (!save && finished_discard) finished_discard(item);
    if (!resolved) {
      set_error(PresentationIssue::from(resolved.error(), retention_failure()));
      co_return false;
    }
  }
  co_return true;
}

}  // namespace pellix::app

#include "moc_capture_library_model.cpp"
