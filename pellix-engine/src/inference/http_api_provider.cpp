/*
 * Runs generations and refreshes against one HTTP model service and keeps the snapshot and model
 * list that describe it. Each becomes a Request: start_request admits it, request_task runs it
 * under a time limit, run_request obtains the key and calls the service, and settle_locked folds
 * the outcome into the snapshot. mutex_ guards the shared state and is released before each
 * co_await, since a coroutine may resume on another thread. credential_generation_ ties a request
 * to the key it started under; a key change or shutdown raises it, so older requests end as
 * cancelled. Requests are refused until a credential store is set.
 */
#include "inference/http_api_provider.h"

#include <algorithm>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/providers/provider_ids.h"
#include "core/providers/provider_snapshot_rules.h"
#include "inference/coded_failure.h"
#include "inference/http_api_headers.h"
#include "inference/model_catalogues.h"
#include "inference/provider_failure.h"
#include "inference/service_refresh.h"
#include "runtime/pending.h"
#include "runtime/run_blocking.h"
#include "runtime/wall_clock.h"

namespace pellix::inference {

namespace http_provider_detail {

using core::AnalysisError;

// Refreshes share this one key in the in-flight table, beside the generations' own keys.
constexpr std::string_view kRefreshKey = "refresh";
constexpr std::string_view kInvalidResponse = "provider_invalid_response";
constexpr std::string_view kNeedsAuth = "needs_auth";

// Holds views, so the strings put here must outlive the struct; callers copy them into std::string
// before storing them.
struct ServiceFacts {
  std::string_view id;
  std::string_view name;
  std::string_view runtime_version;
  records::UsageAvailability usage_at_start;
};

// Any service other than opencode_go gets the Command Code facts. resolve, the constructor and the
// catalogue lookups make the same two-way choice, so a further service has to be added in those
// places too.
ServiceFacts service_facts(http_api::Service service) {
  if (service == http_api::Service::opencode_go) {
    return {providers::kOpencodeGoProvider, "OpenCode Go", opencode_go::kRuntimeVersion,
            records::UsageAvailability::not_fetched};
  }
  return {providers::kCommandCodeProvider, "Command Code", command_code::kRuntimeVersion,
          records::UsageAvailability::unsupported};
}

// The service's catalogue entry a selection may use, by the service's own rules.
std::expected<void, AnalysisError> resolve(http_api::Service service,
                                           const records::InferenceSelection& selection) {
  // The entry found is dropped: callers need to know whether the selection is allowed, and get the
  // service's own error when it is not.
  if (service == http_api::Service::opencode_go) {
    if (auto entry = opencode_go::resolve_model(selection); !entry) {
      return std::unexpected(entry.error());
    }
  } else if (auto entry = command_code::resolve_model(selection); !entry) {
    return std::unexpected(entry.error());
  }
  return {};
}

// Each hook captures its own copy of the shared pointer, so the sink lives as long as any hook
// does. Without a sink the hooks stay unset.
http_api::ProgressHooks hooks_of(const ProgressSinkPtr& sink) {
  http_api::ProgressHooks hooks;
  if (!sink) return hooks;
  hooks.session_id = [sink] { return sink->session_id(); };
  hooks.will_send = [sink] { return sink->will_send(); };
  hooks.ready = [sink] { sink->update({progress::ProgressUpdate::Ready{}}); };
  hooks.request_started = [sink](std::string_view) {
    sink->update({progress::ProgressUpdate::Sent{}});
  };
  hooks.text = [sink](const std::string& text) {
    sink->update({progress::ProgressUpdate::Text{text}});
  };
  return hooks;
}

using KeyRead = ApiKeyCredentialStore::ReadResult;

// Parameters by value: the store lives as long as its call, whoever stopped waiting for it.
asio::awaitable<KeyRead> read_from(std::shared_ptr<ApiKeyCredentialStore> store,
                                   asio::thread_pool* blocking) {
  co_return co_await store->read_async(*blocking);
}

using KeyChange = ApiKeyCredentialStore::ChangeResult;

// A key written into the store, or removed from it when there is none.
asio::awaitable<KeyChange> change_in(std::shared_ptr<ApiKeyCredentialStore> store,
                                     asio::thread_pool* blocking, std::optional<std::string> key) {
  if (key) co_return co_await store->write_async(*blocking, std::move(*key));
  co_return co_await store->remove_async(*blocking);
}

// The store's answer to a key change, or none once `cancel` is set first (a shutdown): a keyring
// that does not answer never holds the shutdown, and the store call runs on to its own end.
asio::awaitable<std::optional<KeyChange>> change_key(std::shared_ptr<ApiKeyCredentialStore> store,
                                                     asio::thread_pool* blocking,
                                                     std::optional<std::string> key,
                                                     runtime::CancellationToken cancel) {
  const auto executor = co_await asio::this_coro::executor;
  auto failed = [](std::string) -> KeyChange {
    return std::unexpected(http_api::CredentialStoreFailure{});
  };
  runtime::Pending<KeyChange> change;
  runtime::spawn_into(executor, change_in(std::move(store), blocking, std::move(key)), change,
                      std::move(failed));
  // An empty optional means the wait was given up; a store that answered with a failure comes back
  // through take() as an error inside the KeyChange. replace_api_key reports the two differently.
  if (!co_await change.wait_or_cancelled(cancel)) co_return std::nullopt;
  co_return change.take();
}

// The stored key, or the store's failure once `cancel` is set first: a keyring that does not
// answer never holds a request past its cancellation (a shutdown, a key change, its time limit),
// which then decides the request's outcome. The store call itself runs on to its own end.
asio::awaitable<KeyRead> read_key(std::shared_ptr<ApiKeyCredentialStore> store,
                                  asio::thread_pool* blocking, runtime::CancellationToken cancel,
                                  bool* missing = nullptr) {
  // Named, not temporaries: g++ 12 destroys a lambda temporary inside a co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  auto failed = [](std::string) -> KeyRead {
    return std::unexpected(http_api::CredentialStoreFailure{});
  };
  runtime::Pending<KeyRead> read;
  runtime::spawn_into(executor, read_from(std::move(store), blocking), read, std::move(failed));
  // The failure returned here is a placeholder for the cancelled case: request_task replaces it
  // with cancelled or outcome_unknown once it sees which of the two ended the wait.
  if (!co_await read.wait_or_cancelled(cancel)) {
    co_return std::unexpected(http_api::CredentialStoreFailure{});
  }
  KeyRead key = read.take();
  // A store that answers with no key holds none the user gave (or the user removed it): the
  // request's failure then refuses nothing.
  if (missing != nullptr && key && !*key) *missing = true;
  co_return key;
}

}  // namespace http_provider_detail

