#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/agent_provider.h"
#include "agents/codex_client.h"

// The Codex provider ("codex"): every piece of work is a session of its own with a fresh
// app-server child, which is handshaken, given one command and shut down again.
namespace pellix::inference::codex {

inline constexpr std::string_view kProviderId = "codex";
inline constexpr std::string_view kDisplayName = "ChatGPT \xC2\xB7 Codex";
inline constexpr std::string_view kRuntimeMissing = "codex_runtime_missing";
inline constexpr std::string_view kStartTimeout = "codex_start_timeout";
inline constexpr std::string_view kVersionMismatch = "codex_version_mismatch";
// The two places the agent's sign-in address may lead: the sign-in service and the web app.
inline constexpr std::string_view kSignInPrefixes[] = {"https://auth.openai.com/",
                                                      "https://chatgpt.com/"};

// How long a session's phases may take.
struct SessionLimits {
  std::chrono::milliseconds initialize{15000};
  std::chrono::milliseconds command{300000};
  ShutdownLimits shutdown{};
};

// Whether a listed model id and a requested one name the same model: equal texts, or both ids
// known to the built-in table (under "codex") as the same row.
bool matches_model(std::string_view listed, std::string_view requested);
// Whether a listed model matching the requested id offers the requested effort; false without
// either.
bool supports_model_effort(std::span<const InferenceModel> reported,
                           const std::optional<std::string>& model,
                           const std::optional<std::string>& effort);
// The first listed model matching the requested id, efforts not considered.
const InferenceModel* find_reported_model(std::span<const InferenceModel> reported,
                                          const std::optional<std::string>& model);

class CodexProvider final : public agent::AgentProvider {
 public:
  static std::shared_ptr<CodexProvider> with_scheduler(
      asio::any_io_executor executor, std::shared_ptr<scheduling::Scheduler> scheduler,
      SessionLimits limits = {});

  ProviderResult<void> validate_model(const records::InferenceSelection& selection) const override;

  CodexProvider(asio::any_io_executor executor, std::shared_ptr<scheduling::Scheduler> scheduler,
                SessionLimits limits);

 protected:
  asio::awaitable<agent::Reply> run(agent::Session& session) override;
  bool acceptable_image(const std::filesystem::path& path) const override;

 private:
  const SessionLimits limits_;
};

}  // namespace pellix::inference::codex
