/*
 * Runs every command of an agent provider (generation, refresh, sign-in, sign-out) as a detached
 * session task and folds its outcome into one shared connection state. A public call builds a
 * command, launch admits it under a request id, and session_task takes settings access, calls the
 * agent's run, publishes the result and then answers through a one-shot channel. Generations and
 * refreshes may overlap, each on a private copy merged back at the end; account commands run alone
 * on the shared state itself. An account generation counter, raised before running requests are
 * cancelled, keeps outcomes from before an account change out of the state.
 */
#include "agents/agent_provider.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/inference/inference_selection.h"
#include "core/providers/provider_snapshot_rules.h"
#include "inference/coded_failure.h"
#include "inference/provider_failure.h"
#include "runtime/runtime.h"
#include "runtime/uuid.h"
#include "runtime/wall_clock.h"

namespace pellix::inference::agent {

using core::AnalysisError;

ConnectionState ConnectionState::merge(const ConnectionState& shared, ConnectionState copy) {
  auto& windows = copy.snapshot.usage;
  for (const auto& window : shared.snapshot.usage) {
    auto found = std::find_if(windows.begin(), windows.end(),
                              [&](const records::ProviderUsageWindow& w) { return w.id == window.id; });
    // Sessions overlap, so another one may have published a window this copy never saw; it is
    // added, not lost. For a window both have, only a strictly newer one wins: shared at 120
    // replaces a copy's 100, while a tie at 100 keeps the copy's.
    if (found == windows.end()) {
      windows.push_back(window);
    } else if (window.observed_at_ms > found->observed_at_ms) {
      *found = window;
    }
  }
  const auto& mine = copy.snapshot.usage_updated_at_ms;
  const auto& theirs = shared.snapshot.usage_updated_at_ms;
  // Time and availability move together, so the availability belongs to the reading the time
  // names. A copy that has no time takes both from the shared state, even when that has none
  // either.
  if (!mine || (theirs && *theirs > *mine)) {
    copy.snapshot.usage_updated_at_ms = theirs;
    copy.snapshot.usage_availability = shared.snapshot.usage_availability;
  }
  return copy;
}

// ---- settings lock -------------------------------------------------------------------------

void SettingsLock::Guard::release() {
  // A guard that was moved from holds null, so its destructor gives nothing back a second time.
  if (lock_ == nullptr) return;
  std::vector<std::weak_ptr<runtime::Waker>> wake;
  {
    std::lock_guard held(lock_->mutex_);
    if (exclusive_) {
      lock_->writer_ = false;
    } else {
      --lock_->readers_;
    }
    // The whole list is taken under the lock but woken after it, so a woken waiter does not run
    // into a mutex still held here. Each waiter checks the lock again for itself.
    wake = lock_->waiters_.take();
  }
  lock_ = nullptr;
  runtime::WakerList::wake_all(wake);
}

std::optional<SettingsLock::Guard> SettingsLock::try_shared() {
  std::lock_guard held(mutex_);
  // Only a granted writer turns readers away; one still waiting in exclusive does not.
  if (writer_) return std::nullopt;
  ++readers_;
  return Guard(this, false);
}

asio::awaitable<std::optional<SettingsLock::Guard>> SettingsLock::exclusive(
    runtime::CancellationToken cancel) {
  for (;;) {
    // Each round needs a new waker, because a release empties the list. It is added under the same
    // hold of the mutex as the failed check, so a release cannot fall between the two and go
    // unnoticed.
    auto waker = runtime::Waker::create();
    {
      std::lock_guard held(mutex_);
      if (!writer_ && readers_ == 0) {
        writer_ = true;
        co_return Guard(this, true);
      }
      waiters_.add(waker);
    }
    if (cancel.is_cancelled()) co_return std::nullopt;
    cancel.add_waker(waker);
    co_await waker->wait();
    // The wake may come from a release or from the cancellation. Cancellation wins, even if the
    // lock has just become free.
    if (cancel.is_cancelled()) co_return std::nullopt;
  }
}

// ---- provider ------------------------------------------------------------------------------

asio::awaitable<void> keep_error_output(agents::ChildProcess& child, StateView state) {
  // The wait for the stream happens before the state is touched, so the state's mutex is never
  // held across a suspension.
  std::string said = co_await child.error_output(kErrorOutputWait);
  if (said.empty()) co_return;
  state.with([&](ConnectionState& s) { s.snapshot.error_output = std::move(said); });
}

std::string new_request_id() { return runtime::random_uuid().value_or(std::string()); }

bool blank(std::string_view text) {
  // Empty text counts as blank. The characters are listed here, so the process locale has no say
  // in the answer.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

AgentProvider::AgentProvider(AgentConstants constants, asio::any_io_executor executor,
                             std::shared_ptr<scheduling::Scheduler> scheduler)
    : constants_(constants), executor_(std::move(executor)), scheduler_(std::move(scheduler)) {
  state_.snapshot = providers::new_snapshot(constants_.id, constants_.name);
}

TextGenerationCapabilities AgentProvider::capabilities() const {
  return {std::string(constants_.id), 24000, true};
}

asio::awaitable<GenerationResult> AgentProvider::run_generation(
    GenerationRequest request, std::optional<std::filesystem::path> image,
    ProgressSinkPtr progress) {
  // Refused at once instead of queued behind the sign-in or sign-out, and before the request is
  // looked at.
  if (account_change_.load(std::memory_order_acquire)) {
    co_return std::unexpected(AnalysisError::authentication_required());
  }
  if (auto valid = inference::validate(request.selection); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (image && !acceptable_image(*image)) {
    co_return std::unexpected(coded_failure(kInvalidImageAttachment));
  }
  Command command;
  command.kind = CommandKind::generate;
  // Copied first, since the request moves into the command and launch needs the key beside it.
  const std::string key = request.key;
  command.request = std::move(request);
  command.image = std::move(image);
  command.progress = std::move(progress);
  auto launched = launch(key, std::move(command));
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  auto reply = co_await launched->recv();
  // The reply has three layers: no value means the sender went away unanswered, then comes the
  // session's error, then the optional output. Other commands succeed with that output empty; for
  // a generation it is a failure.
  if (!reply) co_return std::unexpected(coded_failure(kProviderClosed));
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  if (!**reply) co_return std::unexpected(coded_failure(kInvalidOutput));
  co_return std::move(***reply);
}

ProviderResult<void> AgentProvider::configure(const std::filesystem::path& executable,
                                              const std::filesystem::path& state_directory) {
  if (closing_.load(std::memory_order_acquire)) return std::unexpected(coded_failure(kProviderBusy));
  // Running sessions hold their own copy of the settings, so a new runtime is taken only when no
  // request is in flight.
  if (!in_flight_.empty()) return std::unexpected(coded_failure(kProviderBusy));
  std::error_code ignored;
  const std::string text = executable.string();
  // With the error code overload a missing or unreadable path gives false and does not throw. The
  // state directory only has to be absolute here; whether it exists is not checked.
  if (text.empty() || text.front() != '/' || !std::filesystem::is_regular_file(executable, ignored) ||
      !state_directory.is_absolute()) {
    return std::unexpected(coded_failure(constants_.runtime_missing));
  }
  {
    std::lock_guard lock(settings_mutex_);
    settings_ = LaunchSettings{text, state_directory};
  }
  std::lock_guard lock(state_mutex_);
  state_.snapshot.state = std::string(kNeedsAuth);
  state_.snapshot.runtime_version = std::string(constants_.version);
  return {};
}

records::ProviderSnapshot AgentProvider::snapshot() const {
  records::ProviderSnapshot copy;
  {
    std::lock_guard lock(state_mutex_);
    copy = state_.snapshot;
  }
  // The time-dependent view is worked out on the caller's copy, outside the lock; the stored state
  // does not change.
  return providers::observed(std::move(copy), runtime::unix_ms());
}

std::vector<InferenceModel> AgentProvider::models() const {
  std::lock_guard lock(state_mutex_);
  return state_.models;
}

std::expected<void, AnalysisError> AgentProvider::with_state_check(
    const std::function<std::expected<void, AnalysisError>(const ConnectionState&)>& check) const {
  std::lock_guard lock(state_mutex_);
  // The check runs with the state mutex held, which is not recursive: it must not call snapshot()
  // or models(), or it would deadlock.
  return check(state_);
}

ProviderResult<runtime::OneshotReceiver<Reply>> AgentProvider::launch(std::string request_id,
                                                                      Command command) {
  if (closing_.load(std::memory_order_acquire)) {
    return std::unexpected(AnalysisError::cancelled());
  }
  std::optional<LaunchSettings> settings;
  {
    std::lock_guard lock(settings_mutex_);
    settings = settings_;
  }
  if (!settings) return std::unexpected(unavailable(constants_.runtime_missing));
  auto admitted = in_flight_.admit(request_id);
  if (!admitted) {
    return std::unexpected(admitted.error() == InFlightRequests::Refusal::closed
                               ? AnalysisError::cancelled()
                               : coded_failure(kDuplicateRequest));
  }
  // Taken before the task starts, so that an account change beginning at any later moment makes
  // this session's outcome outdated.
  const std::uint64_t generation = account_generation_.load(std::memory_order_acquire);
  auto [sender, receiver] = runtime::make_oneshot<Reply>();
  runtime::spawn_detached(executor_,
                          session_task(std::move(request_id), std::move(command),
                                       std::move(*settings), generation, std::move(*admitted),
                                       std::move(sender)));
  return std::move(receiver);
}

asio::awaitable<void> AgentProvider::session_task(std::string request_id, Command command,
                                                  LaunchSettings settings,
                                                  std::uint64_t generation,
                                                  InFlightRequests::Entry admitted,
                                                  runtime::OneshotSender<Reply> reply) {
  // The task is detached, so it holds the provider alive itself until the reply is sent. This
  // needs a provider owned by a shared_ptr.
  const auto self = shared_from_this();
  // Read now, because the command is moved into the session further down.
  const bool account = command.account();
  // Whatever way the task ends: the busy mark of an account change goes first, then the request
  // leaves the table and its end is signalled, all before the reply.
  struct Ending {
    AgentProvider* provider;
    bool account;
    ~Ending() {
      if (account && provider->scheduler_) provider->scheduler_->set_provider_busy(provider->constants_.id, false);
    }
  };
  Reply result = std::unexpected(AnalysisError::cancelled());
  {
    // The order of these declarations matters: locals are destroyed in reverse, so the entry,
    // declared first, goes last. The result lives outside the block to survive them.
    const InFlightRequests::Entry entry = std::move(admitted);
    const auto& token = entry.token();
    Ending ending{this, account};
    std::optional<SettingsLock::Guard> access;
    if (account) {
      // Waits until the sessions with shared access have let go, or until this request is
      // cancelled.
      access = co_await settings_lock_.exclusive(token->cancel);
      if (!access) result = std::unexpected(AnalysisError::cancelled());
    } else {
      // Failure means an account command holds the settings. The session does not wait for it,
      // since the account it was meant for may be changing.
      access = settings_lock_.try_shared();
      if (!access) {
        result = std::unexpected(token->cancel.is_cancelled() ? AnalysisError::cancelled()
                                                              : AnalysisError::authentication_required());
      }
    }
    if (access) {
      ConnectionState copy;
      {
        // What an earlier child said belongs to that one's failure, not to this session's.
        std::lock_guard lock(state_mutex_);
        if (account) {
          state_.snapshot.error_output.reset();
        } else {
          // Only the private copy loses the old error output; readers of the shared state keep
          // seeing it until this session publishes. An account command clears the shared one, as
          // it works there directly.
          copy = state_;
          copy.snapshot.error_output.reset();
        }
      }
      Session session{std::move(command), request_id, std::move(settings), token->cancel,
                      account ? StateView(state_, &state_mutex_) : StateView(copy, nullptr),
                      executor_};
      // No mutex is held during the agent's work, but the settings access is, from before the
      // child's start to after publication.
      result = co_await run(session);
      std::lock_guard lock(state_mutex_);
      // Compared under the state mutex, where begin_account_change also raises the counter, so no
      // change can slip in between check and publication. For example, a generation launched at 4
      // is dropped once a sign-in makes it 5, while the sign-in, launched at 5, publishes. The
      // caller still gets the reply either way.
      if (account_generation_.load(std::memory_order_acquire) == generation) {
        if (!account) state_ = ConnectionState::merge(state_, std::move(copy));
        if (!result) {
          const auto& error = result.error();
          auto& snapshot = state_.snapshot;
          snapshot.error = error.text();
          // Old usage figures stay visible after a failure but are marked stale. A rate limit is
          // excepted and keeps the availability the session left.
          if (!snapshot.usage.empty() && !error.is(AnalysisError::Kind::RateLimited)) {
            snapshot.usage_availability = records::UsageAvailability::stale;
          }
          // A failure while connecting must not leave the state at connecting with no session
          // behind it. Other failures, such as an invalid output in a connected state, keep the
          // account and the models.
          if (snapshot.state == kConnecting || error.is(AnalysisError::Kind::AuthenticationRequired)) {
            snapshot.state = std::string(kNeedsAuth);
            snapshot.account.reset();
            snapshot.login_url.reset();
            state_.models.clear();
          }
          // A sign-in that is needed is told by the state, and a cancelled child was ended by
          // the user: neither is explained by what the agent said.
          if (error.is(AnalysisError::Kind::AuthenticationRequired) ||
              error.is(AnalysisError::Kind::Cancelled)) {
            snapshot.error_output.reset();
          }
        }
        // Error output is kept only beside an error, so a success cannot show what an earlier
        // child said.
        if (!state_.snapshot.error) state_.snapshot.error_output.reset();
      }
    }
    // The access goes first, then the ending.
  }
  // Sent last, so a caller resumed by it can reuse the request id or call configure without
  // meeting its own finished request.
  reply.send(std::move(result));
}

asio::awaitable<void> AgentProvider::cancel_all() {
  // Unlike close in shutdown, this leaves the table open, so the account command that follows can
  // still be admitted.
  co_await InFlightRequests::wait(in_flight_.cancel_running());
}

void AgentProvider::begin_account_change() {
  // The mark goes up first, so new generations are already refused while the running ones are
  // being cancelled.
  account_change_.store(true, std::memory_order_release);
  if (scheduler_) scheduler_->set_provider_busy(constants_.id, true);
  std::lock_guard lock(state_mutex_);
  account_generation_.fetch_add(1, std::memory_order_acq_rel);
  state_.snapshot.state = std::string(kNeedsAuth);
}

// Used when the account command could not be launched, as no session will then clear the busy
// mark. The raised generation and the needs_auth state are not rolled back.
void AgentProvider::end_account_change() {
  if (scheduler_) scheduler_->set_provider_busy(constants_.id, false);
  account_change_.store(false, std::memory_order_release);
}

asio::awaitable<ProviderResult<records::ProviderSnapshot>> AgentProvider::refresh() {
  Command command;
  command.kind = CommandKind::refresh;
  auto launched = launch(new_request_id(), std::move(command));
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  auto reply = co_await launched->recv();
  if (!reply) co_return std::unexpected(coded_failure(kProviderClosed));
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  // The reply carries no data for a refresh. The session publishes before it replies, so the
  // snapshot taken here already includes what it found, unless an account change overtook it.
  co_return snapshot();
}

asio::awaitable<ProviderResult<records::ProviderLogin>> AgentProvider::login() {
  begin_account_change();
  // Cancelling and waiting first frees the shared settings access that the sign-in session needs
  // exclusively.
  co_await cancel_all();
  auto [sender, receiver] = runtime::make_oneshot<records::ProviderLogin>();
  Command command;
  command.kind = CommandKind::login;
  command.login_reply =
      std::make_shared<runtime::OneshotSender<records::ProviderLogin>>(std::move(sender));
  auto launched = launch(new_request_id(), std::move(command));
  if (!launched) {
    end_account_change();
    co_return std::unexpected(std::move(launched.error()));
  }
  // Waits for the login details, not for the session's end: the session goes on while the user
  // signs in. If it ends without sending any, the receiver gives nothing and the call fails.
  auto login = co_await receiver.recv();
  // Generations can pass the first check again, but as long as the sign-in session holds the
  // settings they are refused in session_task with the same authentication error.
  account_change_.store(false, std::memory_order_release);
  if (!login) co_return std::unexpected(coded_failure(kLoginFailed));
  co_return std::move(*login);
}

asio::awaitable<ProviderResult<void>> AgentProvider::cancel_login(std::string login_id) {
  auto cancelled = co_await cancel(std::move(login_id));
  co_return cancelled;
}

asio::awaitable<ProviderResult<void>> AgentProvider::logout() {
  begin_account_change();
  co_await cancel_all();
  Command command;
  command.kind = CommandKind::logout;
  auto launched = launch(new_request_id(), std::move(command));
  if (!launched) {
    end_account_change();
    co_return std::unexpected(std::move(launched.error()));
  }
  // In contrast to login, this waits for the whole session, so success means the agent's sign-out
  // work has finished.
  auto reply = co_await launched->recv();
  if (!reply) co_return std::unexpected(coded_failure(kProviderClosed));
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  co_return ProviderResult<void>{};
}

asio::awaitable<void> AgentProvider::shutdown() {
  // Set before the table closes, so launch and configure refuse new work while the running
  // sessions are waited for.
  closing_.store(true, std::memory_order_release);
  co_await InFlightRequests::wait(in_flight_.close());
}

}  // namespace pellix::inference::agent
