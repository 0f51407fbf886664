#include "runtime/runtime.h"

#include <pthread.h>

#include <string>
#include <system_error>

namespace pellix::runtime {

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::size_t workers,
                                                                      std::size_t blocking_threads) {
  (void)blocking_threads;  // the pool size is fixed at construction
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->work_.emplace(runtime->context_.get_executor());
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([context = &runtime->context_] {
        const std::string name(kWorkerThreadName);
        pthread_setname_np(pthread_self(), name.c_str());
        // A task's escaping exception ends that task only; the loop keeps serving the rest.
        for (;;) {
          try {
            context->run();
            return;
          } catch (...) {
          }
        }
      });
    }
  } catch (const std::system_error& error) {
    runtime->stop();
    return std::unexpected(std::string(error.code().message()));
  }
  return runtime;
}

Runtime::~Runtime() { stop(); }

bool Runtime::on_worker_thread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& worker : workers_) {
    if (worker.get_id() == self) return true;
  }
  return false;
}

void Runtime::stop() {
  if (std::exchange(stopped_, true)) return;
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  blocking_.stop();
  blocking_.join();
}

void Runtime::drop_in_background(std::unique_ptr<Runtime> runtime) {
  if (!runtime) return;
  try {
    std::thread([owned = std::move(runtime)]() mutable { owned.reset(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the caller's thread pays for the join instead.
  }
}

}  // namespace pellix::runtime
