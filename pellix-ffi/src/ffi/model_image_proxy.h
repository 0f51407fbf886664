#pragma once

// The engine's proxy of the UI side's model image provider (its frame store and image
// preparation), and the engine-side object an even handle of that interface names. The proxy
// holds one UI handle, calls the interface's registered table and releases the handle through
// slot 0 when the engine drops its last reference. retain_frame and release_frame answer on the
// calling engine thread; prepare and cancel complete later, from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ffi/call_frame.h"
#include "ffi/handle_table.h"
#include "ffi/text_callbacks.h"
#include "inference/foreign_model_image_provider.h"
#include "pellix_ffi.h"

namespace pellix::ffi {

inline constexpr std::string_view kInvalidImageRequestText = "invalid_image_request";

CallbackTableSlot<ForeignModelImageProviderVTable>& model_image_provider_table();

class ModelImageProviderProxy final : public engine::ForeignModelImageProvider {
 public:
  explicit ModelImageProviderProxy(std::uint64_t handle) : handle_(handle) {}
  ~ModelImageProviderProxy() override;
  ModelImageProviderProxy(const ModelImageProviderProxy&) = delete;
  ModelImageProviderProxy& operator=(const ModelImageProviderProxy&) = delete;

  // The call as it crosses: the request's JSON text, unchanged.
  void prepare_text(std::string request, engine::AnalysisCompletion<void> done);

  engine::AnalysisResult<void> retain_frame(std::string_view owner_id,
                                            std::string_view handle) override;
  void release_frame(std::string_view handle) override;
  void prepare(records::ModelImageRequest request, engine::AnalysisCompletion<void> done) override;
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override;

 private:
  const std::uint64_t handle_;
};

// A model image provider that lives in the engine, named by an even handle.
class ModelImageProviderObject final : public Object {
 public:
  explicit ModelImageProviderObject(std::shared_ptr<engine::ForeignModelImageProvider> provider)
      : Object(ObjectKind::kModelImageProvider), provider_(std::move(provider)) {}
  const std::shared_ptr<engine::ForeignModelImageProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<engine::ForeignModelImageProvider> provider_;
};

// The provider a handle names, taking over the handle's reference: an odd handle becomes the
// proxy of the UI side's object, an even one the engine-side object it names. Null for an even
// handle that names no live model image provider.
std::shared_ptr<engine::ForeignModelImageProvider> model_image_provider_of(std::uint64_t handle);

// A model image provider argument, taken over when the call begins, so a call that fails before
// its body still hands a UI handle back through the table.
struct ModelImageProviderArg {
  std::uint64_t handle;
  std::string_view name;
};
struct HeldModelImageProvider {
  using Value = std::shared_ptr<engine::ForeignModelImageProvider>;
  Value provider;
  std::string_view name;
  CallResult<Value> convert();
};
HeldModelImageProvider hold(ModelImageProviderArg argument);

}  // namespace pellix::ffi
