#include "models/app_model.h"

#include <QCoro/QCoroFuture>
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "models/selection_sync.h"
#include "models/taken_result.h"

namespace pellix::app {

std::vector<bridge::RecordingSnapshot> recordings_of_library(
    std::vector<bridge::RecordingSnapshot> recordings,
    const std::vector<bridge::CaptureItem>& items,
    const std::function<const bridge::CaptureItem*(const std::string&)>& find) {
  // Both lists run newest first as a rule: a recording's item is mostly the library's next audio
  // item, met walking it alongside, and only the others are looked up. A lookup per recording
  // reached for 10,000 items' ids scattered over the heap. An id is listed once in the library.
  std::size_t next = 0;
  std::erase_if(recordings, [&](const auto& recording) {
    while (next < items.size() && items[next].kind != bridge::CaptureKind::audio) ++next;
    const bridge::CaptureItem* item = nullptr;
    if (next < items.size() && items[next].id == recording.id) {
      item = &items[next++];
    } else {
      item = find(recording.id);
    }
    return !item || item->kind != bridge::CaptureKind::audio || item->parent_id;
  });
  return recordings;
}

std::vector<bridge::RecordingSnapshot> recordings_of_library(
    std::vector<bridge::RecordingSnapshot> recordings,
    const std::vector<bridge::CaptureItem>& items) {
  // Views of the own audio items' ids, looked up in one step.
  std::unordered_map<std::string_view, const bridge::CaptureItem*> own;
  own.reserve(items.size());
  for (const auto& item : items) {
    if (item.kind == bridge::CaptureKind::audio && !item.parent_id) own.try_emplace(item.id, &item);
  }
  return recordings_of_library(std::move(recordings), items,
                               [&own](const std::string& id) -> const bridge::CaptureItem* {
                                 const auto found = own.find(id);
                                 return found == own.end() ? nullptr : found->second;
                               });
}

QCoro::Task<> AppModel::refresh() { return reload(std::nullopt); }

QCoro::Task<> AppModel::refresh_owner(std::string owner_id) { return reload(std::move(owner_id)); }

QCoro::Task<> AppModel::reload(std::optional<std::string> owner_id) {
  if (!client_ || is_closing_) co_return;
  // Only a whole refresh begun later voids this one's result, as it reads everything as it is
  // then. Refreshes of single owners (an action's and the engine's announcement of it run side by
  // side) each apply their own owner: one voiding another would lose the other's change.
  const std::int64_t generation = owner_id ? refresh_generation_ : ++refresh_generation_;
  // A model gone meanwhile (the application ending) is left alone.
  const QPointer<AppModel> self(this);
  std::vector<bridge::RecordingSnapshot> recordings;
  std::optional<bridge::RecordingSnapshot> recording;
  std::optional<QCoro::Task<bool>> refreshing_ai;
  if (!owner_id) {
    // The whole reads are independent of one another: all asked for at once, they follow each
    // other on the client without waiting for this thread in between, and each list is taken in
    // here while the engine reads the next. They are asked for in the order they were always
    // read (the recordings before the items that list them), and taken in in that order too.
    auto reading = taken_result(client_->recordings());
    auto refreshing_library = library_->refresh();
    auto refreshing_manual = manual_->refresh();
    refreshing_ai.emplace(refresh_ai_side(generation, std::nullopt));
    recordings = co_await reading;
    if (!self) co_return;
    co_await refreshing_library;
    if (!self) co_return;
    co_await refreshing_manual;
    if (!self) co_return;
  } else {
    // The owner's kind is not named: its recording, its capture and its manual input are each
    // read, and what is not there is not listed.
    auto reading = client_->recording(*owner_id);
    auto read = co_await reading;
    if (!self || !client_) co_return;
    if (read) recording = std::move(*read);
    const bool failed = !read && read.error().kind() != bridge::EngineFailureKind::not_found;
    auto refreshing_item = library_->refresh_item(*owner_id);
    co_await refreshing_item;
    if (!self) co_return;
    if (!recording && !library_->item(*owner_id)) {
      auto refreshing_input = manual_->refresh_input(*owner_id);
      co_await refreshing_input;
      if (!self) co_return;
    }
    // A failed read leaves the listed row as it was.
    if (failed) {
      for (const auto& listed : recording_->recordings()) {
        if (listed.id == *owner_id) recording = listed;
      }
    }
  }
  if (!refreshing_ai) refreshing_ai.emplace(refresh_ai_side(generation, owner_id));
  const bool current = co_await *refreshing_ai;
  if (!self || !current) co_return;
  // The library's items as they stand now, not as they stood when this refresh read them.
  if (owner_id) {
    // Listed only while the library lists it as a recording of its own.
    const bridge::CaptureItem* item = library_->item(*owner_id);
    const bool own = item && item->kind == bridge::CaptureKind::audio && !item->parent_id;
    if (!recording || recording->id != *owner_id || !own) recording.reset();
    recording_->place_recording(*owner_id, std::move(recording));
  } else {
    // A library of thousands is taken in at every start, on the GUI thread: its own index looks
    // the recordings up.
    recording_->set_recordings(
        recordings_of_library(std::move(recordings), library_->items(),
                              [this](const std::string& id) { return library_->item(id); }));
  }
  // The items are taken as they stand, those being discarded passed over, rather than copied
  // whole at every engine event.
  workspace_->reconcile_selection(
      library_->items(), [this](const std::string& id) { return library_->item(id); },
      [this](const std::string& id) { return library_->is_deleting(id); });
  auto syncing = sync_selection();
  co_await syncing;
}

QCoro::Task<> AppModel::refresh_ai() {
  if (!client_ || is_closing_) co_return;
  const QPointer<AppModel> self(this);
  auto refreshing_behavior = library_->refresh_save_behavior();
  co_await refreshing_behavior;
  if (!self) co_return;
  auto refreshing = refresh_ai_side(std::nullopt);
  co_await refreshing;
}

QCoro::Task<bool> AppModel::refresh_ai_side(std::optional<std::int64_t> generation,
                                            std::optional<std::string> owner_id) {
  const QPointer<AppModel> self(this);
  const bool one_owner = owner_id.has_value();
  // The providers come with the overview; a provider operation ending meanwhile voids them.
  const std::uint64_t provider_epoch = analysis_->reserve_provider_epoch();
  auto refreshing_activity =
      owner_id ? activity_->refresh_owner(std::move(*owner_id)) : activity_->refresh();
  // A whole refresh reads the job activity right behind the overview, without waiting for this
  // thread to take the overview in first.
  std::optional<QCoro::Task<>> refreshing_jobs;
  if (!one_owner) refreshing_jobs.emplace(job_activity_->refresh());
  std::optional<records::AIOverview> overview = co_await refreshing_activity;
  if (!self) co_return false;
  if (one_owner) {
    // The engine lists the job activity from every owner of the library: at 10,000 items that
    // read is most of one owner's change. Asked for, it joins the read the engine's own
    // announcement of the change's jobs asks for a moment later.
    job_activity_->request_refresh();
  } else {
    co_await *refreshing_jobs;
  }
  if (!self) co_return false;
  // A later full refresh owns what the window shows; a refresh of the AI side alone voids none.
  const bool superseded = (generation && *generation != refresh_generation_) || is_closing_;
  if (!superseded && overview) {
    auto applying = analysis_->apply_providers(std::move(overview->providers), provider_epoch);
    co_await applying;
    if (!self) co_return false;
  } else if (!is_closing_ && analysis_->provider_snapshot_epoch() == provider_epoch) {
    // The epoch taken above voided every providers list read before it, a provider operation's
    // own among them, and no read has taken one since: the providers are read again, or the
    // window would keep showing a state the engine has left.
    auto reading = analysis_->refresh_providers();
    co_await reading;
    if (!self) co_return false;
  }
  co_return !superseded;
}

void AppModel::sync_waveforms() {
  const WaveformChoice choice =
      choose_waveform(*workspace_, *library_, has_active_capture(), is_closing_);
  const bridge::RecordingSnapshot* target = nullptr;
  // The recordings list each id once, newest first: the search stops at the chosen one.
  if (choice.recording_id) {
    const auto& recordings = recording_->recordings();
    const auto found =
        std::find_if(recordings.begin(), recordings.end(),
                     [&](const auto& recording) { return recording.id == *choice.recording_id; });
    if (found != recordings.end()) target = &*found;
  }
  waveform_->load(target, choice.held_off);
}

QCoro::Task<> AppModel::sync_selection() {
  const std::int64_t generation = ++selection_generation_;
  const QPointer<AppModel> self(this);
  // Only the latest sync goes on after each await; an earlier one stops silently.
  const auto superseded = [&] {
    return !self || generation != selection_generation_ || is_closing_;
  };
  // A screen that becomes the selected one has its snapshot read as it is selected: read again
  // below, every new selection (each start's among them) waited for the same read twice.
  const bool screen_changes = screen_->selected_screen_id() != workspace_->selected_screen_id();
  auto selecting = screen_->select_screen(workspace_->selected_screen_id());
  co_await selecting;
  if (superseded()) co_return;
  auto analysing = analysis_->refresh(workspace_->selected_recording_id());
  co_await analysing;
  if (superseded()) co_return;
  if (!screen_changes) {
    auto loading = screen_->load_snapshot();
    co_await loading;
  }
  if (superseded()) co_return;
  // One consistent state decides the tabs and the preview: nothing is awaited in between.
  const SelectionOutcome outcome = settle_selection(*workspace_, *library_, screen_->snapshot());
  workspace_->set_screen_tab(outcome.screen_tab);
  workspace_->set_recording_tab(outcome.recording_tab);
  if (outcome.preview) {
    preview_->load(*outcome.preview);
  } else {
    auto clearing = preview_->clear();
    co_await clearing;
    if (!self) co_return;
  }
  sync_waveforms();
}

}  // namespace pellix::app