using http_provider_detail::service_facts;
using core::AnalysisError;

// ---- the key store's awaited calls -----------------------------------------------------------

namespace {

// Turns a failed store call into a CredentialStoreFailure for either result type. The message is
// dropped, so no text from the store travels further.
template <class R>
R store_failed(std::string) {
  return std::unexpected(http_api::CredentialStoreFailure{});
}

}  // namespace

// Not coroutines: the awaitables come straight from run_blocking, so the store is held only by
// the caller, as the declaration asks.
asio::awaitable<ApiKeyCredentialStore::ReadResult> ApiKeyCredentialStore::read_async(
    asio::thread_pool& blocking) {
  // The work holds a bare `this`. read_from and change_in keep the shared pointer in their
  // coroutine frames until the awaited call ends, which is what keeps the store alive when the
  // waiting request has already gone.
  return runtime::run_blocking(blocking, [this] { return read(); }, &store_failed<ReadResult>);
}

asio::awaitable<ApiKeyCredentialStore::ChangeResult> ApiKeyCredentialStore::write_async(
    asio::thread_pool& blocking, std::string key) {
  // The key is moved into the lambda because the parameter is destroyed when this plain function
  // returns, possibly before the work runs. `mutable` lets the lambda move it on into write().
  return runtime::run_blocking(
      blocking, [this, key = std::move(key)]() mutable { return write(std::move(key)); },
      &store_failed<ChangeResult>);
}

