// The API key stores as the engine reaches them through the UI side's table: installed once per
// provider, written and removed by key changes, read back by handle unchanged, and every way a
// store can misbehave (a refusal, a broken frame, no answer at all, an answer too late or after
// shutdown, a call after shutdown) ending as the one store failure with nothing left behind. A
// store that never answers holds one caller thread, however many calls wait for it, and delays
// no other store and no shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/credential_proxy.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/process_counts.h"
#include "ffi/testing/ui_side.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi::credential_calls {
namespace {

using testing::buffer_of;
using testing::drop;
using testing::drop_status;
using testing::finish_future;

enum class Mode { kAnswer, kRefuse, kFail, kUnknownCode, kBrokenResult, kTwice, kHang };

// The UI side's store: one process-wide script, as its table's functions are static.
struct Store {
  static inline std::mutex mutex;
  static inline std::condition_variable released;
  static inline Mode mode = Mode::kAnswer;
  static inline bool hang_released = false;
  // A store whose every call hangs, whatever the mode (0: none).
  static inline std::uint64_t hung_handle = 0;
  static inline std::optional<std::string> key;
  static inline std::vector<std::string> calls;
  static inline std::vector<std::uint64_t> freed;

  static void reset() {
    std::lock_guard lock(mutex);
    mode = Mode::kAnswer;
    hang_released = false;
    hung_handle = 0;
    key.reset();
    calls.clear();
    freed.clear();
  }
  static void set_mode(Mode next) {
    std::lock_guard lock(mutex);
    mode = next;
  }
  static std::optional<std::string> stored() {
    std::lock_guard lock(mutex);
    return key;
  }
  static void release_hang() {
    std::lock_guard lock(mutex);
    hang_released = true;
    released.notify_all();
  }

  // How the call ends; true when it succeeds.
  static bool misbehave(std::uint64_t handle, const char* method, EngineCallStatus* status) {
    std::unique_lock lock(mutex);
    calls.emplace_back(method);
    if (handle == hung_handle) {
      released.wait(lock, [] { return hang_released; });
      return false;
    }
    switch (mode) {
      case Mode::kAnswer:
        return true;
      case Mode::kRefuse:
        status->code = 1;
        status->error_buf = buffer_of(wire::write_value(
            wire::FfiAnalysisError{wire::FfiAnalysisError::Kind::Unavailable, "keyring locked"}));
        return false;
      case Mode::kFail:
        status->code = 2;
        status->error_buf = make_buffer(std::string_view("the store threw"));
        return false;
      case Mode::kUnknownCode:
        status->code = 7;
        status->error_buf = make_buffer(std::string_view("?"));
        return false;
      case Mode::kBrokenResult:
        return true;
      case Mode::kTwice:
        // Reports a failure and then succeeds as well: both buffers are the engine's to free.
        status->error_buf = make_buffer(std::string_view("and also failed"));
        return true;
      case Mode::kHang:
        released.wait(lock, [] { return hang_released; });
        return true;
    }
    return false;
  }

