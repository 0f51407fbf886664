#pragma once

namespace pellix::agents {

// The path of the keeper program every child runs under (pellix-engine/keeper): it ends the
// child's whole process group when the engine process ends.
const char* agent_keeper_program();

}  // namespace pellix::agents
