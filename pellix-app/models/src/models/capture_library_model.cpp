#include "models/capture_library_model.h"

#include <QPointer>

#include <QCoro/QCoroFuture>

namespace pellix::app {

const bridge::CaptureItem* CaptureLibraryModel::item(const std::string& id) const {
  for (const auto& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

void CaptureLibraryModel::set_deleting(const std::string& id, bool deleting) {
  const bool changed_now = deleting ? deleting_ids_.insert(id).second : deleting_ids_.erase(id) > 0;
  if (changed_now) emit changed();
}

void CaptureLibraryModel::apply_items(std::vector<bridge::CaptureItem> items) {
  assign(items_, std::move(items));
  present_next_decision();
}

void CaptureLibraryModel::present_next_decision() {
  if (closing_ || presentation_paused_ || decision_) return;
  for (const auto& item : items_) {
    if (item.retention == bridge::RetentionState::awaiting_decision && !is_deleting(item.id)) {
      assign(decision_, std::optional(item));
      return;
    }
  }
}

QCoro::Task<> CaptureLibraryModel::refresh() {
  if (!client_) co_return;
  const QPointer<CaptureLibraryModel> self(this);
  auto reading = client_->capture_items();
  auto items = co_await reading;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self) co_return;
  if (items) apply_items(std::move(*items));
}

}  // namespace pellix::app
