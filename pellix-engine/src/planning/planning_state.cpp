/*
 * Keeps one planning state per engine run in a process-wide map under a mutex. States are handed
 * out as shared pointers, so a holder keeps its state after forget_planning drops the entry.
 */
#include "planning/planning_state.h"

#include <map>
#include <memory>

namespace pellix::planning {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PlanningState>, std::less<>> states;  // guarded by mutex
};

Registry& registry() {
  static Registry* made = new Registry;  // outlives every engine, also at exit
  return *made;
}

}  // namespace

std::shared_ptr<PlanningState> planning_of(engine::EngineState& engine) {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  // An unknown id gets an empty pointer here, which the next line fills.
  auto& state = shared.states[engine.plans.id];
  if (!state) state = std::make_shared<PlanningState>(engine.plans.id);
  return state;
}

void forget_planning(engine::EngineState& engine) {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  shared.states.erase(engine.plans.id);
}

}  // namespace pellix::planning
