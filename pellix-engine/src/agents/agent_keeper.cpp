#include "agents/agent_keeper.h"

namespace pellix::agents {

// Set by the build on this file alone, so that moving the build tree recompiles nothing else.
const char* agent_keeper_program() { return PELLIX_AGENT_KEEPER; }

}  // namespace pellix::agents
