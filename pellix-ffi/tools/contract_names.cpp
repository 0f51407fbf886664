// Prints every name the engine's C interface exports, one a line, from the one description.

#include <cstdio>

#include "pellix_ffi.h"

// Prints the names that follow no pattern from a list, then builds the rest by expanding the
// shared macros, so a method added to the contract description appears here without an edit.
int main() {
  const char* fixed[] = {"engine_contract_version",
                         "engine_buffer_alloc",
                         "engine_buffer_from_bytes",
                         "engine_buffer_free",
                         "engine_buffer_reserve",
                         "engine_fn_constructor_enginehandle_new",
                         "engine_checksum_constructor_enginehandle_new"};
  for (const char* name : fixed) std::printf("%s\n", name);
// Turns one future kind into its four function names by stringizing it; a kind u64, for instance,
// would give engine_future_poll_u64 and three more.
#define PELLIX_PRINT_FUTURE(kind, type)                    \
  std::printf("engine_future_poll_%s\n", #kind);           \
  std::printf("engine_future_cancel_%s\n", #kind);         \
  std::printf("engine_future_complete_%s\n", #kind);       \
  std::printf("engine_future_free_%s\n", #kind);
  // The void kind is expanded separately after the list. The object, callback and method macros
  // must be defined before the .def file is included, and an async method prints the same two
  // names as a sync one.
  PELLIX_FFI_FUTURE_KINDS(PELLIX_PRINT_FUTURE)
  PELLIX_PRINT_FUTURE(void, void)
#define PELLIX_FFI_OBJECT(object)                     \
  std::printf("engine_fn_clone_%s\n", #object);      \
  std::printf("engine_fn_free_%s\n", #object);
#define PELLIX_FFI_CALLBACK(object, Interface) \
  std::printf("register_callback_vtable_%s\n", #object);
#define PELLIX_FFI_SYNC(object, method, Ret, params, signature)     \
  std::printf("engine_fn_method_%s_%s\n", #object, #method);        \
  std::printf("engine_checksum_method_%s_%s\n", #object, #method);
#define PELLIX_FFI_ASYNC(object, method, kind, params, signature) \
  PELLIX_FFI_SYNC(object, method, void, params, signature)
#include "pellix_ffi_contract.def"
  return 0;
}
