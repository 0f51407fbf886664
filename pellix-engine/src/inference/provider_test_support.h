#pragma once

// The one fake of a registered provider (both of its sides) for the engine's tests. A test sets
// its state and model list, scripts the answers of its generations (a text, a failure, or an
// answer made from the request), and may hold generations until it releases them or they are
// cancelled, to drive cancellation, shutdown and late answers. Every generation and cancel is
// recorded. Thread-safe: the engine calls it from its workers while the test reads it.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/providers/provider_snapshot_rules.h"
#include "inference/generation_provider.h"
#include "inference/inference_provider.h"
#include "inference/provider_registry.h"
#include "runtime/pending.h"

namespace pellix::inference::testing {

class FakeProvider : public GenerationProvider,
                     public InferenceProvider,
                     public std::enable_shared_from_this<FakeProvider> {
 private:
  template <class F>
  auto locked(F&& fn) const -> decltype(fn()) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)();
  }

 public:
  using Answer = GenerationResult;
  using Responder = std::function<Answer(const GenerationRequest&)>;

  static constexpr const char* kUnscriptedCall = "fake_provider_unscripted_call";

  explicit FakeProvider(std::string id = "opencode-go") : id_(std::move(id)) {
    models_.push_back(model("fake-model"));
  }

  static InferenceModel model(std::string id, std::optional<std::string> default_effort = {}) {
    InferenceModel entry;
    entry.id = id;
    entry.name = "Model " + id;
    entry.default_effort = std::move(default_effort);
    if (entry.default_effort) entry.efforts = {*entry.default_effort};
    entry.input_modalities = std::vector<std::string>{"text", "image"};
    entry.supported_speeds = {records::InferenceSpeed::standard};
    return entry;
  }
  // The entry for the registry: both sides are this object.
  static ProviderEntry entry(const std::shared_ptr<FakeProvider>& fake) { return {fake, fake}; }

  // ---- configuration ------------------------------------------------------------------------
  void set_state(std::string state) { locked([&] { state_ = std::move(state); }); }
  void set_models(std::vector<InferenceModel> models) {
    locked([&] { models_ = std::move(models); });
  }
  // The list changes to `models` right after the next read of it, as a refresh landing then would.
  void set_models_after_next_read(std::vector<InferenceModel> models) {
    locked([&] { models_after_next_read_ = std::move(models); });
  }
  void set_declares_catalogue(bool declared) { locked([&] { declared_ = declared; }); }
  void set_accepts_images(bool images) { locked([&] { images_ = images; }); }
  void set_image_limits(std::optional<ModelImageLimits> limits) {
    locked([&] { limits_ = limits; });
  }
  void set_catalogue_model(records::ModelRuntimeInfo info) {
    locked([&] { catalogue_[info.id] = std::move(info); });
  }
  void set_policy(ProviderPolicy policy) { locked([&] { policy_ = policy; }); }
  void set_cancel_failure(std::optional<core::AnalysisError> failure) {
    locked([&] { cancel_failure_ = std::move(failure); });
  }
  // Held generations wait until released; with `cancel_ends` a cancel of the key ends its
  // generation (Cancelled), without it the generation ignores its cancel.
  void hold_generations(bool hold, bool cancel_ends = true) {
    locked([&] {
      hold_ = hold;
      cancel_ends_ = cancel_ends;
    });
  }
  void release_all() {
    std::map<std::string, runtime::Pending<bool>> gates;
    locked([&] { gates.swap(gates_); });
    for (auto& [key, gate] : gates) gate.complete(true);
  }

  // ---- script -------------------------------------------------------------------------------
  FakeProvider& then_answer(std::string text, std::optional<records::GenerationUsage> usage = {}) {
    return then([text = std::move(text), usage](const GenerationRequest&) -> Answer {
      return GenerationOutput{text, usage, std::string("fake-runtime-1")};
    });
  }
  FakeProvider& then_fail(core::AnalysisError error) {
    return then([error = std::move(error)](const GenerationRequest&) -> Answer {
      return std::unexpected(error);
    });
  }
  FakeProvider& then(Responder responder) {
    locked([&] { script_.push_back(std::move(responder)); });
    return *this;
  }
  FakeProvider& otherwise(Responder responder) {
    locked([&] { fallback_ = std::move(responder); });
    return *this;
  }

  // ---- observation --------------------------------------------------------------------------
  std::vector<GenerationRequest> requests() const {
    return locked([&] { return requests_; });
  }
  std::vector<std::string> cancelled_keys() const {
    return locked([&] { return cancels_; });
  }
  std::size_t generations() const {
    return locked([&] { return requests_.size(); });
  }
  std::size_t held() const {
    return locked([&] { return gates_.size(); });
  }
  int shutdowns() const {
    return locked([&] { return shutdowns_; });
  }
  // How often the engine read the model list: a target resolution reads it.
  std::size_t model_list_reads() const {
    return locked([&] { return model_list_reads_; });
  }
  // Polls until `condition()` holds or the timeout passes.
  template <class F>
  static bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // ---- GenerationProvider -------------------------------------------------------------------
  std::optional<records::ModelRuntimeInfo> catalogue_model(std::string_view model) const override {
    return locked([&]() -> std::optional<records::ModelRuntimeInfo> {
      auto found = catalogue_.find(std::string(model));
      if (found == catalogue_.end()) return std::nullopt;
      return found->second;
    });
  }
  std::optional<ModelImageLimits> model_image_limits(std::string_view) const override {
    return locked([&] { return limits_; });
  }
  TextGenerationCapabilities capabilities() const override {
    return TextGenerationCapabilities{id_, 24000, true};
  }
  bool accepts_images() const override {
    return locked([&] { return images_; });
  }
  asio::awaitable<GenerationResult> generate_image(ImageGenerationRequest request,
                                                   ProgressSinkPtr progress) override {
    return run(std::move(request.request), std::move(progress));
  }
  asio::awaitable<GenerationResult> generate(GenerationRequest request) override {
    return run(std::move(request), nullptr);
  }
  asio::awaitable<GenerationResult> generate_with_progress(GenerationRequest request,
                                                           ProgressSinkPtr progress) override {
    return run(std::move(request), std::move(progress));
  }
  asio::awaitable<std::expected<void, core::AnalysisError>> cancel(std::string key) override {
    std::optional<runtime::Pending<bool>> gate;
    auto failure = locked([&] {
      cancels_.push_back(key);
      auto found = gates_.find(key);
      if (found != gates_.end() && cancel_ends_) {
        gate = found->second;
        gates_.erase(found);
      }
      return cancel_failure_;
    });
    if (gate) gate->complete(false);
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, core::AnalysisError>{};
  }

  // ---- InferenceProvider --------------------------------------------------------------------
  std::string id() const override { return id_; }
  bool declares_catalogue() const override {
    return locked([&] { return declared_; });
  }
  ProviderResult<void> configure(const std::filesystem::path&,
                                 const std::filesystem::path&) override {
    return {};
  }
  records::ProviderSnapshot snapshot() const override {
    auto snapshot = providers::new_snapshot(id_, "Fake " + id_);
    snapshot.state = locked([&] { return state_; });
    snapshot.runtime_version = "fake-runtime-1";
    return snapshot;
  }
  std::vector<InferenceModel> models() const override {
    return locked([&] {
      ++model_list_reads_;
      auto read = models_;
      if (models_after_next_read_) {
        models_ = std::move(*models_after_next_read_);
        models_after_next_read_.reset();
      }
      return read;
    });
  }
  ProviderResult<void> validate_model(const records::InferenceSelection& selection) const override {
    const bool listed = locked([&] {
      for (const auto& entry : models_) {
        if (selection.model && entry.id == *selection.model) return true;
      }
      return false;
    });
    if (!listed) return std::unexpected(core::AnalysisError::model_unavailable());
    return {};
  }
  ProviderPolicy policy() const override {
    return locked([&] { return policy_; });
  }
  std::string runtime_version() const override { return "fake-runtime-1"; }
  asio::awaitable<ProviderResult<records::ProviderSnapshot>> refresh() override {
    co_return snapshot();
  }
  asio::awaitable<ProviderResult<records::ProviderLogin>> login() override {
    co_return std::unexpected(core::AnalysisError::unavailable("provider_api_key_required"));
  }
  asio::awaitable<ProviderResult<void>> cancel_login(std::string) override {
    co_return ProviderResult<void>{};
  }
  asio::awaitable<ProviderResult<void>> logout() override { co_return ProviderResult<void>{}; }
  asio::awaitable<void> shutdown() override {
    locked([&] { ++shutdowns_; });
    co_return;
  }

 private:
  asio::awaitable<GenerationResult> run(GenerationRequest request, ProgressSinkPtr progress) {
    // A call the engine gave up on may still be running when its test lets the fake go: the
    // frame keeps the fake alive until it ends.
    const auto self = weak_from_this().lock();
    std::optional<runtime::Pending<bool>> gate;
    locked([&] {
      requests_.push_back(request);
      if (hold_) {
        gate.emplace();
        gates_[request.key] = *gate;
      }
    });
    if (progress && progress->will_send()) {
      progress->update(progress::ProgressUpdate{progress::ProgressUpdate::Ready{}});
    }
    if (gate) {
      auto opened = gate->wait();
      co_await std::move(opened);
      if (!gate->take()) co_return std::unexpected(core::AnalysisError::cancelled());
    }
    Responder next = locked([&]() -> Responder {
      if (script_.empty()) return fallback_;
      Responder front = std::move(script_.front());
      script_.pop_front();
      return front;
    });
    if (!next) co_return std::unexpected(core::AnalysisError::failed(kUnscriptedCall));
    auto answer = next(request);
    if (answer && progress && progress->will_send()) {
      progress->update(progress::ProgressUpdate{progress::ProgressUpdate::Text{answer->text}});
    }
    co_return answer;
  }

  const std::string id_;
  mutable std::mutex mutex_;
  std::string state_ = "available";                               // guarded by mutex_
  mutable std::vector<InferenceModel> models_;                    // guarded by mutex_
  mutable std::optional<std::vector<InferenceModel>> models_after_next_read_;  // guarded by mutex_
  bool declared_ = true;                                          // guarded by mutex_
  bool images_ = true;                                            // guarded by mutex_
  std::optional<ModelImageLimits> limits_;                        // guarded by mutex_
  std::map<std::string, records::ModelRuntimeInfo> catalogue_;    // guarded by mutex_
  ProviderPolicy policy_{true, true};                             // guarded by mutex_
  std::optional<core::AnalysisError> cancel_failure_;             // guarded by mutex_
  bool hold_ = false;                                             // guarded by mutex_
  bool cancel_ends_ = true;                                       // guarded by mutex_
  std::map<std::string, runtime::Pending<bool>> gates_;           // guarded by mutex_
  std::deque<Responder> script_;                                  // guarded by mutex_
  Responder fallback_;                                            // guarded by mutex_
  std::vector<GenerationRequest> requests_;                       // guarded by mutex_
  std::vector<std::string> cancels_;                              // guarded by mutex_
  int shutdowns_ = 0;                                             // guarded by mutex_
  mutable std::size_t model_list_reads_ = 0;                      // guarded by mutex_
};

}  // namespace pellix::inference::testing
