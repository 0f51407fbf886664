#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agents/agent_launch.h"
#include "inference/generation_provider.h"
#include "inference/keyed_generation_provider.h"
#include "inference/inference_model.h"
#include "inference/inference_provider.h"
#include "runtime/cancellation_token.h"
#include "runtime/oneshot.h"
#include "runtime/waker.h"
#include "scheduling/scheduler.h"

// What the two command-line agent providers share: their state and its snapshot, the in-flight
// table, the submission of a session, the sign-in and sign-out frames, and the frame of every
// session task (access to the runtime settings, a private working copy, publication of the
// outcome, the end of the request). Each agent adds only what it says to its child.
namespace pellix::inference::agent {

inline constexpr std::string_view kDuplicateRequest = "duplicate_provider_request";
inline constexpr std::string_view kUnsupportedProvider = "unsupported_provider";
inline constexpr std::string_view kLoginFailed = "provider_login_failed";
inline constexpr std::string_view kInvalidOutput = "provider_invalid_output";
inline constexpr std::string_view kInvalidImageAttachment = "provider_invalid_image_attachment";
inline constexpr std::string_view kNeedsAuth = "needs_auth";
inline constexpr std::string_view kConnecting = "connecting";

// The provider's snapshot and model list.
struct ConnectionState {
  records::ProviderSnapshot snapshot;
  std::vector<InferenceModel> models;

  // A session's private copy becomes the state, keeping the usage windows and usage time of
  // `shared` that are newer than the copy's.
  static ConnectionState merge(const ConnectionState& shared, ConnectionState copy);
};

// The state a session works on: the provider's own (under its lock) for a sign-in or sign-out,
// a private copy for a generation or refresh.
class StateView {
 public:
  StateView(ConnectionState& state, std::mutex* mutex) : state_(state), mutex_(mutex) {}
  template <class F>
  decltype(auto) with(F&& fn) {
    if (mutex_ == nullptr) return std::forward<F>(fn)(state_);
    std::lock_guard lock(*mutex_);
    return std::forward<F>(fn)(state_);
  }

 private:
  ConnectionState& state_;
  std::mutex* mutex_;
};

// Shared access for generations and refreshes (never waited for), exclusive for sign-in and
// sign-out (waited for, racing the request's cancellation). Guards no data of its own.
class SettingsLock {
 public:
  class Guard {
   public:
    Guard(SettingsLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    void release();
    SettingsLock* lock_;
    bool exclusive_;
  };
  std::optional<Guard> try_shared();
  // None when `cancel` fires first.
  asio::awaitable<std::optional<Guard>> exclusive(runtime::CancellationToken cancel);

 private:
  std::mutex mutex_;
  std::size_t readers_ = 0;       // guarded by mutex_
  bool writer_ = false;           // guarded by mutex_
  runtime::WakerList waiters_;    // guarded by mutex_
};

enum class CommandKind : std::uint8_t { generate, refresh, login, logout };

// The work of one session.
struct Command {
  CommandKind kind = CommandKind::refresh;
  std::optional<GenerationRequest> request;
  std::optional<std::filesystem::path> image;
  ProgressSinkPtr progress;
  // Sign-in: where the ProviderLogin goes as soon as there is one.
  std::shared_ptr<runtime::OneshotSender<records::ProviderLogin>> login_reply;
  bool account() const { return kind == CommandKind::login || kind == CommandKind::logout; }
};

// A session's answer: the generation's output, or nothing for the other commands.
using Reply = std::expected<std::optional<GenerationOutput>, core::AnalysisError>;

// What a session task gets.
struct Session {
  Command command;
  std::string request_id;
  LaunchSettings settings;
  runtime::CancellationToken cancel;
  StateView state;
  asio::any_io_executor executor;
};

struct AgentConstants {
  std::string_view id;
  std::string_view name;
  std::string_view version;
  std::string_view runtime_missing;
  bool declares_catalogue = false;
};

class AgentProvider : public KeyedGenerationProvider,
                      public InferenceProvider,
                      public std::enable_shared_from_this<AgentProvider> {
 public:
  AgentProvider(AgentConstants constants, asio::any_io_executor executor,
                std::shared_ptr<scheduling::Scheduler> scheduler);

  // ---- generation side ---------------------------------------------------------------------
  std::optional<records::ModelRuntimeInfo> catalogue_model(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<ModelImageLimits> model_image_limits(std::string_view) const override {
    return std::nullopt;
  }
  TextGenerationCapabilities capabilities() const override;
  bool accepts_images() const override { return true; }

  // ---- control side ------------------------------------------------------------------------
  std::string id() const override { return std::string(constants_.id); }
  bool declares_catalogue() const override { return constants_.declares_catalogue; }
  ProviderResult<void> configure(const std::filesystem::path& executable,
                                 const std::filesystem::path& state_directory) override;
  records::ProviderSnapshot snapshot() const override;
  std::vector<InferenceModel> models() const override;
  ProviderPolicy policy() const override { return {true, true}; }
  std::string runtime_version() const override { return std::string(constants_.version); }
  asio::awaitable<ProviderResult<records::ProviderSnapshot>> refresh() override;
  asio::awaitable<ProviderResult<records::ProviderLogin>> login() override;
  asio::awaitable<ProviderResult<void>> cancel_login(std::string login_id) override;
  asio::awaitable<ProviderResult<void>> logout() override;
  asio::awaitable<void> shutdown() override;

  // Registers the request and starts its session task; the reply arrives on the receiver.
  ProviderResult<runtime::OneshotReceiver<Reply>> launch(std::string request_id, Command command);

 protected:
  // The agent's own work inside the session frame.
  virtual asio::awaitable<Reply> run(Session& session) = 0;
  // The agent's own rule for an attached image path.
  virtual bool acceptable_image(const std::filesystem::path& path) const = 0;
  // A selection check on the provider's state, under its lock.
  std::expected<void, core::AnalysisError> with_state_check(
      const std::function<std::expected<void, core::AnalysisError>(const ConnectionState&)>& check)
      const;

  const AgentConstants constants_;

 private:
  asio::awaitable<GenerationResult> run_generation(GenerationRequest request,
                                                   std::optional<std::filesystem::path> image,
                                                   ProgressSinkPtr progress) override;
  asio::awaitable<void> session_task(std::string request_id, Command command,
                                     LaunchSettings settings, std::uint64_t generation,
                                     InFlightRequests::Entry admitted,
                                     runtime::OneshotSender<Reply> reply);
  asio::awaitable<void> cancel_all();
  // Starts a sign-in or sign-out: the mark, the busy provider, a new account generation.
  void begin_account_change();
  void end_account_change();

  const asio::any_io_executor executor_;
  const std::shared_ptr<scheduling::Scheduler> scheduler_;

  mutable std::mutex state_mutex_;
  ConnectionState state_;  // guarded by state_mutex_


  mutable std::mutex settings_mutex_;
  std::optional<LaunchSettings> settings_;  // guarded by settings_mutex_

  SettingsLock settings_lock_;
  std::atomic<std::uint64_t> account_generation_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> account_change_{false};
};

// How long a failed child's error stream may take to end once the child is gone.
inline constexpr std::chrono::milliseconds kErrorOutputWait{500};

// Keeps what the child of a failed step said on its standard error with the state the session
// works on, as the provider's error output (nothing when it said nothing).
asio::awaitable<void> keep_error_output(agents::ChildProcess& child, StateView state);

// A new request id: a random version 4 UUID.
std::string new_request_id();

// Whether an answer is empty once white space is trimmed.
bool blank(std::string_view text);

}  // namespace pellix::inference::agent
