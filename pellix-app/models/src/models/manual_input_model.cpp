#include "models/manual_input_model.h"

#include <algorithm>

#include <QPointer>

#include <QCoro/QCoroFuture>

namespace pellix::app {
namespace {

ManualInput input_from(const bridge::ManualInput& stored) {
  return {stored.id, stored.title, stored.updated_at_ms};
}

std::vector<ManualInput> inputs_from(const std::vector<bridge::ManualInput>& list) {
  std::vector<ManualInput> inputs;
  inputs.reserve(list.size());
  for (const auto& entry : list) inputs.push_back(input_from(entry));
  return inputs;
}

// The engine's order of the list: the latest change first, equal times by id.
bool listed_before(const ManualInput& a, const ManualInput& b) {
  if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
  return a.id < b.id;
}

}  // namespace

void ManualInputModel::reveal_results(ManualTab tab) {
  assign(results_tab_, std::optional(tab));
  assign(reveal_results_request_, reveal_results_request_ + 1);
}

QCoro::Task<> ManualInputModel::refresh() {
  if (!client_) co_return;
  const QPointer<ManualInputModel> self(this);
  auto reading = client_->manual_inputs();
  auto listed = co_await reading;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self) co_return;
  if (listed) set_items(inputs_from(*listed));
}

QCoro::Task<bool> ManualInputModel::refresh_input(std::string id) {
  if (!client_) co_return false;
  const QPointer<ManualInputModel> self(this);
  auto reading = client_->manual_snapshot(id);
  auto read = co_await reading;
  if (!self) co_return false;
  std::vector<ManualInput> items = items_;
  const bool listed = std::erase_if(items, [&](const auto& input) { return input.id == id; }) > 0;
  std::optional<ManualInput> input;
  if (read) input = input_from(read->input);
  if (!input || input->id != id) {
    // Gone, or never a manual input; a failed read keeps the list as it is.
    const bool gone = !read && read.error().kind() == bridge::EngineFailureKind::not_found;
    if (listed && gone) set_items(std::move(items));
    co_return listed;
  }
  items.insert(std::lower_bound(items.begin(), items.end(), *input, listed_before),
               std::move(*input));
  set_items(std::move(items));
  co_return true;
}

QCoro::Task<> ManualInputModel::new_input() {
  if (!client_ || closing_ || activity_ != ManualActivity::idle) co_return;
  const QPointer<ManualInputModel> self(this);
  auto creating = client_->create_manual_input();
  auto created = co_await creating;
  if (!self || !created) co_return;
  const std::string id = created->id;
  auto refreshing = refresh();
  co_await refreshing;
  if (!self) co_return;
  assign(open_id_, std::optional(id));
  request_focus_input();
}

QCoro::Task<bool> ManualInputModel::save_draft() { co_return !closing_; }

QCoro::Task<bool> ManualInputModel::prepare_for_termination() {
  if (closing_) co_return false;
  set_closing(true);
  // The editor holds no draft of its own here: nothing is left unsaved.
  co_return true;
}

void ManualInputModel::cancel_termination() {
  set_closing(false);
  refresh();
}

QCoro::Task<bool> ManualInputModel::open(std::string id) {
  for (const auto& input : items_) {
    if (input.id == id) {
      assign(open_id_, std::optional(std::move(id)));
      co_return true;
    }
  }
  co_return false;
}

}  // namespace pellix::app