asio::awaitable<ApiKeyCredentialStore::ChangeResult> ApiKeyCredentialStore::remove_async(
    asio::thread_pool& blocking) {
  return runtime::run_blocking(blocking, [this] { return remove(); }, &store_failed<ChangeResult>);
}

// One request the provider runs: a generation (with its optional image and sink) or a refresh.
struct HttpApiProvider::Request {
  // The name in the in-flight table: the generation's own key, or kRefreshKey.
  std::string key;
  // Its presence decides the kind of request: with no value, run_request performs a refresh and
  // start_request skips the model checks.
  std::optional<GenerationRequest> generation;
  std::optional<std::filesystem::path> image;
  ProgressSinkPtr progress;
  // Set by a request that found no key stored: the provider waits for one, nothing was refused.
  bool key_missing = false;
};

// The provider has to be owned by a shared_ptr, because request_task and replace_api_key call
// shared_from_this() to keep it alive while their work runs.
std::shared_ptr<HttpApiProvider> HttpApiProvider::create(
    http_api::Service service, const HttpServicesConfig& config, asio::any_io_executor executor,
    asio::thread_pool* blocking, std::shared_ptr<scheduling::Scheduler> scheduler) {
  return std::shared_ptr<HttpApiProvider>(new HttpApiProvider(
      service, config, std::move(executor), blocking, std::move(scheduler)));
}

HttpApiProvider::HttpApiProvider(http_api::Service service, const HttpServicesConfig& config,
                                 asio::any_io_executor executor, asio::thread_pool* blocking,
                                 std::shared_ptr<scheduling::Scheduler> scheduler)
    : service_(service),
      base_address_(service == http_api::Service::opencode_go ? config.opencode_go_base
                                                              : config.command_code_base),
      client_config_{.trust_anchors_pem = config.trust_anchors_pem},
      request_limit_(config.request_limit),
      executor_(std::move(executor)),
      blocking_(blocking),
      scheduler_(std::move(scheduler)) {
  const auto described = service_facts(service);
  snapshot_ = providers::new_snapshot(described.id, described.name);
  snapshot_.authentication = "api_key";
  snapshot_.runtime_version = std::string(described.runtime_version);
  snapshot_.usage_availability = described.usage_at_start;
  // The built-in catalogue serves until the first successful refresh replaces it, so selections
  // can be checked before the service has been asked for anything.
  models_ = service == http_api::Service::opencode_go ? opencode_go::models()
                                                      : command_code::models();
}

// ---- generation side -----------------------------------------------------------------------

std::optional<records::ModelRuntimeInfo> HttpApiProvider::catalogue_model(
    std::string_view model) const {
  // Answers from the service's catalogue functions and not from models_, so no lock is needed and
  // a refresh does not change the result here.
  return service_ == http_api::Service::opencode_go ? opencode_go::model_runtime_info(model)
                                                    : command_code::model_runtime_info(model);
}

std::optional<ModelImageLimits> HttpApiProvider::model_image_limits(std::string_view model) const {
  return service_ == http_api::Service::opencode_go ? opencode_go::image_limits(model)
                                                    : command_code::image_limits(model);
}

TextGenerationCapabilities HttpApiProvider::capabilities() const {
  return {std::string(service_facts(service_).id), http_api::kMaxUserCharacters, true};
}

asio::awaitable<GenerationResult> HttpApiProvider::run_generation(
    GenerationRequest request, std::optional<std::filesystem::path> image,
    ProgressSinkPtr progress) {
  auto task = std::make_shared<Request>();
  // Copied before the next line moves the request away.
  task->key = request.key;
  task->generation = std::move(request);
  task->image = std::move(image);
  task->progress = std::move(progress);
  auto outcome = co_await start_request(std::move(task));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto* generated = std::get_if<http_api::GenerationResult>(&*outcome);
  // An outcome is either a generation or a refresh result; the wrong kind becomes an error here
  // instead of an exception from std::get.
  if (generated == nullptr) {
    co_return std::unexpected(coded_failure(http_provider_detail::kInvalidResponse));
  }
  co_return GenerationOutput{std::move(generated->text), generated->usage,
                             std::move(generated->runtime_version)};
}