  static void free_handle(std::uint64_t h) {
    std::lock_guard lock(mutex);
    freed.push_back(h);
  }
  static std::uint64_t clone_handle(std::uint64_t h) { return h; }
  static void read(std::uint64_t handle, EngineBuffer* result, EngineCallStatus* status) {
    if (!misbehave(handle, "read", status)) return;
    std::lock_guard lock(mutex);
    // A tag of 2 is no optional at all.
    *result = mode == Mode::kBrokenResult ? buffer_of({2, 0, 0, 0, 0})
                                          : buffer_of(wire::write_value(key));
  }
  static void write(std::uint64_t handle, EngineBuffer given, void*, EngineCallStatus* status) {
    std::string text(reinterpret_cast<const char*>(given.data), given.len);
    drop(given);
    if (!misbehave(handle, "write", status)) return;
    std::lock_guard lock(mutex);
    key = std::move(text);
  }
  static void remove(std::uint64_t handle, void*, EngineCallStatus* status) {
    if (!misbehave(handle, "remove", status)) return;
    std::lock_guard lock(mutex);
    key.reset();
  }
  static const ForeignApiKeyCredentialStoreVTable* api_key_table() {
    static const ForeignApiKeyCredentialStoreVTable t{&free_handle, &clone_handle, &read, &write,
                                                      &remove};
    return &t;
  }
  static const ForeignGoCredentialStoreVTable* go_table() {
    static const ForeignGoCredentialStoreVTable t{&free_handle, &clone_handle, &read, &write,
                                                  &remove};
    return &t;
  }
};

std::string api_error_text(EngineCallStatus& status) {
  if (status.code != 1) return "code " + std::to_string(status.code);
  wire::ReadError error;
  auto lifted = wire::read_value<wire::ApiError>(status.error_buf.data, status.error_buf.len,
                                                 wire::Side::kUi, &error);
  drop_status(status);
  if (!lifted) return error.text;
  return lifted->kind == wire::ApiError::Kind::Closed ? lifted->text() : lifted->message;
}

class CredentialCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    register_callback_vtable_foreignapikeycredentialstore(Store::api_key_table());
    register_callback_vtable_foreigngocredentialstore(Store::go_table());
    Store::reset();
    set_key_store_wait(std::chrono::milliseconds(20000));
    buffers_before_ = live_buffer_count();
    objects_before_ = live_object_count();
    dir_ = std::filesystem::temp_directory_path() /
           ("pellix-ffi-keys-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    engine_ = open(dir_);
    ASSERT_NE(engine_, 0U);
  }
  static std::uint64_t open(const std::filesystem::path& library) {
    EngineCallStatus status{};
    const wire::FfiEngineConfig config{library.string(), wire::FfiAppEnvironment::Dev};
    const std::optional<wire::CallbackHandle> none;
    const std::uint64_t engine = engine_fn_constructor_enginehandle_new(
        buffer_of(wire::write_value(config)), 1, buffer_of(wire::write_value(none)),
        buffer_of(wire::write_value(none)), &status);
    EXPECT_EQ(status.code, 0);
    drop_status(status);
    return engine;
  }
  void TearDown() override {
    Store::release_hang();
    if (engine_ != 0) shut_down();
    EngineCallStatus status{};
    engine_fn_free_enginehandle(engine_, &status);
    // Stores go with the engine; a late answer's thread lets its store go as it returns.
    for (int i = 0; i < 300 && live_object_count() != objects_before_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A call its engine gave up holds its store until the store answers at last, and lets the
    // handle go on the caller's thread then: wait for that release, so that it meets neither the
    // next test's store nor the program's exit.
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(Store::mutex);
        if (Store::hung_handle == 0 || std::find(Store::freed.begin(), Store::freed.end(),
                                                 Store::hung_handle) != Store::freed.end()) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live_object_count(), objects_before_);
    EXPECT_EQ(live_buffer_count(), buffers_before_);
    std::filesystem::remove_all(dir_);
  }
  std::uint64_t self() { return clone_of(engine_); }
  static std::uint64_t clone_of(std::uint64_t engine) {
    EngineCallStatus status{};
    return engine_fn_clone_enginehandle(engine, &status);
  }
  void shut_down() {
    if (down_) return;
    EngineCallStatus status{};
    ASSERT_TRUE(
        finish_future(engine_fn_method_enginehandle_shutdown(self()), false, &status, nullptr));
    down_ = true;
  }
  // Installs the UI store `handle` for a provider (1 OpenCode Go, 2 Command Code).
  std::string configure(int provider, std::uint64_t handle, std::uint64_t engine = 0) {
    EngineCallStatus status{};
    engine_fn_method_enginehandle_configure_api_key_credentials(
        clone_of(engine != 0 ? engine : engine_), buffer_of(wire::write_value(static_cast<wire::FfiApiKeyProvider>(provider))),
        handle, &status);
    return api_error_text(status);
  }
  // A key change: a key to store, or none to clear.
  std::string change(int provider, std::optional<std::string> key, std::uint64_t engine = 0) {
    EngineCallStatus status{};
    const EngineBuffer which =
        buffer_of(wire::write_value(static_cast<wire::FfiApiKeyProvider>(provider)));
    const std::uint64_t to = clone_of(engine != 0 ? engine : engine_);
    const std::uint64_t future =
        key ? engine_fn_method_enginehandle_set_provider_api_key(to, which, make_buffer(*key))
            : engine_fn_method_enginehandle_clear_provider_api_key(to, which);
    if (!finish_future(future, false, &status, nullptr)) return "no answer";
    return api_error_text(status);
  }

