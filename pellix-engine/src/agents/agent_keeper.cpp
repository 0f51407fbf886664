#include "agents/agent_keeper.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace pellix::agents {

namespace {

// In an installed tree the keeper lies at a fixed place relative to the engine library
// (lib/pellix/libpellix_ffi.so -> libexec/pellix/pellix_agent_keeper), so the tree runs from any
// prefix and after a move. A program that links the engine itself (a test, a benchmark) has no
// keeper beside it and takes the build tree's.
std::string find_agent_keeper() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&find_agent_keeper), &info) != 0 && info.dli_fname &&
      info.dli_fname[0] == '/') {
    const std::filesystem::path installed =
        std::filesystem::path(info.dli_fname).parent_path() / PELLIX_AGENT_KEEPER_FROM_LIBRARY;
    if (access(installed.c_str(), X_OK) == 0) return installed.lexically_normal().string();
  }
  return PELLIX_AGENT_KEEPER;
}

}  // namespace

// Set by the build on this file alone, so that moving the build tree recompiles nothing else.
const char* agent_keeper_program() {
  static const std::string program = find_agent_keeper();
  return program.c_str();
}

}  // namespace pellix::agents