asio::awaitable<HttpApiProvider::Outcome> HttpApiProvider::start_request(
    std::shared_ptr<Request> request) {
  std::optional<InFlightRequests::Entry> admitted;
  std::uint64_t generation = 0;
  {
    // The checks, the admission and the reading of the generation number form one step under the
    // lock. A key change or shutdown therefore comes either before, and this request is refused,
    // or after, and finds it in the table to cancel.
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(coded_failure(kProviderClosed));
    // While the key is being replaced there is none to use, so the caller hears that
    // authentication is required, not that the provider is busy.
    if (replacement_) co_return std::unexpected(AnalysisError::authentication_required());
    auto entry = in_flight_.admit(request->key);
    if (!entry) {
      co_return std::unexpected(entry.error() == InFlightRequests::Refusal::closed
                                    ? coded_failure(kProviderClosed)
                                    : coded_failure(kProviderBusy));
    }
    // A request refused below leaves the table again as `entry` goes.
    if (!store_) co_return std::unexpected(AnalysisError::authentication_required());
    // A generation must pass the service's own rules and also name a model in the current list,
    // which a refresh may have changed. A selection with no model is refused as unavailable.
    if (request->generation) {
      const auto& selection = request->generation->selection;
      if (auto resolved = http_provider_detail::resolve(service_, selection); !resolved) {
        co_return std::unexpected(std::move(resolved.error()));
      }
      const bool listed = selection.model &&
                          std::any_of(models_.begin(), models_.end(),
                                      [&](const InferenceModel& m) { return m.id == *selection.model; });
      if (!listed) co_return std::unexpected(AnalysisError::model_unavailable());
    }
    admitted.emplace(std::move(*entry));
    // Remembered so that request_task can tell whether the key was changed while it ran. For
    // example, a request admitted at 3 that finds 4 at its end belongs to the old key.
    generation = credential_generation_;
  }
  runtime::Pending<Outcome> done;
  // The entry moves into the task, so the key stays in the table for as long as the request runs,
  // independent of this function's own scope.
  runtime::spawn_into(executor_, request_task(request, std::move(*admitted), generation), done,
                      [](std::string) { return Outcome(std::unexpected(coded_failure(kProviderClosed))); });
  co_await done.wait();
  co_return done.take();
}

asio::awaitable<HttpApiProvider::Outcome> HttpApiProvider::request_task(
    std::shared_ptr<Request> request, InFlightRequests::Entry admitted,
    std::uint64_t credential_generation) {
  // Held to the very end: the settling below still uses the provider.
  const auto self = shared_from_this();
  // A local, so the key leaves the table before the caller hears the outcome: the same key may
  // be sent again at once.
  const InFlightRequests::Entry entry = std::move(admitted);
  const auto& operation = entry.token();

  std::shared_ptr<ApiKeyCredentialStore> store;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, then used without it. set_credential_store refuses to replace a
    // store, so this is the one start_request saw.
    store = store_;
  }
  // The time limit cancels this child and leaves the operation's own token alone. That is how the
  // code after the run tells a requested cancellation from a timeout.
  const auto cancel = operation->cancel.child();
  // Shared, because cancelling the timer just queues its handler with an error code; the handler
  // may run after this coroutine's frame is gone.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // Started before run_request, so the limit covers reading the key from the store as well as the
  // call to the service.
  asio::steady_timer limit(executor_, request_limit_);
  limit.async_wait([cancel, timed_out](asio::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    cancel.cancel();
  });
  Outcome outcome = co_await run_request(request, std::move(store), cancel);
  limit.cancel();
  // A requested cancellation wins over the time limit. A timeout gives outcome_unknown, since the
  // wait ended without telling whether the service did the work.
  if (operation->cancel.is_cancelled()) {
    outcome = std::unexpected(AnalysisError::cancelled());
  } else if (timed_out->load()) {
    outcome = std::unexpected(AnalysisError::outcome_unknown());
  }
  {
    std::lock_guard lock(mutex_);
    const bool replaced = credential_generation_ != credential_generation;
    // Checked again under the lock, since a cancellation or key change may have come after the
    // test above. A result obtained with the old key is then discarded even if the service
    // answered successfully.
    if (operation->cancel.is_cancelled() || replaced) {
      outcome = std::unexpected(AnalysisError::cancelled());
    }
    // A request from before a key change must not write here: replace_api_key has already reset
    // the snapshot for the new key, and an old failure or usage figure would overwrite it.
    if (!replaced && !closed_) settle_locked(*request, outcome);
  }
  co_return outcome;
}

