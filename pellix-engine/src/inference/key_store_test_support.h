#pragma once

// The one fake of the UI layer's API key store for the engine's tests.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inference/http_api_provider.h"
#include "runtime/pending.h"

namespace pellix::inference::testing {

// The UI layer's key store as the provider sees it: one key in memory, with failures on demand.
// Every write and removal is recorded; a closed gate holds a write until it opens. Held reads
// are a keyring that does not answer: an awaited read waits, holding no thread, until let go.
class MemoryKeyStore : public ApiKeyCredentialStore {
 public:
  explicit MemoryKeyStore(std::optional<std::string> key) : key_(std::move(key)) {}
  std::expected<std::optional<std::string>, http_api::CredentialStoreFailure> read() override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(http_api::CredentialStoreFailure{});
    return key_;
  }
  std::expected<void, http_api::CredentialStoreFailure> write(std::string key) override {
    {
      std::lock_guard lock(mutex_);
      if (fail_) return std::unexpected(http_api::CredentialStoreFailure{});
      changes_.push_back("write " + key);
      key_ = std::move(key);
    }
    writing_ = true;
    while (!gate_open_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }
  std::expected<void, http_api::CredentialStoreFailure> remove() override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(http_api::CredentialStoreFailure{});
    changes_.push_back("remove");
    key_.reset();
    return {};
  }
  asio::awaitable<ReadResult> read_async(asio::thread_pool& blocking) override {
    std::optional<runtime::Pending<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      if (reads_held_) {
        gate = read_gate_;
        ++held_reads_;
      }
    }
    if (!gate) co_return co_await ApiKeyCredentialStore::read_async(blocking);
    co_await gate->wait();
    co_return read();
  }
  void hold_reads(bool hold) {
    runtime::Pending<bool> gate;
    {
      std::lock_guard lock(mutex_);
      reads_held_ = hold;
      gate = std::exchange(read_gate_, runtime::Pending<bool>());
    }
    if (!hold) gate.complete(true);
  }
  // Reads that were held, let go or not.
  int held_reads() const {
    std::lock_guard lock(mutex_);
    return held_reads_;
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  // Closing the gate also forgets earlier writes, so writing() tells of the next one.
  void set_gate(bool open) {
    if (!open) writing_ = false;
    gate_open_ = open;
  }
  bool writing() const { return writing_; }
  std::optional<std::string> key() const {
    std::lock_guard lock(mutex_);
    return key_;
  }
  std::vector<std::string> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
  bool fail_ = false;
  std::atomic<bool> gate_open_{true};
  std::atomic<bool> writing_{false};
  std::vector<std::string> changes_;
  bool reads_held_ = false;
  runtime::Pending<bool> read_gate_;
  int held_reads_ = 0;
};

}  // namespace pellix::inference::testing
