#pragma once

// What the tests of the two agent providers share: a runtime, a private directory holding the
// fake agent and the provider's state directory, a progress sink that records what it is told,
// and helpers that run a provider call to its end with a bound.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/agent_provider.h"
#include "agents/fake_agent_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::agents::testing {

// Records every update it gets; `open` answers will_send.
class RecordingSink : public progress::GenerationProgressSink {
 public:
  std::optional<std::string> session_id() const override { return std::nullopt; }
  bool will_send() const override { return open; }
  void update(progress::ProgressUpdate update) override {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<progress::ProgressUpdate::Ready>(update.value)) {
      seen_.push_back("ready");
    } else if (std::holds_alternative<progress::ProgressUpdate::Sent>(update.value)) {
      seen_.push_back("sent");
    } else if (const auto* text = std::get_if<progress::ProgressUpdate::Text>(&update.value)) {
      seen_.push_back("text " + text->text);
    }
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool open = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

class AgentProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*runtime::Runtime::create(2, 1)); }
  void TearDown() override {
    if (provider_) finish(provider_->shutdown());
    provider_.reset();
    runtime_.reset();
  }

  std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  // Writes the fake agent and points the provider at it.
  void install(std::string_view script) {
    const auto executable = write_script(dir_.path(), "agent" + std::to_string(++scripts_), script);
    ASSERT_TRUE(provider_->configure(executable, state_dir()));
  }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = runtime::testing::kTestTimeout) {
    auto result = runtime::testing::run_for(*runtime_, std::move(task), limit);
    EXPECT_TRUE(result) << "no answer in time";
    if (!result) throw std::runtime_error("no answer in time");
    return std::move(*result);
  }
  bool finish(asio::awaitable<void> task) {
    return runtime::testing::finish_within(*runtime_, std::move(task));
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future);
  }

  static std::string text(const inference::GenerationResult& result) {
    return result ? "ok:" + result->text : result.error().text();
  }
  template <class T>
  static std::string text(const inference::ProviderResult<T>& result) {
    return result ? "ok" : result.error().text();
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  TempDir dir_;
  int scripts_ = 0;
  std::shared_ptr<inference::agent::AgentProvider> provider_;
};

}  // namespace pellix::agents::testing
