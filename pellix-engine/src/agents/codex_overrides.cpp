/*
 * Keeps a fixed, ordered table of key=value settings for the agent and hands it out as a read-only
 * view. Text values carry their own double quotes inside the entry, which is why those are raw
 * strings. The model_provider entry selects the name that the model_providers entry defines, so
 * the two must be renamed together. The array's size is written out: an extra entry does not
 * compile until it is raised, while removing one without lowering it leaves an empty string at the
 * end.
 */
#include "agents/codex_overrides.h"

#include <array>

namespace pellix::inference::codex {

namespace {

// The version in the provider's headers is the release pin above; they change together.
constexpr std::array<std::string_view, 54> kOverrides = {
    R"(forced_login_method="chatgpt")",
    R"(cli_auth_credentials_store="keyring")",
    R"(history.persistence="none")",
    "analytics.enabled=false",
    "feedback.enabled=false",
    "check_for_update_on_startup=false",
    "project_doc_max_bytes=0",
    R"(web_search="disabled")",
    R"(approval_policy="never")",
    R"(sandbox_mode="read-only")",
    "agents.enabled=false",
    "skills.bundled.enabled=false",
    "skills.include_instructions=false",
    "apps._default.enabled=false",
    "mcp_servers={}",
    "plugins={}",
    "features.shell_tool=false",
    "features.unified_exec=false",
    "features.apply_patch_freeform=false",
    "features.apps=false",
    "features.connectors=false",
    "features.plugins=false",
    "features.skip_host_skill_discovery=true",
    "features.memories=false",
    "features.memory_tool=false",
    "features.multi_agent=false",
    "features.multi_agent_v2=false",
    "features.code_mode=false",
    "features.code_mode_host=false",
    "features.code_mode_prewarm=false",
    "features.js_repl=false",
    "features.browser_use=false",
    "features.computer_use=false",
    "features.view_image=false",
    "features.image_generation=false",
    "features.hooks=false",
    "features.codex_hooks=false",
    "features.plugin_hooks=false",
    "features.skill_search=false",
    "features.tool_search=false",
    "features.tool_suggest=false",
    "features.recommended_plugins=false",
    "features.goals=false",
    "features.request_permissions=false",
    "features.request_permissions_tool=false",
    "features.default_mode_request_user_input=false",
    "features.sleep_tool=false",
    "features.sqlite=false",
    "features.token_budget=false",
    "features.current_time_reminder=false",
    "features.fast_mode=true",
    R"(model_provider="pellix_codex")",
    R"(model_providers.pellix_codex={name="OpenAI",wire_api="responses",requires_openai_auth=true,request_max_retries=0,stream_max_retries=0,supports_websockets=false,supports_standalone_web_search=false,http_headers={version="0.153.4"}})",
    "features.unbounded_connection_retries=false",
};

}  // namespace

// The span points at constants with static storage, so callers may keep it, and the views in it,
// for the life of the program without copying.
std::span<const std::string_view> configuration_overrides() { return kOverrides; }

}  // namespace pellix::inference::codex
