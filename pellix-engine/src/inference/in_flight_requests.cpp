/*
 * Tracks running requests in a mutex-guarded map from key to shared token. admit adds a key and
 * hands out an Entry; ending that entry removes the key and completes the token. The cancelling
 * calls copy tokens out under the lock, then cancel and wait without it.
 */
#include "inference/in_flight_requests.h"

#include <utility>

namespace pellix::inference {

InFlightRequests::Entry& InFlightRequests::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // The request held so far ends before the other is taken over. Without the self-check,
    // assigning an entry to itself would end its request.
    end();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    token_ = std::move(other.token_);
  }
  return *this;
}

void InFlightRequests::Entry::end() {
  const auto table = std::exchange(table_, nullptr);
  if (!table) return;
  {
    std::lock_guard lock(table->mutex);
    auto found = table->running.find(key_);
    if (found != table->running.end() && found->second == token_) table->running.erase(found);
  }
  // Completed outside the lock, so a woken waiter can call back into the table.
  token_->finished.complete(true);
}

std::expected<InFlightRequests::Entry, InFlightRequests::Refusal> InFlightRequests::admit(
    std::string key) {
  auto token = std::make_shared<RequestToken>();
  {
    std::lock_guard lock(table_->mutex);
    if (table_->closed) return std::unexpected(Refusal::closed);
    if (!table_->running.emplace(key, token).second) return std::unexpected(Refusal::duplicate);
  }
  return Entry(table_, std::move(key), std::move(token));
}

bool InFlightRequests::empty() const {
  std::lock_guard lock(table_->mutex);
  return table_->running.empty();
}

asio::awaitable<void> InFlightRequests::cancel(std::string key) {
  // This copy keeps the token alive after its entry is gone and lets the lock go before the
  // co_await; end needs the same mutex.
  std::shared_ptr<RequestToken> token;
  {
    std::lock_guard lock(table_->mutex);
    auto found = table_->running.find(key);
    if (found == table_->running.end()) co_return;
    token = found->second;
  }
  token->cancel.cancel();
  co_await token->finished.wait();
}

RequestTokens InFlightRequests::cancel_running() {
  RequestTokens tokens;
  {
    std::lock_guard lock(table_->mutex);
    for (const auto& [key, token] : table_->running) tokens.push_back(token);
  }
  for (const auto& token : tokens) token->cancel.cancel();
  return tokens;
}

RequestTokens InFlightRequests::close() {
  {
    std::lock_guard lock(table_->mutex);
    // Closing comes before collecting: a key admitted earlier is in the map unless it has ended,
    // and none can slip in afterwards.
    table_->closed = true;
  }
  return cancel_running();
}

asio::awaitable<void> InFlightRequests::wait(RequestTokens tokens) {
  for (const auto& token : tokens) co_await token->finished.wait();
}

}  // namespace pellix::inference
