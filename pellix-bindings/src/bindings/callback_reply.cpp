/*
 * Keeps a task for each asynchronous callback in one process-wide map, from begin_callback_task,
 * which inserts it, until the drop notice removes it and trips its stop token.
 */
#include "bindings/callback_reply.h"

#include <cstdio>

namespace pellix::bindings {

CallbackHandleMap<std::shared_ptr<CallbackTask>>& callback_tasks() {
  static auto* map = new CallbackHandleMap<std::shared_ptr<CallbackTask>>();
  return *map;
}

void callback_future_dropped(std::uint64_t handle) {
  auto task = callback_tasks().remove(handle);
  if (!task) {
    std::printf("pellix-bindings: a dropped callback's handle %llu is missing from the map\n",
                static_cast<unsigned long long>(handle));
    return;
  }
  (*task)->stop.request_stop();
}

std::stop_token begin_callback_task(CallbackDropNotice* notice) {
  auto task = std::make_shared<CallbackTask>();
  // Taken before the task is moved into the map, which leaves the local pointer empty.
  std::stop_token token = task->stop.get_token();
  const std::uint64_t handle = callback_tasks().insert(std::move(task));
  if (notice != nullptr) {
    notice->handle = handle;
    notice->dropped = &callback_future_dropped;
  }
  return token;
}

}  // namespace pellix::bindings
