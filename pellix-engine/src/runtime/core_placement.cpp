/*
 * Takes the current core out of the thread's affinity mask, which makes the kernel migrate it,
 * then restores the saved mask.
 */
#include "runtime/core_placement.h"

#include <sched.h>

namespace pellix::runtime {

void leave_the_makers_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  const int current = sched_getcpu();
  // sched_getcpu() returns -1 on failure.
  if (current < 0 || current >= CPU_SETSIZE || !CPU_ISSET(current, &allowed)) return;
  cpu_set_t others = allowed;
  CPU_CLR(current, &others);
  if (sched_setaffinity(0, sizeof others, &others) != 0) return;
  (void)sched_setaffinity(0, sizeof allowed, &allowed);
}

}  // namespace pellix::runtime
