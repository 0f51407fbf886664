#pragma once

// What every callback interface of the UI side shares: its handle map, lowering an object to an
// odd handle, the free and clone slots, and the shape of an asynchronous entry (arguments lifted,
// the object looked up, its method called with a Reply).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "bindings/callback_reply.h"
#include "bindings/handle_map.h"

namespace pellix::bindings {

template <class Interface>
CallbackHandleMap<std::shared_ptr<Interface>>& handle_map_of() {
  static auto* map = new CallbackHandleMap<std::shared_ptr<Interface>>();
  return *map;
}

// A new odd handle holding one reference to `object`.
template <class Interface>
std::uint64_t lower_callback(std::shared_ptr<Interface> object) {
  return handle_map_of<Interface>().insert(std::move(object));
}

template <class Interface>
void free_slot(std::uint64_t handle) {
  if (!handle_map_of<Interface>().remove(handle)) {
    std::printf("pellix-bindings: %s handle %llu was missing on free\n", Interface::kName,
                static_cast<unsigned long long>(handle));
  }
}

template <class Interface>
std::uint64_t clone_slot(std::uint64_t handle) {
  auto cloned = handle_map_of<Interface>().clone(handle);
  if (!cloned) {
    std::fprintf(stderr, "pellix-bindings: fatal: %s handle %llu was missing on clone\n",
                 Interface::kName, static_cast<unsigned long long>(handle));
    std::abort();
  }
  return *cloned;
}

// One asynchronous entry: `lifted` holds the arguments already taken from their buffers (or the
// first failure); `call(object, reply, args...)` runs the method.
template <class Interface, class T, class E, class Call, class... Args>
void async_entry(std::uint64_t handle, typename CompletionOf<T>::Function done, std::uint64_t data,
                 CallbackDropNotice* drop, Call&& call,
                 std::expected<Args, BindingInternalError>... lifted) {
  Reply<T, E> reply(done, data, begin_callback_task(drop));
  auto object = handle_map_of<Interface>().get(handle);
  if (!object) {
    reply.fail_unexpected(
        BindingInternalError{BindingInternalError::Kind::kUnexpectedStaleHandle, {}}.description());
    return;
  }
  const BindingInternalError* failure = nullptr;
  ((failure == nullptr && !lifted ? (failure = &lifted.error(), 0) : 0), ...);
  if (failure != nullptr) {
    reply.fail_unexpected(failure->description());
    return;
  }
  std::forward<Call>(call)(**object, std::move(reply), std::move(*lifted)...);
}

// Lifting the arguments of an entry: strings always lift; records may fail.
inline std::expected<std::string, BindingInternalError> lift_string_argument(EngineBuffer b) {
  return lift_string(b);
}

}  // namespace pellix::bindings