  std::filesystem::path dir_;
  std::uint64_t engine_ = 0;
  bool down_ = false;
  std::size_t buffers_before_ = 0;
  std::size_t objects_before_ = 0;
};

TEST_F(CredentialCallbacks, AKeyIsWrittenReadBackUnchangedAndRemovedThroughTheUiStore) {
  ASSERT_EQ(configure(2, 7), "code 0");
  EXPECT_EQ(change(2, "sk-command-0001"), "code 0");
  EXPECT_EQ(Store::stored(), "sk-command-0001");

  // Read by the UI store's handle: exactly the store's answer.
  EngineCallStatus status{};
  EngineBuffer read = engine_fn_method_foreignapikeycredentialstore_read(9, &status);
  ASSERT_EQ(status.code, 0);
  wire::ReadError unread;
  EXPECT_EQ(
      wire::read_value<std::optional<std::string>>(read.data, read.len, wire::Side::kUi, &unread),
      std::optional<std::string>("sk-command-0001"));
  drop(read);

  EXPECT_EQ(change(2, std::nullopt), "code 0");
  EXPECT_EQ(Store::stored(), std::nullopt);
  read = engine_fn_method_foreignapikeycredentialstore_read(9, &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(read.data, read.data + read.len),
            std::vector<std::uint8_t>{0});
  drop(read);

  // A refusal by handle passes through with its own variant and message.
  Store::set_mode(Mode::kRefuse);
  engine_fn_method_foreignapikeycredentialstore_remove(9, &status);
  ASSERT_EQ(status.code, 1);
  auto error = wire::read_value<wire::FfiAnalysisError>(status.error_buf.data, status.error_buf.len,
                                                        wire::Side::kUi, &unread);
  drop_status(status);
  EXPECT_EQ(error,
            (wire::FfiAnalysisError{wire::FfiAnalysisError::Kind::Unavailable, "keyring locked"}));
  // The by-handle calls' own proxies released their handle each, before the call answered; the
  // installed one is kept.
  std::lock_guard lock(Store::mutex);
  EXPECT_EQ(Store::freed, (std::vector<std::uint64_t>{9, 9, 9}));
}

TEST_F(CredentialCallbacks, EachProviderTakesOneStoreAndARefusedStoreIsHandedBack) {
  ASSERT_EQ(configure(1, 11), "code 0");
  EXPECT_EQ(configure(1, 13), "AI failed: provider_busy");
  EXPECT_EQ(Store::freed, (std::vector<std::uint64_t>{13}));
  EngineCallStatus status{};
  engine_fn_method_enginehandle_configure_go_credentials(self(), 15, &status);
  EXPECT_EQ(api_error_text(status), "AI failed: provider_busy");
  EXPECT_EQ(change(2, "sk-without-store"), "AI failed: provider_credential_store_missing");
  EXPECT_EQ(change(1, "sk-go-key-0001"), "code 0");
  EXPECT_EQ(Store::calls, (std::vector<std::string>{"write"}));
  // An index that names no provider, or a handle that names no store, never reaches the engine.
  engine_fn_method_enginehandle_configure_api_key_credentials(self(), buffer_of({0, 0, 0, 3}), 17,
                                                              &status);
  EXPECT_EQ(status.code, 2);
  drop_status(status);
  engine_fn_method_enginehandle_configure_go_credentials(self(), 4, &status);
  EXPECT_EQ(status.code, 2);
  drop_status(status);
}

