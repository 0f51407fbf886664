#include "platform/documents/operation_table.h"

#include <thread>

namespace pellix::platform::documents {

OperationTable::~OperationTable() {
  std::unique_lock lock(mutex_);
  for (auto& [id, operation] : operations_) {
    operation->cancelled_.store(true, std::memory_order_seq_cst);
  }
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::shared_ptr<Operation> OperationTable::enter(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = operations_.try_emplace(id, nullptr);
  if (!inserted) return nullptr;
  it->second = std::make_shared<Operation>();
  return it->second;
}

void OperationTable::launch(std::move_only_function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  std::thread([this, body = std::move(body)]() mutable {
    body();
    // What the work holds (the engine's completion, pages, images) goes while the table still
    // waits: left to the thread's end, it would go after the table, or while the process exits.
    body = nullptr;
    // The count falls last: once it is zero the destructor may free the table.
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }).detach();
}

void OperationTable::finish(Operation& operation) {
  std::vector<std::move_only_function<void()>> waiting;
  {
    std::lock_guard lock(operation.mutex_);
    operation.finished_ = true;
    waiting.swap(operation.on_finish_);
  }
  for (auto& wake : waiting) wake();
}

void OperationTable::cancel(const std::string& id, AnalysisCompletion<void> done) {
  std::shared_ptr<Operation> operation;
  {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(id);
    if (it != operations_.end()) operation = it->second;
  }
  if (!operation) {
    done({});
    return;
  }
  operation->cancelled_.store(true, std::memory_order_seq_cst);
  auto forget = [this, id, operation, done = std::move(done)]() mutable {
    {
      std::lock_guard lock(mutex_);
      auto it = operations_.find(id);
      // A second cancel may have removed it already, and a new request may hold the id since.
      if (it != operations_.end() && it->second == operation) operations_.erase(it);
    }
    done({});
  };
  std::unique_lock lock(operation->mutex_);
  if (operation->finished_) {
    lock.unlock();
    forget();
    return;
  }
  operation->on_finish_.emplace_back(std::move(forget));
}

}  // namespace pellix::platform::documents