asio::awaitable<HttpApiProvider::Outcome> HttpApiProvider::run_request(
    std::shared_ptr<Request> request, std::shared_ptr<ApiKeyCredentialStore> store,
    runtime::CancellationToken cancel) {
  auto client = HttpClient::create(executor_, client_config_);
  if (!client) co_return std::unexpected(coded_failure(http_api::kTransportUnavailable));
  // A refresh reads and validates the key before calling the service. A generation passes a reader
  // on instead, and http_api::run_generation obtains the key through it.
  if (!request->generation) {
    const auto stored = co_await http_provider_detail::read_key(store, blocking_, cancel);
    if (!stored) co_return std::unexpected(coded_failure(kProviderCredentialStoreFailed));
    // A successful read with no key inside is not a store failure. The flag lets settle_locked
    // show needs_auth without an error text.
    if (!*stored) {
      request->key_missing = true;
      co_return std::unexpected(AnalysisError::authentication_required());
    }
    if (auto valid = http_api::validate_key(**stored); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
    auto refreshed =
        co_await http_api::refresh(**client, service_, base_address_, std::move(**stored), cancel);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    co_return std::move(*refreshed);
  }
  const auto& generation = *request->generation;
  http_api::GenerationCall call{service_,
                                base_address_,
                                generation.key,
                                generation.selection,
                                generation.system_text,
                                generation.user_text,
                                generation.response_schema,
                                request->image};
  // The reader holds the request too, so the flag it sets outlives every read.
  auto read_key = [request, store, blocking = blocking_, cancel]() {
    return http_provider_detail::read_key(store, blocking, cancel, &request->key_missing);
  };
  // The blocking pool, the key reader, the progress hooks and the cancellation all go along, so
  // the token that the time limit cancels reaches the call itself.
  auto generated = co_await http_api::run_generation(**client, *blocking_, std::move(call),
                                                     std::move(read_key),
                                                     http_provider_detail::hooks_of(request->progress),
                                                     cancel);
  if (!generated) co_return std::unexpected(std::move(generated.error()));
  co_return std::move(*generated);
}

// Folds one finished request into the snapshot and model list. The caller holds mutex_ and has
// checked that the key has not changed since the request began and that the provider is open.
void HttpApiProvider::settle_locked(const Request& request, const Outcome& outcome) {
  if (!outcome) {
    const auto& error = outcome.error();
    // A cancellation says nothing about the key or the service, so the state, error and usage stay
    // as they were.
    if (error.is(AnalysisError::Kind::Cancelled)) return;
    if (error.is(AnalysisError::Kind::AuthenticationRequired)) {
      snapshot_.state = std::string(http_provider_detail::kNeedsAuth);
      // No key yet is a state to show, not a refusal of a key the user entered.
      if (request.key_missing) {
        snapshot_.error.reset();
      } else {
        snapshot_.error = std::string(AnalysisError::kAuthenticationRequiredText);
      }
      return;
    }
    // Other failures leave the state alone: a provider that was available stays so, with the error
    // shown beside it.
    snapshot_.error = error.text();
    // Old usage figures are kept but marked stale. With no figures there is nothing to mark, and
    // an availability such as not_fetched or unsupported stays.
    if (!snapshot_.usage.empty()) snapshot_.usage_availability = records::UsageAvailability::stale;
    return;
  }
  // A successful generation shows that the key works, so the state and error are cleared up here.
  // The usage figures and the model list are left for a refresh to change.
  if (request.generation) {
    snapshot_.state = std::string(providers::kAvailableState);
    snapshot_.error.reset();
    return;
  }
  if (const auto* refreshed = std::get_if<http_api::RefreshResult>(&*outcome)) {
    // A refresh replaces the snapshot and the models together under the one lock, so a reader that
    // takes the lock does not find one half updated.
    snapshot_ = refreshed->snapshot;
    models_ = refreshed->models;
  }
}

// ---- control side --------------------------------------------------------------------------

std::string HttpApiProvider::id() const { return std::string(service_facts(service_).id); }

// Both paths are ignored: this provider works from an API key and has nothing to set up on disk.
ProviderResult<void> HttpApiProvider::configure(const std::filesystem::path&,
                                                const std::filesystem::path&) {
  return std::unexpected(coded_failure(kProviderUsesApiKey));
}

records::ProviderSnapshot HttpApiProvider::snapshot() const {
  records::ProviderSnapshot copy;
  {
    // The lock covers just the copy; the observation time is applied to the copy afterwards, and
    // snapshot_ itself is not changed by a read.
    std::lock_guard lock(mutex_);
    copy = snapshot_;
  }
  return providers::observed(std::move(copy), runtime::unix_ms());
}

std::vector<InferenceModel> HttpApiProvider::models() const {
  std::lock_guard lock(mutex_);
  return models_;
}

ProviderResult<void> HttpApiProvider::validate_model(
    const records::InferenceSelection& selection) const {
  // The same two tests start_request makes, in the same order, so a selection refused here gets
  // the same error there. Passing is no promise for later, as a refresh may change the list in
  // between.
  if (auto resolved = http_provider_detail::resolve(service_, selection); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (!selection.model) return std::unexpected(AnalysisError::model_unavailable());
  std::lock_guard lock(mutex_);
  const bool listed = std::any_of(models_.begin(), models_.end(), [&](const InferenceModel& m) {
    return m.id == *selection.model;
  });
  if (!listed) return std::unexpected(AnalysisError::model_unavailable());
  return {};
}

std::string HttpApiProvider::runtime_version() const {
  return std::string(service_facts(service_).runtime_version);
}

asio::awaitable<ProviderResult<records::ProviderSnapshot>> HttpApiProvider::refresh() {
  auto task = std::make_shared<Request>();
  task->key = std::string(http_provider_detail::kRefreshKey);
  auto outcome = co_await start_request(std::move(task));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!std::holds_alternative<http_api::RefreshResult>(*outcome)) {
    co_return std::unexpected(coded_failure(http_provider_detail::kInvalidResponse));
  }
  // settle_locked has stored the refreshed snapshot before the outcome arrives, so this reads it
  // back with a current observation time. It may also hold what another request settled since.
  co_return snapshot();
}

asio::awaitable<ProviderResult<records::ProviderLogin>> HttpApiProvider::login() {
  co_return std::unexpected(unavailable(kProviderApiKeyRequired));
}

// login() does not start anything, so there is nothing to cancel and any id succeeds.
asio::awaitable<ProviderResult<void>> HttpApiProvider::cancel_login(std::string) {
  co_return ProviderResult<void>{};
}

asio::awaitable<ProviderResult<void>> HttpApiProvider::logout() {
  // Logging out is a key change with no new key: running requests are cancelled and the stored key
  // is removed.
  return replace_api_key(std::nullopt);
}

ProviderResult<void> HttpApiProvider::set_credential_store(
    std::shared_ptr<ApiKeyCredentialStore> store) {
  std::lock_guard lock(mutex_);
  // The store can be set once, while the provider is open and idle. A null store and a second
  // store get the same busy error as a running request.
  if (closed_ || replacement_ || !in_flight_.empty() || store_ || !store) {
    return std::unexpected(coded_failure(kProviderBusy));
  }
  store_ = std::move(store);
  snapshot_.state = std::string(http_provider_detail::kNeedsAuth);
  return {};
}

asio::awaitable<ProviderResult<void>> HttpApiProvider::replace_api_key(
    std::optional<std::string> key) {
  if (key) {
    // Checked before anything is touched, so a malformed key leaves the running requests, the
    // stored key and the snapshot as they were.
    if (auto valid = http_api::validate_key(*key); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
  }
  std::shared_ptr<RequestToken> replacement;
  std::shared_ptr<ApiKeyCredentialStore> store;
  RequestTokens running;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || replacement_) co_return std::unexpected(coded_failure(kProviderBusy));
    if (!store_) co_return std::unexpected(coded_failure(kProviderCredentialStoreMissing));
    replacement = std::make_shared<RequestToken>();
    // While this is set, start_request refuses new requests and a second key change is answered
    // with busy, so at most one change runs at a time.
    replacement_ = replacement;
    // Raised under the same lock that cancels the running requests, so one that finishes at this
    // moment still counts as belonging to the old key.
    ++credential_generation_;
    // A successful key change does not set the state back to available; that waits for a
    // generation or refresh to succeed with the new key.
    snapshot_.state = std::string(http_provider_detail::kNeedsAuth);
    snapshot_.usage.clear();
    snapshot_.usage_availability = records::UsageAvailability::not_fetched;
    snapshot_.usage_updated_at_ms.reset();
    snapshot_.error.reset();
    // No new work is scheduled on the provider until the key is in place.
    if (scheduler_) scheduler_->set_provider_busy(service_facts(service_).id, true);
    running = in_flight_.cancel_running();
    store = store_;
  }
  // The state is passed as parameters, not captured: a coroutine copies its parameters into its
  // frame, while captures stay in the lambda object. `self` keeps the provider alive until the
  // change has ended.
  auto task = [](std::shared_ptr<HttpApiProvider> self, std::shared_ptr<RequestToken> replacement,
                 std::shared_ptr<ApiKeyCredentialStore> store, RequestTokens running,
                 std::optional<std::string> key) -> asio::awaitable<ProviderResult<void>> {
    // The old key stays in the store until every request that may have read it has ended.
    co_await InFlightRequests::wait(std::move(running));
    // A shutdown may have come during the wait above. The store is then left untouched and the
    // change ends as cancelled; a shutdown after this check reaches change_key through the
    // replacement's token instead.
    bool closed = false;
    {
      std::lock_guard lock(self->mutex_);
      closed = self->closed_;
    }
    ProviderResult<void> outcome = std::unexpected(AnalysisError::cancelled());
    if (!closed) {
      const auto stored = co_await http_provider_detail::change_key(
          std::move(store), self->blocking_, std::move(key), replacement->cancel);
      // Given up at a shutdown: the change stays cancelled.
      if (stored) {
        outcome = *stored ? ProviderResult<void>{}
                          : ProviderResult<void>(
                                std::unexpected(coded_failure(kProviderCredentialStoreFailed)));
      }
    }
    {
      // Lifts the refusal of new requests and lets the scheduler use the provider again, whether
      // the change succeeded or not.
      std::lock_guard lock(self->mutex_);
      self->replacement_.reset();
      if (!outcome) self->snapshot_.error = std::string(kProviderCredentialStoreFailed);
      if (self->scheduler_) self->scheduler_->set_provider_busy(service_facts(self->service_).id, false);
    }
    // Comes after the last use of the shared state, because shutdown() waits for this signal and
    // treats the change as ended once it arrives.
    replacement->finished.complete(true);
    co_return outcome;
  };
  runtime::Pending<ProviderResult<void>> done;
  runtime::spawn_into(executor_,
                      task(shared_from_this(), replacement, std::move(store), std::move(running),
                           std::move(key)),
                      done, [](std::string) {
                        return ProviderResult<void>(std::unexpected(coded_failure(kProviderClosed)));
                      });
  co_await done.wait();
  co_return done.take();
}

asio::awaitable<void> HttpApiProvider::shutdown() {
  RequestTokens running;
  std::shared_ptr<RequestToken> replacement;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that closes the table and copies replacement_: later requests and
    // key changes are refused, and those already started are in the lists waited for below.
    closed_ = true;
    ++credential_generation_;
    running = in_flight_.close();
    replacement = replacement_;
  }
  // Cancelled before the waits, so a key change held up by a store that does not answer gives up
  // instead of delaying the shutdown.
  if (replacement) replacement->cancel.cancel();
  co_await InFlightRequests::wait(std::move(running));
  // Waited for after the requests, since the key change itself first waits for the requests it
  // cancelled.
  if (replacement) co_await replacement->finished.wait();
}

}  // namespace pellix::inference
