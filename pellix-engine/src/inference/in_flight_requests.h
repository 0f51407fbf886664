#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/cancellation_token.h"
#include "runtime/pending.h"

// The requests a provider runs, by key. A key is admitted once while its request runs; a cancel
// reaches the request of its key and returns once that request has ended; a closed table admits
// nothing more, so the provider's shutdown waits for a fixed set. Both kinds of provider (the HTTP
// services and the command-line agents) keep their requests here.
namespace pellix::inference {

// One running request: its cancellation and its end.
struct RequestToken {
  runtime::CancellationToken cancel;
  runtime::Pending<bool> finished;
};
using RequestTokens = std::vector<std::shared_ptr<RequestToken>>;

class InFlightRequests {
  struct Table;

 public:
  enum class Refusal : std::uint8_t { duplicate, closed };

  // A key's place in the table while its request runs. Its end takes the key out first and then
  // signals the request's end, so whoever wakes on that end (a cancel, a shutdown, a configure
  // that wants an idle provider) finds the table without it. An entry that is never run (its task
  // was dropped unstarted) ends all the same.
  class Entry {
   public:
    Entry(Entry&& other) noexcept = default;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { end(); }

    const std::shared_ptr<RequestToken>& token() const { return token_; }
    const runtime::CancellationToken& cancel() const { return token_->cancel; }
    // Ends the entry now; later calls and the destructor do nothing.
    void end();

   private:
    friend class InFlightRequests;
    Entry(std::shared_ptr<Table> table, std::string key, std::shared_ptr<RequestToken> token)
        : table_(std::move(table)), key_(std::move(key)), token_(std::move(token)) {}

    std::shared_ptr<Table> table_;  // none once ended
    std::string key_;
    std::shared_ptr<RequestToken> token_;
  };

  std::expected<Entry, Refusal> admit(std::string key);
  bool empty() const;

  // Cancels the request of `key` and returns once it has ended; at once for a key not running.
  asio::awaitable<void> cancel(std::string key);
  // Cancels every running request; the tokens to wait for.
  RequestTokens cancel_running();
  // The same, and no key is admitted any more.
  RequestTokens close();
  // Returns once every one of `tokens` has ended.
  static asio::awaitable<void> wait(RequestTokens tokens);

 private:
  struct Table {
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<RequestToken>, std::less<>> running;  // guarded by mutex
    bool closed = false;                                                         // guarded by mutex
  };
  // Shared with the entries, which may outlive the provider that admitted them.
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace pellix::inference
