/*
 * Lists capturable windows through the provider, captures thumbnails for visible cards and turns
 * the selected window into a capture target. load_catalog() replaces the catalog and then drops
 * choices that no longer fit it. Listing, changing the application, confirming and closing raise
 * generation_, so a thumbnail begun under an older number is discarded. workers_ and operations_
 * record what is in flight, and code that lowers either must then call resume_waiters(), or
 * confirm() and close() would stay suspended. After an await, the QPointer is tested before a
 * member is touched.
 */
#include "models/application_window_picker_model.h"

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QPromise>
#include <algorithm>

// Every awaited task or future is first kept in a named variable, and so is its result, also when
// it is not used: GCC 12 can destroy the temporaries of a full expression holding a co_await twice.

namespace pellix::app {

namespace {

// The limit counts running workers, not wanted thumbnails: a worker with an outdated generation
// keeps its place until its capture ends, so new captures may have to wait for it.
constexpr std::size_t kMaxWorkers = 2;

// The window source's failures are worded already; they show under the picker's own headline
// (the audio capture's is for recordings).
PresentationIssue picker_issue(const CaptureFailure& failure) {
  // An engine failure has its own conversion. The other kinds contribute their description as the
  // detail text.
  if (const auto* engine = std::get_if<bridge::EngineFailure>(&failure)) {
    return PresentationIssue::from(*engine, picker_load_failed_headline());
  }
  return PresentationIssue::with_code(picker_load_failed_headline(),
                                      QString::fromStdString(description(failure)));
}

}  // namespace

// One suspended call of confirm() or close(). The caller starts the promise, stores the waiter in
// its list and awaits the future; resume_waiters() or the destructor finishes it.
struct ApplicationWindowPickerModel::Waiter {
  QPromise<void> promise;
};

TextRef picker_load_failed_headline() {
  return text_ref(QStringLiteral("Screen"), QStringLiteral("screenPicker.loadFailed"));
}

TextRef picker_target_unavailable_headline() {
  return text_ref(QStringLiteral("Screen"), QStringLiteral("screenPicker.targetUnavailable"));
}

ApplicationWindowPickerModel::ApplicationWindowPickerModel(
    std::shared_ptr<screen::WindowPreviewProviding> provider, WindowPickerScope scope,
    QObject* parent)
    : ObservedModel(parent), provider_(std::move(provider)), scope_(scope) {}

ApplicationWindowPickerModel::~ApplicationWindowPickerModel() {
  // Whoever still waits is let go; the coroutines find the model gone.
  for (auto* list : {&thumbnail_waiters_, &idle_waiters_}) {
    for (auto& waiter : *list) waiter->promise.finish();
  }
}

std::vector<screen::CaptureWindowCandidate> ApplicationWindowPickerModel::windows() const {
  std::vector<screen::CaptureWindowCandidate> shown;
  if (scope_ == WindowPickerScope::every_window) {
    const auto order = applications();
    // The rank is the position in applications(). If that returns ids 7 and 3, windows of 7 get
    // rank 0 and sort before those of 3, which get rank 1.
    const auto rank = [&](std::int32_t application) {
      return std::ranges::find(order, application, &screen::CaptureApplicationChoice::id) -
             order.begin();
    };
    shown = catalog_.windows;
    std::ranges::stable_sort(shown, [&](const auto& a, const auto& b) {
      const auto ra = rank(a.application_id);
      const auto rb = rank(b.application_id);
      if (ra != rb) return ra < rb;
      // The id settles equal titles, so the order does not depend on how the provider happened to
      // list the windows.
      return a.title != b.title ? a.title < b.title : a.id < b.id;
    });
    return shown;
  }
  // Without a chosen application the result is empty, not the whole catalog.
  if (!application_id_) return shown;
  for (const auto& window : catalog_.windows) {
    if (window.application_id == *application_id_) shown.push_back(window);
  }
  std::ranges::stable_sort(shown, [](const auto& a, const auto& b) {
    return a.title != b.title ? a.title < b.title : a.id < b.id;
  });
  return shown;
}

std::vector<screen::CaptureApplicationChoice> ApplicationWindowPickerModel::applications() const {
  std::vector<screen::CaptureApplicationChoice> choices;
  // Windows are counted into one entry per application, which takes its name from the first window
  // met. Windows of applications 4, 9, 4 give 4 with a count of 2 and 9 with 1, before sorting.
  for (const auto& window : catalog_.windows) {
    auto found =
        std::ranges::find(choices, window.application_id, &screen::CaptureApplicationChoice::id);
    if (found == choices.end()) {
      choices.push_back({window.application_id, window.application_name, 1});
    } else {
      ++found->window_count;
    }
  }
  std::ranges::sort(choices, screen::application_before);
  return choices;
}

// A set key is enough here, because select(), select_application() and load_catalog() drop or
// refuse keys outside windows().
bool ApplicationWindowPickerModel::can_confirm() const {
  return !closed_ && !is_loading_ && !is_confirming_ && selected_key_.has_value();
}

void ApplicationWindowPickerModel::set_issue(std::optional<PresentationIssue> issue) {
  issue_ = std::move(issue);
  emit changed();
}

QCoro::Task<> ApplicationWindowPickerModel::reload() {
  // confirm() calls load_catalog() directly, since is_confirming_ would make this guard turn it
  // away.
  if (closed_ || is_loading_ || is_confirming_) co_return;
  auto loading = load_catalog(false);
  co_await loading;
}

QCoro::Task<> ApplicationWindowPickerModel::load_catalog(bool keeping_issue) {
  QPointer<ApplicationWindowPickerModel> self(this);
  // Counted before the first await, so that a close() during the listing waits for it.
  ++operations_;
  assign(is_loading_, true);
  const std::int64_t generation = ++generation_;
  thumbnails_.clear();
  emit changed();
  if (!keeping_issue) set_issue(std::nullopt);
  auto listing = provider_->window_catalog();
  auto listed = co_await listing;
  // With the model gone its counters are gone too, so nothing below may run, not even the
  // decrement.
  if (!self) co_return;
  // While loading, the other methods that raise the generation refuse to act, so this is the case
  // of invalidate(). The late catalog is dropped and the emptied one stays.
  if (closed_ || generation_ != generation) {
    assign(is_loading_, false);
  } else if (listed.result) {
    catalog_ = std::move(*listed.result);
    const auto choices = applications();
    // The chosen application is kept while it still has windows. Otherwise the first in the
    // picker's order replaces it, or none if the catalog is empty.
    if (!application_id_ ||
        std::ranges::find(choices, *application_id_, &screen::CaptureApplicationChoice::id) ==
            choices.end()) {
      application_id_ = choices.empty() ? std::nullopt : std::optional(choices.front().id);
    }
    // This must follow the choice of application, because windows() depends on it and decides
    // which selection and visible cards survive.
    const auto shown = windows();
    if (selected_key_ &&
        std::ranges::none_of(shown, [&](const auto& w) { return w.key() == *selected_key_; })) {
      selected_key_.reset();
    }
    std::erase_if(visible_, [&](const screen::CaptureWindowKey& key) {
      return std::ranges::none_of(shown, [&](const auto& w) { return w.key() == key; });
    });
    std::map<std::int32_t, screen::ScreenImage> icons;
    for (const auto& choice : choices) {
      if (auto icon = provider_->application_icon(choice.id)) icons.emplace(choice.id, *icon);
    }
    icons_ = std::move(icons);
    is_loading_ = false;
    emit changed();
  } else {
    catalog_ = {};
    icons_.clear();
    application_id_.reset();
    selected_key_.reset();
    visible_.clear();
    is_loading_ = false;
    // Set last, because its changed() signal also announces the fields emptied above and the end
    // of loading.
    set_issue(picker_issue(listed.result.error()));
  }
  // Lowered before resume_waiters(), which releases close() only at zero.
  --operations_;
  schedule_thumbnails();
  resume_waiters();
}

void ApplicationWindowPickerModel::select_application(std::optional<std::int32_t> id) {
  if (closed_ || is_loading_ || is_confirming_ || id == application_id_ || !id) return;
  const auto choices = applications();
  if (std::ranges::find(choices, *id, &screen::CaptureApplicationChoice::id) == choices.end()) {
    return;
  }
  // Captures running for the previous application become outdated. visible_ keeps their keys,
  // which start nothing while windows() no longer contains them.
  ++generation_;
  application_id_ = id;
  selected_key_.reset();
  issue_.reset();
  thumbnails_.clear();
  emit changed();
  schedule_thumbnails();
}

void ApplicationWindowPickerModel::select(screen::CaptureWindowKey key) {
  if (closed_ || is_loading_ || is_confirming_) return;
  const auto shown = windows();
  if (std::ranges::none_of(shown, [&](const auto& w) { return w.key() == key; })) return;
  assign(selected_key_, std::optional(key));
}

void ApplicationWindowPickerModel::move_selection(int offset) {
  const auto shown = windows();
  if (shown.empty()) return;
  std::ptrdiff_t target = 0;
  if (selected_key_) {
    auto found =
        std::ranges::find_if(shown, [&](const auto& w) { return w.key() == *selected_key_; });
    if (found != shown.end()) {
      const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(shown.size()) - 1;
      // With three windows, the second selected and an offset of 5, 1 + 5 = 6 is held at 2, the
      // last index. Without a selection the target stays 0 whatever the offset.
      target = std::clamp<std::ptrdiff_t>((found - shown.begin()) + offset, 0, last);
    }
  }
  select(shown[static_cast<std::size_t>(target)].key());
}

void ApplicationWindowPickerModel::update_visibility(screen::CaptureWindowKey key, bool visible) {
  if (closed_) return;
  if (visible) {
    const auto shown = windows();
    // A card may report itself after the list has changed, so a key that is not shown is ignored.
    // Removal needs no such test, as erasing an absent key does nothing.
    if (std::ranges::none_of(shown, [&](const auto& w) { return w.key() == key; })) return;
    visible_.insert(key);
  } else {
    visible_.erase(key);
  }
  schedule_thumbnails();
}

void ApplicationWindowPickerModel::schedule_thumbnails() {
  if (closed_ || is_loading_ || is_confirming_) return;
  while (workers_.size() < kMaxWorkers) {
    const auto shown = windows();
    auto next = std::ranges::find_if(shown, [&](const auto& w) {
      // An entry in any state blocks another capture, a failed one too. It is tried again once
      // thumbnails_ is cleared by a reload or a change of application.
      return visible_.contains(w.key()) && !thumbnails_.contains(w.key());
    });
    if (next == shown.end()) return;
    const std::uint64_t id = ++next_worker_;
    workers_.insert(id);
    // Marked as loading before the worker starts, or the next turn of this loop would find the
    // same window again.
    thumbnails_[next->key()] = ThumbnailLoading{};
    emit changed();
    // Runs on by itself; the generation tells whether its answer still counts.
    auto working = run_worker(id, generation_, *next);
    (void)working;
  }
}

// The candidate is taken by value, because the list it comes from is gone by the time the capture
// answers.
QCoro::Task<> ApplicationWindowPickerModel::run_worker(std::uint64_t id, std::int64_t generation,
                                                       screen::CaptureWindowCandidate candidate) {
  QPointer<ApplicationWindowPickerModel> self(this);
  if (!closed_ && generation_ == generation) {
    auto capturing = provider_->thumbnail(candidate);
    auto captured = co_await capturing;
    if (!self) co_return;
    // Tested after the await, since the model may have been closed or moved on meanwhile. An
    // outdated answer leaves the thumbnails untouched.
    const bool current = !closed_ && generation_ == generation &&
                         (scope_ == WindowPickerScope::every_window ||
                          application_id_ == candidate.application_id) &&
                         std::ranges::any_of(catalog_.windows, [&](const auto& w) {
                           return w.key() == candidate.key();
                         });
    if (current) {
      if (captured.result) {
        thumbnails_[candidate.key()] = *captured.result;
      } else {
        thumbnails_[candidate.key()] = ThumbnailUnavailable{};
      }
      emit changed();
    }
  }
  // Reached with an outdated answer as well: the place has to be freed for the next card and for a
  // waiting confirm().
  workers_.erase(id);
  schedule_thumbnails();
  resume_waiters();
}

QCoro::Task<std::optional<screen::TargetPointer>> ApplicationWindowPickerModel::confirm() {
  QPointer<ApplicationWindowPickerModel> self(this);
  if (!can_confirm()) co_return std::nullopt;
  const auto shown = windows();
  auto found =
      std::ranges::find_if(shown, [&](const auto& w) { return w.key() == *selected_key_; });
  if (found == shown.end()) co_return std::nullopt;
  const screen::CaptureWindowCandidate candidate = *found;
  // Set before any wait, so that no new worker starts and the selection cannot change while the
  // target is being resolved.
  assign(is_confirming_, true);
  ++operations_;
  ++generation_;
  // The target is requested only after the running thumbnail captures have ended.
  if (!workers_.empty()) {
    auto waiter = std::make_shared<Waiter>();
    waiter->promise.start();
    thumbnail_waiters_.push_back(waiter);
    QFuture<void> idle = waiter->promise.future();
    co_await idle;
    if (!self) co_return std::nullopt;
  }
  if (closed_) {
    finish_confirming();
    co_return std::nullopt;
  }
  auto resolving = provider_->target(candidate);
  auto resolved = co_await resolving;
  if (!self) co_return std::nullopt;
  if (closed_) {
    finish_confirming();
    co_return std::nullopt;
  }
  if (!resolved.result) {
    set_issue(picker_issue(resolved.result.error()));
    finish_confirming();
    co_return std::nullopt;
  }
  // Success without a target means the window is gone. The list is loaded again with the issue
  // kept, otherwise the reload would wipe the message just set.
  if (!*resolved.result) {
    selected_key_.reset();
    set_issue(PresentationIssue{picker_target_unavailable_headline(), std::nullopt});
    auto loading = load_catalog(true);
    co_await loading;
    if (!self) co_return std::nullopt;
    finish_confirming();
    co_return std::nullopt;
  }
  // Closing comes first, so that schedule_thumbnails() inside finish_confirming() starts nothing
  // new.
  invalidate();
  finish_confirming();
  co_return **resolved.result;
}

void ApplicationWindowPickerModel::finish_confirming() {
  is_confirming_ = false;
  --operations_;
  // Answers for these entries were discarded when confirm() raised the generation, so they would
  // show as loading for good. Once erased, they can be captured again.
  std::erase_if(thumbnails_, [](const auto& entry) {
    return std::holds_alternative<ThumbnailLoading>(entry.second);
  });
  emit changed();
  schedule_thumbnails();
  resume_waiters();
}

void ApplicationWindowPickerModel::invalidate() {
  if (closed_) return;
  // Nothing sets this back, so a closed model cannot be used again. The loading and confirming
  // flags are left to the coroutines that set them.
  closed_ = true;
  ++generation_;
  thumbnails_.clear();
  icons_.clear();
  visible_.clear();
  catalog_ = {};
  selected_key_.reset();
  application_id_.reset();
  emit changed();
}

QCoro::Task<> ApplicationWindowPickerModel::close() {
  invalidate();
  // With nothing in flight no one would come to finish a waiter, so none is made.
  if (workers_.empty() && operations_ < 1) co_return;
  auto waiter = std::make_shared<Waiter>();
  waiter->promise.start();
  idle_waiters_.push_back(waiter);
  QFuture<void> idle = waiter->promise.future();
  co_await idle;
}

void ApplicationWindowPickerModel::resume_waiters() {
  if (!workers_.empty()) return;
  // confirm() waits for the workers alone: it counts as an operation itself, so waiting for
  // operations_ to reach zero would make it wait for its own end. Each list is emptied before its
  // promises are finished, so none is finished twice.
  for (auto& waiter : std::exchange(thumbnail_waiters_, {})) waiter->promise.finish();
  if (operations_ == 0) {
    for (auto& waiter : std::exchange(idle_waiters_, {})) waiter->promise.finish();
  }
}

}  // namespace pellix::app

#include "moc_application_window_picker_model.cpp"
