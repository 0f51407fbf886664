#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace pellix::engine {

// Refusals of an agent executable path handed in by the UI layer.
inline constexpr std::string_view kAgentPathNotAbsolute = "Agent executable path must be absolute";
inline constexpr std::string_view kAgentPathNotExecutableFile =
    "Agent executable path must name an executable regular file";
inline constexpr std::string_view kAgentPathWritableByOthers =
    "Agent executable or its folder is writable by other users";

// The provider registry's configure_provider: (provider id, executable path).
using ConfigureProvider =
    std::function<std::expected<void, EngineError>(std::string_view, std::string_view)>;

// The folder a command-line provider works in: "inference" / provider id under the data
// directory.
std::filesystem::path provider_working_directory(const std::filesystem::path& data_directory,
                                                 std::string_view provider_id);

// Checks an agent executable before the engine will ever run it: an absolute path to an
// executable regular file (symbolic links followed) that, like its folder, only its owner may
// change, the owner being this user or root, in folders whose entries only their owners may
// rename. Another user able to replace the file would choose what the engine runs. The answer is
// the path to run: the file checked, its links resolved. The empty path is left to the provider
// (it means "not configured") and comes back empty.
std::expected<std::string, EngineError> check_agent_executable(std::string_view path);

// The binding's configure_codex: the registry's configure_provider with "codex" and the path
// check_agent_executable answers; the registry's own result unchanged.
std::expected<void, EngineError> configure_codex(const ConfigureProvider& configure_provider,
                                                 std::string_view executable);

}  // namespace pellix::engine
