/*
 * Serves the engine's synchronous calls on the two key stores. Reading, writing and removing are
 * templates over the interface, so both stores share one implementation while each looks up
 * handles in its own map. sync_entry finds the object, runs the operation on the calling thread
 * and turns the outcome into a status, with exceptions from the lookup or the store caught and
 * reported there.
 */
#include "bindings/foreign_credentials.h"

#include <exception>

#include "bindings/callback_interface.h"
#include "bindings/callback_vtables.h"
#include "bindings/engine_call.h"

namespace pellix::bindings {
namespace {

void fail_with_text(EngineCallStatus* status, std::string_view text) {
  status->code = 2;
  status->error_buf = lower_string(text);
}

// One synchronous entry: the object looked up, `call(object)` run on the engine's thread, its
// declared error lowered with code 1 and anything else reported as code 2 with its text.
template <class Interface, class Call>
void sync_entry(std::uint64_t handle, EngineCallStatus* status, Call&& call) {
  try {
    auto object = handle_map_of<Interface>().get(handle);
    if (!object) {
      fail_with_text(status,
                     BindingInternalError{BindingInternalError::Kind::kUnexpectedStaleHandle, {}}
                         .description());
      return;
    }
    // On success the status is left untouched, so it keeps the code the caller put there.
    std::expected<void, wire::FfiAnalysisError> outcome = std::forward<Call>(call)(**object);
    if (!outcome) {
      // If lowering the error throws, the handlers below replace this 1 with 2.
      status->code = 1;
      status->error_buf = lower(outcome.error());
    }
  } catch (const std::exception& e) {
    fail_with_text(status, e.what());
  } catch (...) {
    fail_with_text(status, kDefaultPanicText);
  }
}

template <class Interface>
void store_read(std::uint64_t handle, EngineBuffer* result, EngineCallStatus* status) {
  sync_entry<Interface>(handle, status,
                        [&](Interface& store) -> std::expected<void, wire::FfiAnalysisError> {
                          auto key = store.read();
                          // On failure *result is not written; the error travels through the
                          // status alone. A missing key is no failure: read then returns an empty
                          // optional, which is lowered into *result like a present key.
                          if (!key) return std::unexpected(std::move(key.error()));
                          *result = lower(*key);
                          return {};
                        });
}

template <class Interface>
void store_write(std::uint64_t handle, EngineBuffer key, void*, EngineCallStatus* status) {
  // The key is lifted only once the store is known to be live; otherwise it is freed unread.
  bool lifted = false;
  sync_entry<Interface>(handle, status,
                        [&](Interface& store) -> std::expected<void, wire::FfiAnalysisError> {
                          // Set before lift_string, so that once lifting has begun the buffer is
                          // not freed a second time below, even if lifting or the write throws.
                          // sync_entry catches the exception, so control still reaches that check.
                          lifted = true;
                          return store.write(lift_string(key));
                        });
  if (!lifted) free_engine_buffer(key);
}

template <class Interface>
void store_remove(std::uint64_t handle, void*, EngineCallStatus* status) {
  sync_entry<Interface>(handle, status, [](Interface& store) { return store.remove(); });
}

// Allocates a new table on each call; the static in each caller keeps it to one per interface. The
// order free, clone, read, write, remove must match the fields of Table.
template <class Table, class Interface>
const Table* make_table() {
  return new Table{&free_slot<Interface>, &clone_slot<Interface>, &store_read<Interface>,
                   &store_write<Interface>, &store_remove<Interface>};
}

}  // namespace

const ForeignApiKeyCredentialStoreVTable* vtable_of_ForeignApiKeyCredentialStore() {
  static const auto* table =
      make_table<ForeignApiKeyCredentialStoreVTable, ForeignApiKeyCredentialStore>();
  return table;
}

const ForeignGoCredentialStoreVTable* vtable_of_ForeignGoCredentialStore() {
  static const auto* table = make_table<ForeignGoCredentialStoreVTable, ForeignGoCredentialStore>();
  return table;
}

}  // namespace pellix::bindings