TEST_F(CredentialCallbacks, AStoreThatMisbehavesFailsTheKeyChangeWithTheOneStoreFailure) {
  struct Case {
    const char* name;
    Mode mode;
  };
  const Case kCases[] = {{"refuses", Mode::kRefuse},
                         {"fails unexpectedly", Mode::kFail},
                         {"answers an unknown code", Mode::kUnknownCode},
                         {"never answers", Mode::kHang}};
  set_key_store_wait(std::chrono::milliseconds(300));
  ASSERT_EQ(configure(2, 21), "code 0");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(Store::mutex);
      Store::mode = c.mode;
      Store::hang_released = false;
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(change(2, "sk-never-stored"), "AI failed: provider_credential_store_failed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(Store::stored(), std::nullopt);
    if (c.mode == Mode::kHang) {
      // While the call hangs, the next change waits behind it, runs out its own wait and never
      // reaches the store.
      EXPECT_EQ(change(2, "sk-second-try"), "AI failed: provider_credential_store_failed");
      EXPECT_EQ(std::count(Store::calls.begin(), Store::calls.end(), "write"), 4);
      // The late answer is freed; once it has come the store is called again.
      Store::release_hang();
      {
        std::lock_guard lock(Store::mutex);
        Store::mode = Mode::kAnswer;
      }
      std::string outcome;
      for (int i = 0; i < 200; ++i) {
        outcome = change(2, "sk-after-hang-01");
        if (outcome == "code 0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(outcome, "code 0");
      EXPECT_EQ(Store::stored(), "sk-after-hang-01");
    }
  }
  // A result that is no optional fails the read by handle, and frees what it was given.
  Store::set_mode(Mode::kBrokenResult);
  EngineCallStatus status{};
  const EngineBuffer read = engine_fn_method_foreignapikeycredentialstore_read(23, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(read.data, nullptr);
  drop_status(status);
}

TEST_F(CredentialCallbacks, AfterShutdownAStoreIsRefusedAndHandedBackAndNeverCalled) {
  ASSERT_EQ(configure(1, 31), "code 0");
  shut_down();
  EXPECT_EQ(configure(2, 33), "Engine is closed");
  EXPECT_EQ(change(1, "sk-after-close"), "Engine is closed");
  EXPECT_TRUE(Store::calls.empty());
  // The refused store's handle came back; the installed one with the engine's providers.
  EXPECT_NE(std::find(Store::freed.begin(), Store::freed.end(), 33), Store::freed.end());
}

// Waits for `done`, which reads the store's script under its lock; false when `limit` passed.
template <class Done>
bool store_reaches(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(Store::mutex);
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// How the awaited calls of one test ended.
struct Ended {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CallbackOutcome> outcomes;
  std::vector<std::chrono::steady_clock::duration> waited;
};

asio::awaitable<void> read_once(std::shared_ptr<KeyStoreProxy> proxy, Ended& ended) {
  const auto started = std::chrono::steady_clock::now();
  CallbackOutcome outcome = co_await proxy->call_async(KeyStoreMethod::kRead, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  std::lock_guard lock(ended.mutex);
  ended.outcomes.push_back(std::move(outcome));
  ended.waited.push_back(waited);
  ended.changed.notify_all();
}

TEST_F(CredentialCallbacks, AThousandCallsToAStoreThatNeverAnswersHoldOneThreadAndEachRunsOut) {
  constexpr std::size_t kCalls = 1000;
  constexpr auto kWait = std::chrono::seconds(5);
  set_key_store_wait(kWait);
  Store::set_mode(Mode::kHang);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const std::size_t threads_before = testing::process_threads();

  auto proxy = std::make_shared<KeyStoreProxy>(KeyStoreInterface::kApiKey, 41);
  Ended ended;
  for (std::size_t i = 0; i < kCalls; ++i) asio::co_spawn(io, read_once(proxy, ended), asio::detached);
  // The first call hangs in the store, the others wait behind it: one thread more at most (the
  // caller thread, unless an earlier test started it).
  ASSERT_TRUE(store_reaches([] { return Store::calls.size() == 1; }));
  const auto queued_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (queued_key_store_calls() != kCalls - 1 &&
         std::chrono::steady_clock::now() < queued_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(queued_key_store_calls(), kCalls - 1);
  EXPECT_LE(testing::process_threads(), threads_before + 1);

  {
    std::unique_lock lock(ended.mutex);
    ASSERT_TRUE(ended.changed.wait_for(lock, std::chrono::seconds(120),
                                       [&] { return ended.outcomes.size() == kCalls; }));
  }
  for (std::size_t i = 0; i < kCalls; ++i) {
    EXPECT_EQ(ended.outcomes[i].code, 2);
    EXPECT_EQ(ended.outcomes[i].fault, "the key store did not answer in time");
    EXPECT_GE(ended.waited[i], kWait);
  }
  // Calls given up before their turn left the queue and never reached the store.
  EXPECT_EQ(queued_key_store_calls(), 0u);
  EXPECT_TRUE(store_reaches([] { return Store::calls.size() == 1; }));
  work.reset();
  runner.join();

  // The hung call's late answer, a buffer, is freed, and its handle released once it returned.
  proxy.reset();
  Store::release_hang();
  EXPECT_TRUE(store_reaches([] { return Store::freed == std::vector<std::uint64_t>{41}; }));
}

// A keyring that never answers costs its own call: a second engine's store, and a read by
// handle of another store, are served while it hangs, and the hung engine shuts down without
// waiting for it. The wait is far longer than the test's own limits.
TEST_F(CredentialCallbacks, AStoreThatNeverAnswersHoldsItsOwnCallAloneNotOthersNorTheShutdown) {
  set_key_store_wait(std::chrono::minutes(10));
  {
    std::lock_guard lock(Store::mutex);
    Store::hung_handle = 71;
  }
  ASSERT_EQ(configure(2, 71), "code 0");
  const std::uint64_t hung = engine_fn_method_enginehandle_set_provider_api_key(
      self(), buffer_of(wire::write_value(wire::FfiApiKeyProvider::CommandCode)),
      make_buffer(std::string_view("sk-never-answered")));
  testing::Drive started;
  started.poll(hung);
  ASSERT_TRUE(store_reaches([] { return Store::calls.size() == 1; }));

  const std::filesystem::path other_library = dir_ / "other";
  std::filesystem::create_directories(other_library);
  const std::uint64_t other = open(other_library);
  ASSERT_NE(other, 0U);
  EXPECT_EQ(configure(2, 73, other), "code 0");
  EXPECT_EQ(change(2, "sk-other-engine-01", other), "code 0");
  EXPECT_EQ(Store::stored(), "sk-other-engine-01");
  EngineCallStatus status{};
  const EngineBuffer read = engine_fn_method_foreignapikeycredentialstore_read(75, &status);
  ASSERT_EQ(status.code, 0);
  drop(read);

  shut_down();
  // The hung change ends with the shutdown, not with the store.
  ASSERT_TRUE(finish_future(hung, false, &status, nullptr));
  EXPECT_EQ(api_error_text(status), "AI cancelled");
  {
    std::lock_guard lock(Store::mutex);
    EXPECT_FALSE(Store::hang_released);
  }
  ASSERT_TRUE(finish_future(engine_fn_method_enginehandle_shutdown(clone_of(other)), false,
                            &status, nullptr));
  engine_fn_free_enginehandle(other, &status);
  Store::release_hang();
}

TEST_F(CredentialCallbacks, AnAnswerAfterTheWaitAfterShutdownOrTwiceInOneCallIsHarmless) {
  set_key_store_wait(std::chrono::milliseconds(300));
  ASSERT_EQ(configure(1, 51), "code 0");
  {
    std::lock_guard lock(Store::mutex);
    Store::key = "sk-go-late-0001";
    Store::mode = Mode::kHang;
  }
  // A refresh reads the key: the read runs out its wait and the refresh fails with the store
  // failure, the key in no text.
  EngineCallStatus status{};
  std::string snapshot;
  ASSERT_TRUE(finish_future(engine_fn_method_enginehandle_refresh_provider(
                                self(), make_buffer(std::string_view("opencode-go"))),
                            true, &status, &snapshot));
  const std::string failure = api_error_text(status);
  EXPECT_EQ(failure, "AI failed: provider_credential_store_failed");
  // The engine shuts down while the UI side still sits in the read; its answer, a buffer
  // holding the key, comes after that and is freed (the engine's teardown counts the buffers).
  shut_down();
  Store::release_hang();

  // A store that reports a failure and succeeds in one call: its result counts, both buffers
  // go.
  Store::set_mode(Mode::kTwice);
  const EngineBuffer read = engine_fn_method_foreigngocredentialstore_read(53, &status);
  ASSERT_EQ(status.code, 0);
  wire::ReadError unread;
  EXPECT_EQ(
      wire::read_value<std::optional<std::string>>(read.data, read.len, wire::Side::kUi, &unread),
      std::optional<std::string>("sk-go-late-0001"));
  drop(read);
}

}  // namespace
}  // namespace pellix::ffi::credential_calls
