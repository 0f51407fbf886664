#pragma once

namespace pellix::agents {

// The path of the keeper program every child runs under (pellix-engine/keeper): it ends every
// process the child started, in its group or not, when the engine process or the child ends.
const char* agent_keeper_program();

}  // namespace pellix::agents
