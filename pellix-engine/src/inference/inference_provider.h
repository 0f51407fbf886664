#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/errors/analysis_error.h"
#include "inference/inference_model.h"
#include "records/inference_records.h"

namespace pellix::inference {

struct ProviderPolicy {
  // Whether the provider may run work while a recording is in progress.
  bool runs_during_recording = false;
  bool second = false;
};

template <class T>
using ProviderResult = std::expected<T, core::AnalysisError>;

// The control side of a provider: configuration, state, model list, selection check, sign-in and
// shutdown. The synchronous operations answer from the provider's state and never wait on the
// network or a child process.
class InferenceProvider {
 public:
  virtual ~InferenceProvider() = default;

  virtual std::string id() const = 0;
  // Whether the provider's models come from a declared catalogue (true) or only from what it
  // reports at run time (false).
  virtual bool declares_catalogue() const = 0;
  virtual ProviderResult<void> configure(const std::filesystem::path& executable,
                                         const std::filesystem::path& state_directory) = 0;
  virtual records::ProviderSnapshot snapshot() const = 0;
  virtual std::vector<InferenceModel> models() const = 0;
  virtual ProviderResult<void> validate_model(const records::InferenceSelection& selection) const = 0;
  virtual ProviderPolicy policy() const = 0;
  virtual std::string runtime_version() const = 0;
  virtual asio::awaitable<ProviderResult<records::ProviderSnapshot>> refresh() = 0;
  virtual asio::awaitable<ProviderResult<records::ProviderLogin>> login() = 0;
  virtual asio::awaitable<ProviderResult<void>> cancel_login(std::string login_id) = 0;
  virtual asio::awaitable<ProviderResult<void>> logout() = 0;
  // Ends the provider's work and returns once its running work has ended.
  virtual asio::awaitable<void> shutdown() = 0;
};

}  // namespace pellix::inference
