#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "inference/generation_provider.h"
#include "inference/http_client.h"
#include "inference/http_generation.h"
#include "inference/in_flight_requests.h"
#include "inference/keyed_generation_provider.h"
#include "inference/inference_model.h"
#include "inference/inference_provider.h"
#include "inference/service_refresh.h"
#include "scheduling/scheduler.h"

// The engine object of one HTTP model service ("opencode-go" or "command-code"): both provider
// sides over the request body of http_generation.h and the refresh of service_refresh.h. It
// admits each request against its state, runs it as a task of its own, follows its outcome in the
// snapshot, and replaces the stored API key only once the requests that read the old one ended.
namespace pellix::inference {

// The UI layer's key store (a keychain item). The engine keeps no copy of the key: it reads it
// at the start of every request and changes it only through HttpApiProvider::replace_api_key.
class ApiKeyCredentialStore {
 public:
  using ReadResult = std::expected<std::optional<std::string>, http_api::CredentialStoreFailure>;
  using ChangeResult = std::expected<void, http_api::CredentialStoreFailure>;

  virtual ~ApiKeyCredentialStore() = default;
  virtual ReadResult read() = 0;
  virtual ChangeResult write(std::string key) = 0;
  virtual ChangeResult remove() = 0;

  // The same calls as the engine's tasks await them. A keychain may take long or never answer,
  // so by default each call runs on `blocking` (the engine's blocking pool) and no runtime worker
  // waits for it; a store that answers through a completion of its own overrides them. The store
  // must stay alive until the awaited call has ended. An exception escaping a call is a failure
  // of the store.
  virtual asio::awaitable<ReadResult> read_async(asio::thread_pool& blocking);
  virtual asio::awaitable<ChangeResult> write_async(asio::thread_pool& blocking, std::string key);
  virtual asio::awaitable<ChangeResult> remove_async(asio::thread_pool& blocking);
};

// Where the two services are reached. Tests point them at a local server with a CA of their own;
// the application keeps the defaults.
struct HttpServicesConfig {
  std::string opencode_go_base = "https://opencode.ai/zen/go/v1";
  std::string command_code_base = "https://api.commandcode.ai/provider/v1";
  // Trust anchors as PEM text; none verifies against the system's CA store.
  std::optional<std::string> trust_anchors_pem;
  // A request task ends with OutcomeUnknown once this much time has passed since its start.
  std::chrono::milliseconds request_limit{300000};
};

class HttpApiProvider final : public KeyedGenerationProvider,
                              public InferenceProvider,
                              public std::enable_shared_from_this<HttpApiProvider> {
 public:
  // `blocking` reads attached images; it must outlive the provider's requests (the engine's pool).
  static std::shared_ptr<HttpApiProvider> create(http_api::Service service,
                                                 const HttpServicesConfig& config,
                                                 asio::any_io_executor executor,
                                                 asio::thread_pool* blocking,
                                                 std::shared_ptr<scheduling::Scheduler> scheduler);

  // ---- generation side ---------------------------------------------------------------------
  std::optional<records::ModelRuntimeInfo> catalogue_model(std::string_view model) const override;
  std::optional<ModelImageLimits> model_image_limits(std::string_view model) const override;
  TextGenerationCapabilities capabilities() const override;
  bool accepts_images() const override { return true; }

  // ---- control side ------------------------------------------------------------------------
  std::string id() const override;
  bool declares_catalogue() const override { return true; }
  ProviderResult<void> configure(const std::filesystem::path& executable,
                                 const std::filesystem::path& state_directory) override;
  records::ProviderSnapshot snapshot() const override;
  std::vector<InferenceModel> models() const override;
  ProviderResult<void> validate_model(const records::InferenceSelection& selection) const override;
  ProviderPolicy policy() const override { return {true, true}; }
  std::string runtime_version() const override;
  asio::awaitable<ProviderResult<records::ProviderSnapshot>> refresh() override;
  asio::awaitable<ProviderResult<records::ProviderLogin>> login() override;
  asio::awaitable<ProviderResult<void>> cancel_login(std::string login_id) override;
  asio::awaitable<ProviderResult<void>> logout() override;
  asio::awaitable<void> shutdown() override;

  // Installs the key store, once, while nothing runs; "provider_busy" otherwise.
  ProviderResult<void> set_credential_store(std::shared_ptr<ApiKeyCredentialStore> store);
  // Stores a new key, or removes the stored one when none is given, after every running request
  // has ended (each ends Cancelled). No request starts meanwhile.
  asio::awaitable<ProviderResult<void>> replace_api_key(std::optional<std::string> key);

 private:
  struct Request;
  using Outcome = std::expected<std::variant<http_api::GenerationResult, http_api::RefreshResult>,
                                core::AnalysisError>;

  HttpApiProvider(http_api::Service service, const HttpServicesConfig& config,
                  asio::any_io_executor executor, asio::thread_pool* blocking,
                  std::shared_ptr<scheduling::Scheduler> scheduler);

  asio::awaitable<GenerationResult> run_generation(GenerationRequest request,
                                                   std::optional<std::filesystem::path> image,
                                                   ProgressSinkPtr progress) override;
  asio::awaitable<Outcome> start_request(std::shared_ptr<Request> request);
  asio::awaitable<Outcome> request_task(std::shared_ptr<Request> request,
                                        InFlightRequests::Entry admitted,
                                        std::uint64_t credential_generation);
  asio::awaitable<Outcome> run_request(std::shared_ptr<Request> request,
                                       std::shared_ptr<ApiKeyCredentialStore> store,
                                       runtime::CancellationToken cancel);
  void settle_locked(const Request& request, const Outcome& outcome);

  const http_api::Service service_;
  const std::string base_address_;
  const HttpClientConfig client_config_;
  const std::chrono::milliseconds request_limit_;
  const asio::any_io_executor executor_;
  asio::thread_pool* const blocking_;
  const std::shared_ptr<scheduling::Scheduler> scheduler_;

  mutable std::mutex mutex_;
  records::ProviderSnapshot snapshot_;                               // guarded by mutex_
  std::vector<InferenceModel> models_;                               // guarded by mutex_
  // The in-flight table is admitted to and closed only under mutex_, so no request starts past a
  // closed provider or a key replacement; its own lock nests inside mutex_.
  std::shared_ptr<ApiKeyCredentialStore> store_;                     // guarded by mutex_
  // The running key replacement; only its end is used.
  std::shared_ptr<RequestToken> replacement_;                        // guarded by mutex_
  std::uint64_t credential_generation_ = 0;                          // guarded by mutex_
  bool closed_ = false;                                              // guarded by mutex_
};

}  // namespace pellix::inference
