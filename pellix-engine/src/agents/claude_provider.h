#pragma once

#include <chrono>

#include <asio/thread_pool.hpp>
#include <memory>
#include <string_view>

#include "agents/agent_provider.h"
#include "agents/claude_models.h"
#include "agents/claude_stream.h"

// The Claude Code provider ("claude-code"): short command-line invocations for the version, the
// account, the sign-in and the sign-out, and a stream child per generation or model listing.
namespace pellix::inference::claude {

inline constexpr std::string_view kProviderId = "claude-code";
inline constexpr std::string_view kDisplayName = "Claude \xC2\xB7 Claude Code";
inline constexpr std::string_view kRuntimeMissing = "claude_runtime_missing";
inline constexpr std::string_view kStartTimeout = "claude_start_timeout";
inline constexpr std::string_view kLoginTimeout = "claude_login_timeout";
inline constexpr std::string_view kVersionMismatch = "claude_runtime_version_mismatch";
inline constexpr std::string_view kInvalidAuthStatus = "provider_invalid_auth_status";
// The version line of the pinned release.
inline constexpr std::string_view kVersionOutput = "2.1.179 (Claude Code)";
// How the pinned release names an account signed in through the web sign-in of a subscription.
inline constexpr std::string_view kWebSignInMethod = "claude.ai";

// How long each kind of child may take.
struct ClaudeLimits {
  std::chrono::milliseconds query{15000};
  std::chrono::milliseconds login{300000};
  std::chrono::milliseconds listing{15000};
  std::chrono::milliseconds generation{300000};
  // How long a sign-in may go without writing its address, and how often the file is looked at.
  std::chrono::milliseconds address_wait{15000};
  std::chrono::milliseconds address_poll{50};
  ShutdownLimits shutdown{};
};

class ClaudeProvider final : public agent::AgentProvider {
 public:
  // `blocking` (the engine's pool) reads attached images; without it they are read in place.
  static std::shared_ptr<ClaudeProvider> with_scheduler(
      asio::any_io_executor executor, std::shared_ptr<scheduling::Scheduler> scheduler,
      ClaudeLimits limits = {}, asio::thread_pool* blocking = nullptr);

  ProviderResult<void> validate_model(const records::InferenceSelection& selection) const override;

  ClaudeProvider(asio::any_io_executor executor, std::shared_ptr<scheduling::Scheduler> scheduler,
                 ClaudeLimits limits, asio::thread_pool* blocking);

 protected:
  asio::awaitable<agent::Reply> run(agent::Session& session) override;
  bool acceptable_image(const std::filesystem::path& path) const override;

 private:
  const ClaudeLimits limits_;
  asio::thread_pool* const blocking_;
};

}  // namespace pellix::inference::claude
