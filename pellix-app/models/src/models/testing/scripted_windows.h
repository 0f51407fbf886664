#pragma once

// The one scripted window source of the picker's tests: each catalog load answers the next of
// the test's catalogs, and each thumbnail waits until the test answers it (a one-pixel picture
// or a failure), so that the order of captures, confirmations and reloads is the test's.

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/screen/window_preview_provider.h"

namespace pellix::app::testing {

inline platform::screen::ScreenImage scripted_pixel() {
  static const std::uint8_t bgra[4] = {1, 2, 3, 255};
  return {std::shared_ptr<const std::uint8_t>(std::shared_ptr<void>(), bgra), 4, 1, 1, 4};
}

class ScriptedWindows final : public platform::screen::WindowPreviewProviding {
 public:
  using Catalog = platform::screen::CaptureWindowCatalog;
  using Key = platform::screen::CaptureWindowKey;

  std::vector<Catalog> catalogs;  // one per load; the last repeats
  bool fail_load = false;
  std::optional<platform::screen::TargetPointer> target_answer;
  int target_calls = 0;
  int workers_at_target = -1;
  std::function<int()> running_workers;
  std::map<Key, std::shared_ptr<QPromise<bool>>> pending;  // thumbnails in flight
  std::set<std::int32_t> with_icons{10};                   // the applications that have an icon

  QCoro::Task<Async<Catalog>> window_catalog() override {
    if (fail_load) co_return std::unexpected(CaptureFailure(CaptureError{"listing refused"}));
    Catalog answer = catalogs.at(std::min(loads_, catalogs.size() - 1));
    ++loads_;
    co_return answer;
  }
  QCoro::Task<Async<platform::screen::ScreenImage>> thumbnail(
      platform::screen::CaptureWindowCandidate window) override {
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    pending[window.key()] = promise;
    QFuture<bool> answered = promise->future();
    const bool ok = co_await answered;
    if (!ok) co_return std::unexpected(CaptureFailure(CaptureError{"capture failed"}));
    co_return scripted_pixel();
  }
  QCoro::Task<Async<std::optional<platform::screen::TargetPointer>>> target(
      platform::screen::CaptureWindowCandidate) override {
    ++target_calls;
    if (running_workers) workers_at_target = running_workers();
    co_return target_answer;
  }
  std::optional<platform::screen::ScreenImage> application_icon(std::int32_t application) override {
    if (with_icons.contains(application)) return scripted_pixel();
    return std::nullopt;
  }

  // Answers the thumbnail of `key`; false when none was asked for.
  bool answer(Key key, bool ok) {
    auto found = pending.find(key);
    if (found == pending.end()) return false;
    auto promise = found->second;
    pending.erase(found);
    promise->addResult(ok);
    promise->finish();
    return true;
  }
  // Answers every thumbnail still asked for, so that the model can close.
  void answer_all(bool ok) {
    while (!pending.empty()) answer(pending.begin()->first, ok);
  }

 private:
  std::size_t loads_ = 0;
};

}  // namespace pellix::app::testing
