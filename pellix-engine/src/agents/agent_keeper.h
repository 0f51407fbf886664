#pragma once

#include <filesystem>

namespace pellix::agents {

// The path of the keeper program every child runs under (pellix-engine/keeper): it ends every
// process the child started, in its group or not, when the engine process or the child ends.
const char* agent_keeper_program();

// Where an installed tree holds the keeper for its engine library `engine_file`.
std::filesystem::path installed_agent_keeper(const std::filesystem::path& engine_file);

// Where the keeper lies for an engine whose code was loaded from `engine_file` (empty when that
// is unknown), in a shared library (`from_library`) or in the program itself. An installed tree
// holds it at a fixed place relative to the library; only the build tree's own library and a
// program that links the engine itself fall back to `build_keeper`. An installed library whose
// keeper is missing still names its own place, so that an agent fails to start instead of
// running a program from wherever the library was once built.
std::filesystem::path agent_keeper_for(const std::filesystem::path& engine_file, bool from_library,
                                       const std::filesystem::path& build_library,
                                       const std::filesystem::path& build_keeper);

}  // namespace pellix::agents
