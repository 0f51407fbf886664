#include "agents/agent_keeper.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace pellix::agents {

namespace {

// In an installed tree the keeper lies at a fixed place relative to the engine library
// (lib/pellix/libpellix_ffi.so -> libexec/pellix/pellix_agent_keeper), so the tree runs from any
// prefix and after a move. A program that links the engine itself (a test, a benchmark) has no
// keeper beside it and takes the build tree's.
std::string find_agent_keeper() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&find_agent_keeper), &info) == 0 || !info.dli_fname) {
    return PELLIX_AGENT_KEEPER;
  }
  std::error_code ec;
  const bool in_program = std::filesystem::equivalent(info.dli_fname, "/proc/self/exe", ec);
  return agent_keeper_for(info.dli_fname, !in_program, PELLIX_FFI_BUILD_LIBRARY,
                          PELLIX_AGENT_KEEPER)
      .string();
}

}  // namespace

std::filesystem::path installed_agent_keeper(const std::filesystem::path& engine_file) {
  return (engine_file.parent_path() / PELLIX_AGENT_KEEPER_FROM_LIBRARY).lexically_normal();
}

std::filesystem::path agent_keeper_for(const std::filesystem::path& engine_file, bool from_library,
                                       const std::filesystem::path& build_library,
                                       const std::filesystem::path& build_keeper) {
  if (!engine_file.is_absolute()) return build_keeper;
  const std::filesystem::path installed = installed_agent_keeper(engine_file);
  if (access(installed.c_str(), X_OK) == 0) return installed;
  std::error_code ec;
  if (from_library && !std::filesystem::equivalent(engine_file, build_library, ec)) {
    return installed;
  }
  return build_keeper;
}

// Set by the build on this file alone, so that moving the build tree recompiles nothing else.
const char* agent_keeper_program() {
  static const std::string program = find_agent_keeper();
  return program.c_str();
}

}  // namespace pellix::agents
